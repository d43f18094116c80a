// The signal index of one large IED: Build of 100,000 signals, a substring query over them,
// kind counts with the codes already computed for the data-class map, and the first page of an
// empty query.
#include <benchmark/benchmark.h>

#include <string>

#include "acquisition/pyv/pyv.h"
#include "acquisition/signalindex/signalindex.h"

namespace {

namespace si = acquisition::signalindex;
using acquisition::pyv::O;

// Kept a multiple of 20, because signals are grouped twenty to a GGIO: 100,000 signals give 5,000
// groups, and Classes() counts on the same division.
constexpr int kSignals = 100'000;

pyjson::ObjectPtr BigIED() {
  auto signals = pyjson::NewList();
  signals->reserve(kSignals);
  static const char* kKinds[] = {"BOOLEAN", "Dbpos", "FLOAT32", "Quality", "INT32", "VisString255"};
  static const char* kFCs[] = {"ST", "ST", "MX", "ST", "ST", "DC"};
  // Example: i = 25 gives ln 1 and the ref "LD1/GGIO1.Ind5.stVal", with index 1 of both tables, so
  // "Dbpos" under "ST". kKinds and kFCs are read with the same i % 6 and must stay equally long.
  for (int i = 0; i < kSignals; ++i) {
    const int ln = i / 20;
    const std::string ref = "LD" + std::to_string(ln % 40) + "/GGIO" + std::to_string(ln) +
                            ".Ind" + std::to_string(i % 20) + ".stVal";
    signals->push_back(O({"ref", ref, "fc", kFCs[i % 6], "kind", kKinds[i % 6], "description",
                          "Indication " + std::to_string(i) + " of bay " + std::to_string(ln),
                          "quality_ref", ref + ".q"}));
  }
  return O({"id", "big", "signals", signals});
}

pyjson::ObjectPtr Classes() {
  auto classes = pyjson::NewObject();
  for (int ln = 0; ln < kSignals / 20; ++ln) {
    // The key is the ref of a BigIED signal without its ".stVal", so the two formats have to
    // change together. One signal in twenty gets a class, 5,000 entries in all.
    classes->Set("LD" + std::to_string(ln % 40) + "/GGIO" + std::to_string(ln) + ".Ind1", "SPS");
  }
  return classes;
}

void BM_Build(benchmark::State& state) {
  // Made once ahead of the loop, so that making the 100,000 objects stays out of the Build time.
  auto ied = BigIED();
  for (auto _ : state) benchmark::DoNotOptimize(si::Index::Build(ied));
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

si::Query QueryOf(std::string_view raw) { return si::ParseQuery(si::ParseArgs(raw)); }

void BM_SubstringQuery(benchmark::State& state) {
  auto index = si::Index::Build(BigIED());
  // The descriptions that hold "bay 4711" are those of ln 4711, i from 94,220 to 94,239, so 20 of
  // the 100,000.
  auto q = QueryOf("q=bay+4711");
  for (auto _ : state) benchmark::DoNotOptimize(index->Search(nullptr, q));
}
BENCHMARK(BM_SubstringQuery)->Unit(benchmark::kMillisecond);

void BM_KindCounts(benchmark::State& state) {
  auto index = si::Index::Build(BigIED());
  auto q = QueryOf("kind_counts=1&limit=1");
  // Set before the warm-up search below, since the timed searches have to use the very same map to
  // find its codes cached.
  q.classes = Classes();
  index->Search(nullptr, q);  // the codes of this map are cached from here on
  for (auto _ : state) benchmark::DoNotOptimize(index->Search(nullptr, q));
}
BENCHMARK(BM_KindCounts)->Unit(benchmark::kMillisecond);

void BM_FirstPage(benchmark::State& state) {
  auto index = si::Index::Build(BigIED());
  auto q = QueryOf("");
  for (auto _ : state) benchmark::DoNotOptimize(index->Search(nullptr, q));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
