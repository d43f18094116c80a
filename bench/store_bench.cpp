// Commit latency of the project store on a 500-IED project: a one-field edit through Edit
// (the IED list stays shared) and through Update (every IED object is copied for the edit),
// with SCL texts of growing size, with the journal on disk and in manual-save mode (no disk).
// The compactor's digest memo and the encoder's memo should keep the cost independent of the
// size of the SCL texts. And, as the engine does them, the import of every IED of the generated
// 100-IED station (about 40 MB) into a project with autosave and the model cache, with the
// project snapshot after it, and the start-up on that data folder: wall time, the process's peak
// (run each alone: --benchmark_filter=BM_ImportStation) and what stays resident. The schema
// check is left out (its worker has a benchmark of its own).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"
#include "scl/import.h"
#include "scl/schema.h"
#include "scl_station.h"
#include "store/modelcache/modelcache.h"

namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;

// 500 IEDs in 50 SCL files of text_bytes each (ten IEDs per file), 100 signals per IED. The IEDs
// of one file share its text, as the SCL import leaves them.
pyjson::ListPtr IEDs(size_t text_bytes) {
  std::vector<Value> texts;
  for (int f = 0; f < 50; ++f) {
    std::string text = "<SCL file='" + std::to_string(f) + "'>";
    while (text.size() < text_bytes) {
      text += "<DAI name=\"stVal\"><Val>" + std::to_string(text.size()) + "</Val></DAI>\n";
    }
    texts.push_back(Value::Shared(std::make_shared<const std::string>(std::move(text))));
  }
  auto ieds = NewList();
  for (int i = 0; i < 500; ++i) {
    auto signals = NewList();
    for (int s = 0; s < 100; ++s) {
      auto sig = NewObject();
      sig->Set("ref", "IED" + std::to_string(i) + "LD0/MMXU1.TotW.mag.f" + std::to_string(s))
          .Set("kind", "FLOAT32")
          .Set("fc", "MX");
      signals->push_back(sig);
    }
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    auto ied = NewObject();
    ied->Set("id", std::string(id))
        .Set("name", "IED" + std::to_string(i))
        .Set("filename", "f" + std::to_string(i / 10) + ".scd")
        .Set("source", texts[i / 10])
        .Set("cfg", "model")
        .Set("signals", signals)
        .Set("ip", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))
        .Set("port", 102);
    ieds->push_back(ied);
  }
  return ieds;
}

struct Store {
  explicit Store(size_t text_bytes, bool manual) : dir(platform::MakeTempDir("trv-bench-")) {
    project::service::Config c;
    c.data_dir = dir;
    project::service::persist::UseAutosave(c);
    service = project::service::Service::New(std::move(c));
    service->SetAutoSave(!manual);
    pyjson::ListPtr ieds = IEDs(text_bytes);
    service->Edit([&](const project::service::State& s) {
      ObjectPtr next = NewObject();
      for (const auto& e : s.project->entries()) next->Set(e.key, e.value);
      next->Set("ieds", ieds);
      return next;
    });
  }
  ~Store() {
    service->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<project::service::Service> service;
};

void Args(benchmark::internal::Benchmark* b) {
  for (int kb : {10, 1000}) {
    for (int manual : {0, 1}) b->Args({kb, manual});
  }
  b->ArgNames({"text_kB", "manual"})->Unit(benchmark::kMillisecond);
}

void BM_CommitNameThroughEdit(benchmark::State& state) {
  Store store(static_cast<size_t>(state.range(0)) * 1000, state.range(1) != 0);
  int n = 0;
  for (auto _ : state) {
    store.service->Edit([&](const project::service::State& s) {
      ObjectPtr next = NewObject();
      for (const auto& e : s.project->entries()) next->Set(e.key, e.value);
      next->Set("name", "Station " + std::to_string(++n));
      return next;
    });
  }
}
BENCHMARK(BM_CommitNameThroughEdit)->Apply(Args);

void BM_CommitOneIEDFieldThroughUpdate(benchmark::State& state) {
  Store store(static_cast<size_t>(state.range(0)) * 1000, state.range(1) != 0);
  int n = 0;
  for (auto _ : state) {
    store.service->Update([&](pyjson::Object& draft) {
      pyjson::Object& ied = *(*draft.Find("ieds")->GetList())[7].GetObject();
      ied.Set("port", 1000 + (++n % 1000));
      return Value(nullptr);
    });
  }
}
BENCHMARK(BM_CommitOneIEDFieldThroughUpdate)->Apply(Args);

class AcceptingValidator : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

// A service over the data folder as the engine makes it (autosave, model cache, importer).
std::unique_ptr<project::service::Service> EngineService(const std::string& dir) {
  project::service::Config c;
  c.data_dir = dir;
  c.importer = std::make_shared<scl::Importer>(std::make_shared<AcceptingValidator>());
  c.model_cache = std::make_shared<store::modelcache::Cache>(dir + "/cache/models");
  project::service::persist::UseAutosave(c);
  return project::service::Service::New(std::move(c));
}

// Peak and resident memory of the process; resident once more after the trim that the service
// asks for once a large piece of work is done (2 s later), as a client reading the project some
// seconds after would find it.
void MemoryCounters(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  state.counters["resident_MB"] =
      static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  state.counters["trimmed_MB"] =
      static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Import of every IED of the station, the snapshot a client reads after it, and the close that
// writes what autosave holds.
void BM_ImportStation(benchmark::State& state) {
  const std::string text = bench::Station();
  for (auto _ : state) {
    const std::string dir = platform::MakeTempDir("trv-bench-");
    {
      auto service = EngineService(dir);
      scl::Selection all;
      all.all = true;
      benchmark::DoNotOptimize(service->AddSCL(text, "station.scd", all).size());
      benchmark::DoNotOptimize(service->Snapshot().get());
      service->Close();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  MemoryCounters(state);
}
BENCHMARK(BM_ImportStation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The start-up on the data folder of that import, made in a child process: recovery of the
// autosave file and the snapshot; resident_MB is what the process holds with the project open.
void BM_StartStation(benchmark::State& state) {
  const std::string dir = platform::MakeTempDir("trv-bench-");
  // The data folder is made by a child process, so that this process's peak and resident
  // memory are those of a start-up alone.
  const pid_t child = fork();
  if (child == 0) {
    auto service = EngineService(dir);
    scl::Selection all;
    all.all = true;
    service->AddSCL(bench::Station(), "station.scd", all);
    service->Close();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
    state.SkipWithError("the child that makes the data folder failed");
    return;
  }
  std::unique_ptr<project::service::Service> open;
  for (auto _ : state) {
    open.reset();
    open = EngineService(dir);
    benchmark::DoNotOptimize(open->RecoverStartup().get());
    benchmark::DoNotOptimize(open->Snapshot().get());
  }
  MemoryCounters(state);
  open->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_StartStation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
