// The live rules at station size: the model comparison of N signals against N device leaves
// (linear: compare the time per signal at 5k and 50k), member reads and equality on large and
// small objects, and the integer text rule at its 4300-digit limit (python3's int() of the same
// text is printed beside it for comparison).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"

namespace {

using pyjson::Value;

struct Station {
  Value ied;
  Value answer;
};

Station MakeStation(int n) {
  auto signals = pyjson::NewList();
  auto leaves = pyjson::NewList();
  for (int i = 0; i < n; ++i) {
    const std::string ref = fmt::format("LD1/GGIO{}.Ind{}.stVal", i / 100, i % 100);
    signals->push_back(acquisition::pyv::O({"ref", ref, "fc", "ST", "kind", "BOOLEAN"}));
    // Every tenth leaf is another one, so both missing and extra rows are made and sorted.
    const std::string leaf = i % 10 == 0 ? ref + "x" : ref;
    leaves->push_back(acquisition::pyv::O({"ref", leaf, "fc", "ST", "mms_type", 2}));
  }
  auto node = acquisition::pyv::O({"name", "GGIO", "leaves", leaves});
  auto device = acquisition::pyv::O({"name", "LD1", "nodes", pyjson::NewList({node})});
  return {acquisition::pyv::O({"signals", signals}),
          acquisition::pyv::O({"devices", pyjson::NewList({device})})};
}

void BM_Compare(benchmark::State& state) {
  const Station s = MakeStation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(acquisition::livedom::Compare(s.ied.GetObject(), s.answer.GetObject()));
  }
  state.counters["ns_per_signal"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_Compare)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

pyjson::ObjectPtr MakeObject(int keys) {
  auto o = pyjson::NewObject();
  for (int i = 0; i < keys; ++i) o->Set(fmt::format("key{}", i), i);
  return o;
}

void BM_GetOrEqual(benchmark::State& state) {
  const auto o = MakeObject(static_cast<int>(state.range(0)));
  const std::string key = fmt::format("key{}", state.range(0) - 1);
  const Value want(static_cast<double>(state.range(0) - 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(acquisition::pyv::Equal(acquisition::pyv::GetOr(o, key), want));
  }
}
BENCHMARK(BM_GetOrEqual)->Arg(10)->Arg(500);

void BM_ParseIntText4300(benchmark::State& state) {
  const std::string digits(4300, '7');
  for (auto _ : state) benchmark::DoNotOptimize(acquisition::livedom::ParseIntText(digits));
}
BENCHMARK(BM_ParseIntText4300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The same conversion in python3, for the side-by-side figure.
  std::fflush(stdout);
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    std::system(
        "python3 -c \"import timeit; t = timeit.timeit('int(s)', setup=\\\"s = '7' * 4300\\\", "
        "number=2000); print('python3 int() of 4300 digits: %.1f us' % (t / 2000 * 1e6))\"");
  }
  return 0;
}
