/*
 * Runs Fold on temporary data folders and checks the three things a caller relies on: the count it
 * gives, the project text left in the autosave, and which files remain. One test lets a real
 * Journal write the folder through random edits and snapshots; the others write journal lines by
 * hand to reach exact cuts, marks and malformed records. Header ties a journal to an archive by
 * the digest of its bytes, so the archive must be encoded before its journal text is built.
 * FoldFailure turns the outcome into one string whose prefix tells the error classes apart.
 * Refused or failed folds are followed by a comparison of the files with what was there before.
 */
#include "store/autosave/fold.h"

#include <gtest/gtest.h>

#include <random>

#include "store/archive/decode.h"
#include "store/autosave/journal.h"
#include "store/autosave/test_util.h"

namespace store::autosave {
namespace {

using pyjson::NewObject;
using pyjson::ObjectPtr;
using testing::Doc;
using testing::Exists;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Compares projects by their decoded text, not by archive bytes. The text follows the order of the
// keys, so a fold that restores the values in another order fails too.
std::string AutosaveText(const TempFolder& dir) {
  return pyjson::Dumps(archive::Decode(ReadFile(dir / "autosave.trevalinor")));
}

// The digest goes in as given, so a test can also name a base that matches no file, such as
// "other".
std::string Header(const std::string& digest) {
  return "{\"journal\":1,\"base\":\"" + digest + "\"}\n";
}

// The message of the failure of Fold, and whether it is a journal that cannot be folded.
std::string FoldFailure(const TempFolder& dir) {
  // The handlers must go from the most derived class to the least: NotOwnError is a
  // CannotFoldError, which is a std::exception, and an earlier wide handler would give the wrong
  // prefix.
  try {
    Fold(dir.path());
  } catch (const NotOwnError& e) {
    return std::string("not own: ") + e.what();
  } catch (const CannotFoldError& e) {
    return std::string("cannot fold: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

// Edits of every kind the store makes: values replaced, keys added, removed and renamed, SCL
// sources added, changed, reordered and dropped.
ObjectPtr Edit(const ObjectPtr& doc, std::mt19937& rng, int n) {
  // The edit works on a new top-level object, because the caller passes both the old and the new
  // document to Commit. Sections that are not edited stay the same objects, which is how the
  // journal's diff skips them without making their text.
  auto next = NewObject();
  for (const auto& e : doc->entries()) next->Set(e.key, e.value);
  // Draws 4 and 6 have no case of their own and fall to the default, so two in seven edits are
  // reorders.
  switch (rng() % 7) {
    case 0:
      next->Set("name", "edit " + std::to_string(n));
      break;
    case 1:
      // The second item is a float, which the diff never takes as identical by value: a changed
      // list under the same key has to compare the floats by their texts.
      next->Set("k" + std::to_string(rng() % 4), pyjson::NewList({n, n * 0.25}));
      break;
    case 2:
      next->Delete("k" + std::to_string(rng() % 4));
      break;
    case 3: {
      auto table = NewObject();
      if (const auto* old = doc->Find("scl_sources")) {
        for (const auto& e : old->GetObject()->entries()) table->Set(e.key, e.value);
      }
      // With five names a draw often hits one already in the table and changes its text. Such a
      // change cannot travel as "scl", which carries texts for new names alone, so it takes the
      // ordinary diff; a new name takes the "scl" path.
      table->Set("s" + std::to_string(rng() % 5), "<SCL n=\"" + std::to_string(n) + "\"/>");
      if (rng() % 3 == 0 && table->Len() > 1) table->Delete(table->entries()[0].key);
      next->Set("scl_sources", table);
      break;
    }
    case 5: {
      // One member deep in a section, the rest shared, as the SNMP and master edits make it.
      const pyjson::Value* old = doc->Find("section");
      // The section, its list and the edited row are each copied before they change. Changing one
      // in place would alter the previous document as well, and the diff would see the same object
      // and record nothing.
      auto section = old ? pyjson::Object::FromEntries(old->AsObject()->entries()) : NewObject();
      const pyjson::Value* rows = section->Find("rows");
      auto list = rows ? pyjson::NewList(*rows->AsList()) : pyjson::NewList();
      // The range includes the size itself, which means append: with two rows, 0 and 1 edit a row
      // and 2 adds one. An empty list can only append.
      const size_t at = rng() % (list->size() + 1);
      auto row = at < list->size() ? pyjson::Object::FromEntries(list->at(at).AsObject()->entries())
                                   : Doc(R"({"oid": "1.3", "label": "new"})");
      row->Set("value", n);
      if (at < list->size()) {
        (*list)[at] = row;
      } else {
        list->push_back(row);
      }
      // Dropping the first row shifts the rest, so the diff has to find unchanged rows by
      // identity. With rows 0, 1, 2 and an edit of row 2, row 1 becomes the kept run [1,1] of the
      // previous list.
      if (rng() % 4 == 0 && list->size() > 2) list->erase(list->begin());
      section->Set("rows", list);
      section->Set("k" + std::to_string(rng() % 3), n);
      next->Set("section", section);
      break;
    }
    default: {
      // Reorder the keys.
      auto shuffled = NewObject();
      auto keys = next->Keys();
      std::shuffle(keys.begin(), keys.end(), rng);
      // A reorder changes no value, so its record has an empty "set" and the new order travels in
      // "keys" alone.
      for (const auto& k : keys) shuffled->Set(k, *next->Find(k));
      next = shuffled;
    }
  }
  return next;
}

TEST(Fold, ReplaysCommitsAndSnapshotsIntoTheAutosave) {
  // One generator with a fixed seed serves all the runs, so a run depends on the draws of those
  // before it and cannot be repeated alone by its number.
  std::mt19937 rng(11);
  for (int run = 0; run < 20; ++run) {
    TempFolder dir;
    auto enc = std::make_shared<archive::Encoder>();
    auto j = Journal::Open(dir.path(), enc);
    ObjectPtr doc = Doc(R"({"name": "start", "scl_sources": {"s0": "<SCL/>"}})");
    // Without a previous document the first record holds the whole project, so replay can start
    // from nothing.
    j->Commit(1, nullptr, doc);
    const int commits = 2 + static_cast<int>(rng() % 30);
    for (int n = 2; n <= commits; ++n) {
      ObjectPtr next = Edit(doc, rng, n);
      j->Commit(static_cast<uint64_t>(n), doc, next);
      doc = next;
      if (rng() % 7 == 0) {  // a snapshot, as the snapshot writer makes it
        const std::string bytes = enc->Encode(*doc);
        WriteFile(dir / "autosave.tmp", bytes);
        // The mark has to be in the journal before the rename. Until Snapshotted rewrites the
        // header, its base still names the old file, so after a crash right behind the rename the
        // mark alone tells that the new file holds the records up to n.
        j->MarkSnapshot(static_cast<uint64_t>(n), Digest(bytes));
        std::filesystem::rename(dir / "autosave.tmp", dir / "autosave.trevalinor");
        // Rewrites the journal with the new digest as base and the records above n. Since n is the
        // latest commit, the header alone is left.
        j->Snapshotted(static_cast<uint64_t>(n), Digest(bytes));
      }
    }
    // Read before Fold, which deletes the journal. No record is left when the last commit was
    // followed by a snapshot, and exactly then Fold must give 0.
    const bool all_saved = ReadFile(dir / "autosave.journal").find("\"rev\"") == std::string::npos;
    // A crash: the journal is never closed.
    const int64_t folded = Fold(dir.path());
    EXPECT_EQ(folded == 0, all_saved) << run;
    EXPECT_EQ(AutosaveText(dir), pyjson::Dumps(doc)) << run;
    EXPECT_FALSE(Exists(dir / "autosave.journal"));
  }
}

TEST(Fold, NothingToFold) {
  TempFolder dir;
  EXPECT_EQ(Fold(dir.path()), 0);  // no journal at all
  const std::string archive = archive::Encoder().Encode(*Doc(R"({"n": 5})"));
  WriteFile(dir / "autosave.trevalinor", archive);
  const std::string d = Digest(archive);
  // Three ways to have nothing to apply: a header alone, a record at 3 covered by a matching mark
  // at 5, and a header cut off in the middle. Replaying the covered record would turn n from 5
  // back to 3.
  for (const std::string& journal :
       {Header(d),
        Header(d) + "{\"rev\":3,\"doc\":{\"n\":3}}\n{\"snap\":5,\"sha256\":\"" + d + "\"}\n",
        std::string("{\"journal\":1,\"ba")}) {
    WriteFile(dir / "autosave.journal", journal);
    EXPECT_EQ(Fold(dir.path()), 0) << journal;
    EXPECT_FALSE(Exists(dir / "autosave.journal"));
    EXPECT_TRUE(ReadFile(dir / "autosave.trevalinor") == archive);  // not rewritten
  }
}

TEST(Fold, JournalCutAtEveryByteOfTheLastLine) {
  const std::string lines = Header("") + "{\"rev\":1,\"doc\":{\"n\":1,\"s\":\"x\"}}\n" +
                            "{\"rev\":2,\"keys\":[\"n\",\"s\"],\"set\":{\"n\":2}}\n";
  const std::string last = "{\"rev\":3,\"keys\":[\"n\"],\"set\":{\"n\":3}}\n";
  // A cut of 0 leaves two complete records, and the full size leaves three. Any torn text between
  // them is dropped without an error, because it is the last line.
  for (size_t cut = 0; cut <= last.size(); ++cut) {
    TempFolder dir;
    WriteFile(dir / "autosave.journal", lines + last.substr(0, cut));
    const bool whole = cut >= last.size() - 1;  // only the line feed may be missing
    EXPECT_EQ(Fold(dir.path()), whole ? 3 : 2) << cut;
    // Record 3 lists "n" alone in its keys, so applying it also removes "s"; when it is cut,
    // record 2 still keeps "s".
    EXPECT_EQ(AutosaveText(dir), whole ? R"({"n": 3})" : R"({"n": 2, "s": "x"})") << cut;
  }
}

TEST(Fold, WhichRecordsTheAutosaveHolds) {
  const std::string archive = archive::Encoder().Encode(*Doc(R"({"n": 5, "m": 0})"));
  const std::string d = Digest(archive);
  const std::string records =
      "{\"rev\":5,\"keys\":[\"n\",\"m\"],\"set\":{\"n\":5}}\n"
      "{\"rev\":6,\"keys\":[\"n\",\"m\"],\"set\":{\"m\":6}}\n";
  struct Case {
    const char* what;
    std::string journal;
    // Holds the autosave's text after a fold, the prefixed failure message, or "journal deleted"
    // when the autosave must stay byte for byte the same.
    std::string want;
  };
  // A matching base replays records 5 and 6. A matching mark at 5 leaves record 6; replaying
  // record 4 there would lose "m", which record 5 lists without a value. Of two matching marks the
  // higher counts, so 6 covers both records even though 2 comes later.
  const Case cases[] = {
      {"base is the autosave", Header(d) + records, R"({"n": 5, "m": 6})"},
      {"marked at 5",
       Header("other") + "{\"rev\":4,\"doc\":{\"n\":4}}\n" + "{\"snap\":5,\"sha256\":\"" + d +
           "\"}\n" + records,
       R"({"n": 5, "m": 6})"},
      {"two marks, higher kept",
       Header("other") + "{\"snap\":6,\"sha256\":\"" + d + "\"}\n{\"snap\":2,\"sha256\":\"" + d +
           "\"}\n" + records,
       "journal deleted"},
      {"neither", Header("other") + records,
       "not own: autosave journal does not belong to autosave.trevalinor; both files were kept"},
      {"damaged second line", Header(d) + "{\"rev\":5,\n" + records,
       "cannot fold: autosave journal line 2 is damaged; the journal and the autosave were "
       "kept"},
      {"unknown key", Header(d) + "{\"rev\":5,\"keys\":[\"n\",\"q\"],\"set\":{}}\n",
       "cannot fold: autosave journal record 5: autosave journal refers to data that is not in "
       "the autosave"},
      {"unknown source",
       Header(d) + "{\"rev\":5,\"keys\":[\"scl_sources\"],\"set\":{},\"scl\":{\"order\":[\"x\"],"
                   "\"add\":{}}}\n",
       "cannot fold: autosave journal record 5: autosave journal refers to data that is not in "
       "the autosave"},
      {"negative revision", Header(d) + "{\"rev\":-5,\"keys\":[],\"set\":{}}\n" + records,
       "cannot fold: autosave journal line 2 is damaged; the journal and the autosave were "
       "kept"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    WriteFile(dir / "autosave.trevalinor", archive);
    WriteFile(dir / "autosave.journal", c.journal);
    // Fold runs once per case: after a success the journal is gone, and a second call would find
    // nothing to do.
    const std::string failure = FoldFailure(dir);
    if (failure != "no error") {
      EXPECT_EQ(failure, c.want) << c.what;
      // Both files are kept as they were.
      EXPECT_TRUE(ReadFile(dir / "autosave.trevalinor") == archive) << c.what;
      EXPECT_EQ(ReadFile(dir / "autosave.journal"), c.journal) << c.what;
    } else if (Exists(dir / "autosave.trevalinor") &&
               ReadFile(dir / "autosave.trevalinor") == archive) {
      EXPECT_EQ("journal deleted", c.want) << c.what;
    } else {
      EXPECT_EQ(AutosaveText(dir), c.want) << c.what;
    }
    if (failure == "no error") {
      EXPECT_FALSE(Exists(dir / "autosave.journal")) << c.what;
    }
  }
}

TEST(Fold, WithoutAnAutosaveFile) {
  TempFolder dir;
  // The second record gives a text for "b" alone; the text of "a" comes from the table built so
  // far, and "order" puts "b" first.
  WriteFile(dir / "autosave.journal",
            Header("") + "{\"rev\":1,\"doc\":{\"scl_sources\":{\"a\":\"A\"}}}\n" +
                "{\"rev\":2,\"keys\":[\"scl_sources\"],\"set\":{},\"scl\":{\"order\":[\"b\","
                "\"a\"],\"add\":{\"b\":\"B\"}}}\n");
  EXPECT_EQ(Fold(dir.path()), 2);
  EXPECT_EQ(AutosaveText(dir), R"({"scl_sources": {"b": "B", "a": "A"}})");

  TempFolder bare;
  // A change record needs a project to build on. With no autosave and no whole document before it,
  // it is refused even though it names no keys.
  WriteFile(bare / "autosave.journal", Header("") + "{\"rev\":1,\"keys\":[],\"set\":{}}\n");
  EXPECT_EQ(FoldFailure(bare),
            "cannot fold: autosave journal refers to data that is not in the autosave (no "
            "autosave.trevalinor)");
}

TEST(Fold, UnreadableAutosave) {
  TempFolder dir;
  WriteFile(dir / "autosave.trevalinor", "not a zip");
  // The base is the digest of these very bytes, so the journal does belong to the file and the
  // failure comes from decoding it.
  WriteFile(dir / "autosave.journal",
            Header(Digest("not a zip")) + "{\"rev\":1,\"keys\":[],\"set\":{}}\n");
  EXPECT_EQ(FoldFailure(dir),
            "cannot fold: autosave journal cannot be folded into an unreadable autosave: Invalid "
            "project archive");
}

// A journal (of an earlier engine) whose project this one would not save, because opening it
// could not build it, is one that cannot be folded: the start sets it aside and opens the
// autosave before it. Both files are kept.
TEST(Fold, AJournalOfAProjectThatCouldNotOpenIsSetAside) {
  TempFolder dir;
  std::string items;
  // The items come to 149,999 bytes of text, well under the limit of 1,048,576 set below. The
  // refusal therefore rests on what building 50,000 objects would take, not on the length of the
  // text.
  for (int i = 0; i < 50'000; ++i) items += i ? ",{}" : "{}";
  const std::string journal = Header("") + "{\"rev\":1,\"doc\":{\"n\":[" + items + "]}}\n";
  WriteFile(dir / "autosave.journal", journal);
  archive::SetMaxProjectBytes(1 << 20);
  EXPECT_EQ(FoldFailure(dir),
            "cannot fold: autosave journal folds into a project that cannot be "
            "saved: " +
                archive::BuildLimitMessage());
  // The limit is not tied to this test's objects, so it must be put back or later tests in the
  // process would run under the small one.
  archive::SetMaxProjectBytes(archive::kMaxProjectBytes);
  EXPECT_EQ(ReadFile(dir / "autosave.journal"), journal);
  EXPECT_FALSE(Exists(dir / "autosave.trevalinor"));
}

TEST(Fold, FailedWriteKeepsBothFiles) {
  TempFolder dir;
  const std::string journal = Header("") + "{\"rev\":1,\"doc\":{\"n\":1}}\n";
  WriteFile(dir / "autosave.journal", journal);
  {
    // The fault lasts until the end of this block. A write error is not a CannotFoldError, so it
    // must come out as "other: ": the journal is still good and must not be set aside.
    testing::FailStep fail("sync", "autosave.tmp");
    EXPECT_EQ(FoldFailure(dir).substr(0, 7), "other: ");
  }
  EXPECT_EQ(ReadFile(dir / "autosave.journal"), journal);
  EXPECT_FALSE(Exists(dir / "autosave.trevalinor"));
  // The same journal folds once the fault is gone, so the failed attempt left nothing behind that
  // blocks a retry.
  EXPECT_EQ(Fold(dir.path()), 1);
}

// Records of earlier builds (whole sections in "set") and member records fold together, in
// either order, over an autosave and without one.
TEST(Fold, MemberRecordsAmongWholeSectionRecords) {
  const std::string archive = archive::Encoder().Encode(
      *Doc(R"({"snmp": {"devices": [{"id": "a", "points": [1, 2, 3]}]}, "n": 0})"));
  const std::string d = Digest(archive);
  const std::string whole =
      "{\"rev\":2,\"keys\":[\"snmp\",\"n\"],\"set\":{\"snmp\":{\"devices\": [{\"id\": \"a\", "
      "\"points\": [1, 2, 3]}, {\"id\": \"b\", \"points\": []}]}}}\n";
  // In device 0 the run [0,2] keeps points 1 and 2, and 9 follows as a new item. The piece [1,1]
  // then keeps device "b", which exists only because record 2 was applied first.
  const std::string member =
      "{\"rev\":3,\"keys\":[\"snmp\",\"n\"],\"members\":{\"snmp\":{\"{}\":{\"put\":{\"devices\":"
      "{\"[]\":[{\"at\":0,\"p\":{\"{}\":{\"put\":{\"points\":{\"[]\":[[0,2],{\"=\":9}]}},\"del\":[]"
      "}}},"
      "[1,1]]}},\"del\":[]}},\"n\":{\"=\":3}}}\n";
  // "snmp" is listed but not set, so it must keep the value that the member patch of record 3
  // made.
  const std::string after_member = "{\"rev\":4,\"keys\":[\"snmp\",\"n\"],\"set\":{\"n\":4}}\n";
  const std::string renamed =
      "{\"rev\":5,\"keys\":[\"snmp\",\"n\",\"x\"],\"members\":{\"snmp\":{\"{}\":{\"put\":{\"role\":"
      "{\"=\":\"agent\"}},\"del\":[]}},\"x\":{\"=\":[1]}}}\n";
  TempFolder dir;
  WriteFile(dir / "autosave.trevalinor", archive);
  WriteFile(dir / "autosave.journal", Header(d) + whole + member + after_member + renamed);
  EXPECT_EQ(Fold(dir.path()), 4);
  EXPECT_EQ(
      AutosaveText(dir),
      R"({"snmp": {"devices": [{"id": "a", "points": [1, 2, 9]}, {"id": "b", "points": []}], )"
      R"("role": "agent"}, "n": 4, "x": [1]})");

  TempFolder bare;
  // Pieces count in the previous list, whatever order they come in: [1,1] takes the 2 first, then
  // item 0 loses "a" and gains "b", which gives [2, {"b": 2}].
  WriteFile(bare / "autosave.journal",
            Header("") + "{\"rev\":1,\"doc\":{\"l\":[{\"a\":1},2]}}\n" +
                "{\"rev\":2,\"keys\":[\"l\"],\"members\":{\"l\":{\"[]\":[[1,1],{\"at\":0,\"p\":"
                "{\"{}\":{\"put\":{\"b\":{\"=\":2}},\"del\":[\"a\"]}}}]}}}\n");
  EXPECT_EQ(Fold(bare.path()), 2);
  EXPECT_EQ(AutosaveText(bare), R"({"l": [2, {"b": 2}]})");
}

// A member patch that does not fit the value it builds on keeps both files, as any record
// referring to data the autosave lacks does.
TEST(Fold, MemberPatchesThatDoNotFitAreRefused) {
  const std::string archive =
      archive::Encoder().Encode(*Doc(R"({"s": {"a": 1, "l": [1, 2]}, "n": 0})"));
  const std::string d = Digest(archive);
  const char* patches[] = {
      R"({"[]":[[0,3]]})",                                               // a run past the end
      R"({"[]":[[-1,1]]})",                                              // a run before the start
      R"({"{}":{"put":{"l":{"[]":[{"at":2,"p":{"=":0}}]}},"del":[]}})",  // an item past the end
      R"({"{}":{"put":{},"del":["q"]}})",                             // a member that is not there
      R"({"{}":{"put":{"q":{"[]":[]}},"del":[]}})",                   // a new member as a patch
      R"({"{}":{"put":{"a":{"{}":{"put":{},"del":[]}}},"del":[]}})",  // an object patch of a number
      R"({"{}":{"put":{}}})",                                         // no "del"
      R"({"?":1})",                                                   // no such patch
      R"({"=":1,"{}":{}})",                                           // two at once
      R"(5)",
  };
  for (const char* patch : patches) {
    // Each patch stands as the change of "s". Both keys exist in the autosave and "n" is merely
    // kept, so the patch is the one thing that can make the record fail.
    const std::string journal =
        Header(d) + "{\"rev\":1,\"keys\":[\"s\",\"n\"],\"members\":{\"s\":" + patch + "}}\n";
    TempFolder dir;
    WriteFile(dir / "autosave.trevalinor", archive);
    WriteFile(dir / "autosave.journal", journal);
    EXPECT_EQ(FoldFailure(dir),
              "cannot fold: autosave journal record 1: autosave journal refers to data that is not "
              "in the autosave")
        << patch;
    EXPECT_TRUE(ReadFile(dir / "autosave.trevalinor") == archive) << patch;
    EXPECT_EQ(ReadFile(dir / "autosave.journal"), journal) << patch;
  }
}

}  // namespace
}  // namespace store::autosave
