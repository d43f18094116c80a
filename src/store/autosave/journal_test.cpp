#include "store/autosave/journal.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "store/autosave/test_util.h"

namespace store::autosave {
namespace {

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

TEST_F(JournalTest, ChangeRecords) {
  struct Case {
    const char* what;
    const char* before;
    const char* after;
    const char* line;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    TempFolder dir;
    auto j = Journal::Open(dir.path(), nullptr);
    auto before = Doc(c.before);
    j->Commit(1, nullptr, before);
    j->Commit(2, before, Doc(c.after));
    const std::string text = ReadFile(dir / "autosave.journal");
    const size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(last + 1), std::string(c.line) + "\n") << c.what;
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

}  // namespace
}  // namespace store::autosave
