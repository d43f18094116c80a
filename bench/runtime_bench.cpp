// Parts of the simulation runtime:
// - Spares/253: a pool of 253 spare IED simulators (the real tavrin_ied) filled one after the
//   other: per_spare_ms (target <= 60 ms), total seconds (target <= 15 s), and the CPU of the
//   waiting spares over 5 s as a percentage of one core (target < 1 %).
// - ActorDo: one empty job through an IED's actor; p50_us (target <= 20 us).
// - CadenceBeside253Actors: a running simulation's cadence for 10 s while 253 IED actors wait
//   idle in the same process: p50/p99/max lateness of each cycle's wake-up in ms (target p99
//   <= 5 ms) and the automation_late events (target 0).
// - RunStop/N/spares: Run and Stop of N simulated IEDs (a small golden model, the real
//   tavrin_ied) with spares waiting or without: run_s (targets for 253: <= 5 s with spares,
//   <= 15 s without) and stop_s (target for 253: <= 4 s).
// - Preflight/253: the bind check of 253 loopback endpoints; ms (target <= 100 ms).
// - AvrPass100: one voltage-regulator pass of the runtime's tap changers over 100 tap changers
//   in Auto without commands (target < 1 ms).
// - EquipmentStates2000: GET "/api/v1/equipment/states" through the runtime area's route on a
//   running simulation (the real tavrin_ied) whose diagram has 2,000 nodes and 5,000 wires, its
//   breakers, disconnectors and earth switches mapped to the IED's switch positions; p50_ms
//   and p99_ms (target p99 < 20 ms), rows and body bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime_routes.h"
#include "child_stat.h"
#include "httpapi/router.h"
#include "native/ied.h"
#include "plant_diagram.h"
#include "project_service.h"
#include "run_support.h"
#include "runtime/coordinator.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"
#include "runtime/run/actor.h"
#include "runtime/run/endpoints.h"
#include "runtime/run/spares.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/" + native::IedProgram();

void Spares(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    runtime::SpareIeds pool(kWorker);
    const auto start = Clock::now();
    pool.Fill(count);
    pool.WaitFill();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["spares"] = static_cast<double>(pool.Ready());
    state.counters["per_spare_ms"] = seconds * 1000 / static_cast<double>(count);
    const uint64_t before = bench::ChildTicks(native::IedProgram());
    std::this_thread::sleep_for(5s);
    const uint64_t ticks = bench::ChildTicks(native::IedProgram()) - before;
    state.counters["idle_cpu_percent"] =
        100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 5.0;
    pool.Close();
  }
}
BENCHMARK(Spares)->Arg(253)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void ActorDo(benchmark::State& state) {
  runtime::Actor actor;
  actor.Start();
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    actor.Do([] {});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  actor.Stop();
}
BENCHMARK(ActorDo)->MinTime(1.0)->UseRealTime();

// Counts the automation_late events and drops everything else.
class LateCounter final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr&) override {
    if (kind == "automation_late") late++;
    return nullptr;
  }
  std::atomic<int64_t> late{0};
};

// The cadence thread's real wait, noting how far past the asked time each wake-up came.
class TimedWait {
 public:
  bool Wait(double seconds, std::stop_token stop) {
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      cv.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    const double late_ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
    std::lock_guard lock(mu_);
    late_ms_.push_back(late_ms);
    return true;
  }
  std::vector<double> Taken() {
    std::lock_guard lock(mu_);
    return std::exchange(late_ms_, {});
  }

 private:
  std::mutex mu_;
  std::vector<double> late_ms_;
};

void CadenceBeside253Actors(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<runtime::Actor>> actors;
    for (int i = 0; i < 253; i++) {
      actors.push_back(std::make_unique<runtime::Actor>());
      actors.back()->Start();
    }
    auto bus = std::make_shared<LateCounter>();
    TimedWait timed;
    runtime::Options opt;
    opt.native_dir = "/nonexistent";
    opt.bus = bus;
    opt.wait = [&timed](double s, std::stop_token stop) { return timed.Wait(s, stop); };
    runtime::Coordinator c(std::move(opt));
    c.ForceState("running");
    timed.Taken();  // the wake-ups before the run
    std::this_thread::sleep_for(10s);
    std::vector<double> late = timed.Taken();
    c.Close();
    for (auto& a : actors) a->Stop();
    std::sort(late.begin(), late.end());
    state.counters["cycles"] = static_cast<double>(late.size());
    if (!late.empty()) {
      state.counters["p50_late_ms"] = late[late.size() / 2];
      state.counters["p99_late_ms"] = late[late.size() * 99 / 100];
      state.counters["max_late_ms"] = late.back();
    }
    state.counters["automation_late"] = static_cast<double>(bus->late.load());
  }
}
BENCHMARK(CadenceBeside253Actors)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

class NoBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string&, const pyjson::ObjectPtr&) override {
    return nullptr;
  }
};

// n simulated IEDs without addresses (the run hands out 127.50.0.2 on) on one high port.
pyjson::ObjectPtr BenchProject(int n, int port) {
  const std::string cfg = runsupport::Golden("two_ieds.scd.P1.cfg");
  auto ieds = pyjson::NewList();
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    auto ied = pyjson::NewObject();
    ied->Set("id", std::string(id))
        .Set("name", "IED" + std::to_string(i + 1))
        .Set("port", port)
        .Set("edition", 2)
        .Set("cfg", cfg);
    ieds->push_back(ied);
  }
  auto doc = pyjson::NewObject();
  doc->Set("ieds", ieds);
  return doc;
}

void RunStop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool with_spares = state.range(1) != 0;
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("trv_run_bench_" + std::to_string(::getpid()));
  runtime::Coordinator c(runsupport::RunOptions(
      data.string(), std::make_shared<NoBus>(),
      std::make_shared<runsupport::StaticProject>(BenchProject(n, runsupport::FreePort())), ""));
  double run_s = 0, stop_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (with_spares) {
      c.PrepareSpares();
      c.spares().WaitFill();
    } else {
      c.spares().WaitFill();
      c.spares().Discard();
    }
    state.counters["spares"] = static_cast<double>(c.spares().Ready());
    state.ResumeTiming();
    const auto t0 = Clock::now();
    c.Start();
    const auto t1 = Clock::now();
    c.Stop();
    const auto t2 = Clock::now();
    run_s = std::chrono::duration<double>(t1 - t0).count();
    stop_s = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(run_s + stop_s);
  }
  state.counters["run_s"] = run_s;
  state.counters["stop_s"] = stop_s;
  c.Close();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}
BENCHMARK(RunStop)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Args({253, 1})
    ->Args({253, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Preflight(benchmark::State& state) {
  const int port = runsupport::FreePort();
  std::vector<pyjson::ObjectPtr> ieds;
  for (int i = 0; i < 253; ++i) {
    auto ied = pyjson::NewObject();
    ied->Set("name", "IED" + std::to_string(i))
        .Set("ip", "127.50.0." + std::to_string(i + 2))
        .Set("port", port);
    ieds.push_back(ied);
  }
  for (auto _ : state) runtime::Preflight(ieds, nullptr, {});
}
BENCHMARK(Preflight)->Unit(benchmark::kMillisecond);

// AvrPass100: one regulator pass over 100 tap changers in Auto without commands, as the tick
// runs it (TapChangers::Advance): each checks its bindings, reads its tap position, writes the
// LV voltage when it changed, steps its regulator and publishes its AVR status when it changed;
// the runtime's reads, writes and events are in-memory stand-ins. us per pass (target < 1 ms).
void AvrPass100(benchmark::State& state) {
  auto project = runtime::pyval::Obj({"ieds", pyjson::NewList()});
  project->Find("ieds")->AsList()->push_back(runtime::pyval::Obj({"id", "A", "name", "Bay"}));
  std::map<std::string, pyjson::Value> values;
  int64_t published = 0;
  runtime::TapHooks h;
  h.project = [&] { return project; };
  h.read = [&](const std::string&, const std::string& ref) {
    auto it = values.find(ref);
    return it == values.end() ? pyjson::Value() : it->second;
  };
  h.simulated = [](const std::string&, const std::string&) -> std::optional<std::string> {
    return "INT32";
  };
  h.apply = [&](const std::string&, const std::string& ref, const pyjson::Value& v,
                const std::string&) { values[ref] = v; };
  h.operate_typed = [](const runtime::TypedCommand&) -> pyjson::ObjectPtr { return nullptr; };
  h.operate_spc = [](const pyjson::Object&, const std::string&, bool) -> pyjson::ObjectPtr {
    return nullptr;
  };
  h.emit = [&](const std::string& event, const pyjson::ObjectPtr&) {
    if (event == "equipment_state") ++published;
  };
  double now = 0;
  h.clock = [&] { return std::pair<double, bool>(now, true); };
  h.new_id = [] { return std::string(32, 'a'); };
  runtime::TapChangers taps(std::move(h));

  auto nodes = pyjson::NewList();
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    values["TapPos" + n] = pyjson::Value(static_cast<int64_t>(1 + i % 17));
    // Some out of band, none stepping: the delay outlasts the run.
    auto avr = runtime::pyval::Obj({"enabled", true, "source_kv", 128 + i % 10, "delay_s", 1e9});
    auto tc = runtime::pyval::Obj(
        {"command_mode", "spc_pair", "raise_control",
         runtime::pyval::Obj({"ied_id", "A", "ref", "R" + n}), "lower_control",
         runtime::pyval::Obj({"ied_id", "A", "ref", "L" + n}), "tap_source",
         runtime::pyval::Obj({"ied_id", "A", "ref", "TapPos" + n}), "voltage_source",
         runtime::pyval::Obj({"ied_id", "A", "ref", "LV" + n}), "avr", avr});
    nodes->push_back(runtime::pyval::Obj(
        {"id", "T" + n, "data",
         runtime::pyval::Obj({"kind", "TAP_TRANSFORMER", "label", "T" + n, "tap_changer", tc})}));
  }
  taps.Reset(runtime::pyval::Obj({"nodes", nodes}));
  for (const pyjson::Value& node : *nodes) taps.Operate(*node.AsObject(), "auto");
  published = 0;
  for (auto _ : state) {
    now += 0.1;
    taps.Advance(now);
  }
  state.counters["published"] = static_cast<double>(published);
}
BENCHMARK(AvrPass100)->Unit(benchmark::kMicrosecond);


void EquipmentStates2000(benchmark::State& state) {
  auto ied = runsupport::ImportFixture("valid2007B4.scd", 'b', {"IED1"}).at(0);
  ied->Set("ip", "127.80.0.3").Set("port", runsupport::FreePort());
  const std::string id = ied->Find("id")->AsString();
  std::vector<std::string> positions;  // the IED's switch positions
  for (const auto& sig : *ied->Find("signals")->AsList()) {
    const std::string& ref = sig.AsObject()->Find("ref")->AsString();
    if (sig.AsObject()->Find("kind")->AsString() == "Dbpos" && ref.ends_with(".Pos.stVal")) {
      positions.push_back(ref);
    }
  }
  auto diagram = bench::Diagram(2000, 5000, nullptr);
  size_t mapped = 0;
  for (auto& n : *diagram->Find("nodes")->AsList()) {
    auto data = n.AsObject()->Find("data")->AsObject();
    const std::string kind = data->Find("kind")->AsString();
    if (kind != "CB" && kind != "DS" && kind != "ES") continue;
    const std::string& ref = positions[mapped++ % positions.size()];
    data->Set("state_mapping",
              pyjson::Decode(R"({"mode":"direct","source":{"ied_id":")" + id + R"(","ref":")" +
                             ref + R"("}})"));
  }
  state.counters["points"] = static_cast<double>(positions.size());
  auto doc = runsupport::ProjectDoc({ied}, pyjson::Value(diagram));
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("trv_states_bench_" + std::to_string(::getpid()));
  auto runtime = std::make_shared<app::CoordinatorRuntime>(std::make_unique<runtime::Coordinator>(
      runsupport::RunOptions(data.string(), std::make_shared<NoBus>(),
                             std::make_shared<runsupport::StaticProject>(doc), "bench")));
  httpapi::Router router;
  for (const auto& r :
       app::RuntimeRoutes(runtime, std::make_shared<runsupport::FixedProjects>(doc))) {
    router.Add(r.method, r.pattern, r.handler, r.polled);
  }
  runtime->coordinator().Start();
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/equipment/states");
    httpapi::Recorder w;
    httpapi::AnswerResolution(w, r, router.Resolve(r));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (w.status() != 200) state.SkipWithError("the route did not answer 200");
    bytes = w.body().size();
  }
  runtime->coordinator().Stop();
  runtime->Close();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["rows"] = static_cast<double>(mapped);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(EquipmentStates2000)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
