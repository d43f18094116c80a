// Station health and the Sampled Values overview as the polled routes answer them.
// StationHealth of the live manager for a 500-IED project (20 logical devices with their mode
// signals and 100 other signals each, a diagram of one symbol per IED) once its mode views are
// cached, stopped and running (target 50 ms or less). GET /api/v1/sv through the live area while
// the Sampled Values monitor takes reports of 16 streams from a worker far faster than the real
// one (16 reports every millisecond instead of every half second; target 5 ms or less).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "acquisition/manager.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/sv_monitor.h"
#include "httpapi/http.h"
#include "liveapi/area.h"
#include "liveapi/station.h"

namespace {

using acquisition::EventFunc;
using acquisition::ObjectPtr;
using acquisition::Value;
using acquisition::WorkerPtr;
using acquisition::pyv::O;
using pyjson::NewList;

struct Ports : acquisition::Emitter,
               acquisition::Projects,
               acquisition::RunState,
               acquisition::Network {
  ObjectPtr project;
  std::string state = "stopped";
  void Emit(std::string_view, const ObjectPtr&) override {}
  ObjectPtr Current() override { return project; }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
  std::string State() override { return state; }
  pyjson::ListPtr Adapters() override { return NewList(); }
  ObjectPtr Npcap() override { return O({"installed", true}); }
};

ObjectPtr Project500() {
  auto ieds = NewList(), symbols = NewList();
  for (int i = 0; i < 500; ++i) {
    auto signals = NewList();
    for (int ld = 0; ld < 20; ++ld) {
      for (const char* what : {"Mod", "Beh"}) {
        signals->push_back(O({"ref", fmt::format("LD{}/LLN0.{}.stVal", ld, what), "fc", "ST",
                              "kind", "Enum"}));
      }
    }
    for (int k = 0; k < 100; ++k) {
      signals->push_back(O({"ref", fmt::format("LD{}/GGIO1.Ind{}.stVal", k % 20, k), "fc", "ST",
                            "kind", "BOOLEAN"}));
    }
    const std::string id = fmt::format("ied{}", i);
    ieds->push_back(O({"id", id, "name", fmt::format("IED{}", i), "role", "simulated", "signals",
                       signals}));
    symbols->push_back(O({"id", fmt::format("s{}", i), "kind", "CB", "ied_id", id}));
  }
  return O({"name", "Station", "ieds", ieds, "diagram", O({"symbols", symbols})});
}

acquisition::Deps BaseDeps(const std::shared_ptr<Ports>& ports) {
  acquisition::Deps deps;
  deps.LiveExecutable = "/nonexistent/tavrin_live";
  deps.Start = [](const std::string&, EventFunc) -> WorkerPtr {
    throw std::runtime_error("no worker in this benchmark");
  };
  deps.Events = ports;
  deps.Projects = ports;
  deps.Runtime = ports;
  deps.Network = ports;
  return deps;
}

void BM_StationHealth(benchmark::State& state) {
  auto ports = std::make_shared<Ports>();
  ports->project = Project500();
  ports->state = state.range(0) != 0 ? "running" : "stopped";
  auto manager = acquisition::NewManager(BaseDeps(ports));
  benchmark::DoNotOptimize(manager->StationHealth());  // fills the mode views' cache
  size_t rows = 0;
  for (auto _ : state) {
    ObjectPtr report = manager->StationHealth();
    rows = acquisition::pyv::GetList(report, "ieds").size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["ieds"] = static_cast<double>(rows);
  state.SetLabel(ports->state);
}
BENCHMARK(BM_StationHealth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A listener process that accepts every request; the benchmark plays its events.
struct Listener : acquisition::Worker {
  Value Request(std::string_view, std::chrono::milliseconds, const ObjectPtr&) override {
    return O({"listening", true, "streams", 16});
  }
  void Close() override {}
};

ObjectPtr Project16() {
  auto publishes = NewList();
  for (int k = 0; k < 16; ++k) {
    publishes->push_back(O({"svcb_ref", fmt::format("MU/LLN0.MS{}", k), "smp_mod", 0, "smp_rate",
                            80, "layout", "9-2LE", "channels",
                            pyjson::NewList({Value("IA"), Value("IB"), Value("IC"), Value("IN"),
                                             Value("VA"), Value("VB"), Value("VC"), Value("VN")}),
                            "scale", pyjson::NewList({Value(0.001), Value(0.01)}), "app_id",
                            0x4000 + k, "mac", fmt::format("01-0C-CD-04-00-{:02X}", k),
                            "conf_rev", 1}));
  }
  return O({"network", O({"mode", "lab", "adapter_guid", "{65746830-0000-0000-0000-000000000000}"}),
            "ieds", NewList({O({"id", "mu", "name", "MU", "role", "simulated", "sv",
                                O({"publishes", publishes})})})});
}

ObjectPtr Report(int k, int64_t n) {
  auto values = NewList();
  for (const char* c : {"IA", "IB", "IC", "IN", "VA", "VB", "VC", "VN"}) {
    values->push_back(O({"name", c, "rms", 70.7, "magnitude", 70.7, "angle", 30.0}));
  }
  return O({"event", "sv_rx", "key", fmt::format("MU/LLN0.MS{}", k), "state", "receiving",
            "asdus", n * 2000, "rate", 4000.0, "sv_id", fmt::format("MU{}", k), "dataset",
            "MU/LLN0$PhsMeas1", "conf_rev", 1, "smp_rate", 80, "smp_mod", 0, "smp_synch", 2,
            "lost", n % 7 == 0 ? n : n - n % 7, "restarts", 0, "invalid_quality", 0, "data_size",
            64, "values", values, "raw", NewList(), "simulate", false});
}

void BM_SampledValuesRoute(benchmark::State& state) {
  auto ports = std::make_shared<Ports>();
  ports->project = Project16();
  ports->state = "running";
  EventFunc events;
  acquisition::Deps deps = BaseDeps(ports);
  deps.Start = [&events](const std::string&, EventFunc on_event) -> WorkerPtr {
    events = std::move(on_event);
    return std::make_shared<Listener>();
  };
  auto monitor = acquisition::NewSvMonitor(deps);
  monitor->Start(ports->project, true);

  auto station = std::make_shared<liveapi::Station>();
  station->run_state = [ports] { return ports->state; };
  station->project = [ports] { return ports->project; };
  station->npcap = [ports] { return ports->Npcap(); };
  station->sv = [monitor] { return monitor->Snapshot(); };
  liveapi::Deps area_deps;
  area_deps.station = station;
  httpapi::Handler handler;
  for (auto& route : liveapi::Area(area_deps).Routes()) {
    if (route.method == "GET" && route.pattern == "/api/v1/sv") handler = route.handler;
  }
  if (!handler) {
    state.SkipWithError("no GET /api/v1/sv route");
    return;
  }

  std::atomic<bool> reporting{true};
  std::atomic<int64_t> reports{0};
  std::thread worker([&] {
    for (int64_t n = 1; reporting; ++n) {
      for (int k = 0; k < 16; ++k) events(Report(k, n));
      reports += 16;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  size_t bytes = 0;
  for (auto _ : state) {
    auto request = httpapi::NewRequest("GET", "/api/v1/sv");
    httpapi::Recorder w;
    handler(w, request);
    bytes = w.body().size();
    benchmark::DoNotOptimize(bytes);
  }
  reporting = false;
  worker.join();
  monitor->Stop();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["reports"] = static_cast<double>(reports.load());
}
BENCHMARK(BM_SampledValuesRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
