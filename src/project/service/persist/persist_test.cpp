#include "project/service/persist/persist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "platform/test_util.h"
#include "scl/test_util.h"
#include "store/autosave/fold.h"
#include "store/modelcache/modelcache.h"

namespace project::service::persist {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempFolder;

size_t CountFiles(const std::string& folder, std::string_view ending) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    n += e.path().string().ends_with(ending) ? 1 : 0;
  }
  return n;
}

std::vector<std::string> Names(const Service& s) {
  std::vector<std::string> out;
  for (const auto& ied : s.IEDs()) out.push_back(ied.GetObject()->Find("name")->AsString());
  return out;
}

// The real store parts over one data folder, as the shell composes them.
struct Store {
  explicit Store(const std::string& dir)
      : validator(std::make_shared<scl::testing::FakeValidator>()) {
    Config c;
    c.data_dir = dir;
    UseAutosave(c);
    c.importer = std::make_shared<scl::Importer>(validator);
    c.model_cache = std::make_shared<store::modelcache::Cache>(dir + "/cache/models");
    service = Service::New(std::move(c));
  }
  std::shared_ptr<scl::testing::FakeValidator> validator;
  std::unique_ptr<Service> service;
};

// Imports, closes and reopens the data folder twice: the autosave holds every edit, the journal
// is gone after a clean close, the IEDs come back with their ids, and the second reopening takes
// the models from the cache without validating or compiling the SCL text again.
TEST(PersistTest, ClosedStoreReopensFromItsAutosaveAndThenFromTheModelCache) {
  TempFolder dir;
  std::vector<std::string> ids;
  {
    Store s(dir.path());
    s.service->AddTemplate("Bay1");
    s.service->AddTemplate("Bay2");
    for (const auto& ied : s.service->IEDs())
      ids.push_back(ied.GetObject()->Find("id")->AsString());
    EXPECT_TRUE(fs::exists(dir / "autosave.journal"));
    s.service->Close();
  }
  EXPECT_TRUE(fs::exists(dir / "autosave.trevalinor"));
  EXPECT_FALSE(fs::exists(dir / "autosave.journal"));
  EXPECT_EQ(store::autosave::Fold(dir.path()), 0);

  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    Store s(dir.path());
    pyjson::ObjectPtr outcome = s.service->RecoverStartup();
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->Find("status")->AsString(), "restored");
    EXPECT_EQ(Names(*s.service), (std::vector<std::string>{"Bay1", "Bay2"}));
    std::vector<std::string> got;
    for (const auto& ied : s.service->IEDs())
      got.push_back(ied.GetObject()->Find("id")->AsString());
    EXPECT_EQ(got, ids);
    EXPECT_EQ(s.validator->calls().size(), cached ? 0u : 2u);
    EXPECT_EQ(CountFiles(dir / "cache/models", ".json"), 2u);
    EXPECT_TRUE(s.service->StillRecovered());
    EXPECT_EQ(s.service->Revision(), 1);
    s.service->Close();
    // Start-up recovery writes nothing: the autosave already is the project.
    EXPECT_FALSE(fs::exists(dir / "autosave.journal"));
  }
}

// A store that ends without closing leaves its journal; the next start folds it into the
// autosave file and recovers every committed edit.
TEST(PersistTest, JournalOfAStoreThatDidNotCloseIsFoldedAtTheNextStart) {
  TempFolder dir, crash;
  {
    Store s(dir.path());
    s.service->AddTemplate("Bay1");
    s.service->Close();
  }
  {
    Store s(dir.path());
    s.service->RecoverStartup();
    s.service->AddTemplate("Bay2");
    // After this write the snapshot writer waits a second before the next one, so the copy
    // below sees files that nothing is replacing.
    s.service->Save();
    s.service->Update([](Object& draft) {
      draft.Set("name", "Station North");
      return Value(nullptr);
    });
    // A copy of the folder as it is now stands for the files a crash leaves.
    fs::copy(dir.path(), crash.path(), fs::copy_options::recursive);
    s.service->Close();
  }
  const std::string crashed = crash.path();
  ASSERT_TRUE(fs::exists(crashed + "/autosave.journal"));
  EXPECT_GT(store::autosave::Fold(crashed), 0);
  Store s(crashed);
  s.service->RecoverStartup();
  EXPECT_EQ(Names(*s.service), (std::vector<std::string>{"Bay1", "Bay2"}));
  EXPECT_EQ(s.service->Project()->Find("name")->AsString(), "Station North");
}

// An edit that the journal cannot record for lack of space fails as unavailable (503) with the
// system's text and changes nothing; with space again the next edit goes through.
TEST(PersistTest, FullDiskFailsTheEditAsUnavailable) {
  TempFolder dir;
  Store s(dir.path());
  s.service->SetAutoSave(true);
  s.service->Save();  // the autosave file exists, so the journal starts with the change only
  // The journal file starts through its temporary file, whose writes reach a device that is
  // always full.
  fs::create_symlink("/dev/full", dir / "autosave.journal.tmp");
  const int64_t before = s.service->Revision();
  try {
    s.service->AddTemplate("Bay1");
    ADD_FAILURE() << "the edit succeeded on a full disk";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_NE(e.message().find("(No space left on device)"), std::string::npos) << e.message();
  }
  EXPECT_EQ(s.service->Revision(), before);
  EXPECT_TRUE(Names(*s.service).empty());
  fs::remove(dir / "autosave.journal.tmp");
  s.service->AddTemplate("Bay2");
  EXPECT_EQ(Names(*s.service), std::vector<std::string>{"Bay2"});
  s.service->Close();
}

}  // namespace
}  // namespace project::service::persist
