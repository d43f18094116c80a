// Parts of the simulation runtime:
// - Spares/253: a pool of 253 spare IED simulators (the real tavrin_ied) filled one after the
//   other: per_spare_ms (target <= 60 ms), total seconds (target <= 15 s), and the CPU of the
//   waiting spares over 5 s as a percentage of one core (target < 1 %).
// - ActorDo: one empty job through an IED's actor; p50_us (target <= 20 us).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_stat.h"
#include "native/ied.h"
#include "runtime/actor.h"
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

}  // namespace

BENCHMARK_MAIN();
