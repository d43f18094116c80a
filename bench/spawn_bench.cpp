// The start of one worker process from a parent holding a little and a lot of memory:
// - StartWorker/MiB: PipedChild::Start of /bin/true (returns once the program is exec'd) from a
//   process that holds MiB of touched memory; p50_ms and p99_ms of the start (target: each
//   under 5 ms). The ratio of the 2048 to the 100 figure is the cost that grows with the engine's
//   size (target: at most 1.2).
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_StartWorker(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  void* held = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (held == MAP_FAILED) {
    state.SkipWithError("could not map the memory to hold");
    return;
  }
  std::memset(held, 1, bytes);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto child = platform::PipedChild::Start({"/bin/true"});
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    child->Wait();
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  munmap(held, bytes);
}
BENCHMARK(BM_StartWorker)->Arg(100)->Arg(2048)->UseManualTime()->Iterations(300)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
