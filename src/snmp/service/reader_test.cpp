#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>

#include "snmp/proto/usm.h"
#include "snmp/service/service.h"
#include "snmp/service/service_testing.h"

namespace snmp::service {
namespace {

using namespace snmp::service::testing;
using pyjson::List;
using pyjson::ListPtr;
using pyjson::NewList;
using pyjson::NewObject;

ObjectPtr Entry(const std::string& oid, const std::string& type, const std::string& value) {
  auto o = NewObject();
  o->Set("oid", oid).Set("type", type).Set("value", value).Set("hex", false);
  return o;
}

Value Walked(const std::vector<ObjectPtr>& entries, const std::string& problem = "") {
  auto values = NewList();
  for (const auto& e : entries) values->push_back(e);
  auto r = NewObject();
  r->Set("values", values).Set("problem", problem);
  return r;
}

ObjectPtr PollEvent(const std::vector<ObjectPtr>& entries, const std::string& problem) {
  ObjectPtr e = Walked(entries, problem).AsObject();
  e->Set("event", "read_values");
  return e;
}

model::Target DefaultTarget() { return DefaultConfig().reader.target; }

// Waits for the reader's background walk to settle in `state`.
bool Reaches(Service& s, const std::string& state) {
  for (int i = 0; i < 500; ++i) {
    if (s.GetStatus().reader.state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> Oids(const ListPtr& values) {
  std::vector<std::string> out;
  for (const Value& v : *values) out.push_back(TextOf(*v.AsObject(), "oid"));
  return out;
}

std::vector<std::string> PolledList(FakeProcess& p) {
  Value args = pyjson::Decode(p.Last("read_poll"));
  std::vector<std::string> out;
  for (const Value& v : *args.AsObject()->Find("oids")->AsList()) out.push_back(v.AsString());
  return out;
}

Value OpenAnswer(const pyjson::Object*) {
  auto sys = NewList();
  sys->push_back(Entry("1.3.6.1.2.1.1.5.0", "octets", "core-1"));
  auto r = NewObject();
  r->Set("system", sys).Set("engine_id", "80001f8880aa");
  return r;
}

struct ReaderFixture : Fixture {
  std::vector<ObjectPtr> walk{Entry("1.3.6.1.2.1.1.1.0", "octets", "Switch"),
                              Entry("1.3.6.1.2.1.1.3.0", "timeticks", "4200"),
                              Entry("1.3.6.1.2.1.2.2.1.10.1", "counter32", "7"),
                              Entry("1.3.6.1.2.1.2.2.1.9.1", "timeticks", "0"),
                              Entry("1.3.6.1.2.1.2.2.1.8.1", "integer", "1"),
                              Entry("1.3.6.1.2.1.4.1.0", "", "")};
  // The status reports told when the last poll restart reached the worker (-1: none yet).
  std::atomic<int> status_at_restart{-1};
  ReaderFixture() {
    Devices({});
    answers["read_open"] = OpenAnswer;
    answers["read_walk"] = [this](const pyjson::Object*) { return Walked(walk); };
    answers["read_poll"] = [this](const pyjson::Object* args) -> Value {
      if (args->Find("every_ms")) status_at_restart = Count("snmp.status");
      return NewObject();
    };
  }
  void OnEventsOf(const std::vector<ObjectPtr>& events) {
    for (const auto& e : events) service->OnEvent(e);
  }
  void Connected() {
    service->Connect(DefaultTarget());
    Settled();
  }
  void Settled() {
    ASSERT_TRUE(Reaches(*service, "connected"));
    // The poll restart follows the walk's end.
    for (int i = 0; i < 500 && Last()->Last("read_poll").find("every_ms") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The walk's task ends with the status report after the restart: counts taken from here on
    // must not see it land late.
    for (int i = 0; i < 500 && Count("snmp.status") <= status_at_restart; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST(SnmpReaderTest, ConnectWalksAndOrdersTheTable) {
  ReaderFixture f;
  Status s = f.service->Connect(DefaultTarget());
  // The walk of the test's agent runs on its own and may already have ended.
  EXPECT_TRUE(s.reader.state == "connecting" || s.reader.state == "walking" ||
              s.reader.state == "connected")
      << s.reader.state;
  EXPECT_EQ(s.reader.target, "127.60.0.1:161 (v2c, community public)");
  f.Settled();
  s = f.service->GetStatus();
  EXPECT_EQ(s.reader.engine_id, "80001f8880aa");
  ASSERT_EQ(s.reader.system->size(), 1u);
  EXPECT_EQ(TextOf(*s.reader.system->at(0).AsObject(), "name"), "SNMPv2-MIB::sysName.0");
  EXPECT_EQ(s.reader.walk_count, 6);
  EXPECT_EQ(s.reader.values, 6);
  // The open wait of the default target: 2 s for each of the 6 tries, and 5 s more.
  EXPECT_EQ(f.Last()->Wait("read_open"), std::chrono::seconds(17));
  // Numeric order: 9 before 10, a prefix before what lies below it.
  ListPtr values = f.service->Values();
  EXPECT_EQ(Oids(values),
            (std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0",
                                      "1.3.6.1.2.1.2.2.1.8.1", "1.3.6.1.2.1.2.2.1.9.1",
                                      "1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.4.1.0"}));
  const pyjson::Object& status_row = *values->at(2).AsObject();
  EXPECT_TRUE(status_row.Find("key")->AsBool());
  EXPECT_TRUE(status_row.Find("polled")->AsBool());
  EXPECT_EQ(TextOf(status_row, "meaning"), "up");
  EXPECT_FALSE(values->at(3).AsObject()->Find("key")->AsBool());
  // The key objects are polled, at the stored interval.
  EXPECT_EQ(PolledList(*f.Last()),
            (std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0",
                                      "1.3.6.1.2.1.2.2.1.8.1"}));
  EXPECT_NE(f.Last()->Last("read_poll").find("\"every_ms\":1000"), std::string::npos);

  // The table is a snapshot: a later merge does not change an answer already taken.
  f.OnEventsOf({PollEvent({Entry("1.3.6.1.2.1.1.3.0", "timeticks", "4300")}, "")});
  EXPECT_EQ(TextOf(*values->at(1).AsObject(), "value"), "4200");
  EXPECT_EQ(TextOf(*f.service->Values()->at(1).AsObject(), "value"), "4300");
}

TEST(SnmpReaderTest, StatesAndRefusals) {
  ReaderFixture f;
  EXPECT_EQ(Failure([&] { f.service->Walk(""); }, apperr::Kind::kInvalid),
            "Connect to a device first");
  // Nothing answers: the reader fails with the engine's text and keeps the new target.
  f.answers["read_open"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("no answer from 127.60.0.9:161");
  };
  model::Target t = DefaultTarget();
  t.host = "127.60.0.9";
  EXPECT_EQ(Failure([&] { f.service->Connect(t); }, apperr::Kind::kInvalid),
            "no answer from 127.60.0.9:161");
  Status s = f.service->GetStatus();
  EXPECT_EQ(s.reader.state, "failed");
  EXPECT_EQ(s.reader.message, "no answer from 127.60.0.9:161");
  EXPECT_EQ(f.Stored().reader.target.host, "127.60.0.9");

  // A walk that is still running refuses another.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.answers["read_open"] = OpenAnswer;
  f.answers["read_walk"] = [&](const pyjson::Object*) -> Value {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Walked(f.walk, "the device stopped answering after 6 values");
  };
  f.service->Connect(DefaultTarget());
  ASSERT_TRUE(Reaches(*f.service, "walking"));
  EXPECT_EQ(Failure([&] { f.service->Walk(""); }, apperr::Kind::kInvalid),
            "Connect to a device first");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // A walk cut short still connects, with its problem as the message.
  f.Settled();
  EXPECT_EQ(f.service->GetStatus().reader.message, "the device stopped answering after 6 values");

  // A failed walk leaves polling off and can be walked again.
  f.answers["read_walk"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("connect to a device first");
  };
  f.Last()->Clear();
  f.service->Walk("");
  ASSERT_TRUE(Reaches(*f.service, "failed"));
  EXPECT_EQ(f.Last()->Ops(), (std::vector<std::string>{"read_poll", "read_walk"}));
  f.answers["read_walk"] = [&](const pyjson::Object*) { return Walked(f.walk); };
  f.Last()->Clear();
  f.service->Walk("");
  EXPECT_TRUE(Reaches(*f.service, "connected"));
  // The stop of the poller, the walk and the poll restart.
  for (int i = 0; i < 500 && f.Last()->Ops().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Disconnect closes the session, empties the table and lets the worker go.
  f.Last()->Clear();
  auto last = f.Last();
  s = f.service->Disconnect();
  EXPECT_EQ(s.reader.state, "disconnected");
  EXPECT_EQ(s.reader.values, 0);
  EXPECT_EQ(last->Ops(), (std::vector<std::string>{"read_close"}));
  EXPECT_TRUE(last->closed_);
  EXPECT_TRUE(f.service->Values()->empty());
}

TEST(SnmpReaderTest, WalkBelowARootKeepsTheRest) {
  ReaderFixture f;
  f.Connected();
  f.walk = {Entry("1.3.6.1.2.1.2.2.1.10.1", "counter32", "99"),
            Entry("1.3.6.1.2.1.2.2.1.10.2", "counter32", "5")};
  f.service->Walk("1.3.6.1.2.1.2");
  ASSERT_TRUE(Reaches(*f.service, "connected"));
  EXPECT_NE(f.Last()->Last("read_walk").find("\"root\":\"1.3.6.1.2.1.2\""), std::string::npos);
  Status s = f.service->GetStatus();
  EXPECT_EQ(s.reader.walk_count, 2);
  EXPECT_EQ(s.reader.values, 7);
  ListPtr values = f.service->Values();
  EXPECT_EQ(TextOf(*values->at(5).AsObject(), "value"), "5");
  EXPECT_EQ(TextOf(*values->at(4).AsObject(), "value"), "99");
  // From the top the table starts afresh.
  f.service->Walk("");
  ASSERT_TRUE(Reaches(*f.service, "connected"));
  EXPECT_EQ(f.service->GetStatus().reader.values, 2);
}

TEST(SnmpReaderTest, PollListAndItsLimits) {
  ReaderFixture f;
  // 600 interface states: only the first 500 in OID order are polled.
  f.walk.clear();
  for (int i = 600; i >= 1; --i) {
    f.walk.push_back(Entry(fmt::format("1.3.6.1.2.1.2.2.1.8.{}", i), "integer", "1"));
  }
  f.Connected();
  std::vector<std::string> polled = PolledList(*f.Last());
  ASSERT_EQ(polled.size(), 500u);
  EXPECT_EQ(polled.front(), "1.3.6.1.2.1.2.2.1.8.1");
  EXPECT_EQ(polled.back(), "1.3.6.1.2.1.2.2.1.8.500");
  EXPECT_EQ(f.service->GetStatus().reader.polled, 500);

  // 500 watched OIDs fill the list; blanks and a leading dot name the same OID.
  std::vector<std::string> watched{" .1.3.6.1.4.1.9.0 ", "1.3.6.1.4.1.9.0", ""};
  for (int i = 1; i < 500; ++i) watched.push_back(fmt::format("1.3.6.1.4.1.9.{}", i));
  f.service->Watch(watched);
  polled = PolledList(*f.Last());
  ASSERT_EQ(polled.size(), 500u);
  EXPECT_EQ(polled.front(), "1.3.6.1.4.1.9.0");
  EXPECT_EQ(f.Stored().reader.watched.size(), 500u);
  watched.push_back("1.3.6.1.4.1.9.500");
  EXPECT_EQ(Failure([&] { f.service->Watch(watched); }, apperr::Kind::kInvalid),
            "Watch at most 500 values");

  // The interval range, ends included.
  for (auto [every, ok] : std::vector<std::pair<int64_t, bool>>{
           {199, false}, {200, true}, {3600000, true}, {3600001, false}}) {
    std::string failure = Failure([&] { f.service->SetPoll(every); }, apperr::Kind::kInvalid);
    if (ok) {
      EXPECT_EQ(failure, "no failure") << every;
      EXPECT_EQ(f.Stored().reader.every_ms, every);
      EXPECT_NE(f.Last()->Last("read_poll").find(fmt::format("\"every_ms\":{}", every)),
                std::string::npos);
    } else {
      EXPECT_EQ(failure, "Choose an interval from 0.2 seconds to 1 hour") << every;
    }
  }
  // A refused poll is the reader's problem, not the operation's.
  f.answers["read_poll"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("the poller did not start");
  };
  EXPECT_EQ(f.service->SetPoll(1000).reader.problem, "the poller did not start");
}

TEST(SnmpReaderTest, PolledValuesMerge) {
  ReaderFixture f;
  f.Connected();
  f.service->Watch({"1.3.6.1.2.1.2.2.1.9.5"});
  const int values_before = f.Count("snmp.values"), status_before = f.Count("snmp.status");
  // A watched OID never walked takes its place in OID order.
  ObjectPtr cycle = PollEvent({Entry("1.3.6.1.2.1.2.2.1.9.5", "timeticks", "1")}, "timeout");
  f.OnEventsOf({cycle, cycle});
  ListPtr values = f.service->Values();
  ASSERT_EQ(values->size(), 7u);
  const pyjson::Object& added = *values->at(4).AsObject();
  EXPECT_EQ(TextOf(added, "oid"), "1.3.6.1.2.1.2.2.1.9.5");
  EXPECT_TRUE(added.Find("polled")->AsBool());
  EXPECT_FALSE(added.Find("key")->AsBool());
  EXPECT_EQ(f.service->GetStatus().reader.problem, "timeout");
  // The same problem twice tells the status once.
  EXPECT_EQ(f.Count("snmp.values"), values_before + 2);
  EXPECT_EQ(f.Count("snmp.status"), status_before + 1);

  // The answer text kept per value is the one the answer style writes for the whole table.
  auto whole = NewObject();
  whole->Set("values", f.service->Values());
  EXPECT_EQ(*f.service->ValuesAnswer(), pyjson::Answer(whole));
  f.service->Watch({});
  whole->Set("values", f.service->Values());
  EXPECT_EQ(*f.service->ValuesAnswer(), pyjson::Answer(whole));
  EXPECT_FALSE(f.service->Values()->at(4).AsObject()->Find("polled")->AsBool());

  // After Disconnect a late cycle changes and tells nothing.
  f.service->Disconnect();
  const int all_before = static_cast<int>(f.topics.size());
  f.OnEventsOf({PollEvent({Entry("1.3.6.1.2.1.1.3.0", "timeticks", "1")}, "late")});
  EXPECT_TRUE(f.service->Values()->empty());
  EXPECT_EQ(*f.service->ValuesAnswer(), "{\"values\":[]}\n");
  EXPECT_EQ(static_cast<int>(f.topics.size()), all_before);
  EXPECT_EQ(f.service->GetStatus().reader.problem, "");
}

// A table larger than a page is answered a page at a time: the pages, followed by their
// `next`, hold every row once in OID order, each within the budget; a table that fits is the
// kept answer itself.
TEST(SnmpReaderTest, ValuesInPages) {
  ReaderFixture f;
  f.walk.clear();
  for (int i = 0; i < 40; ++i) {
    f.walk.push_back(Entry("1.3.6.1.4.1.9." + std::to_string(i * 7 % 40), "integer", "1"));
  }
  f.Connected();
  const std::vector<std::string> all = Oids(f.service->Values());
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(f.service->ValuesPage("", 1 << 20), f.service->ValuesAnswer());
  for (size_t budget : {1u, 500u, 1000u}) {
    SCOPED_TRACE(budget);
    std::vector<std::string> seen;
    std::string after;
    for (int page = 0; page < 100; ++page) {
      const std::string text = *f.service->ValuesPage(after, budget);
      const ObjectPtr o = pyjson::Decode(text).AsObject();
      const ListPtr rows = o->Find("values")->AsList();
      ASSERT_FALSE(rows->empty());
      // Rows beyond the first stay within the budget.
      if (rows->size() > 1) {
        EXPECT_LE(pyjson::Compact(Value(rows)).size(), budget + 2);
      }
      for (const auto& oid : Oids(rows)) seen.push_back(oid);
      after = o->Find("next")->AsString();
      if (after.empty()) break;
      EXPECT_EQ(after, seen.back());
    }
    EXPECT_EQ(seen, all);
  }
  // A page after an OID that is not in the table starts at the next one in OID order.
  const ObjectPtr o =
      pyjson::Decode(*f.service->ValuesPage("1.3.6.1.4.1.9.3.5", 1 << 20)).AsObject();
  EXPECT_EQ(Oids(o->Find("values")->AsList()).front(), "1.3.6.1.4.1.9.4");
  EXPECT_EQ(o->Find("next")->AsString(), "");
}

TEST(SnmpReaderTest, KeptAnswerFollowsEveryChange) {
  ReaderFixture f;
  f.walk.clear();
  for (int i = 1; i <= 40; ++i) {
    f.walk.push_back(Entry("1.3.6.1.2.1.2.2.1.10." + std::to_string(i), "counter32", "5"));
  }
  f.Connected();
  auto expect_fresh = [&f](const std::string& what) {
    auto whole = NewObject();
    whole->Set("values", f.service->Values());
    EXPECT_EQ(*f.service->ValuesAnswer(), pyjson::Answer(whole)) << what;
  };
  expect_fresh("walked");
  std::shared_ptr<const std::string> held = f.service->ValuesAnswer();
  const std::string held_text = *held;
  // Each step: the interfaces a cycle brings and their new value; some steps are answered at
  // once, others pile up before the next answer.
  struct Step {
    std::vector<int> rows;
    std::string value;
    bool answer;
  };
  const std::string longer(300, '9');
  Step steps[] = {
      {{1}, "123456", true},
      {{40}, "", true},
      {{7, 8, 9}, longer, true},
      {{8}, "1", true},
      {{1, 2}, "77", false},
      {{2, 40, 39}, longer, true},
      {{20, 20}, "twice", true},
      {{3}, "a", false},
      {{4}, "b", false},
      {{3}, "c", true},
      {{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "many", true},
      {{41}, "new", true},
      {{41, 1}, "0", true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::vector<ObjectPtr> entries;
    for (int row : s.rows) {
      entries.push_back(Entry("1.3.6.1.2.1.2.2.1.10." + std::to_string(row), "counter32", s.value));
    }
    f.OnEventsOf({PollEvent(entries, "")});
    if (s.answer) expect_fresh("step " + std::to_string(i));
  }
  // A cycle changing most rows: the answer is made anew.
  std::vector<ObjectPtr> all;
  for (int row = 1; row <= 41; ++row) {
    all.push_back(Entry("1.3.6.1.2.1.2.2.1.10." + std::to_string(row), "counter32", "all"));
  }
  f.OnEventsOf({PollEvent(all, "")});
  expect_fresh("every row");
  // A polled flag flipping gives new row texts too.
  f.service->Watch({"1.3.6.1.2.1.2.2.1.10.30"});
  expect_fresh("watched");
  // An answer still held is never written over by later ones.
  EXPECT_EQ(*held, held_text);
}

TEST(SnmpReaderTest, AWalkOfAnOldConnectionIsDropped) {
  ReaderFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int walks = 0;
  f.answers["read_walk"] = [&](const pyjson::Object*) -> Value {
    std::unique_lock lock(mu);
    if (++walks == 1) {
      cv.wait(lock, [&] { return release; });
      return Walked({Entry("1.3.6.1.4.1.1.0", "integer", "1")}, "session closed");
    }
    return Walked(f.walk);
  };
  f.service->Connect(DefaultTarget());
  ASSERT_TRUE(Reaches(*f.service, "walking"));
  model::Target other = DefaultTarget();
  other.host = "127.60.0.2";
  f.answers["read_open"] = OpenAnswer;
  // The second connection's walk finishes first; then the old walk answers.
  std::thread second([&] { f.service->Connect(other); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (walks >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  second.join();
  f.Settled();
  std::vector<std::string> ops = f.Last()->Ops();
  const size_t polls = std::count(ops.begin(), ops.end(), "read_poll");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Status s = f.service->GetStatus();
  EXPECT_EQ(s.reader.target, "127.60.0.2:161 (v2c, community public)");
  EXPECT_EQ(s.reader.message, "");
  EXPECT_EQ(s.reader.values, 6);
  EXPECT_EQ(Oids(f.service->Values()).front(), "1.3.6.1.2.1.1.1.0");
  // No poll restart for the dropped walk.
  ops = f.Last()->Ops();
  EXPECT_EQ(static_cast<size_t>(std::count(ops.begin(), ops.end(), "read_poll")), polls);
}

// The reader's state once its walk ended: a guard against a hang, not a timing (a walk of
// 200,000 values takes some 20 s in a quiet sanitizer build and several times that on a busy
// machine, so the bound is ten minutes).
Status Settles(Service& s) {
  for (int i = 0; i < 60000; ++i) {
    Status st = s.GetStatus();
    if (st.reader.state == "connected" || st.reader.state == "failed") return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s.GetStatus();
}

// The room a walk was given: {max_values, max_text} of its last request.
std::pair<int64_t, int64_t> Room(FakeProcess& p) {
  Value args = pyjson::Decode(p.Last("read_walk"));
  return {args.AsObject()->Find("max_values")->AsInt(), args.AsObject()->Find("max_text")->AsInt()};
}

std::vector<ObjectPtr> Many(const std::string& below, int from, int to, const std::string& value) {
  std::vector<ObjectPtr> out;
  for (int i = from; i <= to; ++i)
    out.push_back(Entry(fmt::format("{}.{}", below, i), "octets", value));
  return out;
}

TEST(SnmpReaderTest, OneValueCapAcrossWalksPollsAndWrites) {
  ReaderFixture f;
  const int64_t cap = static_cast<int64_t>(model::kMaxReadValues);
  const std::string full = model::ValueCapProblem();
  std::map<std::string, std::vector<ObjectPtr>> walks;
  walks["1.3.6.1"] = Many("1.3.6.1.4.1.9.1", 1, static_cast<int>(cap) - 10, "x");
  f.answers["read_walk"] = [&](const pyjson::Object* args) {
    const std::string root = args->Find("root")->AsString();
    return Walked(walks[root.empty() ? "1.3.6.1" : Trimmed({root}).at(0)]);
  };
  f.service->Connect(DefaultTarget());
  Status s = Settles(*f.service);
  EXPECT_EQ(s.reader.values, cap - 10);
  EXPECT_EQ(Room(*f.Last()), std::make_pair(cap, static_cast<int64_t>(model::kMaxReadText)));

  // A walk below another root takes what fits and stops with the walk's problem; again, its
  // own rows count as room and are replaced while a new one finds none; any other root finds
  // no room at all.
  struct Step {
    std::string root;
    std::vector<ObjectPtr> brings;
    int64_t room, taken;
  } steps[] = {
      {"1.3.6.1.4.1.9.2", Many("1.3.6.1.4.1.9.2", 1, 20, "y"), 10, 10},
      {".1.3.6.1.4.1.9.2", Many("1.3.6.1.4.1.9.2", 1, 20, "z"), 10, 10},
      {"1.3.6.1.4.1.9.3", Many("1.3.6.1.4.1.9.3", 1, 5, "w"), 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.root);
    walks[Trimmed({step.root}).at(0)] = step.brings;
    f.service->Walk(step.root);
    s = Settles(*f.service);
    EXPECT_EQ(Room(*f.Last()).first, step.room);
    EXPECT_EQ(s.reader.values, cap);
    EXPECT_EQ(s.reader.walk_count, step.taken);
    EXPECT_EQ(s.reader.message, full);
  }

  // A full table takes no new OID from a poll or a write, but new values of its rows.
  f.OnEventsOf({PollEvent({Entry("1.3.6.1.4.1.9.9.1", "octets", "new"),
                           Entry("1.3.6.1.4.1.9.2.10", "octets", "polled")},
                          "")});
  f.answers["read_set"] = [](const pyjson::Object*) -> Value {
    return Walked({Entry("1.3.6.1.4.1.9.9.2", "octets", "set")});
  };
  f.service->SetDevice({"1.3.6.1.4.1.9.9.2", "", "octets", "set", false, "", 0, false});
  EXPECT_EQ(f.service->GetStatus().reader.values, cap);
  const std::string answer = *f.service->ValuesAnswer();
  EXPECT_EQ(answer.find("1.3.6.1.4.1.9.9."), std::string::npos);
  EXPECT_NE(
      answer.find(R"("oid":"1.3.6.1.4.1.9.2.10","polled":false,"type":"octets","value":"polled")"),
      std::string::npos);
  EXPECT_NE(answer.find(R"("oid":"1.3.6.1.4.1.9.2.9","polled":false,"type":"octets","value":"z")"),
            std::string::npos);

  // From the top the table starts afresh, with the whole room.
  walks["1.3.6.1"] = Many("1.3.6.1.4.1.9.1", 1, 5, "x");
  f.service->Walk("");
  s = Settles(*f.service);
  EXPECT_EQ(Room(*f.Last()).first, cap);
  EXPECT_EQ(s.reader.values, 5);
  EXPECT_EQ(s.reader.message, "");
}

TEST(SnmpReaderTest, OneTextBudgetAcrossWalksAndPolls) {
  ReaderFixture f;
  const std::string big(6 << 20, 'b'), mid(4 << 20, 'm'), small(2 << 20, 's');
  const int64_t budget = static_cast<int64_t>(model::kMaxReadText);
  auto entry = [](const std::string& oid, const std::string& value) {
    return static_cast<int64_t>(model::EntryTextSize(oid, "octets", value, false));
  };
  std::map<std::string, std::vector<ObjectPtr>> walks;
  walks["1.3.6.1"] = {Entry("1.3.6.1.4.1.9.1.1", "octets", big),
                      Entry("1.3.6.1.4.1.9.1.2", "octets", big),
                      Entry("1.3.6.1.4.1.9.1.3", "octets", big)};
  f.answers["read_walk"] = [&](const pyjson::Object* args) {
    const std::string root = args->Find("root")->AsString();
    return Walked(walks[root.empty() ? "1.3.6.1" : Trimmed({root}).at(0)]);
  };
  // Two of the three fit.
  f.service->Connect(DefaultTarget());
  Status s = Settles(*f.service);
  EXPECT_EQ(s.reader.values, 2);
  EXPECT_EQ(s.reader.message, model::TextCapProblem(2));
  const int64_t held = 2 * (entry("1.3.6.1.4.1.9.1.1", big) + 1);

  // A walk below another root: told the rest, and held to it.
  walks["1.3.6.1.4.1.9.2"] = {Entry("1.3.6.1.4.1.9.2.1", "octets", mid)};
  f.service->Walk("1.3.6.1.4.1.9.2");
  s = Settles(*f.service);
  EXPECT_EQ(Room(*f.Last()).second, budget - held);
  EXPECT_EQ(s.reader.values, 2);
  EXPECT_EQ(s.reader.walk_count, 0);
  EXPECT_EQ(s.reader.message, model::TextCapProblem(0));
  walks["1.3.6.1.4.1.9.2"] = {Entry("1.3.6.1.4.1.9.2.1", "octets", small)};
  f.service->Walk("1.3.6.1.4.1.9.2");
  s = Settles(*f.service);
  EXPECT_EQ(s.reader.values, 3);
  EXPECT_EQ(s.reader.message, "");

  // A poll may not grow a row past the budget; shrinking one makes room.
  f.OnEventsOf({PollEvent({Entry("1.3.6.1.4.1.9.2.1", "octets", mid)}, "")});
  EXPECT_EQ(TextOf(*f.service->Values()->at(2).AsObject(), "value"), small);
  f.OnEventsOf({PollEvent(
      {Entry("1.3.6.1.4.1.9.1.1", "octets", "b"), Entry("1.3.6.1.4.1.9.2.1", "octets", mid)}, "")});
  ListPtr values = f.service->Values();
  EXPECT_EQ(TextOf(*values->at(0).AsObject(), "value"), "b");
  EXPECT_EQ(TextOf(*values->at(2).AsObject(), "value"), mid);

  // Walked again, a root's own rows count as room.
  f.service->Walk("1.3.6.1.4.1.9.1");
  Settles(*f.service);
  EXPECT_EQ(Room(*f.Last()).second, budget - (entry("1.3.6.1.4.1.9.2.1", mid) + 1));
}

TEST(SnmpReaderTest, DeviceWrites) {
  ReaderFixture f;
  model::Point p{"1.3.6.1.2.1.1.5.0", "", "integer", "abc", false, "", 0, false};
  EXPECT_EQ(Failure([&] { f.service->SetDevice(p); }, apperr::Kind::kInvalid).substr(0, 4),
            "\"abc");
  EXPECT_EQ(f.Spawns(), 0u);  // refused before the engine is asked
  f.answers["read_set"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("connect to a device first");
  };
  p.type = "octets";
  p.value = "core-2";
  EXPECT_EQ(Failure([&] { f.service->SetDevice(p); }, apperr::Kind::kInvalid),
            "connect to a device first");
  f.Connected();
  f.answers["read_set"] = [](const pyjson::Object*) -> Value {
    return Walked({Entry("1.3.6.1.2.1.1.1.0", "octets", "core-2")});
  };
  ListPtr answer = f.service->SetDevice(p);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ(TextOf(*answer->at(0).AsObject(), "name"), "SNMPv2-MIB::sysDescr.0");
  EXPECT_EQ(TextOf(*f.service->Values()->at(0).AsObject(), "value"), "core-2");
  EXPECT_NE(f.Last()->Last("read_set").find("\"value\":\"core-2\""), std::string::npos);
}

TEST(SnmpReaderTest, DescribeAndSort) {
  model::Target v3 = DefaultTarget();
  v3.host = "192.0.2.5";
  v3.version = "v3";
  v3.user.name = "operator";
  EXPECT_EQ(Describe(v3), "192.0.2.5:161 (v3, user operator)");
  v3.host = "";
  EXPECT_EQ(Describe(v3), "");
  EXPECT_EQ(SortedOIDs({"1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.1.1.0", "x", "1.3.6.1.2.1.1",
                        "1.3.6.1.2.1.2.2.1.9.1", "1.3.6.1.4294967295.1", "1.3.6.1.2"}),
            (std::vector<std::string>{"x", "1.3.6.1.2", "1.3.6.1.2.1.1", "1.3.6.1.2.1.1.1.0",
                                      "1.3.6.1.2.1.2.2.1.9.1", "1.3.6.1.2.1.2.2.1.10.1",
                                      "1.3.6.1.4294967295.1"}));
}

// ---- trap receiver and role ----

TEST(SnmpTrapsTest, ListenChecksAndStores) {
  Fixture f;
  f.Devices({});
  model::User shorty{"op", "authNoPriv", "SHA", "short", "", ""};
  struct Case {
    TrapSettings settings;
    std::string failure;
  };
  const std::string where =
      "Choose where to listen: this PC only (127.0.0.1) or all network cards (0.0.0.0)";
  const std::string port = "The trap port must be 1 to 65535 (usually 162)";
  const std::vector<Case> cases = {
      {{"::1", 162, {}}, where},
      {{"localhost", 162, {}}, where},
      {{"", 0, {}}, where},
      {{"127.0.0.1", 0, {}}, port},
      {{"127.0.0.1", 65536, {}}, port},
      {{"127.0.0.1", 162, {shorty}}, proto::CheckUser("op", "authNoPriv", "SHA", "short", "", "")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure([&] { f.service->Listen(c.settings); }, apperr::Kind::kInvalid), c.failure)
        << c.settings.ip << " " << c.settings.port;
  }
  EXPECT_EQ(f.Spawns(), 0u);

  // The engine refuses: the settings are kept with traps_on off.
  f.answers["traps_listen"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("192.168.1.20 port 65535 is not an address of this PC");
  };
  EXPECT_EQ(Failure(
                [&] {
                  f.service->Listen({"192.168.1.20", 65535, {}});
                },
                apperr::Kind::kInvalid),
            "192.168.1.20 port 65535 is not an address of this PC");
  Status s = f.service->GetStatus();
  EXPECT_FALSE(s.traps.listening);
  EXPECT_EQ(s.traps.message, "192.168.1.20 port 65535 is not an address of this PC");
  EXPECT_EQ(s.traps.address, "192.168.1.20:65535");
  EXPECT_EQ(s.engine, "off");
  EXPECT_FALSE(f.Stored().reader.traps_on);
  EXPECT_EQ(f.Stored().reader.trap_port, 65535);

  // Opened: the engine gets the stored engine ID, the flag is stored.
  f.answers.clear();
  s = f.service->Listen({"127.0.0.1", 1, {DefaultUser()}});
  EXPECT_TRUE(s.traps.listening);
  EXPECT_EQ(s.traps.message, "Listening on 127.0.0.1 port 1");
  EXPECT_NE(f.Last()->Last("traps_listen").find(f.Stored().reader.engine_id), std::string::npos);
  EXPECT_TRUE(f.Stored().reader.traps_on);
  // A blank password of the stored user keeps the stored one.
  model::User blank = DefaultUser();
  blank.auth_password.clear();
  blank.priv_password.clear();
  f.service->Listen({"127.0.0.1", 1, {blank}});
  EXPECT_EQ(f.Stored().reader.trap_users.at(0), DefaultUser());

  // The worker ends on its own: the flag stays for the next start.
  f.events(pyjson::Decode(R"({"event":"worker_failed","error":"Native worker pipe closed"})")
               .AsObject());
  s = f.service->GetStatus();
  EXPECT_FALSE(s.traps.listening);
  EXPECT_EQ(s.traps.message, "The SNMP engine stopped unexpectedly: Native worker pipe closed");
  EXPECT_TRUE(f.Stored().reader.traps_on);
  f.service->AutoListen();
  EXPECT_TRUE(f.service->GetStatus().traps.listening);

  s = f.service->StopListening();
  EXPECT_FALSE(s.traps.listening);
  EXPECT_EQ(s.traps.message, "");
  EXPECT_FALSE(f.Stored().reader.traps_on);
  EXPECT_EQ(s.engine, "off");
}

TEST(SnmpTrapsTest, StopWithoutReceiverAndAutoListenFailure) {
  Fixture f;
  f.Change([](Config& c) { c.reader.traps_on = true; });
  // Nothing listens: nothing is sent, the stored flag is still cleared.
  f.service->StopListening();
  EXPECT_EQ(f.Spawns(), 0u);
  EXPECT_FALSE(f.Stored().reader.traps_on);

  f.Change([](Config& c) { c.reader.traps_on = true; });
  f.answers["traps_listen"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("127.0.0.1 port 162 is in use");
  };
  f.service->AutoListen();
  EXPECT_EQ(f.logged.back(),
            "The SNMP trap receiver did not start again: 127.0.0.1 port 162 is in use");
  // Not tried again at the next start.
  EXPECT_FALSE(f.Stored().reader.traps_on);

  EXPECT_EQ(Failure([&] { f.service->SetRole("Read"); }, apperr::Kind::kInvalid),
            "Choose Simulate devices or Read devices");
  EXPECT_EQ(f.service->SetRole("read").role, "read");
  EXPECT_EQ(f.Stored().role, "read");
}

// ---- import and export ----

TEST(SnmpImportTest, ImportNamesAndLimits) {
  Fixture f;
  f.Devices({"empty", "empty"});
  EXPECT_EQ(Failure([&] { f.service->ImportDevice("CSV", "", "oid,type,value\n"); },
                    apperr::Kind::kInvalid),
            "Choose an snmpwalk file or a Trevalinor CSV file");
  std::string big(kMaxImportBytes + 1, ' ');
  EXPECT_EQ(Failure([&] { f.service->ImportDevice("csv", "", big); }, apperr::Kind::kInvalid),
            "The file is larger than 50 MB");
  big.pop_back();  // exactly 50 MiB is read (and found to hold no header)
  EXPECT_NE(Failure([&] { f.service->ImportDevice("csv", "", big); }, apperr::Kind::kInvalid),
            "The file is larger than 50 MB");

  Imported csv = f.service->ImportDevice(
      "csv", "  ", "oid,type,value\n1.3.6.1.2.1.1.5.0,octets,edge\nnot-an-oid,integer,1\n");
  EXPECT_EQ(csv.device.name, "Imported device 3");
  EXPECT_EQ(csv.device.id, "snmp3");
  EXPECT_EQ(csv.device.profile, "csv");
  ASSERT_EQ(csv.device.points.size(), 1u);
  ASSERT_EQ(csv.problems.size(), 1u);
  EXPECT_EQ(csv.problems[0].rfind("Line 3: ", 0), 0u) << csv.problems[0];
  Imported walk = f.service->ImportDevice("walk", "", ".1.3.6.1.2.1.1.5.0 = STRING: core\n");
  // The number is the one free for the generic name, so Imported device 3 gets a namesake.
  EXPECT_EQ(walk.device.name, "Copied device 3");
  EXPECT_EQ(walk.device.id, "snmp4");
  EXPECT_TRUE(walk.problems.empty());
  EXPECT_EQ(f.Stored().devices.size(), 4u);

  // A point list that fails its checks adds nothing.
  std::string many = "oid,type,value\n";
  for (int i = 0; i <= 100000; ++i) many += fmt::format("1.3.6.1.4.1.9.{},integer,1\n", i);
  EXPECT_NE(Failure([&] { f.service->ImportDevice("csv", "Many", many); }, apperr::Kind::kInvalid)
                .find("at most 100000"),
            std::string::npos);
  EXPECT_EQ(f.Stored().devices.size(), 4u);
}

// A section holds at most kMaxDevices devices from AddDevice and the imports.
TEST(SnmpImportTest, DevicesHaveACap) {
  Fixture f;
  f.Change([](Config& c) {
    while (c.devices.size() < kMaxDevices) c.devices.push_back(NewDevice("empty", c.devices));
  });
  const std::string full =
      "The project holds 1000 SNMP devices; at most 1000 are allowed (delete one first)";
  EXPECT_EQ(Failure([&] { f.service->AddDevice("empty"); }, apperr::Kind::kInvalid), full);
  EXPECT_EQ(
      Failure([&] { f.service->ImportDevice("walk", "", ".1.3.6.1.2.1.1.5.0 = STRING: x\n"); },
              apperr::Kind::kInvalid),
      full);
  f.service->DeleteDevice("snmp1");
  EXPECT_EQ(f.service->AddDevice("empty").id, "snmp1");
}

TEST(SnmpImportTest, ReadDeviceExportAndPoints) {
  ReaderFixture f;
  EXPECT_EQ(Failure([&] { f.service->SaveReadDevice("x"); }, apperr::Kind::kInvalid),
            "Connect and walk a device first");
  f.Connected();
  Imported copy = f.service->SaveReadDevice("");
  EXPECT_EQ(copy.device.name, "Copied device 1");
  // The entry without a type is left out; sysUpTime counts on.
  ASSERT_EQ(copy.device.points.size(), 5u);
  EXPECT_EQ(copy.device.points[1].oid, "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(copy.device.points[1].behaviour, "uptime");
  EXPECT_EQ(copy.device.points[0].behaviour, "");
  EXPECT_FALSE(copy.device.points[0].writable);

  EXPECT_EQ(Failure([&] { f.service->ExportCSV("nope\"1"); }, apperr::Kind::kInvalid),
            "there is no SNMP device \"nope\\\"1\"");
  Service::Exported out = f.service->ExportCSV(copy.device.id);
  EXPECT_EQ(out.name, "Copied device 1");
  // The file reads back to the same points.
  Imported again = f.service->ImportDevice("csv", "Again", out.csv);
  for (auto& p : copy.device.points) {
    if (p.behaviour.empty()) p.behaviour = "fixed";  // the file names the default
  }
  EXPECT_EQ(again.device.points, copy.device.points);

  EXPECT_EQ(Failure([&] { f.service->SavePoints("nope", {}); }, apperr::Kind::kInvalid),
            "there is no SNMP device \"nope\"");
  f.service->SavePoints(copy.device.id, {});
  EXPECT_TRUE(f.Stored().devices.at(0).points.empty());
}

TEST(SnmpSecretsTest, BlankPasswordsKeepTheStoredOnes) {
  ReaderFixture f;
  f.Devices({"switch"});
  const model::Device stored = f.Stored().devices.at(0);
  model::Device shown = WithoutPasswords(stored);
  EXPECT_EQ(model::ToJson(shown).dump().find("password"), std::string::npos);
  shown.name = "Core switch";
  f.service->UpdateDevice(shown, false);
  EXPECT_EQ(f.Stored().devices.at(0).users, stored.users);
  EXPECT_EQ(f.Stored().devices.at(0).name, "Core switch");

  Config c = WithoutPasswords(f.Stored());
  EXPECT_EQ(ToJson(c).dump().find("password"), std::string::npos);
  model::Target t = c.reader.target;
  f.service->Connect(t);
  EXPECT_EQ(f.Stored().reader.target.user, DefaultUser());
  EXPECT_NE(f.Last()->Last("read_open").find(DefaultUser().auth_password), std::string::npos);
  ASSERT_TRUE(Reaches(*f.service, "connected"));
}

}  // namespace
}  // namespace snmp::service
