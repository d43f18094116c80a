/*
 * Checks how an instance turns successive answers into full and delta frames, and tests the raw
 * JSON scanning underneath. A scripted topic feeds a chosen body and status to Instance::Build,
 * and the published frame lands in a recording sink for comparison byte by byte. The rebuild test
 * also applies deltas to the old body as a receiver would. The ChangedRows tests compare that
 * shortcut with Parse followed by Delta, because Build may take either path to a new revision. The
 * scanner tests call the helpers directly with whole, cut and malformed text.
 */
#include "push/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "push/instance.h"

namespace push {
namespace {

using detail::Instance;

// Collects what instances queue and publish; builds run when the test says so.
struct Sink : detail::Sink {
  std::deque<std::shared_ptr<Instance>> queued;
  std::vector<std::string> frames;
  void Queue(std::shared_ptr<Instance> in) override { queued.push_back(std::move(in)); }
  // Copies the text, so tests can still compare it after the instance has let go of the frame.
  void Publish(Instance&, const Frame& frame, int64_t) override { frames.push_back(*frame); }
  int RunQueued() {
    int n = 0;
    while (!queued.empty()) {
      auto in = queued.front();
      queued.pop_front();
      in->Build();
      ++n;
    }
    return n;
  }
};

// An instance over a scripted answer; each Answer() call sets the next answer and builds.
class Scripted {
 public:
  explicit Scripted(Topic topic) : sink_(std::make_shared<Sink>()) {
    // The callback reads answer_ through this, so a Scripted must stay where it was constructed.
    // It ignores both the query and the spare buffer that Build passes in.
    topic.get = [this](std::string_view, std::string) { return answer_; };
    if (topic.name.empty()) topic.name = "gateway.commands";
    in_ = Instance::Make(std::make_shared<Topic>(std::move(topic)), "", clock_, sink_);
  }
  // The frame of this answer, or "" when it gave none.
  std::string Next(std::string body, int status = 200) {
    answer_ = {status, std::move(body)};
    // Build publishes at most once and only for a new revision, so a grown list is what tells a
    // new frame from an older one still at the back.
    size_t before = sink_->frames.size();
    in_->Build();
    return sink_->frames.size() > before ? sink_->frames.back() : std::string();
  }
  std::string Full() {
    Frame f = in_->FullFrame().first;
    return f ? *f : std::string();
  }
  Instance& in() { return *in_; }

 private:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The instance holds its sink weakly; this reference keeps it alive, and without it Build would
  // publish nowhere.
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Instance> in_;
  Answer answer_;
};

// Kind 1 makes Build split the list member of a 200 answer into rows, each identified by its key
// member. With another kind, Build never parses rows and sends full frames.
Topic Keyed(std::string list = "entries", std::string key = "seq") {
  Topic t;
  t.name = "gateway.commands";
  t.kind = 1;
  t.list = std::move(list);
  t.key = std::move(key);
  return t;
}

TEST(Frames, GoldenFullAndDelta) {
  Scripted s(Keyed());
  // Build strips the trailing newlines before it compares or stores the body, so they appear
  // neither in the frame nor as a change in the next answer. The head of 12 is the length of
  // {"entries":[ up to and including the bracket.
  EXPECT_EQ(s.Next("{\"entries\":[]}\n\n"),
            "{\"t\":\"gateway.commands\",\"rev\":1,\"rows\":{\"head\":12,\"keys\":[],\"ends\":[]},"
            "\"full\":{\"entries\":[]}}");
  // The same answer again: no frame, same revision.
  EXPECT_EQ(s.Next("{\"entries\":[]}"), "");
  EXPECT_EQ(s.in().Revision(), 1);
  s.Next("{\"entries\":[{\"seq\":1}]}");
  // Adding row 2 needs about 40 bytes of delta members against a body of 33, so revision 3 still
  // goes out as a full frame.
  s.Next("{\"entries\":[{\"seq\":1},{\"seq\":2}]}");
  EXPECT_EQ(s.in().Revision(), 3);
  // Ends are byte offsets just past each row: the first 9-byte row runs from 12 to 21, the comma
  // takes one byte, and the second runs from 22 to 31.
  EXPECT_EQ(s.Full(),
            "{\"t\":\"gateway.commands\",\"rev\":3,\"rows\":{\"head\":12,\"keys\":[\"1\",\"2\"],"
            "\"ends\":[21,31]},\"full\":{\"entries\":[{\"seq\":1},{\"seq\":2}]}}");
  // The members still take about 40 bytes but the body has grown to 43, so this is the first
  // change here that is sent as a delta.
  EXPECT_EQ(s.Next("{\"entries\":[{\"seq\":1},{\"seq\":2},{\"seq\":3}]}"),
            "{\"t\":\"gateway.commands\",\"rev\":4,\"base\":3,\"upsert\":{\"3\":\"{\\\"seq\\\":3}"
            "\"},\"add\":[\"3\"]}");
  // After a delta the full frame is built on demand, from the new answer.
  EXPECT_EQ(s.Full(),
            "{\"t\":\"gateway.commands\",\"rev\":4,\"rows\":{\"head\":12,\"keys\":[\"1\",\"2\","
            "\"3\"],\"ends\":[21,31,41]},\"full\":{\"entries\":[{\"seq\":1},{\"seq\":2},{\"seq\":"
            "3}]}}");
}

// Each case: the answer before and after, and whether the second gives a delta (with the
// exact members) or a full frame (with rows or without).
TEST(Frames, DeltaOrFull) {
  // The padding makes a delta worthwhile in the case that changes head, row and tail: its members
  // take about 92 bytes and the new body 120. Without the 60 characters in the unchanged row the
  // body would be shorter than the delta.
  const std::string pad = std::string(60, 'x');
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::string want;  // the frame after "rev":2
  };
  const std::string rows3 = "{\"entries\":[{\"seq\":1},{\"seq\":2},{\"seq\":3}]}";
  // A delta can drop rows, replace their text and append new ones, but it cannot move a row, so a
  // new order or an insertion in front needs a full frame. Size decides too: changing v from 1 to
  // 2 takes about 36 bytes of members for a 29-byte body. Bodies whose list has blanks between
  // rows, repeated keys or unusable keys go out in full without the rows member.
  Case cases[] = {
      {"removed in the middle", rows3, "{\"entries\":[{\"seq\":1},{\"seq\":3}]}",
       ",\"base\":1,\"remove\":[\"2\"]}"},
      {"order changed", "{\"entries\":[{\"seq\":1},{\"seq\":2}]}",
       "{\"entries\":[{\"seq\":2},{\"seq\":1}]}",
       ",\"rows\":{\"head\":12,\"keys\":[\"2\",\"1\"],\"ends\":[21,31]},\"full\":{\"entries\":[{"
       "\"seq\":2},{\"seq\":1}]}}"},
      {"new row before kept rows", "{\"entries\":[{\"seq\":1},{\"seq\":2}]}",
       "{\"entries\":[{\"seq\":3},{\"seq\":1},{\"seq\":2}]}",
       ",\"rows\":{\"head\":12,\"keys\":[\"3\",\"1\",\"2\"],\"ends\":[21,31,41]},\"full\":{"
       "\"entries\":[{\"seq\":3},{\"seq\":1},{\"seq\":2}]}}"},
      {"delta not shorter than the body", "{\"entries\":[{\"seq\":1,\"v\":1}]}",
       "{\"entries\":[{\"seq\":1,\"v\":2}]}",
       ",\"rows\":{\"head\":12,\"keys\":[\"1\"],\"ends\":[27]},\"full\":{\"entries\":[{\"seq\":"
       "1,\"v\":2}]}}"},
      {"changed row, head and tail",
       "{\"n\":1,\"entries\":[{\"seq\":1,\"p\":\"" + pad + "\"},{\"seq\":2,\"p\":\"" + pad +
           "\"}],\"z\":1}",
       "{\"n\":2,\"entries\":[{\"seq\":1,\"p\":\"" + pad + "\"},{\"seq\":2,\"p\":\"y\"}],\"z\":2}",
       ",\"base\":1,\"head\":\"{\\\"n\\\":2,\\\"entries\\\":[\",\"tail\":\"],\\\"z\\\":2}\","
       "\"upsert\":{\"2\":\"{\\\"seq\\\":2,\\\"p\\\":\\\"y\\\"}\"}}"},
      {"blank after the bracket", rows3, "{\"entries\":[ {\"seq\":1}]}",
       ",\"full\":{\"entries\":[ {\"seq\":1}]}}"},
      {"blank after a comma", rows3, "{\"entries\":[{\"seq\":1}, {\"seq\":2}]}",
       ",\"full\":{\"entries\":[{\"seq\":1}, {\"seq\":2}]}}"},
      {"duplicate keys", rows3, "{\"entries\":[{\"seq\":1},{\"seq\":\"1\"}]}",
       ",\"full\":{\"entries\":[{\"seq\":1},{\"seq\":\"1\"}]}}"},
      {"number key", "{\"entries\":[]}", "{\"entries\":[{\"seq\":12}]}",
       ",\"rows\":{\"head\":12,\"keys\":[\"12\"],\"ends\":[22]},\"full\":{\"entries\":[{\"seq\":"
       "12}]}}"},
      {"fraction key", "{\"entries\":[]}", "{\"entries\":[{\"seq\":1.5}]}",
       ",\"full\":{\"entries\":[{\"seq\":1.5}]}}"},
      {"escaped key text", "{\"entries\":[]}", "{\"entries\":[{\"seq\":\"a\\u0041\"}]}",
       ",\"rows\":{\"head\":12,\"keys\":[\"aA\"],\"ends\":[29]},\"full\":{\"entries\":[{\"seq\":"
       "\"a\\u0041\"}]}}"},
      {"no list member", "{\"entries\":[]}", "{\"other\":[]}", ",\"full\":{\"other\":[]}}"},
      {"empty answer", "{\"entries\":[]}", "", ",\"full\":null}"},
  };
  for (const Case& c : cases) {
    // A new instance per case makes the first answer revision 1 and the second revision 2, so
    // cases cannot affect each other.
    Scripted s(Keyed());
    s.Next(c.before);
    EXPECT_EQ(s.Next(c.after), "{\"t\":\"gateway.commands\",\"rev\":2" + c.want) << c.what;
  }
}

TEST(Frames, StatusChangesGiveFullFrames) {
  Scripted s(Keyed());
  s.Next("{\"entries\":[{\"seq\":1}]}");
  // Rows are parsed for status 200 alone, so this frame has none although the topic is keyed.
  EXPECT_EQ(s.Next("{\"error\":\"down\"}", 503),
            "{\"t\":\"gateway.commands\",\"rev\":2,\"status\":503,\"full\":{\"error\":\"down\"}}");
  // The body equals that of revision 1, but it is compared with the stored 503 answer and so
  // counts as a change. A delta needs a 200 answer on both sides, hence the full frame.
  EXPECT_EQ(s.Next("{\"entries\":[{\"seq\":1}]}"),
            "{\"t\":\"gateway.commands\",\"rev\":3,\"rows\":{\"head\":12,\"keys\":[\"1\"],"
            "\"ends\":[21]},\"full\":{\"entries\":[{\"seq\":1}]}}");
}

TEST(Frames, IgnoredMemberChangesNoRevision) {
  Topic health;
  health.name = "health";
  health.ignore = "checked_at";
  Scripted s(health);
  EXPECT_EQ(s.Next("{\"checked_at\":\"t1\",\"ok\":true}"),
            "{\"t\":\"health\",\"rev\":1,\"full\":{\"checked_at\":\"t1\",\"ok\":true}}");
  // Both answers reduce to {"ok":true} once the member is gone. WithoutMember also drops blanks
  // between members, so neither the member's new place nor the space after the comma counts as a
  // change.
  EXPECT_EQ(s.Next("{\"ok\":true, \"checked_at\":\"t2\"}"), "");
  EXPECT_EQ(s.in().Revision(), 1);
  // The revision stays at 1 while the text is already that of the latest answer, because Build
  // replaces the stored body and discards the cached full frame.
  EXPECT_EQ(s.Full(), "{\"t\":\"health\",\"rev\":1,\"full\":{\"ok\":true, \"checked_at\":\"t2\"}}");
  EXPECT_EQ(s.Next("{\"checked_at\":\"t3\",\"ok\":false}"),
            "{\"t\":\"health\",\"rev\":2,\"full\":{\"checked_at\":\"t3\",\"ok\":false}}");
}

TEST(Frames, RowsFollowTheBodyWhenOnlyTheIgnoredMemberChanged) {
  // The stored rows must describe the stored body, or a later full frame and the next delta
  // would point into an answer that is gone.
  Topic t = Keyed();
  t.ignore = "at";
  Scripted s(t);
  s.Next("{\"at\":1,\"entries\":[{\"seq\":1}]}");
  // Going from 1 to 1000 adds three bytes in front of the list, so the head moves from 19 to 22
  // and the row's end from 28 to 31 without a new revision.
  EXPECT_EQ(s.Next("{\"at\":1000,\"entries\":[{\"seq\":1}]}"), "");
  EXPECT_EQ(s.Full(),
            "{\"t\":\"gateway.commands\",\"rev\":1,\"rows\":{\"head\":22,\"keys\":[\"1\"],"
            "\"ends\":[31]},\"full\":{\"at\":1000,\"entries\":[{\"seq\":1}]}}");
  // The delta has no head member because it is computed against the stored body, which already
  // says 1000.
  EXPECT_EQ(s.Next("{\"at\":1000,\"entries\":[{\"seq\":1},{\"seq\":2}]}"),
            "{\"t\":\"gateway.commands\",\"rev\":2,\"base\":1,\"upsert\":{\"2\":\"{\\\"seq\\\":2}"
            "\"},\"add\":[\"2\"]}");
}

// A receiver's rebuild of the new body from the old body, its rows and a delta frame.
std::string Apply(const Topic& topic, const std::string& old_body, const std::string& frame) {
  // The object below points into this value, so it has to live until the end of the function.
  pyjson::Value f = pyjson::Decode(frame);
  const pyjson::Object& d = *f.AsObject();
  detail::Rows rows = detail::Parse(topic, old_body, {});
  // A delta names head or tail only when they changed; otherwise the old body's bytes carry over.
  std::string head(rows.Head(old_body)), tail(rows.Tail(old_body));
  if (auto h = d.Find("head")) head = h->AsString();
  if (auto t = d.Find("tail")) tail = t->AsString();
  std::vector<std::string> order;
  std::map<std::string, std::string> text;
  std::set<std::string> removed;
  if (auto r = d.Find("remove")) {
    for (const auto& k : *r->AsList()) removed.insert(k.AsString());
  }
  // Rows that stay keep their old relative order, which is why the delta need not list them.
  for (size_t i = 0; i < rows.order.size(); ++i) {
    if (removed.count(rows.order[i])) continue;
    order.push_back(rows.order[i]);
    text[rows.order[i]] = std::string(rows.Row(old_body, i));
  }
  if (auto a = d.Find("add")) {
    for (const auto& k : *a->AsList()) order.push_back(k.AsString());
  }
  // Upserts come after the old texts are copied, so a changed row overwrites its old text and an
  // added key gets its first one.
  if (auto u = d.Find("upsert")) {
    for (const auto& e : u->AsObject()->entries()) text[e.key] = e.value.AsString();
  }
  std::string out = head;
  // Rows are joined by a bare comma. That reproduces the body exactly because a list with blanks
  // between its rows gets no row model and thus no delta.
  for (size_t i = 0; i < order.size(); ++i) out += (i ? "," : "") + text[order[i]];
  return out + tail;
}

TEST(Frames, DeltasRebuildTheAnswerExactly) {
  Topic t = Keyed("points", "id");
  Scripted s(t);
  auto body = [](const std::vector<std::pair<int, std::string>>& rows, int head) {
    std::string out = "{\"h\":" + std::to_string(head) + ",\"points\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
      // The escapes are part of the raw row text and are escaped once more inside a delta. A
      // receiver must get them back as written, not as the characters they stand for.
      out += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(rows[i].first) + ",\"v\":\"" +
             rows[i].second + "\",\"u\":\"\\u00e9 \\\"q\\\"\"}";
    }
    return out + "]}";
  };
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < 40; ++i) rows.emplace_back(i, "value " + std::to_string(i));
  std::string old_body = body(rows, 0);
  s.Next(old_body);
  int deltas = 0;
  for (int step = 1; step <= 30; ++step) {
    // Changes one row in each step, so a frame is due every time, while the rest of the list stays
    // large enough for a delta to be shorter.
    rows[(step * 7) % rows.size()].second = "changed " + std::to_string(step);
    if (step % 3 == 0) rows.erase(rows.begin() + (step % static_cast<int>(rows.size())));
    // New ids start at 104 and so cannot collide with the initial 0 to 39; a repeated key would
    // rule out a delta.
    if (step % 4 == 0) rows.emplace_back(100 + step, "new");
    // The head changes at step 5 and changes back at step 6, so deltas with and without a head
    // member both occur.
    std::string new_body = body(rows, step % 5 == 0 ? step : 0);
    std::string frame = s.Next(new_body);
    ASSERT_FALSE(frame.empty());
    if (frame.find("\"base\":") != std::string::npos) {
      ++deltas;
      EXPECT_EQ(Apply(t, old_body, frame), new_body) << frame;
    }
    old_body = new_body;
  }
  // Rebuilding is checked for deltas alone, so this count makes sure that no step slipped past as
  // a full frame.
  EXPECT_EQ(deltas, 30);
}

// What ChangedRows makes of one change must be what Parse and Delta make of it.
void ExpectLikeFullParse(const Topic& t, const std::string& before, const std::string& after,
                         const std::string& what) {
  // A failed ASSERT leaves this helper but not the calling loop, so the text in what identifies
  // the case or round.
  detail::Rows old_rows = detail::Parse(t, before, {});
  ASSERT_TRUE(old_rows.valid) << what;
  std::vector<size_t> ends;
  size_t tail = 0;
  std::string members;
  ASSERT_TRUE(detail::ChangedRows(t, before, old_rows, after, ends, tail, members)) << what;
  // Passes the old rows as Build does. When Build takes the shortcut it keeps the stored keys and
  // replaces just ends and tail, so both must equal what a full parse finds.
  detail::Rows rows = detail::Parse(t, after, old_rows);
  ASSERT_TRUE(rows.valid) << what;
  EXPECT_EQ(ends, rows.ends) << what;
  EXPECT_EQ(tail, rows.tail) << what;
  std::string want;
  ASSERT_TRUE(detail::Delta(before, old_rows, after, rows, want)) << what;
  EXPECT_EQ(members, want) << what;
}

TEST(ChangedRows, AgreesWithTheFullParseOrDeclines) {
  const Topic t = Keyed();
  auto body = [](std::vector<std::string> rows, std::string head = "{\"n\":1,\"entries\":[",
                 std::string tail = "],\"z\":[1]}") {
    std::string out = head;
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + tail;
  };
  // Each row is 17 bytes after an 18-byte head, so the rows end at 35, 53 and 71. Cutting the
  // middle row to 9 bytes moves the last two ends to 45 and 63: rows after a change shift even
  // when their text does not.
  const std::string r1 = "{\"seq\":1,\"v\":\"a\"}", r2 = "{\"seq\":2,\"v\":\"b\"}",
                    r3 = "{\"seq\":3,\"v\":\"c\"}";
  const std::string before = body({r1, r2, r3});
  struct Case {
    const char* what;
    std::string after;
    bool patched;
  };
  // The shortcut applies when head, tail, row count and the keys in their order are unchanged. The
  // number 2 and the text "2" are the same key. Declining is a normal result that sends Build to
  // the full parse; accepting the early-closed list, whose head and tail bytes still match, would
  // count a row of another member.
  Case cases[] = {
      {"same body", before, true},
      {"first row longer", body({"{\"seq\":1,\"v\":\"aaaa\"}", r2, r3}), true},
      {"middle row shorter", body({r1, "{\"seq\":2}", r3}), true},
      {"first and last rows", body({"{\"seq\":1}", r2, "{\"seq\":3,\"v\":[1,{}]}"}), true},
      {"brackets, quotes and commas in a text", body({r1, "{\"seq\":2,\"v\":\"]},\\\"{[\"}", r3}),
       true},
      {"same key written as a text", body({r1, "{\"seq\":\"2\",\"v\":\"b\"}", r3}), true},
      {"key changed", body({r1, "{\"seq\":4,\"v\":\"b\"}", r3}), false},
      {"row without its key", body({r1, "{\"v\":\"b\"}", r3}), false},
      {"row added at the end", body({r1, r2, r3, "{\"seq\":4}"}), false},
      {"row removed", body({r1, r3}), false},
      {"row split in two", body({r1, r2 + ",{\"seq\":9}", r3}), false},
      {"row that is no object", body({r1, "2", r3}), false},
      {"unbalanced row", body({r1, "{\"seq\":2,\"v\":[}", r3}), false},
      {"blank after a comma", body({r1, " " + r2, r3}), false},
      {"blank before a comma", body({r1, r2 + " ", r3}), false},
      {"head changed", body({r1, r2, r3}, "{\"n\":2,\"entries\":["), false},
      {"tail changed", body({r1, r2, r3}, "{\"n\":1,\"entries\":[", "],\"z\":[2]}"), false},
      {"list closed early", body({r1, r2 + "],\"x\":[" + r3}), false},
  };
  for (const Case& c : cases) {
    if (c.patched) {
      ExpectLikeFullParse(t, before, c.after, c.what);
      continue;
    }
    detail::Rows old_rows = detail::Parse(t, before, {});
    std::vector<size_t> ends;
    size_t tail = 0;
    std::string members;
    EXPECT_FALSE(detail::ChangedRows(t, before, old_rows, c.after, ends, tail, members)) << c.what;
  }
  // Nothing to compare against: an empty list, or rows that were no valid model.
  detail::Rows empty = detail::Parse(t, body({}), {});
  std::vector<size_t> ends;
  size_t tail = 0;
  std::string members;
  EXPECT_FALSE(detail::ChangedRows(t, body({}), empty, body({}), ends, tail, members));
  EXPECT_FALSE(detail::ChangedRows(t, before, detail::Rows{}, before, ends, tail, members));
}

TEST(ChangedRows, ManyRoundsOfScatteredChanges) {
  // Row texts grow and shrink by many bytes, in runs and far apart, with bytes the scanner
  // cares about inside the texts.
  const Topic t = Keyed("values", "oid");
  std::vector<std::string> values(300, "0");
  // Captures the values by reference, so each call writes the list as it stands at that moment.
  auto body = [&values] {
    std::string out = "{\"values\":[";
    for (size_t i = 0; i < values.size(); ++i) {
      out += i ? ",{\"oid\":\"1.3." : "{\"oid\":\"1.3.";
      out += std::to_string(i) + "\",\"value\":";
      pyjson::AppendString(out, values[i]);
      out += '}';
    }
    return out + "],\"count\":300}";
  };
  const std::string alphabet = "ab]}[{\",\\\n";
  // A fixed seed gives the same sequence in every run, so a failing round can be repeated. The
  // arithmetic wraps at 32 bits, which is well defined for unsigned numbers.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  std::string before = body();
  for (int round = 0; round < 200; ++round) {
    // The top four bits give 0 to 15 changes; with 0 the body stays the same, which the shortcut
    // must accept too.
    const int changes = static_cast<int>(next() >> 28);
    for (int c = 0; c < changes; ++c) {
      size_t at = (next() >> 8) % values.size();
      // Now and then the next row changes too.
      for (size_t k = 0; k < (next() >> 31) + 1 && at + k < values.size(); ++k) {
        // The loop condition draws a new number on each pass: k = 0 passes, k = 1 passes when the
        // top bit is set and k = 2 cannot, so one row or two neighbours change, within the list's
        // bounds.
        std::string v((next() >> 8) % 700, 'x');
        for (char& ch : v) ch = alphabet[(next() >> 8) % alphabet.size()];
        values[at + k] = v;
      }
    }
    std::string after = body();
    ExpectLikeFullParse(t, before, after, "round " + std::to_string(round));
    before = std::move(after);
  }
}

TEST(Scanner, RawValues) {
  using detail::SkipValue;
  // The result is the offset just past the value. Here the escaped quote does not end the text, so
  // the closing one at offset 5 gives 6.
  EXPECT_EQ(SkipValue("\"a\\\"b\" x", 0), 6u);
  EXPECT_EQ(SkipValue("\"abc", 0), std::nullopt);
  // The bracket inside the quoted key does not count towards nesting, so the list ends at its last
  // bracket, after 13 bytes.
  EXPECT_EQ(SkipValue("[1,{\"]\":[2]}] tail", 0), 13u);
  EXPECT_EQ(SkipValue("[1,{2]", 0), std::nullopt);
  EXPECT_EQ(SkipValue("12.5e3,", 0), 6u);
  EXPECT_EQ(SkipValue(",", 0), std::nullopt);
  EXPECT_EQ(SkipValue("x", 1), std::nullopt);

  // Blanks around keys and values are trimmed, but keys keep their quotes and values their inner
  // spacing, as both are slices of raw text.
  auto fields = detail::ObjectFields(" { \"a\" : 1 , \"b\":[1, 2] } ");
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[1].key, "\"b\"");
  EXPECT_EQ((*fields)[1].value, "[1, 2]");
  EXPECT_TRUE(detail::ObjectFields("{}"));
  EXPECT_FALSE(detail::ObjectFields("{} x"));
  EXPECT_FALSE(detail::ObjectFields("{\"a\":1,}"));
  EXPECT_FALSE(detail::ObjectFields("[]"));

  auto items = detail::ArrayItems("[ 1 , \"x\" ]");
  ASSERT_TRUE(items);
  EXPECT_THAT(*items, ::testing::ElementsAre("1", "\"x\""));
  EXPECT_FALSE(detail::ArrayItems("[1 2]"));
  EXPECT_FALSE(detail::ArrayItems("[1,"));

  // The first of two equal members wins, and the search stops there, so the broken text after a
  // match in the last of these checks goes unnoticed.
  EXPECT_EQ(detail::MemberValue("{\"a\":1,\"b\":2,\"b\":3}", "\"b\""), "2");
  EXPECT_EQ(detail::MemberValue("{\"a\":1}", "\"b\""), std::nullopt);
  EXPECT_EQ(detail::MemberValue("{\"b\":2, oops", "\"b\""), "2");

  struct KeyCase {
    std::string value;
    std::optional<std::string> key;
  };
  // Texts are unescaped and integers keep their digits. Fractions, exponents, other kinds of value
  // and invalid escapes give no key.
  KeyCase keys[] = {{"\"ab\"", "ab"},       {"\"a\\nb\"", "a\nb"},    {"12", "12"},
                    {"-3", "-3"},           {"1.5", std::nullopt},    {"1e3", std::nullopt},
                    {"true", std::nullopt}, {"null", std::nullopt},   {"{}", std::nullopt},
                    {"", std::nullopt},     {"\"\\x\"", std::nullopt}};
  for (const KeyCase& k : keys) EXPECT_EQ(detail::KeyText(k.value), k.key) << k.value;
}

TEST(Scanner, QuotesEscapesAndBracketsAnywhere) {
  // Texts and lists of many lengths, with an escaped quote and brackets inside a text.
  for (size_t a = 0; a < 18; ++a) {
    for (size_t b = 0; b < 18; ++b) {
      // The text has a + b + 4 bytes, and its backslash moves through offsets 1 to 18 as a grows.
      // The braces after the escaped quote must not be counted as nesting.
      std::string text = "\"" + std::string(a, 'a') + "\\\"" + std::string(b, '{') + "\"";
      EXPECT_EQ(detail::SkipValue(text + "  ", 0), text.size()) << a << " " << b;
      // Without its last byte the text is unclosed, and the escaped quote must not be taken for
      // the end.
      EXPECT_EQ(detail::SkipValue(text.substr(0, text.size() - 1), 0), std::nullopt);
      // With a = 0 the list starts with a comma and is still skipped: SkipValue finds the end from
      // quotes and nesting and does not check the grammar in between.
      std::string nested =
          "[" + std::string(a, '1') + ",{\"k\":" + text + "}" + std::string(b, ' ') + "]";
      // The extra bracket must stay unread, since the value ends where its own nesting returns to
      // zero.
      EXPECT_EQ(detail::SkipValue(nested + "]", 0), nested.size()) << a << " " << b;
      EXPECT_EQ(detail::SkipValue(nested.substr(0, nested.size() - 1), 0), std::nullopt);
    }
  }
  // Bytes above 0x7F are plain bytes, whatever their low bits.
  EXPECT_EQ(detail::SkipValue("[\xdb\xfb\xdd\xfd\xa2\xdc........]", 0), 16u);
}

TEST(Scanner, WithoutMember) {
  using detail::WithoutMember;
  // Separators are rewritten without blanks, while the blank inside the kept value stays.
  EXPECT_EQ(WithoutMember("{\"a\": 1, \"checked_at\": \"x\", \"b\": [1, 2]}", "checked_at"),
            "{\"a\":1,\"b\":[1, 2]}");
  // Repeated members all go, leaving an empty object.
  EXPECT_EQ(WithoutMember("{\"checked_at\":1,\"checked_at\":2}", "checked_at"), "{}");
  // Names are compared as raw text, so an escaped spelling of the same name is kept.
  EXPECT_EQ(WithoutMember("{\"checked\\u005fat\":1}", "checked_at"), "{\"checked\\u005fat\":1}");
  // Text that is not one well-formed object comes back unchanged, so Build then compares it whole.
  EXPECT_EQ(WithoutMember("[1]", "a"), "[1]");
  EXPECT_EQ(WithoutMember("{\"a\":1} x", "a"), "{\"a\":1} x");
}

}  // namespace
}  // namespace push
