// Parts of the simulation runtime:
// - Spares/253: a pool of 253 spare IED simulators (the real tavrin_ied) filled one after the
//   other: per_spare_ms (target <= 60 ms), total seconds (target <= 15 s), and the CPU of the
//   waiting spares over 5 s as a percentage of one core (target < 1 %).
// - ActorDo: one empty job through an IED's actor; p50_us (target <= 20 us).
// - CadenceBeside253Actors: a running simulation's cadence for 10 s while 253 IED actors wait
//   idle in the same process: p50/p99/max lateness of each cycle's wake-up in ms (target p99
//   <= 5 ms) and the automation_late events (target 0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "child_stat.h"
#include "native/ied.h"
#include "runtime/actor.h"
#include "runtime/coordinator.h"
#include "runtime/spares.h"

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

}  // namespace

BENCHMARK_MAIN();
