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
#include "store/archive/encoder.h"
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
// the models from the cache without validating or compiling the SCL text again; either way the
// IEDs hold their signals in the import's compact table.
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
    for (const auto& ied : s.service->IEDs()) {
      got.push_back(ied.GetObject()->Find("id")->AsString());
      // From the compiler or from the cache's text alike, the signals are a compact table.
      const pyjson::LazyListPtr& signals = ied.GetObject()->Find("signals")->LazyListOf();
      EXPECT_TRUE(signals && signals->Pending()) << "the restored signals are objects";
    }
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
          // The writer tells of the change after it has published the error: wait for it too.
          wait_for([&] { return changes >= 1; }, std::chrono::seconds(10));
          if (changes < 1) return 3;
          // Room again: the retry writes the autosave file with the change.
          fs::remove(dir / "filler");
          if (!wait_for([&] { return !service->Unsaved(); }, std::chrono::seconds(30))) return 4;
          if (service->AutosaveError()) return 5;
          wait_for([&] { return changes >= 2; }, std::chrono::seconds(10));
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

// ---- A project at its bounds -----------------------------------------------------------------

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;

// The rows below run at a sixteenth of the project limit (the decode budget follows it), each
// section's counts scaled with it; the benchmark BM_EngineProjectAtItsBounds builds the full
// sizes through the engine.
constexpr int kScale = 16;

// The gateway section at its bounds with its smallest objects: each master protocol's labels
// (65,536) of a few characters, and a table of points (5,000) for each gateway protocol.
ObjectPtr GatewayAtItsBounds(const std::string& label = "L") {
  auto labels = NewObject();
  for (const char* protocol : {"iec104", "modbus", "dnp3"}) {
    auto one = NewObject();
    for (int i = 0; i < 65'536 / kScale; ++i)
      one->Set("single:" + std::to_string(i), label + std::to_string(i));
    labels->Set(protocol, one);
  }
  auto master = NewObject();
  master->Set("protocol", "iec104").Set("labels", labels);
  auto points = NewObject();
  for (const char* protocol : {"iec104", "modbus", "dnp3"}) {
    auto table = NewList();
    for (int i = 0; i < 5'000 / kScale; ++i) {
      auto p = NewObject();
      p->Set("id", "p" + std::to_string(i)).Set("kind", "single").Set("address", i);
      table->push_back(Value(p));
    }
    points->Set(protocol, table);
  }
  auto gateway = NewObject();
  gateway->Set("role", "gateway").Set("master", master).Set("points", points);
  return gateway;
}

// The SNMP section with `devices` devices of points (100,000, or `points`) of one-character
// values.
ObjectPtr SNMPAtItsBounds(int devices, int points_each = 100'000 / kScale) {
  auto list = NewList();
  for (int d = 0; d < devices; ++d) {
    auto points = NewList();
    for (int i = 0; i < points_each; ++i) {
      auto p = NewObject();
      p->Set("oid", "1.3.6.1.4.1.9." + std::to_string(d) + "." + std::to_string(i))
          .Set("type", "integer")
          .Set("value", std::to_string(i % 10));
      points->push_back(Value(p));
    }
    auto device = NewObject();
    device->Set("id", "snmp" + std::to_string(d)).Set("points", points);
    list->push_back(Value(device));
  }
  auto snmp = NewObject();
  snmp->Set("devices", list);
  return snmp;
}

// What a row acknowledged, counted: the labels, the SNMP devices and their points (the store
// normalises sections as it restores them, so the counts are compared, and the two restored
// forms with each other).
std::string Counts(const Object& project) {
  auto size = [](const Value* v) -> size_t {
    if (v == nullptr) return 0;
    if (const Object* o = v->GetObject()) return o->Len();
    return pyjson::ListSize(*v);
  };
  size_t labels = 0, points = 0, devices = 0;
  if (const Value* g = project.Find("gateway"); g && g->IsObject()) {
    if (const Value* m = g->AsObject()->Find("master"); m && m->IsObject()) {
      if (const Value* l = m->AsObject()->Find("labels"); l && l->IsObject()) {
        for (const auto& e : l->AsObject()->entries()) labels += size(&e.value);
      }
    }
  }
  if (const Value* sn = project.Find("snmp"); sn && sn->IsObject()) {
    if (const Value* d = sn->AsObject()->Find("devices"); d && d->IsList()) {
      devices = d->AsList()->size();
      for (const Value& device : *d->AsList()) {
        if (device.IsObject()) points += size(device.AsObject()->Find("points"));
      }
    }
  }
  return "labels " + std::to_string(labels) + ", devices " + std::to_string(devices) + ", points " +
         std::to_string(points);
}

// Every section filled with its smallest objects, one step after another, until the store
// refuses a step with a size text: every step it took saves, reaches the autosave file,
// comes back at the next start and opens from its download, and the step it refused is one
// whose project opening could not build. (Before the open-cost rule, the labels row took
// devices past what opening may build, and the next start set the project aside.)
TEST(PersistTest, AProjectThatSavesAtItsBoundsIsAProjectThatOpens) {
  using Step = std::function<void(Service&, int)>;
  const struct {
    const char* name;
    Step step;
  } rows[] = {
      {"labels and tables, then SNMP devices",
       [](Service& s, int i) {
         if (i == 0) return s.SaveGateway(GatewayAtItsBounds());
         s.SaveSNMP(SNMPAtItsBounds(i));
       }},
      {"SNMP devices of short values",
       [](Service& s, int i) { s.SaveSNMP(SNMPAtItsBounds(i + 1)); }},
      {"labels of accented text, then SNMP devices",
       [](Service& s, int i) {
         if (i == 0) return s.SaveGateway(GatewayAtItsBounds("\u00e9t\u00e9 "));
         s.SaveSNMP(SNMPAtItsBounds(i));
       }},
      {"many small SNMP devices",
       [](Service& s, int i) { s.SaveSNMP(SNMPAtItsBounds((i + 1) * 4, 2'000)); }},
  };
  const std::string saved = "Engineering project exceeds the 48 MB save limit; nothing was written";
  store::archive::SetMaxProjectBytes(store::archive::kMaxProjectBytes / kScale);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder dir;
    std::string acknowledged, download, restarted, refusal;
    {
      Store s(dir.path());
      for (int i = 0; refusal.empty() && i < 12; ++i) {
        try {
          row.step(*s.service, i);
          acknowledged = Counts(*s.service->Project());
        } catch (const apperr::Error& e) {
          EXPECT_EQ(e.code(), "validation");
          refusal = e.message();
        }
      }
      EXPECT_TRUE(refusal == store::archive::BuildLimitMessage() || refusal == saved) << refusal;
      s.service->Save();
      download = s.service->Export();
      s.service->Close();
    }
    {
      Store s(dir.path());
      const pyjson::ObjectPtr outcome = s.service->RecoverStartup();
      ASSERT_NE(outcome, nullptr);
      EXPECT_EQ(pyjson::Compact(Value(outcome)).find("unreadable"), std::string::npos)
          << pyjson::Compact(Value(outcome));
      EXPECT_EQ(Counts(*s.service->Project()), acknowledged);
      restarted = pyjson::Dumps(Value(s.service->Project()));
      s.service->Close();
    }
    Store opened(dir.path());
    EXPECT_NO_THROW(opened.service->Restore(download, true));
    EXPECT_EQ(Counts(*opened.service->Project()), acknowledged);
    EXPECT_TRUE(pyjson::Dumps(Value(opened.service->Project())) == restarted);
    opened.service->Close();
    std::printf("%s: %s acknowledged; %s\n", row.name, acknowledged.c_str(), refusal.c_str());
  }
  store::archive::SetMaxProjectBytes(store::archive::kMaxProjectBytes);
}

}  // namespace
}  // namespace project::service::persist
