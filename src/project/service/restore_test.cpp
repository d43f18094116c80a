#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/test_peak.h"
#include "project/service/test_util.h"
#include "project/test_util.h"
#include "scl/labtemplate.h"
#include "store/archive/decode.h"
#include "store/archive/encoder.h"
#include "store/archive/test_zip.h"

namespace project::service {
namespace {

using project::testing::HexID;
using testing::StoreTest;

class RestoreTest : public StoreTest {
 protected:
  // The archive of a project holding two template IEDs, made by the service itself; the service
  // is then back at a new empty project with one recorded edit in its history.
  std::string ArchiveOfTwoIEDs(int64_t format = 15) {
    service->AddTemplate("Bay1");
    service->AddTemplate("Bay2");
    ids = {IDOf(0), IDOf(1)};
    ObjectPtr stored = Shallow(*service->Current()->compact);
    stored->Set("format", format);
    service->NewProject("Other");
    clock.Advance(std::chrono::seconds(5));
    service->Update([](Object& draft) {
      draft.Set("name", "Edited");
      return Value(nullptr);
    });
    changes.clear();
    return store::archive::Encoder().Encode(*stored);
  }

  std::vector<std::string> ids;
};

TEST_F(RestoreTest, PersistedRestoreIsARecordedCommitWithoutHistory) {
  const std::string archive = ArchiveOfTwoIEDs();
  ASSERT_EQ(service->UndoDepth(), 1u);
  const int64_t revision = service->Revision();
  const size_t journalled = journal->seqs.size();
  service->Restore(archive, true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay1", "Bay2"}));
  EXPECT_EQ(IDOf(0), ids[0]);
  EXPECT_EQ(service->Revision(), revision + 1);
  EXPECT_EQ(changes, (std::vector<std::string>{"-"}));
  EXPECT_EQ(service->UndoDepth(), 0u);
  EXPECT_THROW(service->Undo(), apperr::Error);
  EXPECT_EQ(journal->seqs.size(), journalled + 1);
  EXPECT_TRUE(RecoveryFiles().empty());  // the current format needs no migration copy
}

TEST_F(RestoreTest, AdoptedRestoreWritesNothing) {
  const std::string archive = ArchiveOfTwoIEDs();
  const int64_t revision = service->Revision();
  const size_t journalled = journal->seqs.size(), snapshotted = snapshots->seqs.size();
  service->Restore(archive, false);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay1", "Bay2"}));
  EXPECT_EQ(service->Revision(), revision + 1);
  EXPECT_EQ(last_revision, revision + 1);
  EXPECT_EQ(journal->seqs.size(), journalled);
  EXPECT_EQ(snapshots->seqs.size(), snapshotted);
  EXPECT_EQ(service->UndoDepth(), 0u);
}

// An archive of an older stored format is copied byte for byte before it is upgraded.
TEST_F(RestoreTest, OlderFormatKeepsAVerifiedCopyOfTheOpenedArchive) {
  const std::string archive = ArchiveOfTwoIEDs(14);
  service->Restore(archive, true);
  const std::vector<std::string> files = RecoveryFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("before-format-8-migration-")) << files[0];
  EXPECT_EQ(platform::testing::ReadFile(dir / "recovery/" + files[0]), archive);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay1", "Bay2"}));
}

// Whatever refuses the restore, before or at the commit, leaves the project and its undo
// history as they were.
TEST_F(RestoreTest, FailedRestoreKeepsProjectAndHistory) {
  const std::string archive = ArchiveOfTwoIEDs();
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
  } cases[] = {
      {"not an archive", "PK\x03\x04 damaged", SIZE_MAX},
      {"over the save limit", archive, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoder->limit = c.limit;
    const ObjectPtr before = service->Project();
    const int64_t revision = service->Revision();
    EXPECT_THROW(service->Restore(c.bytes, true), std::exception);
    EXPECT_EQ(service->Project(), before);
    EXPECT_EQ(service->Revision(), revision);
    EXPECT_EQ(service->UndoDepth(), 1u);
    encoder->limit = SIZE_MAX;
  }
  service->Undo();
  EXPECT_EQ(Text(*service->Project(), "name"), "Other");
}

// n copies of item in a list.
std::string ListOf(std::string_view item, size_t n) {
  std::string s = "[";
  s.reserve(n * (item.size() + 1) + 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  return s + "]";
}

// Opening a real project that carries a hostile value under a key no reader knows: the open is
// answered (refused at the decoder's budget, or opened with the key dropped) and the peak growth
// of the whole open, measured in a child, stays under 300 MB (see QuarterLimit). Some values sit
// just under the budget, so that what the open does after the decode is measured too.
TEST_F(RestoreTest, HostileProjectsAreAnsweredWithinTheirBudget) {
  const std::string base = pyjson::Dumps(Value(store::archive::Decode(ArchiveOfTwoIEDs())));
  const store::archive::testing::QuarterLimit quarter;
  constexpr long kMostMiB = store::archive::testing::QuarterLimit::kMostMiB;
  const size_t limit = static_cast<size_t>(store::archive::MaxProjectBytes()) - 4096;
  const size_t room = limit - base.size() - 16;
  const std::string budget = "Project data exceeds the " +
                             std::to_string(store::archive::ProjectBudget().bytes >> 20) +
                             " MB that opening a project may build";
  struct Case {
    const char* name;
    std::string junk;
    std::string want;  // the refusal's text, or "opened"
  } cases[] = {
      {"zeros at the limit", ListOf("0", room / 2), budget},
      {"zeros under the budget", ListOf("0", 200'000), "opened"},
      {"small objects at the limit", ListOf("{\"a\":0}", room / 8), budget},
      {"small objects under the budget", ListOf("{\"a\":0}", 120'000), "opened"},
      {"a long string", "\"" + std::string(room - 2, 's') + "\"", "opened"},
      {"deep nesting", std::string(1001, '[') + std::string(1001, ']'),
       "Invalid project archive: member 'project.json' cannot be read as JSON"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base.substr(0, base.size() - 1) + ", \"junk\": ";
    text += c.junk;
    text += "}";
    std::string().swap(c.junk);
    const std::string archive = store::archive::testing::Member(std::move(text));
    std::string got;
    const base::testing::Outcome out = base::testing::InChild([&] {
      try {
        service->Restore(archive, false);
        got = service->Project()->Has("junk") ? "kept the unknown key" : "opened";
      } catch (const apperr::Error& e) {
        got = e.message();
      }
      return got == c.want ? 'a' : 'b';
    });
    EXPECT_EQ(out.how, 'a') << "expected " << c.want;
    EXPECT_GE(out.grown_mib, 0);
    EXPECT_LE(out.grown_mib, kMostMiB);
    std::printf("%s: archive %zu bytes, peak +%ld MiB\n", c.name, archive.size(), out.grown_mib);
  }
}

// Opening takes the models from the cache once an opening has put them there; an entry the
// cache cannot use is replaced by a fresh import under the same key.
TEST_F(RestoreTest, ModelsComeFromTheCacheAfterTheFirstOpening) {
  const std::string archive = ArchiveOfTwoIEDs();
  const std::string models = dir / "cache/models";
  size_t calls = validator->calls().size();
  service->Restore(archive, true);
  EXPECT_EQ(validator->calls().size(), calls + 2);  // one import per SCL text
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(models)) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 2u);

  calls = validator->calls().size();
  service->Restore(archive, true);
  EXPECT_EQ(validator->calls().size(), calls);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay1", "Bay2"}));
  EXPECT_EQ(IDOf(0), ids[0]);
  EXPECT_EQ(Text(service->IEDs()[0], "source"), scl::MakeTemplate("Bay1"));

  std::ofstream(entries[0], std::ios::binary) << R"([{"filename": "x.cid", "name": "Bay1"}])";
  service->Restore(archive, true);
  EXPECT_EQ(validator->calls().size(), calls + 1);
  EXPECT_TRUE(platform::testing::ReadFile(entries[0]).starts_with(R"([{"name": )"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay1", "Bay2"}));
}

TEST_F(RestoreTest, StillRecoveredFollowsTheOpenProject) {
  EXPECT_EQ(service->RecoverStartup(), nullptr);  // no autosave in the data folder
  EXPECT_TRUE(service->StillRecovered());
  service->AddTemplate("Bay1");  // an edit keeps the project id
  EXPECT_TRUE(service->StillRecovered());
  service->NewProject("");
  EXPECT_FALSE(service->StillRecovered());
}

TEST_F(RestoreTest, StartupRecoveryOfADamagedAutosaveKeepsTheEmptyProject) {
  std::ofstream(dir / "autosave.trevalinor", std::ios::binary) << "damaged";
  const ObjectPtr before = service->Project();
  ObjectPtr outcome = service->RecoverStartup();
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(Text(*outcome, "status"), "unreadable");
  EXPECT_EQ(service->Project(), before);
  EXPECT_TRUE(service->StillRecovered());
  EXPECT_EQ(RecoveryFiles().size(), 1u);
}

}  // namespace
}  // namespace project::service
