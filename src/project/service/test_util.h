// Stand-ins for the persistence parts and the diagram checks in the project service's tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/test_util.h"
#include "project/service/cow.h"
#include "project/service/service.h"
#include "scl/test_util.h"

namespace project::service::testing {

// Refuses stored forms whose JSON text is longer than limit, as the archive encoder does with
// the save limit.
struct FakeEncoder : Encoder {
  size_t limit = SIZE_MAX;
  void Prepare(const ObjectPtr& compact) override {
    if (compact->MarshalJSON().size() > limit) throw apperr::New(std::string(kSaveLimitMessage));
  }
  std::string Encode(const ObjectPtr& compact) override { return compact->MarshalJSON(); }
};

struct FakeJournal : Journal {
  std::vector<uint64_t> seqs;
  bool fail = false;
  void Append(const ObjectPtr&, const ObjectPtr&, uint64_t seq) override {
    if (fail) throw std::runtime_error("journal: disk full");
    seqs.push_back(seq);
  }
};

struct FakeSnapshots : SnapshotWriter {
  std::vector<uint64_t> seqs;
  std::vector<std::string> texts;
  int flushes = 0;
  bool fail_flush = false;
  bool closed = false;
  std::function<void()> during_flush;
  void SetInterval(std::chrono::milliseconds) override {}
  void Request(const ObjectPtr& compact, uint64_t seq) override {
    seqs.push_back(seq);
    texts.push_back(compact->MarshalJSON());
  }
  void Flush() override {
    ++flushes;
    if (during_flush) during_flush();
    if (fail_flush) {
      throw std::system_error(std::make_error_code(std::errc::read_only_file_system), "rename");
    }
  }
  void Close() override { closed = true; }
};

// Accepts any object diagram as it is and records which check ran.
struct FakeDiagrams : DiagramChecker {
  std::vector<std::string> calls;  // "full", "node same", "node changed"
  ObjectPtr last_input;
  ObjectPtr Validate(const Value& diagram, const Lookup&) override {
    calls.push_back("full");
    if (!diagram.IsObject()) throw apperr::New("Invalid diagram");
    last_input = diagram.AsObject();
    return Shallow(*diagram.AsObject());
  }
  ObjectPtr NodeData(const ObjectPtr& diagram, std::string_view, const Object&, const Lookup&,
                     bool ieds_unchanged) override {
    calls.push_back(ieds_unchanged ? "node same" : "node changed");
    return Shallow(*diagram);
  }
};

// A service with the stand-in persistence parts, a real SCL importer (whose schema validator
// accepts every file) and a data folder of its own, for the tests of imports and restores.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.data_dir = dir.path();
    config.on_change = [this](int64_t revision, const ChangeSource& source) {
      changes.push_back(source ? pyjson::Compact(*source) : "-");
      last_revision = revision;
    };
    config.encoder = encoder;
    config.open_journal = [this](const std::string&, Encoder&) { return journal; };
    config.start_snapshots = [this](const std::string&, Encoder&, Journal&,
                                    std::function<void(std::exception_ptr)>) { return snapshots; };
    config.clock = &clock;
    config.importer = std::make_shared<scl::Importer>(validator);
    config.model_cache = std::make_shared<store::modelcache::Cache>(dir / "cache/models");
    service = Service::New(std::move(config));
  }

  // The names of the current IEDs, in order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& ied : service->IEDs())
      out.push_back(ied.GetObject()->Find("name")->AsString());
    return out;
  }
  std::string IDOf(size_t i) const {
    return service->IEDs().at(i).GetObject()->Find("id")->AsString();
  }
  // The names of the files in the data folder's recovery folder.
  std::vector<std::string> RecoveryFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "recovery", ec)) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::testing::TempFolder dir;
  std::shared_ptr<scl::testing::FakeValidator> validator =
      std::make_shared<scl::testing::FakeValidator>();
  std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
  std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
  std::shared_ptr<FakeSnapshots> snapshots = std::make_shared<FakeSnapshots>();
  base::FakeClock clock;
  std::vector<std::string> changes;  // the source of each announced change, "-" for none
  int64_t last_revision = 0;
  std::unique_ptr<Service> service;
};

}  // namespace project::service::testing
