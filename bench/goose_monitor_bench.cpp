// GOOSE supervision at station size, with fake processes and runtime: Start of the listener
// monitor for 200 IEDs with 2000 complete subscriptions (10 per subscriber, 10 inputs each;
// target under 1 s), how long a Snapshot waits while Start holds the monitor's lock across the
// inputs' preparation, and one "goose_rx" routed to 20 subscribers x 50 inputs without the
// runtime's write (target under 1 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acquisition/goose_monitor.h"
#include "acquisition/pyv/pyv.h"

namespace {

using acquisition::Deps;
using acquisition::EventFunc;
using acquisition::GooseEngine;
using acquisition::GooseMonitor;
using acquisition::ObjectPtr;
using acquisition::RefValue;
using acquisition::Value;
using acquisition::WorkerPtr;
using acquisition::pyv::O;

struct Quiet : acquisition::Emitter,
               acquisition::Samples,
               acquisition::Values,
               acquisition::Projects {
  ObjectPtr project;
  void Emit(std::string_view, const ObjectPtr&) override {}
  bool Running(const std::string&) override { return true; }
  void Apply(const std::string&, const std::vector<RefValue>&, const std::string&) override {}
  bool Has(const std::string&) override { return true; }
  ObjectPtr Current() override { return project; }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
};

struct Proc : acquisition::Worker {
  Value Request(std::string_view op, std::chrono::milliseconds, const ObjectPtr&) override {
    if (op == "hello") {
      return pyjson::Decode(R"({"capabilities":["goose_engine_v1","goose_engine_v2"]})");
    }
    if (op == "goose_start") return pyjson::Decode(R"({"inbox_port":40000})");
    return Value();
  }
  void Close() override {}
};

// publishers IEDs with blocks_each blocks; subscribers IEDs with subs_each subscriptions of
// inputs_each inputs to the blocks in turn.
ObjectPtr Station(int publishers, int blocks_each, int subscribers, int subs_each,
                  int inputs_each) {
  auto ieds = pyjson::NewList();
  std::vector<std::string> blocks;
  for (int p = 0; p < publishers; ++p) {
    auto publishes = pyjson::NewList();
    for (int b = 0; b < blocks_each; ++b) {
      std::string ref = fmt::format("P{}/LD0/LLN0$GO$cb{}", p, b);
      blocks.push_back(ref);
      publishes->push_back(O({"gocb_ref", ref, "app_id", b, "mac",
                              fmt::format("01-0C-CD-01-{:02X}-{:02X}", p % 256, b % 256), "go_id",
                              ref, "dataset_ref", ref, "conf_rev", 1}));
    }
    ieds->push_back(O({"id", fmt::format("P{}", p), "name", fmt::format("P{}", p), "goose",
                       O({"publishes", publishes})}));
  }
  for (int s = 0; s < subscribers; ++s) {
    auto signals = pyjson::NewList();
    for (int i = 0; i < inputs_each; ++i) {
      signals->push_back(O({"ref", fmt::format("L/GGIO1.Ind{}.stVal", i), "fc", "ST", "kind",
                            "BOOLEAN", "writable", true}));
    }
    for (const char* a : {"St", "SimSt"}) {
      signals->push_back(O({"ref", fmt::format("L/LGOS1.{}.stVal", a), "kind", "BOOLEAN"}));
    }
    auto subscribes = pyjson::NewList();
    for (int k = 0; k < subs_each; ++k) {
      auto inputs = pyjson::NewList();
      for (int i = 0; i < inputs_each; ++i) {
        inputs->push_back(
            O({"desc", fmt::format("in{}", i), "int_addr", fmt::format("GGIO1.Ind{}.stVal", i),
               "ld", "L", "member", i, "member_path", "", "source", "P/LD0/GGIO1.Ind.stVal"}));
      }
      const std::string& ref = blocks[(s * subs_each + k) % blocks.size()];
      subscribes->push_back(O({"gocb_ref", ref, "dataset_ref", ref, "member_count", inputs_each,
                               "lgos", "L/LGOS1", "inputs", inputs}));
    }
    ieds->push_back(O({"id", fmt::format("S{}", s), "name", fmt::format("S{}", s), "signals",
                       signals, "goose", O({"subscribes", subscribes})}));
  }
  return O({"ieds", ieds});
}

struct Rig {
  std::filesystem::path exe = std::filesystem::temp_directory_path() /
                              ("goose_monitor_bench_" + std::to_string(::getpid()));
  std::shared_ptr<Quiet> quiet = std::make_shared<Quiet>();
  std::unique_ptr<GooseEngine> engine;
  std::unique_ptr<GooseMonitor> monitor;
  EventFunc listener;

  explicit Rig(ObjectPtr project) {
    std::ofstream(exe) << "engine";
    quiet->project = std::move(project);
    Deps deps;
    deps.LiveExecutable = "live";
    deps.Events = quiet;
    deps.Samples = quiet;
    deps.Values = quiet;
    deps.Projects = quiet;
    deps.Start = [this](const std::string& path, EventFunc cb) -> WorkerPtr {
      if (path == "live") listener = std::move(cb);
      return std::make_shared<Proc>();
    };
    engine = std::make_unique<GooseEngine>(exe.string(), deps);
    monitor = std::make_unique<GooseMonitor>(*engine, nullptr, nullptr, deps);
  }
  ~Rig() {
    monitor.reset();
    engine.reset();
    std::filesystem::remove(exe);
  }
};

void BM_StartStation(benchmark::State& state) {
  // 200 IEDs: 100 publishers of 2 blocks, 100 subscribers of 20 subscriptions (2000 in all).
  Rig rig(Station(100, 2, 100, 20, 10));
  const pyjson::List& ieds = acquisition::pyv::GetList(rig.quiet->project, "ieds");
  double worst_snapshot_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        rig.monitor->Snapshot();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        worst_snapshot_ms = std::max(worst_snapshot_ms, ms);
      }
    });
    rig.monitor->Start(ieds);
    done = true;
    reader.join();
    state.PauseTiming();
    rig.monitor->Stop();
    state.ResumeTiming();
  }
  state.counters["worst_snapshot_ms"] = worst_snapshot_ms;
}
BENCHMARK(BM_StartStation)->Unit(benchmark::kMillisecond);

void BM_RouteOneFrame(benchmark::State& state) {
  // One block, 20 subscribers with 50 inputs each.
  Rig rig(Station(1, 1, 20, 1, 50));
  rig.monitor->Start(acquisition::pyv::GetList(rig.quiet->project, "ieds"));
  auto values = pyjson::NewList();
  for (int i = 0; i < 50; ++i) values->push_back(i % 2 == 0);
  ObjectPtr frame =
      O({"event", "goose_rx", "key", "P0/LD0/LLN0$GO$cb0", "gocb_ref", "P0/LD0/LLN0$GO$cb0",
         "state", "receiving", "problem", "", "st_num", 1, "test", false, "values", values});
  for (auto _ : state) rig.listener(frame);
}
BENCHMARK(BM_RouteOneFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
