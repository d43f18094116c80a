/*
 * Checks the stored form of a project: how Compact makes it, how a Compactor makes the same form
 * with fewer digests, and how Expand verifies it and puts the texts back. Results are compared as
 * JSON text for content and by address where sharing matters. The Compactor tests count digest
 * calls to tell a memo hit from a rebuild. Several Expand tests pass the project through JSON text
 * first, which breaks up sharing between objects as reading from disk would.
 */
#include "project/stored.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::HexID;
using testing::MakeIED;
using testing::Outcome;
using testing::ProjectWith;

// A Compactor whose digests are counted.
struct Counted {
  // calls must stay declared before compactor: members are initialised in that order, and the
  // lambda copies the pointer. The copy shares the counter, so the test and the compactor see one
  // number.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Compactor compactor{[c = calls](std::string_view text) {
    ++*c;
    return SourceDigest(text);
  }};
};

// These are fixed SHA-256 values. The other tests build their expected keys with SourceDigest
// itself and would not notice a changed algorithm or upper-case digits, either of which would make
// Expand refuse projects already stored.
TEST(SourceDigest, Sha256Hex) {
  EXPECT_EQ(SourceDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SourceDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Assemble leaves out the live ieds and then appends format, ieds and scl_sources, so those three
// come last in that order.
TEST(Compact, EmptyProjectKeepsSectionsBeforeFormat) {
  ObjectPtr p = NewProject(HexID(1));
  ObjectPtr c = Compact(*p);
  EXPECT_EQ(c->Keys(),
            (std::vector<std::string>{"id", "name", "diagram", "sources", "scenarios", "test_panel",
                                      "network", "gateway", "format", "ieds", "scl_sources"}));
  // Without IEDs the list and the source table are still written, because Expand refuses a stored
  // form that has no table.
  EXPECT_EQ(pyjson::Compact(*c->Find("ieds")), "[]");
  EXPECT_EQ(pyjson::Compact(*c->Find("scl_sources")), "{}");
  EXPECT_EQ(pyjson::Compact(*c->Find("format")), "15");
  // Sections are shared, not copied.
  EXPECT_EQ(c->Find("network")->GetObject(), p->Find("network")->GetObject());
}

// Four IEDs with the texts B, A, B, B give two table entries. B comes first since the first IED
// uses it; neither the text nor the digest is sorted.
TEST(Compact, SharedTextsStoredOnceInOrderOfFirstUse) {
  ObjectPtr p = ProjectWith({MakeIED(HexID(1), "A1", "text B"), MakeIED(HexID(2), "A2", "text A"),
                             MakeIED(HexID(3), "A3", "text B"), MakeIED(HexID(4), "A4", "text B")});
  ObjectPtr c = Compact(*p);
  const Object& sources = *c->Find("scl_sources")->GetObject();
  ASSERT_EQ(sources.Len(), 2u);
  EXPECT_EQ(sources.entries()[0].key, SourceDigest("text B"));
  EXPECT_EQ(sources.entries()[1].key, SourceDigest("text A"));
  EXPECT_EQ(sources.entries()[0].value.AsString(), "text B");
  const List& ieds = *c->Find("ieds")->AsList();
  ASSERT_EQ(ieds.size(), 4u);
  EXPECT_EQ(Text(ieds[0], "source_id"), SourceDigest("text B"));
  EXPECT_EQ(Text(ieds[2], "source_id"), Text(ieds[3], "source_id"));
  EXPECT_EQ(Text(ieds[1], "source_id"), SourceDigest("text A"));
}

TEST(Compact, StoredFieldsInFixedOrderAndOnlyWhenPresent) {
  // These fields are given in another order than the stored one, and signals is not a stored
  // field. PickFields walks kStoredFields instead of the IED, which fixes the order and drops
  // signals.
  ObjectPtr ied = MakeIED(HexID(1), "B1", "scl",
                          R"({"scd_deadbands":true,"test_mode":{},"goose_publish":false,)"
                          R"("lab_ip":"","live":{},"role":"real","signals":[1]})");
  ied->Delete("id");
  ied->Set("id", HexID(1));  // now the last key
  // An IED with few fields gets no defaults: PickFields copies what it finds, and source_id is
  // added after that.
  ObjectPtr bare = pyjson::NewObject();
  bare->Set("name", "B2").Set("source", "scl");
  ObjectPtr p = ProjectWith({ied, bare});
  // These top-level keys are left from another form. Assemble must skip them, or the old format
  // and table would keep their early places among the keys.
  p->Set("format", 3).Set("scl_sources", 1).Set("migration_notice", Value(pyjson::NewObject()));
  ObjectPtr c = Compact(*p);
  const List& ieds = *c->Find("ieds")->AsList();
  EXPECT_EQ(
      ieds[0].GetObject()->Keys(),
      (std::vector<std::string>{"id", "name", "filename", "ip", "port", "role", "live", "lab_ip",
                                "goose_publish", "test_mode", "scd_deadbands", "source_id"}));
  EXPECT_EQ(pyjson::Compact(ieds[1]),
            R"({"name":"B2","source_id":")" + SourceDigest("scl") + R"("})");
  std::vector<std::string> keys = c->Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "migration_notice"), 0);
  EXPECT_EQ(keys.back(), "scl_sources");
  EXPECT_EQ(keys[keys.size() - 3], "format");
  EXPECT_EQ(pyjson::Compact(*c->Find("format")), "15");
}

// A hit depends on the identity and length of the ieds list, not on its content.
TEST(Compactor, SameListHitsWithoutHashing) {
  Counted counted;
  ObjectPtr p = ProjectWith({MakeIED(HexID(1), "A1", "text A"), MakeIED(HexID(2), "A2", "text A"),
                             MakeIED(HexID(3), "A3", "text B")});
  ObjectPtr first = counted.compactor.Compact(*p);
  EXPECT_EQ(*counted.calls, 3);  // three text storages, two distinct digests
  // The uncached Compact serves as the reference, so a memo that returned a wrong digest would
  // show up as different text.
  EXPECT_EQ(pyjson::Compact(Value(first)), pyjson::Compact(Value(Compact(*p))));
  ObjectPtr second = counted.compactor.Compact(*p);
  EXPECT_EQ(*counted.calls, 3);
  // Equal addresses show that the second call returned the kept list and table and did not build
  // equal ones.
  EXPECT_EQ(second->Find("ieds")->GetList(), first->Find("ieds")->GetList());
  EXPECT_EQ(second->Find("scl_sources")->GetObject(), first->Find("scl_sources")->GetObject());
  // A new document that keeps the same ieds list hits as well.
  ObjectPtr renamed = pyval::CopyShallow(*p);
  // The shallow copy still holds the same ieds list, so the IED pass is skipped. The top-level
  // object is assembled on each call, which is why the new name appears.
  renamed->Set("name", "Renamed");
  ObjectPtr third = counted.compactor.Compact(*renamed);
  EXPECT_EQ(*counted.calls, 3);
  EXPECT_EQ(third->Find("ieds")->GetList(), first->Find("ieds")->GetList());
  EXPECT_EQ(Text(*third, "name"), "Renamed");
}

// Committed documents are never changed in place, and the memo relies on that: an edit made inside
// the old list would be missed by the identity check.
TEST(Compactor, EditOfOneIEDIsInTheStoredForm) {
  Counted counted;
  ObjectPtr p = ProjectWith({MakeIED(HexID(1), "A1", "text A"), MakeIED(HexID(2), "A2", "text A"),
                             MakeIED(HexID(3), "A3", "text B")});
  ObjectPtr before = counted.compactor.Compact(*p);
  ASSERT_EQ(*counted.calls, 3);

  // The edit as the project service makes it: a new document, a new ieds list, a copy of the
  // edited IED; every other IED object is shared with the committed document.
  ObjectPtr edited = pyval::CopyShallow(*p);
  // The new list object is what makes the compactor rebuild. Its elements are the same IED
  // objects, so the first and third texts keep their storage and their memo entries.
  ListPtr ieds = pyjson::NewList(*p->Find("ieds")->AsList());
  ObjectPtr ied = pyval::CopyShallow(*(*ieds)[1].AsObject());
  ied->Set("role", "real").Set("port", 1102);
  (*ieds)[1] = Value(ied);
  edited->Set("ieds", Value(ieds));

  ObjectPtr after = counted.compactor.Compact(*edited);
  const List& stored = *after->Find("ieds")->AsList();
  EXPECT_EQ(Text(stored[1], "role"), "real");
  EXPECT_EQ(pyjson::Compact(*stored[1].GetObject()->Find("port")), "1102");
  // The earlier result still shows the old role, since a rebuild makes new stored IEDs and leaves
  // the handed-out list alone.
  EXPECT_EQ(Text(before->Find("ieds")->AsList()->at(1), "role"), "");
  // Only the copied IED's text (new storage) was hashed; the texts are the same as before, so
  // the sources object is kept.
  EXPECT_EQ(*counted.calls, 4);
  EXPECT_EQ(after->Find("scl_sources")->GetObject(), before->Find("scl_sources")->GetObject());
  EXPECT_EQ(pyjson::Compact(Value(after)), pyjson::Compact(Value(Compact(*edited))));

  // Removing the only IED of text B changes the sources.
  ObjectPtr removed = pyval::CopyShallow(*edited);
  ListPtr fewer = pyjson::NewList(*ieds);
  // The last IED is the one with text B. One digest in use against two in the kept table forces a
  // new table, while the texts left are all in the memo, so the count stays at 4.
  fewer->pop_back();
  removed->Set("ieds", Value(fewer));
  ObjectPtr smaller = counted.compactor.Compact(*removed);
  EXPECT_EQ(*counted.calls, 4);
  EXPECT_EQ(smaller->Find("scl_sources")->GetObject()->Len(), 1u);
}

// 1001 texts is one more than kMemoLimit, the smallest number that can trigger pruning.
TEST(Compactor, PrunesUnusedTextsAboveTheLimit) {
  Counted counted;
  std::vector<ObjectPtr> many;
  for (int i = 0; i < 1001; ++i)
    many.push_back(MakeIED(HexID(i), "I", "text " + std::to_string(i)));
  ObjectPtr big = ProjectWith(many);
  counted.compactor.Compact(*big);
  // The limit is passed here too, but this rebuild used every entry, so KeepOnly has nothing to
  // drop.
  EXPECT_EQ(counted.compactor.MemoSize(), 1001u);
  // The IED objects come from many, which keeps the owners and their text storage alive. Both
  // digests are therefore memo hits, and the 999 unused entries are dropped after the rebuild.
  ObjectPtr small = ProjectWith({many[5], many[7]});
  ObjectPtr c = counted.compactor.Compact(*small);
  EXPECT_EQ(counted.compactor.MemoSize(), 2u);
  EXPECT_EQ(*counted.calls, 1001);
  EXPECT_EQ(c->Find("scl_sources")->GetObject()->Len(), 2u);
  // At or below the limit nothing is dropped.
  counted.compactor.Compact(*ProjectWith({many[9]}));
  // The entry of many[9] was pruned above, so it is added again: 2 + 1 = 3. That is below the
  // limit, so the two entries this rebuild did not use remain.
  EXPECT_EQ(counted.compactor.MemoSize(), 3u);
}

TEST(Compactor, ConcurrentCallersAgree) {
  Counted counted;
  ObjectPtr p = ProjectWith(
      {MakeIED(HexID(1), "A1", std::string(100000, 'x')), MakeIED(HexID(2), "A2", "text")});
  // This uses the free Compact, so it does not add to the counted digests or warm the memo.
  std::string want = pyjson::Compact(Value(Compact(*p)));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // The threads count mismatches in an atomic and the check follows the joins, so one
        // failing comparison does not flood the output of 80 calls.
        if (pyjson::Compact(Value(counted.compactor.Compact(*p))) != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  // The mutex is held for the whole rebuild. The first caller hashes both texts, and the other 79
  // calls then find the list already recorded.
  EXPECT_EQ(*counted.calls, 2);
}

// Expand checks in a fixed order: format, shape and size of the tables, digests of the texts, then
// the reference of each IED. Each refused row passes the checks before the one it aims at.
TEST(Expand, FormatsAndRefusals) {
  const std::string a = "<SCL a/>";
  const std::string da = SourceDigest(a);
  // The format is spliced in as raw JSON so that a row can give a number, a string or a list; an
  // empty string leaves the key out.
  auto stored = [&](const std::string& format, const std::string& rest) {
    return Decode("{\"id\":\"x\"" + (format.empty() ? "" : ",\"format\":" + format) + rest + "}")
        .AsObject();
  };
  // One IED and its matching text, valid under any compact format, so the rows that use it differ
  // in the format alone.
  const std::string good = R"(,"ieds":[{"id":"i","source_id":")" + da + R"("}],"scl_sources":{")" +
                           da + R"(":"<SCL a/>"})";
  struct Case {
    std::string format, rest, want;
  } cases[] = {
      {"15.0", good, R"({"id":"x","format":15.0,"ieds":[{"id":"i","source":"<SCL a/>"}]})"},
      {"2", good, R"({"id":"x","format":2,"ieds":[{"id":"i","source":"<SCL a/>"}]})"},
      {"\"15\"", good, "coded validation: Unsupported project format"},
      {"0", good, "coded validation: Unsupported project format"},
      {"16", good, "coded validation: Unsupported project format"},
      {"", good, "coded validation: Unsupported project format"},
      {"[15]", good, "pyval: unhashable type: 'list'"},
      {"15", R"(,"ieds":[])", "coded validation: Invalid compact project source table"},
      {"15", R"(,"ieds":{},"scl_sources":{})",
       "coded validation: Invalid compact project source table"},
      {"15", R"(,"ieds":[],"scl_sources":{"00":"x"})",
       "coded validation: Project SCL source checksum mismatch"},
      {"15", R"(,"ieds":[],"scl_sources":{")" + da + R"(":5})",
       "coded validation: Project SCL source checksum mismatch"},
      {"15", R"(,"ieds":[{"id":"i"}],"scl_sources":{})",
       "coded validation: IED refers to a missing project SCL source"},
      {"15", R"(,"ieds":[{"source_id":5}],"scl_sources":{})",
       "coded validation: IED refers to a missing project SCL source"},
      {"15", R"(,"ieds":[{"source_id":"ab"}],"scl_sources":{")" + da + R"(":"<SCL a/>"})",
       "coded validation: IED refers to a missing project SCL source"},
      {"15", R"(,"ieds":["x"],"scl_sources":{})",
       "coded validation: IED refers to a missing project SCL source"},
  };
  // 15.0 equals 15 and is kept as written, but the text "15" does not match. A list fails the
  // hashable check before any comparison. A text that is not a string gives the checksum message,
  // and an IED that is not an object gives the missing source message.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(Expand(stored(c.format, c.rest))); }), c.want)
        << c.format << c.rest;
  }
  // All three compare equal to 1 under the value rules, so they take the full-form path, where no
  // source table is needed.
  for (const char* old : {"1", "true", "1.0"}) {
    ObjectPtr s = stored(old, R"(,"ieds":[{"source":"x"}])");
    EXPECT_EQ(pyjson::Compact(Value(Expand(s))), pyjson::Compact(Value(s))) << old;
  }
}

TEST(Expand, FullFormIEDsOfOneTextHoldOneSharedText) {
  // The old full form, as read from disk: every IED carries its text in full.
  const std::string text = "<SCL full " + std::string(5000, 'a') + "/>";
  // Both texts are 5012 characters long, so they fall under the same length in the search for
  // equal texts, and the content comparison has to separate them.
  const std::string other = "<SCL full " + std::string(5000, 'b') + "/>";
  ObjectPtr p = ProjectWith({MakeIED(HexID(1), "A1", text), MakeIED(HexID(2), "A2", other),
                             MakeIED(HexID(3), "A3", text)});
  p->Set("format", 1);
  // An entry that is not an object and an IED without a source have no text to share and must come
  // through unchanged, in their places.
  pyjson::List& list = *p->Find("ieds")->AsList();
  list.push_back(Value("not an IED"));
  list.push_back(Value(Decode(R"({"name":"no source"})")));
  const std::string before = pyjson::Compact(Value(p));
  ObjectPtr e = Expand(Decode(before).AsObject());
  // Nothing changes on the outside.
  EXPECT_EQ(pyjson::Compact(Value(e)), before);
  const List& ieds = *e->Find("ieds")->AsList();
  // The reference points into e, so e has to outlive the comparisons below. Holding e also keeps
  // the text alive for the later readings to find.
  const pyjson::SharedText& a = ieds[0].AsObject()->Find("source")->SharedString();
  // Without this check, two null pointers would compare equal and the sharing checks would pass
  // for texts that are not shared.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ieds[2].AsObject()->Find("source")->SharedString(), a);
  EXPECT_NE(ieds[1].AsObject()->Find("source")->SharedString(), a);
  // A second reading of the same file, while the first is held, shares the texts too.
  ObjectPtr again = Expand(Decode(before).AsObject());
  EXPECT_EQ(again->Find("ieds")->AsList()->at(0).AsObject()->Find("source")->SharedString(), a);
  // So does the compact form of a project of those texts.
  ObjectPtr compact = Expand(Decode(pyjson::Compact(Value(Compact(*e)))).AsObject());
  EXPECT_EQ(compact->Find("ieds")->AsList()->at(2).AsObject()->Find("source")->SharedString(), a);
}

// Each table gets 501 entries, which must exceed kIEDLimit; both limits are checked before any
// text is hashed.
TEST(Expand, TableLimits) {
  std::string sources = "{";
  // Each key is the true digest of its text, so the number of entries is the one thing wrong with
  // this table.
  for (int i = 0; i < 501; ++i) {
    std::string t = std::to_string(i);
    sources += (i ? ",\"" : "\"") + SourceDigest(t) + "\":\"" + t + "\"";
  }
  sources += "}";
  EXPECT_EQ(Outcome([&] {
              return Value(Expand(
                  Decode(R"({"format":15,"ieds":[],"scl_sources":)" + sources + "}").AsObject()));
            }),
            "coded validation: Invalid compact project source table");
  std::string ieds = "[";
  // The empty IEDs have no source_id. If the size were not checked first, the error would be the
  // missing source message.
  for (int i = 0; i < 501; ++i) ieds += std::string(i ? "," : "") + "{}";
  EXPECT_EQ(Outcome([&] {
              return Value(Expand(
                  Decode(R"({"format":15,"scl_sources":{},"ieds":)" + ieds + "]}").AsObject()));
            }),
            "coded validation: Invalid compact project source table");
}

TEST(Expand, RoundTripOfCompact) {
  ObjectPtr p = ProjectWith(
      {MakeIED(HexID(1), "A1", "text A", R"({"role":"off"})"), MakeIED(HexID(2), "A2", "text B")});
  // A section that NewProject does not create shows that unknown top-level keys survive both
  // directions.
  p->Set("snmp", Value(Decode(R"({"agents":[]})")));
  ObjectPtr e = Expand(Compact(*p));
  // The round trip does not restore the key order: format stays from the stored form, scl_sources
  // goes and ieds moves to the end.
  EXPECT_EQ(e->Keys(),
            (std::vector<std::string>{"id", "name", "diagram", "sources", "scenarios", "test_panel",
                                      "network", "gateway", "snmp", "format", "ieds"}));
  const List& ieds = *e->Find("ieds")->AsList();
  // The source comes last because Expand adds it after the stored fields, in place of source_id.
  EXPECT_EQ(pyjson::Compact(ieds[0]),
            R"({"id":")" + HexID(1) +
                R"(","name":"A1","filename":"A1.scd","ip":"","port":102,"role":"off",)"
                R"("source":"text A"})");
  EXPECT_EQ(Text(ieds[1], "source"), "text B");
  EXPECT_EQ(pyjson::Compact(*e->Find("network")), pyjson::Compact(*p->Find("network")));
}

// Sharing must follow the digest: the first and third IEDs name one table entry and hold its text,
// while the second has its own.
TEST(Expand, IEDsOfOneTextHoldOneSharedText) {
  ObjectPtr p = ProjectWith({MakeIED(HexID(1), "A1", "text A"), MakeIED(HexID(2), "A2", "text B"),
                             MakeIED(HexID(3), "A3", "text A")});
  // Through the stored text, as a project read from disk.
  ObjectPtr e = Expand(Decode(pyjson::Compact(Value(Compact(*p)))).AsObject());
  const List& ieds = *e->Find("ieds")->AsList();
  const pyjson::SharedText& a = ieds[0].AsObject()->Find("source")->SharedString();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, "text A");
  EXPECT_EQ(ieds[2].AsObject()->Find("source")->SharedString(), a);
  EXPECT_NE(ieds[1].AsObject()->Find("source")->SharedString(), a);
  // Compacting again stores that very text instead of a copy.
  ObjectPtr again = Compact(*e);
  // Entry 0 is text A, the first one used. SharedSource returns the IED's own value when that is
  // already shared, so expanding and compacting again adds no copy of a large text.
  EXPECT_EQ(again->Find("scl_sources")->AsObject()->entries()[0].value.SharedString(), a);
  EXPECT_EQ(pyjson::Compact(Value(again)), pyjson::Compact(Value(Compact(*p))));
}

}  // namespace
}  // namespace project
