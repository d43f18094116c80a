#include "project/service/persist/persist.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "platform/test_util.h"
#include "scl/cache.h"
#include "scl/import.h"
#include "scl/labtemplate.h"
#include "scl/test_util.h"
#include "store/archive/decode.h"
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

// A day of new versions of a station: close, preview and import a version (one description
// changed), read what a Run reads from its text, download, close and open the download. Each
// version's SCL text must be let go once the project has moved on to the next one, whatever
// took it on the way (the encoder's members, the caches of typed controls, deadbands and
// data classes, the preview, the model cache, the history, the text pool); after a close and a
// save none is held.
TEST(PersistTest, EachVersionOfAStationIsLetGoOnceTheProjectMovesOn) {
  TempFolder dir;
  Store s(dir.path());
  const std::string station = scl::MakeTemplate("Bay1");
  const size_t at = station.find("</SCL>");
  ASSERT_NE(at, std::string::npos);
  scl::Selection all;
  all.all = true;
  std::vector<std::weak_ptr<const std::string>> texts;
  auto held = [&] {  // the text objects still alive
    std::set<const std::string*> alive;
    for (const auto& t : texts) {
      if (auto text = t.lock()) alive.insert(text.get());
    }
    return alive.size();
  };
  // What the start warmer, a Run and the design views read from each IED's text.
  auto read_texts = [&] {
    for (const auto& v : s.service->IEDs()) {
      const pyjson::Object& ied = *v.GetObject();
      scl::CachedExtendedControls(ied);
      scl::CachedDeadbandWrites(ied);
      EXPECT_GT(scl::CachedDataClasses(ied)->Len(), 0u);
      const pyjson::SharedText& text = ied.Find("source")->SharedString();
      ASSERT_NE(text, nullptr);
      texts.push_back(text);
    }
  };
  for (int version = 1; version <= 8; ++version) {
    SCOPED_TRACE(version);
    std::string text = station;
    text.insert(at, "<!-- version " + std::to_string(version) + " -->");
    s.service->NewProject("");
    ASSERT_EQ(scl::Preview(text).size(), 1u);
    s.service->AddSCL(text, "station.scd", all);
    read_texts();
    const std::string archive = s.service->Export();
    s.service->NewProject("");
    s.service->Restore(archive, true);
    read_texts();
    s.service->Save();
    s.service->Save();  // the second save lets go of what only the first one's state held
    EXPECT_EQ(held(), 1u);
  }
  s.service->NewProject("");
  s.service->Save();
  s.service->Save();
  EXPECT_EQ(held(), 0u);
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

// A background autosave that finds the disk full (a small tmpfs in a mount namespace of the
// test's own) shows as unsaved with the system's reason; once room is made it is written again
// by itself, without another edit, and the state is clear again. Runs in a forked child; its
// exit code names the first check that failed.
TEST(PersistTest, AFailedAutosaveShowsUntilARetrySucceeds) {
  TempFolder dir;
  const int code = platform::testing::InNamespace(
      [&] {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=2m") != 0) return 77;
        std::atomic<int> changes{0};
        int result = 0;
        {
          Config c;
          c.data_dir = dir.path();
          UseAutosave(c);
          c.on_autosave_change = [&] { ++changes; };
          auto service = Service::New(std::move(c));
          service->SetAutoSave(true);
          // A project of about 600 KB that compresses little, saved once: the journal then
          // holds only the changes after it.
          std::string noise;
          uint64_t x = 88172645463325252ull;
          for (int i = 0; i < 600000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            noise.push_back(static_cast<char>('!' + x % 90));
          }
          service->Update([&](Object& draft) {
            draft.Set("name", noise);
            return Value();
          });
          service->Save();
          // Fill the disk but for a little room: enough for the journal's record of a small
          // change, not for a new autosave file.
          {
            std::ofstream fill(dir / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (fill.write(block.data(), block.size())) {
            }
          }
          fs::resize_file(dir / "filler", fs::file_size(dir / "filler") - 64 * 1024);
          auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done()) {
              if (std::chrono::steady_clock::now() > end) return false;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return true;
          };
          service->Update([&](Object& draft) {
            draft.Set("note", "after the disk filled");
            return Value();
          });
          if (!wait_for([&] { return service->Unsaved(); }, std::chrono::seconds(10))) return 1;
          const std::optional<std::string> error = service->AutosaveError();
          if (!error || error->find("(No space left on device)") == std::string::npos) {
            std::fprintf(stderr, "error: %s\n", error ? error->c_str() : "(none)");
            return 2;
          }
          if (changes < 1) return 3;
          // Room again: the retry writes the autosave file with the change.
          fs::remove(dir / "filler");
          if (!wait_for([&] { return !service->Unsaved(); }, std::chrono::seconds(30))) return 4;
          if (service->AutosaveError()) return 5;
          if (changes < 2) return 6;
          service->Close();
        }
        // The autosave file holds the change.
        std::ifstream in(dir / "autosave.trevalinor", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const pyjson::ObjectPtr saved = store::archive::Decode(bytes);
        const Value* note = saved->Find("note");
        if (note == nullptr || note->AsString() != "after the disk filled") result = 7;
        return result;
      },
      CLONE_NEWNS);
  if (code == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace project::service::persist
