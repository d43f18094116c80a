#include "store/autosave/journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "apperr/error.h"
#include "store/archive/decode.h"
#include "store/autosave/fold.h"
#include "store/autosave/test_util.h"

namespace store::autosave {
namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;
using testing::Doc;
using testing::Exists;
using testing::ReadFile;
using testing::TempFolder;

class JournalTest : public ::testing::Test {
 protected:
  std::string JournalText() { return ReadFile(dir_ / "autosave.journal"); }
  std::shared_ptr<Journal> Open() { return Journal::Open(dir_.path(), enc_); }

  TempFolder dir_;
  std::shared_ptr<archive::Encoder> enc_ = std::make_shared<archive::Encoder>();
};

TEST_F(JournalTest, FirstCommitWithoutAutosaveIsAFullRecord) {
  auto j = Open();
  EXPECT_FALSE(Exists(dir_ / "autosave.journal"));  // nothing before the first commit
  j->Commit(1, Doc(R"({"a": 1})"), Doc(R"({"a": 2, "b": [1, 2.5]})"));
  EXPECT_EQ(JournalText(),
            "{\"journal\":1,\"base\":\"\"}\n"
            "{\"rev\":1,\"doc\":{\"a\":2,\"b\":[1,2.5]}}\n");
}

TEST_F(JournalTest, FirstCommitOnTheArchiveOfThePreviousDocumentIsAChange) {
  auto prev = Doc(R"({"a": 1, "b": {"x": [1, 2]}})");
  const std::string archive = enc_->Encode(*prev);
  WriteAutosave(dir_.path(), archive);
  auto j = Open();
  auto next = pyjson::NewObject();
  next->Set("a", 1).Set("b", Doc(R"({"x": [1, 3], "y": "t"})"));
  j->Commit(4, prev, next);
  // Values inside "set" are in the spaced form, the line around them compact.
  EXPECT_EQ(JournalText(), "{\"journal\":1,\"base\":\"" + Digest(archive) +
                               "\"}\n"
                               "{\"rev\":4,\"keys\":[\"a\",\"b\"],\"set\":{\"b\":{\"x\": [1, 3], "
                               "\"y\": \"t\"}}}\n");
}

TEST_F(JournalTest, FirstCommitOnAnotherAutosaveIsAFullRecord) {
  WriteAutosave(dir_.path(), enc_->Encode(*Doc(R"({"a": 0})")));
  auto j = Open();
  j->Commit(1, Doc(R"({"a": 1})"), Doc(R"({"a": 2})"));
  EXPECT_NE(JournalText().find("\n{\"rev\":1,\"doc\":{\"a\":2}}\n"), std::string::npos);
}

// A change of a document and the journal line that records it.
struct RecordCase {
  const char* what;
  const char* before;
  const char* after;
  const char* line;
};

// The journal line of the change from `before` to `after`, committed after `before` in full.
std::string SecondRecord(const TempFolder& dir, const char* before, const char* after) {
  auto j = Journal::Open(dir.path(), nullptr);
  auto first = Doc(before);
  j->Commit(1, nullptr, first);
  j->Commit(2, first, Doc(after));
  const std::string text = ReadFile(dir / "autosave.journal");
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

TEST_F(JournalTest, ChangeRecords) {
  const RecordCase cases[] = {
      {"nothing changed", R"({"a": 1, "f": 1.5, "l": []})", R"({"a": 1, "f": 1.5, "l": []})",
       R"({"rev":2,"keys":["a","f","l"],"set":{}})"},
      {"renamed key", R"({"a": 1, "old": 2})", R"({"a": 1, "new": 2})",
       R"({"rev":2,"keys":["a","new"],"set":{"new":2}})"},
      {"source added", R"({"scl_sources": {"s1": "x", "s2": "y", "s3": "z"}})",
       R"({"scl_sources": {"s1": "x", "s2": "y", "s3": "z", "s4": "w"}})",
       R"({"rev":2,"keys":["scl_sources"],"set":{},"scl":{"order":["s1","s2","s3","s4"],"add":{"s4":"w"}}})"},
      {"sources reordered", R"({"scl_sources": {"s1": "x", "s2": "y"}})",
       R"({"scl_sources": {"s2": "y", "s1": "x"}})",
       R"({"rev":2,"keys":["scl_sources"],"set":{},"scl":{"order":["s2","s1"],"add":{}}})"},
      {"sources unchanged", R"({"scl_sources": {"s1": "x"}, "n": 1})",
       R"({"scl_sources": {"s1": "x"}, "n": 2})",
       R"({"rev":2,"keys":["scl_sources","n"],"set":{"n":2}})"},
      {"sources that are not a table", R"({"scl_sources": {"s1": "x"}})",
       R"({"scl_sources": {"s1": 5}})",
       R"({"rev":2,"keys":["scl_sources"],"set":{"scl_sources":{"s1": 5}}})"},
      {"big integers and texts", R"({"b": 123456789012345678901234567890, "t": "é"})",
       R"({"b": 123456789012345678901234567891, "t": "é"})",
       R"({"rev":2,"keys":["b","t"],"set":{"b":123456789012345678901234567891}})"},
  };
  for (const RecordCase& c : cases) {
    TempFolder dir;
    EXPECT_EQ(SecondRecord(dir, c.before, c.after), std::string(c.line) + "\n") << c.what;
  }
}

TEST_F(JournalTest, RevisionsMustIncrease) {
  auto j = Open();
  j->Commit(7, nullptr, Doc("{}"));
  const std::string before = JournalText();
  try {
    j->Commit(7, nullptr, Doc(R"({"a": 1})"));
    FAIL();
  } catch (const JournalError& e) {
    EXPECT_STREQ(e.what(), "autosave journal: commit 7 after 7");
  }
  EXPECT_EQ(JournalText(), before);
}

TEST_F(JournalTest, NonFiniteValuesWriteNothing) {
  auto j = Open();
  auto doc = pyjson::NewObject();
  doc->Set("x", pyjson::NewList({1, NAN}));
  EXPECT_THROW(j->Commit(1, nullptr, doc), apperr::Error);
  EXPECT_FALSE(Exists(dir_ / "autosave.journal"));
  auto prev = Doc("{}");
  j->Commit(2, nullptr, prev);
  EXPECT_THROW(j->Commit(3, prev, doc), apperr::Error);
  j->Commit(3, prev, Doc(R"({"ok": 1})"));  // the failed revision may be used again
}

TEST_F(JournalTest, SnapshotKeepsOnlyLaterRecords) {
  auto j = Open();
  auto d4 = Doc(R"({"n": 4})"), d5 = Doc(R"({"n": 5})"), d6 = Doc(R"({"n": 6})");
  j->Commit(4, nullptr, d4);
  j->Commit(5, d4, d5);
  j->Commit(6, d5, d6);
  const std::string digest(64, 'a');
  j->MarkSnapshot(5, digest);
  EXPECT_NE(JournalText().find("{\"snap\":5,\"sha256\":\"" + digest + "\"}\n"), std::string::npos);
  j->Snapshotted(5, digest);
  EXPECT_EQ(JournalText(), "{\"journal\":1,\"base\":\"" + digest +
                               "\"}\n{\"rev\":6,\"keys\":[\"n\"],\"set\":{\"n\":6}}\n");
  // Appends continue the rewritten file.
  j->Commit(8, d6, Doc(R"({"n": 8})"));
  EXPECT_TRUE(JournalText().ends_with("{\"rev\":8,\"keys\":[\"n\"],\"set\":{\"n\":8}}\n"));
  // Records remain: a clean close keeps the journal for the next start's fold.
  j->Close();
  EXPECT_TRUE(Exists(dir_ / "autosave.journal"));
}

TEST_F(JournalTest, CloseDeletesAJournalTheAutosaveHolds) {
  auto j = Open();
  j->MarkSnapshot(1, "x");  // no journal file yet: no mark and no file
  EXPECT_FALSE(Exists(dir_ / "autosave.journal"));
  j->Commit(1, nullptr, Doc("{}"));
  j->Snapshotted(1, std::string(64, 'b'));
  j->Close();
  EXPECT_FALSE(Exists(dir_ / "autosave.journal"));
}

TEST_F(JournalTest, OpenRefusesAJournalLeftBehind) {
  for (bool folder : {false, true}) {
    TempFolder dir;
    if (folder) {
      std::filesystem::create_directory(dir / "autosave.journal");
    } else {
      testing::WriteFile(dir / "autosave.journal", "");
    }
    try {
      Journal::Open(dir.path(), nullptr);
      FAIL();
    } catch (const JournalPendingError& e) {
      EXPECT_STREQ(e.what(), "an autosave journal from an earlier run must be folded first");
    }
  }
}

TEST_F(JournalTest, FailedAppendIsCutBackAndFailedStartRetried) {
  auto j = Open();
  {
    testing::FailStep fail("sync", "autosave.journal.tmp");
    EXPECT_THROW(j->Commit(1, nullptr, Doc("{}")), std::filesystem::filesystem_error);
  }
  EXPECT_FALSE(Exists(dir_ / "autosave.journal"));
  auto d2 = Doc(R"({"n": 2})");
  j->Commit(2, nullptr, d2);  // starts the file again, header first
  const std::string good = JournalText();
  {
    testing::FailStep fail("sync", "autosave.journal");
    EXPECT_THROW(j->Commit(3, d2, Doc(R"({"n": 3})")), std::filesystem::filesystem_error);
  }
  EXPECT_EQ(JournalText(), good);
  j->Commit(4, d2, Doc(R"({"n": 4})"));
  EXPECT_EQ(JournalText(), good + "{\"rev\":4,\"keys\":[\"n\"],\"set\":{\"n\":4}}\n");
}

TEST_F(JournalTest, FailedRewriteKeepsTheJournalUsable) {
  auto j = Open();
  auto d1 = Doc(R"({"n": 1})"), d2 = Doc(R"({"n": 2})");
  j->Commit(1, nullptr, d1);
  j->Commit(2, d1, d2);
  {
    testing::FailStep fail("rename", "autosave.journal");
    EXPECT_THROW(j->Snapshotted(1, "d"), std::filesystem::filesystem_error);
  }
  // The old journal stays whole on disk; the next commit replaces it by a new one that starts
  // from the autosave file (none here), so it holds the full document.
  EXPECT_NE(JournalText().find("\"rev\":2"), std::string::npos);
  j->Commit(3, d2, Doc(R"({"n": 3})"));
  EXPECT_EQ(JournalText(), "{\"journal\":1,\"base\":\"\"}\n{\"rev\":3,\"doc\":{\"n\":3}}\n");
}

// A copy of the object with one member replaced, as the edit paths make it: the other members
// are shared.
ObjectPtr With(const pyjson::Object& o, const std::string& key, Value v) {
  auto copy = pyjson::Object::FromEntries(o.entries());
  copy->Set(key, std::move(v));
  return copy;
}

// A project with an snmp section of three devices of many points and a gateway section whose
// master keeps many labels: the sections of the largest projects, smaller.
struct Sections {
  static constexpr int kPoints = 5000;
  static constexpr int kLabels = 16384;

  static ObjectPtr Device(int d) {
    auto points = NewList();
    points->reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      auto p = NewObject();
      p->Set("oid", "1.3.6.1.4.1.9." + std::to_string(d) + "." + std::to_string(i))
          .Set("type", "octets")
          .Set("value", "interface description of port " + std::to_string(i))
          .Set("rate", 0.5);
      points->push_back(p);
    }
    auto device = NewObject();
    device->Set("id", "snmp" + std::to_string(d))
        .Set("name", "Switch " + std::to_string(d))
        .Set("port", 161)
        .Set("points", points);
    return device;
  }

  static ObjectPtr Project() {
    auto devices = NewList();
    for (int d = 1; d <= 3; ++d) devices->push_back(Device(d));
    auto snmp = NewObject();
    snmp->Set("role", "agent").Set("devices", devices);
    auto mine = NewObject();
    for (int i = 0; i < kLabels; ++i)
      mine->Set("single:" + std::to_string(i), "Feeder " + std::to_string(i));
    auto labels = NewObject();
    labels->Set("iec104", mine).Set("dnp3", NewObject());
    auto master = NewObject();
    master->Set("protocol", "iec104").Set("labels", labels);
    auto gateway = NewObject();
    gateway->Set("role", "gateway").Set("master", master);
    auto doc = NewObject();
    doc->Set("name", "Station").Set("snmp", snmp).Set("gateway", gateway);
    return doc;
  }

  // The project with devices[d] replaced by edit's copy of it (the section and list copied).
  static ObjectPtr EditDevice(const ObjectPtr& doc, size_t d,
                              const std::function<Value(const pyjson::Object&)>& edit) {
    const pyjson::Object& snmp = *doc->Find("snmp")->AsObject();
    auto devices = NewList(*snmp.Find("devices")->AsList());
    (*devices)[d] = edit(*(*devices)[d].AsObject());
    return With(*doc, "snmp", With(snmp, "devices", devices));
  }

  // The project with the master's iec104 labels as edit leaves a copy of them.
  static ObjectPtr EditLabels(const ObjectPtr& doc,
                              const std::function<void(pyjson::Object&)>& edit) {
    const pyjson::Object& gateway = *doc->Find("gateway")->AsObject();
    const pyjson::Object& master = *gateway.Find("master")->AsObject();
    const pyjson::Object& labels = *master.Find("labels")->AsObject();
    auto mine = pyjson::Object::FromEntries(labels.Find("iec104")->AsObject()->entries());
    edit(*mine);
    return With(*doc, "gateway",
                With(gateway, "master", With(master, "labels", With(labels, "iec104", mine))));
  }
};

// One edit of one member of a large section (a point's value, a device's settings, a label)
// is journaled as that member: the record's size is what changed, however large the section,
// and the fold rebuilds the document exactly from it, whether the writer shared the untouched
// members or rebuilt them equal.
TEST(MemberRecords, AnEditIsJournaledAsTheMemberItChanged) {
  const ObjectPtr base = Sections::Project();
  struct Case {
    const char* what;
    std::function<ObjectPtr(const ObjectPtr&)> edit;
    size_t most;  // bytes of the record line
  };
  const Case cases[] = {
      {"value edit",
       [](const ObjectPtr& doc) {
         return Sections::EditDevice(doc, 1, [](const pyjson::Object& device) {
           const pyjson::List& old = *device.Find("points")->AsList();
           auto points = NewList(old);
           (*points)[4321] = With(*old[4321].AsObject(), "value", "edited value");
           return With(device, "points", points);
         });
       },
       400},
      {"rename",
       [](const ObjectPtr& doc) {
         return Sections::EditDevice(doc, 1, [](const pyjson::Object& device) {
           return With(device, "name", "Renamed switch");
         });
       },
       300},
      {"rename, the section rebuilt equal around it",
       [](const ObjectPtr& doc) {
         ObjectPtr copy = pyjson::Decode(pyjson::Dumps(Value(doc))).AsObject();
         return Sections::EditDevice(copy, 1, [](const pyjson::Object& device) {
           return With(device, "name", "Renamed switch");
         });
       },
       300},
      {"label edit",
       [](const ObjectPtr& doc) {
         return Sections::EditLabels(
             doc, [](pyjson::Object& mine) { mine.Set("single:4711", "Edited label"); });
       },
       300},
      {"label added",
       [](const ObjectPtr& doc) {
         return Sections::EditLabels(
             doc, [](pyjson::Object& mine) { mine.Set("double:1", "New label"); });
       },
       300},
      {"label cleared",
       [](const ObjectPtr& doc) {
         return Sections::EditLabels(doc, [](pyjson::Object& mine) { mine.Delete("single:9"); });
       },
       300},
      {"device removed",
       [](const ObjectPtr& doc) {
         const pyjson::Object& snmp = *doc->Find("snmp")->AsObject();
         auto devices = NewList(*snmp.Find("devices")->AsList());
         devices->erase(devices->begin());
         return With(*doc, "snmp", With(snmp, "devices", devices));
       },
       300},
      {"a point added and one removed",
       [](const ObjectPtr& doc) {
         return Sections::EditDevice(doc, 2, [](const pyjson::Object& device) {
           auto points = NewList(*device.Find("points")->AsList());
           points->erase(points->begin() + 10);
           points->push_back(Doc(R"({"oid": "1.3.6.1.4.1.9.3.99999", "value": "new"})"));
           return With(device, "points", points);
         });
       },
       400},
  };
  const size_t section_bytes = pyjson::Dumps(*base->Find("snmp")).size();
  ASSERT_GT(section_bytes, 1000000u);
  auto enc = std::make_shared<archive::Encoder>();
  const std::string archive = enc->Encode(*base);
  for (const Case& c : cases) {
    TempFolder dir;
    WriteAutosave(dir.path(), archive);
    auto j = Journal::Open(dir.path(), enc);
    const ObjectPtr next = c.edit(base);
    j->Commit(1, base, next);
    const std::string text = ReadFile(dir / "autosave.journal");
    const std::string record = text.substr(text.find('\n') + 1);
    EXPECT_LE(record.size(), c.most) << c.what << ": " << record.substr(0, 300);
    EXPECT_NE(record.find("\"members\":"), std::string::npos) << c.what;
    EXPECT_EQ(Fold(dir.path(), enc), 1) << c.what;
    EXPECT_TRUE(pyjson::Dumps(archive::Decode(ReadFile(dir / "autosave.trevalinor"))) ==
                pyjson::Dumps(Value(next)))
        << c.what;
  }
}

// Where a patch would keep nothing of the value (a section whose every member changed, a
// list mostly new) or be no shorter than it, the record carries the value whole, in the change
// record of before; else the changed members as patches.
TEST(MemberRecords, AValueMostlyNewIsWrittenWhole) {
  const RecordCase cases[] = {
      {"every member changed", R"({"s": {"a": 1, "b": 2}, "n": 1})",
       R"({"s": {"a": 3, "b": 4}, "n": 1})",
       R"({"rev":2,"keys":["s","n"],"set":{"s":{"a": 3, "b": 4}}})"},
      {"most items new", R"({"l": [1, 2, 3, 4]})", R"({"l": [1, 5, 6, 7]})",
       R"({"rev":2,"keys":["l"],"set":{"l":[1, 5, 6, 7]}})"},
      {"members reordered", R"({"s": {"a": 1, "b": 2, "c": 3}})",
       R"({"s": {"b": 2, "a": 1, "c": 4}})",
       R"({"rev":2,"keys":["s"],"set":{"s":{"b": 2, "a": 1, "c": 4}}})"},
      {"one member of several",
       R"({"s": {"a": "the first member's text", "b": ["the second member's text"], "c": 3}, "n": 1})",
       R"({"s": {"a": "the first member's text", "b": ["the second member's text"], "c": 4}, "n": 2})",
       R"({"rev":2,"keys":["s","n"],"members":{"s":{"{}":{"put":{"c":{"=":4}},"del":[]}},"n":{"=":2}}})"},
      {"an item patched, one appended",
       R"({"l": [{"a": "the first item's text", "b": 2}, "the second item", "the third item"]})",
       R"({"l": [{"a": "the first item's text", "b": 3}, "the second item", "the third item", 9]})",
       R"({"rev":2,"keys":["l"],"members":{"l":{"[]":[{"at":0,"p":{"{}":{"put":{"b":{"=":3}},"del":[]}}},[1,2],{"=":9}]}}})"},
      {"a patch no shorter than the value", R"({"s": {"a": "x", "b": 2}})",
       R"({"s": {"a": "x", "b": 3}})", R"({"rev":2,"keys":["s"],"set":{"s":{"a": "x", "b": 3}}})"},
  };
  for (const RecordCase& c : cases) {
    TempFolder dir;
    EXPECT_EQ(SecondRecord(dir, c.before, c.after), std::string(c.line) + "\n") << c.what;
    EXPECT_EQ(Fold(dir.path()), 2) << c.what;
    EXPECT_EQ(pyjson::Dumps(archive::Decode(ReadFile(dir / "autosave.trevalinor"))),
              pyjson::Dumps(Value(Doc(c.after))))
        << c.what;
  }
}

}  // namespace
}  // namespace store::autosave
