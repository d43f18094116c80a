// The signal simulation's hot paths, on in-memory IED simulators (src/runtime/testdata/
// memory_ied.py, python3):
// - Automate/50x200: one automation pass of 50 IEDs with 200 ramp sources each; p50/p99 of a
//   pass in ms (target p99 < 20 ms, a fifth of the 100 ms tick). Automate/50x200/real is the
//   same pass against the built tavrin_ied workers, each serving a model of its 200 measured
//   values on loopback. engine_cpu_ms is the CPU time of the whole engine process (every
//   thread) per pass, engine_switches its context switches per pass; against the real workers
//   workers_cpu_ms and workers_switches count the same for all 50 tavrin_ied together.
// - SignalEvents/1000: "signal" events into the bus from passes of 1,000 sources; events_per_s
//   (target >= 10,000).
// - WriteSample/4096: one manual write of 2,048 values with their time stamps (4,096 attributes,
//   one batch); ms per write.
// - TraceValue/100000: the value of a 100,000-row trace at a time; ns per call (target < 1 us).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_stat.h"
#include "native/ied.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/signal/signal.h"

namespace {

using Clock = std::chrono::steady_clock;
using runtime::pyval::Obj;

const std::string kMemoryIed = std::string(TRV_SOURCE_DIR) + "/src/runtime/testdata/memory_ied.py";
const std::string kIedWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_ied";

// The model text of an IED whose device LD holds GGIO1 with `sources` measured values AnIn<k>
// (mag.f and t), as the engine's model files write them.
std::string ModelText(int ied, int sources) {
  std::string text = fmt::format("MODEL(B{}){{\nLD(LD LD){{\nLN(GGIO1){{\n", ied);
  for (int k = 0; k < sources; k++) {
    text += fmt::format(
        "DO(AnIn{} 0){{\nDA(mag 0 27 1 0 0){{\nDA(f 0 10 1 1 0)=0;\n}}\nDA(t 0 22 1 0 0);\n}}\n",
        k);
  }
  return text + "}\n}\n}\n";
}

class CountingBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    if (kind == "signal") signals++;
    return payload;
  }
  std::atomic<int64_t> signals{0};
};

class NoStore final : public runtime::Project {
 public:
  pyjson::ObjectPtr Current() override { return doc; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}
  pyjson::ObjectPtr doc;
};

// A running Coordinator over n IEDs with m ramp sources each (every measurement with a time
// stamp), its cadence idle so the benchmark drives the passes. With `real`, each IED is a built
// tavrin_ied serving its model on 127.0.0.1 (a port of the system's choice).
struct Run {
  Run(int ieds, int sources, bool real = false) {
    runtime::Options opt;
    opt.native_dir = "/nonexistent";
    opt.bus = bus;
    opt.project = store;
    opt.wait = [](double, std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return false;
    };
    c = std::make_unique<runtime::Coordinator>(std::move(opt));
    auto list = pyjson::NewList();
    auto srcs = pyjson::NewList();
    std::vector<runtime::Coordinator::Entry> entries;
    std::set<std::string> ids;
    for (int i = 0; i < ieds; i++) {
      const std::string id = fmt::format("{:032x}", i + 1);
      auto signals = pyjson::NewList();
      for (int k = 0; k < sources; k++) {
        const std::string ref = fmt::format("LD/GGIO1.AnIn{}.mag.f", k);
        signals->push_back(Obj({"ref", ref, "kind", "FLOAT32", "fc", "MX", "writable", true}));
        signals->push_back(Obj({"ref", fmt::format("LD/GGIO1.AnIn{}.t", k), "kind", "Timestamp",
                                "fc", "MX", "writable", true}));
        srcs->push_back(Obj({"ied_id", id, "ref", ref, "spec",
                             Obj({"mode", "ramp", "amplitude", 100.0, "period", 10.0})}));
      }
      auto ied = Obj({"id", id, "name", id, "signals", signals});
      list->push_back(ied);
      auto model = std::make_shared<const runtime::IedModel>(ied);
      auto running = std::make_shared<runtime::Running>(model, c->tables().ForModel(model), ied);
      if (real) {
        if (folder.empty()) {
          char tmpl[] = "/tmp/signal_bench_XXXXXX";
          folder = mkdtemp(tmpl);
        }
        const std::string cfg = folder + "/" + id + ".cfg";
        std::ofstream(cfg) << ModelText(i, sources);
        running->worker = native::StartIed(kIedWorker, {});
        running->worker->StartModel(
            Obj({"cfg", cfg, "ip", "127.0.0.1", "port", 0, "controls", pyjson::NewList(), "edition",
                 2, "goose", Obj({"publish", false, "interface", ""})}));
      } else {
        running->worker = native::StartIed(kMemoryIed, {});
      }
      running->actor.Start();
      entries.push_back({id, running});
      ids.insert(id);
    }
    store->doc = Obj({"ieds", list, "sources", srcs});
    std::lock_guard lock(c->StateLock());
    c->ReindexLocked(entries);
    c->SetRunLocked(entries);
    c->LoadSourcesLocked(*store->doc, ids, pyjson::Value());
    c->SetStateLocked("running");
  }
  ~Run() {
    c->Close();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::string folder;  // the model files of real workers
  std::shared_ptr<CountingBus> bus = std::make_shared<CountingBus>();
  std::shared_ptr<NoStore> store = std::make_shared<NoStore>();
  std::unique_ptr<runtime::Coordinator> c;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// User and system CPU time of this process so far, every thread counted.
double ProcessCpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

// Voluntary and involuntary context switches of every thread of this process so far.
int64_t ProcessSwitches() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_nvcsw + use.ru_nivcsw;
}

void Automate(benchmark::State& state) {
  Run run(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  const bool real = state.range(2) != 0;
  double t = 0;
  std::vector<double> ms;
  const double cpu_before = ProcessCpuMs();
  const int64_t switches_before = ProcessSwitches();
  const uint64_t worker_ticks_before = real ? bench::ChildTicks("tavrin_ied") : 0;
  const uint64_t worker_switches_before = real ? bench::ChildWakeups("tavrin_ied") : 0;
  for (auto _ : state) {
    t += 0.1;
    const auto start = Clock::now();
    run.c->Automate(t);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double passes = static_cast<double>(ms.size());
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["engine_cpu_ms"] = (ProcessCpuMs() - cpu_before) / passes;
  state.counters["engine_switches"] =
      static_cast<double>(ProcessSwitches() - switches_before) / passes;
  if (real) {
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    state.counters["workers_cpu_ms"] =
        static_cast<double>(bench::ChildTicks("tavrin_ied") - worker_ticks_before) * tick_ms /
        passes;
    state.counters["workers_switches"] =
        static_cast<double>(bench::ChildWakeups("tavrin_ied") - worker_switches_before) / passes;
  }
}
BENCHMARK(Automate)
    ->ArgNames({"ieds", "sources", "real"})
    ->Args({50, 200, 0})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
// Against the real workers a pass is short enough for 500 of them, so that p99 is no longer
// the single slowest pass.
BENCHMARK(Automate)
    ->ArgNames({"ieds", "sources", "real"})
    ->Args({50, 200, 1})
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

void SignalEvents(benchmark::State& state) {
  Run run(5, static_cast<int>(state.range(0)) / 5);
  double t = 0;
  const auto start = Clock::now();
  const int64_t before = run.bus->signals;
  for (auto _ : state) run.c->Automate(t += 0.1);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["events_per_s"] = static_cast<double>(run.bus->signals - before) / s;
}
BENCHMARK(SignalEvents)->Arg(1000)->Iterations(50)->Unit(benchmark::kMillisecond);

void WriteSample(benchmark::State& state) {
  Run run(1, static_cast<int>(state.range(0)) / 2);
  std::vector<runtime::SampleItem> items;
  for (int k = 0; k < state.range(0) / 2; k++) {
    items.push_back({fmt::format("LD/GGIO1.AnIn{}.mag.f", k), 1.0 * k, pyjson::Value()});
  }
  const std::string id = fmt::format("{:032x}", 1);
  for (auto _ : state) benchmark::DoNotOptimize(run.c->Apply(id, items, "manual"));
}
BENCHMARK(WriteSample)->Arg(4096)->Iterations(20)->Unit(benchmark::kMillisecond);

void TraceValue(benchmark::State& state) {
  std::string csv = "t,v\n";
  for (int64_t i = 0; i < state.range(0); i++) csv += fmt::format("{},{}\n", i * 0.5, i % 97);
  runtime::signal::Signal sig;
  sig.ref = "LD/MMXU1.W.mag.f";
  sig.kind = "FLOAT32";
  sig.fc = "MX";
  auto spec = runtime::signal::ValidateSource(
      Obj({"mode", "csv", "csv_text", csv, "time_column", "t", "value_column", "v", "interpolation",
           "linear", "repeat", true}),
      sig);
  double t = 0;
  for (auto _ : state) {
    t += 0.37;
    benchmark::DoNotOptimize(runtime::signal::TraceValue(*spec, t));
  }
}
BENCHMARK(TraceValue)->Arg(100000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
