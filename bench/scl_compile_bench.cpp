// Compiling every IED of a generated station file of 100 IEDs (about 40 MB): IEDs per second and
// the peak resident memory of the process; and the whole import of it with the memory its IED
// objects hold.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "scl/comm.h"
#include "scl/compile.h"
#include "scl/document.h"
#include "scl/import.h"
#include "scl/import_run.h"
#include "scl/model.h"
#include "scl/schema.h"
#include "scl_station.h"

namespace {

using bench::kIEDs;
using bench::Station;

// The station of that many IEDs, made once per size (the benchmarks run one at a time).
const std::string& StationText(int ieds = kIEDs) {
  static std::map<int, std::string> texts;
  std::string& text = texts[ieds];
  if (text.empty()) text = Station(ieds);
  return text;
}

void SetMemoryCounters(benchmark::State& state, int ieds = kIEDs) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["source_MB"] = static_cast<double>(StationText(ieds).size()) / (1024.0 * 1024.0);
}

// Compiles every IED of the document, on the import's pool or on the calling thread alone; with
// kept, the compiled IEDs stay there (as an import keeps its IED objects).
void CompileAll(const scl::Document& doc, const scl::TypeTable& types, bool parallel = true,
                std::vector<scl::CompiledIED>* kept = nullptr) {
  std::vector<const scl::xmldoc::Element*> ieds;
  for (const auto& ied : doc.root->children()) {
    if (ied->tag() == "IED") ieds.push_back(ied);
  }
  if (kept) kept->resize(ieds.size());
  auto compile = [&](size_t i) {
    const scl::StationAccess access = scl::StationOf(*doc.root, *ieds[i]);
    scl::CompiledIED compiled = scl::CompileIED(*doc.root, *ieds[i], *access.server, types);
    benchmark::DoNotOptimize(compiled.cfg.data());
    if (kept) (*kept)[i] = std::move(compiled);
  };
  if (parallel) {
    scl::detail::EachInParallel(ieds.size(), compile);
  } else {
    for (size_t i = 0; i < ieds.size(); ++i) compile(i);
  }
}

// Compilation alone, over a document parsed once: on the import's pool, and on one thread.
void BM_CompileEveryIED(benchmark::State& state) {
  const scl::Document doc = scl::ParseDocument(StationText());
  const scl::TypeTable types = scl::DeclaredTypes(*doc.root);
  for (auto _ : state) CompileAll(doc, types, state.range(0) != 0);
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kIEDs,
                                                benchmark::Counter::kIsRate);
  SetMemoryCounters(state);
}
BENCHMARK(BM_CompileEveryIED)
    ->ArgName("parallel")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole path of an import: parse the text, build the type table, compile every IED, keeping
// the compiled IEDs as an import keeps its objects. Run one size per process
// (--benchmark_filter=.../ieds:240/) for that size's own peak: 240 IEDs (about 100 MB) is the
// largest station of this kind within the reader's 100 MB limit, and its growth from 100 IEDs
// shows whether time and memory grow linearly.
void BM_ParseAndCompileEveryIED(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& station = StationText(count);
  for (auto _ : state) {
    std::vector<scl::CompiledIED> kept;
    {
      const scl::Document doc = scl::ParseDocument(station);
      const scl::TypeTable types = scl::DeclaredTypes(*doc.root);
      CompileAll(doc, types, true, &kept);
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * station.size()));
  SetMemoryCounters(state, count);
}
BENCHMARK(BM_ParseAndCompileEveryIED)
    ->ArgName("ieds")
    ->Arg(kIEDs)
    ->Arg(240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class AcceptingValidator : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

// The resident memory of the process now, in bytes.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The import of every IED of the file. text_MB_held counts each distinct `source` storage of
// the imported objects once; rss_growth_MB is what the process grew by while the objects of
// the last run were alive.
void BM_ImportEveryIED(benchmark::State& state) {
  const scl::Importer importer(std::make_shared<AcceptingValidator>(), [] { return "id"; });
  scl::Selection all;
  all.all = true;
  double held = 0, growth = 0;
  for (auto _ : state) {
    const double before = ResidentBytes();
    std::vector<pyjson::ObjectPtr> ieds = importer.Import(StationText(), "station.scd", all);
    growth = ResidentBytes() - before;
    std::unordered_set<const char*> texts;
    held = 0;
    for (const auto& ied : ieds) {
      const std::string* text = ied->Find("source")->GetString();
      if (texts.insert(text->data()).second) held += static_cast<double>(text->size());
    }
    benchmark::DoNotOptimize(ieds.data());
  }
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kIEDs,
                                                benchmark::Counter::kIsRate);
  state.counters["text_MB_held"] = held / (1024.0 * 1024.0);
  state.counters["rss_growth_MB"] = growth / (1024.0 * 1024.0);
  SetMemoryCounters(state);
}
BENCHMARK(BM_ImportEveryIED)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The import's own work on a station of any size, entered below the reader's 100 MB file-size
// check (which stays for users): the XML reader, the type table and the schema verdict, the
// publisher catalogue and the decoded text that the objects share (made by the first IED), then
// every other IED object on the import's pool, kept as an import keeps them. What it leaves out
// of Import is the size check, the root and IED-name checks and the ids. Run one size per process
// (--benchmark_filter=BM_ImportBelowSizeCheck/ieds:500/) for that size's own peak: 500 IEDs
// (about 200 MB) against 100 shows whether time and memory grow linearly.
void BM_ImportBelowSizeCheck(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& station = StationText(count);
  AcceptingValidator validator;
  for (auto _ : state) {
    std::vector<pyjson::ObjectPtr> objects;
    {
      const scl::Document doc = scl::xmldoc::Parse(station, false);
      const scl::TypeTable types = scl::DeclaredTypes(*doc.root);
      scl::detail::ImportRun run{*doc.root, station, pyjson::Value("station.scd"), types,
                                 scl::ValidateSchema(station, doc, &validator), {}, {}};
      std::vector<std::pair<const scl::Element*, const scl::Element*>> jobs;
      for (const scl::Element* ied : doc.root->children()) {
        if (ied->tag() != "IED") continue;
        jobs.emplace_back(ied, scl::StationOf(*doc.root, *ied).server);
      }
      objects.resize(jobs.size());
      objects[0] = run.IED(*jobs[0].first, *jobs[0].second);
      scl::detail::EachInParallel(jobs.size() - 1, [&](size_t i) {
        objects[i + 1] = run.IED(*jobs[i + 1].first, *jobs[i + 1].second);
      });
    }
    benchmark::DoNotOptimize(objects.data());
  }
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                benchmark::Counter::kIsRate);
  SetMemoryCounters(state, count);
}
BENCHMARK(BM_ImportBelowSizeCheck)
    ->ArgName("ieds")
    ->Arg(kIEDs)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
