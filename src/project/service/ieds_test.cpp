/*
 * Runs imports, re-imports and removals against a real service from the shared fixture and looks
 * at what each leaves behind: IED names and addresses, the revision, the recovery files and the
 * answer's keys. Refused edits are checked for their exact message in most cases, and for leaving
 * the revision or the recovery folder alone. Backups are compared byte for byte with the stored
 * form encoded before the edit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "project/service/test_util.h"
#include "project/test_util.h"
#include "scl/labtemplate.h"
#include "store/recovery/recovery.h"

namespace project::service {
namespace {

using project::testing::HexID;
using project::testing::MakeIED;
using testing::StoreTest;

// Returns the text of an application error, or a marker when nothing was thrown, so a missing
// refusal shows up as a readable mismatch. Exceptions of other types pass through and fail the
// test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const apperr::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Keeps the keys in their stored order, which the tests rely on when they check the tail or the
// last key.
std::vector<std::string> Keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& e : o.entries()) out.push_back(e.key);
  return out;
}

using IEDImportTest = StoreTest;

TEST_F(IEDImportTest, ImportedIEDsGetDefaultSettingsAndFreeAddresses) {
  std::vector<ObjectPtr> first = service->AddTemplate("Bay1");
  std::vector<ObjectPtr> second = service->AddTemplate("Bay2");
  ASSERT_EQ(first.size(), 1u);
  const std::vector<std::string> keys = Keys(*first[0]);
  // The defaults are set after the import, so these new keys sit at the very end of the IED. The
  // subtraction needs at least five keys.
  const std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"role", "live", "lab_ip", "goose_publish", "test_mode"}));
  EXPECT_EQ(Text(*first[0], "filename"), "Bay1.cid");
  EXPECT_EQ(Text(*first[0], "role"), "simulated");
  EXPECT_EQ(Text(*first[0], "ip"), "127.50.0.2");
  // The second import sees the first one's address as taken and gets the next.
  EXPECT_EQ(Text(*second[0], "ip"), "127.50.0.3");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay1", "Bay2"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"-", "-"}));
  EXPECT_EQ(service->UndoDepth(), 1u);  // the two imports came within a second
  EXPECT_EQ(journal->seqs.size(), 2u);
}

// Refusals leave the project as it was: a name clash, the IED limit, and the import's own error.
TEST_F(IEDImportTest, RefusedImportsChangeNothing) {
  service->AddTemplate("Bay1");
  service->Update([](Object& draft) {
    auto ieds = pyjson::NewList(*draft.Find("ieds")->GetList());
    // One template and these 498 make 499 IEDs, which leaves room for exactly one more.
    for (int i = 0; i < 498; ++i) {
      ieds->push_back(
          MakeIED(HexID(100 + i), "X" + std::to_string(i), "<SCL/>", R"({"ip": "10.0.0.1"})"));
    }
    draft.Set("ieds", ieds);
    return Value(nullptr);
  });
  // Read after the setup, so that the only step counted below is the one accepted import.
  const int64_t revision = service->Revision();
  EXPECT_EQ(Message([&] { service->AddTemplate("Bay1"); }),
            "An IED with this name already exists; rename before importing");
  service->AddTemplate("Bay500");  // the 500th is accepted
  EXPECT_EQ(Message([&] { service->AddTemplate("Bay501"); }),
            "This release supports up to 500 IEDs per project");
  EXPECT_EQ(Message([&] { service->AddSCL("<nothing", "x.scd", {true, {}}); }).empty(), false);
  EXPECT_EQ(Message([&] { service->AddTemplate("9 bad"); }), "Invalid IED name: '9 bad'");
  // One accepted import among several refused ones moves the revision by one; a refusal that had
  // committed would make it more.
  EXPECT_EQ(service->Revision(), revision + 1);
  EXPECT_EQ(service->IEDs().size(), 500u);
}

TEST_F(IEDImportTest, ReimportFromAFileWithoutTheIEDSaysWhichIEDsItHas) {
  service->AddTemplate("Bay1");
  const std::string id = IDOf(0);
  EXPECT_EQ(Message([&] { service->Reimport(id, scl::MakeTemplate("Bay9"), "b.cid", true); }),
            "This file has no IED named Bay1; it has Bay9. Choose the CID of Bay1 (the IED name "
            "must stay the same)");
  // A well-formed SCL root without any IED leads to the message that has no names to list.
  const std::string empty = "<SCL xmlns='http://www.iec.ch/61850/2003/SCL'/>";
  EXPECT_EQ(Message([&] { service->Reimport(id, empty, "b.cid", true); }),
            "This file has no IED. Choose the CID of Bay1");
  // The same file gives another message here, because the id is looked up before the file is read.
  EXPECT_EQ(Message([&] { service->Reimport(HexID(9), empty, "b.cid", true); }), "Unknown IED");
  EXPECT_TRUE(RecoveryFiles().empty());
  // The revision still stands at the one step made by the template import, although each refused
  // call asked to apply.
  EXPECT_EQ(service->Revision(), 1);
}

TEST_F(IEDImportTest, RemovalWritesABackupOfTheStoredProjectFirst) {
  service->AddTemplate("Bay1");
  service->AddTemplate("Bay2");
  // Encoded before the removal, because the backup must hold the project as it was with both IEDs.
  const std::string before = encoder->Encode(service->Current()->compact);
  ObjectPtr answer = service->RemoveIED(IDOf(0));
  EXPECT_EQ(Text(*answer, "name"), "Bay1");
  const std::string backup = Text(*answer, "recovery_file");
  EXPECT_EQ(Keys(*answer).back(), "recovery_file");
  EXPECT_EQ(platform::testing::ReadFile(backup), before);
  EXPECT_TRUE(std::filesystem::path(backup).filename().string().starts_with("before-ied-delete-"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay2"}));

  // A preview of another project state is refused before anything is written.
  auto ids = pyjson::NewList();
  ids->push_back(Value(IDOf(0)));
  EXPECT_EQ(Message([&] { service->BulkRemove(Value(ids), Value(std::string(64, '0'))); }),
            "Project changed. Review a fresh deletion preview");
  // The one file is from the first removal; the refused call added none.
  EXPECT_EQ(RecoveryFiles().size(), 1u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay2"}));
}

// Removals one after another keep the recovery folder within its count, and each removal's
// answer names a backup that exists.
TEST_F(IEDImportTest, EachRemovalNamesABackupThatTheTrimKeeps) {
  for (const char* name : {"Bay1", "Bay2", "Bay3", "Bay4"}) service->AddTemplate(name);
  // The limits are set through a free function, not on this test's service, so they are put back
  // at the end. The byte limit of 1 << 30 is far above what these small projects need, which
  // leaves the count of 2 to decide.
  store::recovery::SetBackupLimits(2, int64_t{1} << 30);
  for (int i = 0; i < 3; ++i) {
    // The first IED goes each time, so Bay1, Bay2 and Bay3 are removed in turn.
    ObjectPtr answer = service->RemoveIED(IDOf(0));
    const std::string backup = Text(*answer, "recovery_file");
    EXPECT_TRUE(std::filesystem::is_regular_file(backup)) << i << ": " << backup;
    // The expected counts are 1, 2 and 2: the third backup pushes an older one out, and the check
    // above shows that the newest survives.
    EXPECT_EQ(RecoveryFiles().size(), std::min(i + 1, 2)) << i;
  }
  store::recovery::SetBackupLimits(store::recovery::kKeptBackups,
                                   store::recovery::kKeptBackupBytes);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bay4"}));
}

}  // namespace
}  // namespace project::service

namespace project::service {
namespace {

// An Update that changes one IED publishes the other IEDs as the very objects they were, so
// nothing downstream (digests, encoding, history) takes them for changed.
TEST_F(IEDImportTest, UpdateKeepsTheIEDsItLeftAlone) {
  service->AddTemplate("Bay1");
  service->AddTemplate("Bay2");
  // Holds on to the committed objects, so their addresses can be compared after the update.
  const List before = service->IEDs();
  service->Update([](Object& draft) {
    Object& ied = *draft.Find("ieds")->AsList()->at(1).AsObject();
    ied.Set("port", 1102);
    return Value(nullptr);
  });
  const List after = service->IEDs();
  // Compares addresses, not content: an equal copy would fail here.
  EXPECT_EQ(after[0].AsObject(), before[0].AsObject());
  EXPECT_NE(after[1].AsObject(), before[1].AsObject());
  EXPECT_EQ(after[1].GetObject()->Find("port")->AsInt(), 1102);
  // The old object still has its first port, so the edit went to a copy and did not reach the
  // state published earlier.
  EXPECT_EQ(before[1].GetObject()->Find("port")->AsInt(), 102);
}

}  // namespace
}  // namespace project::service

namespace project::service {
namespace {

// A re-import first answers what it would do; only when applied does it write a backup of the
// stored project and replace the IED, which keeps its id and address.
TEST_F(IEDImportTest, ReimportPreviewsThenAppliesAfterABackup) {
  service->AddTemplate("Bay1");
  const std::string id = IDOf(0);
  const int64_t revision = service->Revision();
  // Taken before either call; the backup written by the second one has to match it.
  const std::string stored = encoder->Encode(service->Current()->compact);

  ObjectPtr preview = service->Reimport(id, scl::MakeTemplate("Bay1"), "new.cid", false);
  EXPECT_EQ(Keys(*preview),
            (std::vector<std::string>{"id", "name", "filename", "same_file", "signals", "controls",
                                      "reports", "kept", "lost", "gateway_gone", "applied",
                                      "will_not_fit"}));
  EXPECT_TRUE(preview->Find("will_not_fit")->IsNull());
  EXPECT_EQ(Text(*preview, "id"), id);
  EXPECT_EQ(Text(*preview, "filename"), "new.cid");
  // The same template text was imported again, so the source is the same even though the file name
  // differs.
  EXPECT_TRUE(preview->Find("same_file")->AsBool());
  const Object& signals = *preview->Find("signals")->GetObject();
  EXPECT_EQ(signals.Find("added")->AsInt(), 0);
  EXPECT_EQ(signals.Find("before")->AsInt(), signals.Find("after")->AsInt());
  EXPECT_FALSE(preview->Find("applied")->AsBool());
  // A dry run commits nothing and, as the next line checks, writes no backup.
  EXPECT_EQ(service->Revision(), revision);
  EXPECT_TRUE(RecoveryFiles().empty());

  ObjectPtr applied = service->Reimport(id, scl::MakeTemplate("Bay1"), "new.cid", true);
  EXPECT_TRUE(applied->Find("applied")->AsBool());
  EXPECT_EQ(Keys(*applied).back(), "recovery_file");
  const std::string backup = Text(*applied, "recovery_file");
  EXPECT_TRUE(
      std::filesystem::path(backup).filename().string().starts_with("before-ied-reimport-"));
  // Equal bytes show that the backup holds the project before the IED was replaced, not after.
  EXPECT_EQ(platform::testing::ReadFile(backup), stored);
  EXPECT_EQ(service->Revision(), revision + 1);
  EXPECT_EQ(IDOf(0), id);
  EXPECT_EQ(Text(service->IEDs()[0], "filename"), "new.cid");
  // This is the address given at the first import; the replacement took it over instead of being
  // given a new one.
  EXPECT_EQ(Text(service->IEDs()[0], "ip"), "127.50.0.2");
}

}  // namespace
}  // namespace project::service
