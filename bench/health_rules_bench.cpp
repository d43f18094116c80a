// The station health rules at station size: BuildHealth of 200 live real IEDs, each with a
// comparison, 50 report blocks, 20 GOOSE blocks and 40 mode items, and the CSV and HTML of the
// resulting report (about 26,600 rows).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "acquisition/health/health.h"
#include "acquisition/pyv/pyv.h"

// Every allocation of the program is counted, so that the figures say how many blocks a report
// takes to build and free beside how long it takes.
std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using acquisition::pyv::O;
using pyjson::NewList;
using pyjson::Value;

struct Station {
  pyjson::List ieds;
  acquisition::health::Sessions sessions;
  pyjson::ObjectPtr snapshot;
};

Station MakeStation() {
  Station s;
  s.snapshot = O({"state", "listening", "watches", NewList()});
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("ied{}", i);
    auto signals = NewList(), reports = NewList(), publishes = NewList();
    auto blocks = pyjson::NewObject(), gocb_values = pyjson::NewObject(),
         mode_values = pyjson::NewObject();
    for (int ld = 0; ld < 20; ++ld) {
      for (const char* what : {"Mod", "Beh"}) {
        const std::string ref = fmt::format("LD{}/LLN0.{}.stVal", ld, what);
        signals->push_back(O({"ref", ref, "fc", "ST"}));
        mode_values->Set(ref, ld % 3 == 0 ? 3 : 1);
      }
    }
    for (int r = 0; r < 50; ++r) {
      const std::string ref = fmt::format("LD0/LLN0.BR.rcb{}", r);
      reports->push_back(
          O({"ref", ref, "dataset_ref", fmt::format("LD0/LLN0.DS{}", r), "conf_rev", 1}));
      blocks->Set(ref, O({"readable", true, "dataset", fmt::format("LD0/LLN0$DS{}", r), "conf_rev",
                          r % 5 == 0 ? 2 : 1}));
    }
    for (int g = 0; g < 20; ++g) {
      const std::string gocb = fmt::format("LD0/LLN0$GO$gcb{}", g);
      publishes->push_back(O({"gocb_ref", gocb, "go_id", fmt::format("G{}", g), "dataset_ref",
                              "LD0/LLN0$DS", "conf_rev", 1}));
      const std::string ref = fmt::format("LD0/LLN0.gcb{}", g);
      gocb_values->Set(ref + ".GoEna", true);
      gocb_values->Set(ref + ".GoID", fmt::format("G{}", g));
      gocb_values->Set(ref + ".DatSet", "LD0/LLN0$DS");
      gocb_values->Set(ref + ".ConfRev", 1);
      s.snapshot->Find("watches")->GetList()->push_back(
          O({"gocb_ref", gocb, "publisher", O({"ied_id", id}), "state", "receiving", "frames", 10,
             "observed_at", "2024-05-01T10:00:00+00:00"}));
    }
    s.ieds.push_back(O({"id", id, "name", fmt::format("IED{}", i), "role", "real", "signals",
                        signals, "reports", reports, "goose", O({"publishes", publishes})}));
    const std::string at = "2024-05-01T10:00:00+00:00";
    s.sessions[id] =
        O({"state", "live", "host", "10.0.0.5", "port", 102, "comparison",
           O({"summary", O({"missing_on_device", 0, "type_mismatch", 0, "extra_on_device", 2})}),
           "health",
           O({"rcbs", O({"blocks", blocks, "checked_at", at}), "gocbs",
              O({"values", gocb_values, "checked_at", at}), "mode",
              O({"values", mode_values, "checked_at", at})})});
  }
  return s;
}

const auto kNow = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(10);

void BM_BuildHealth(benchmark::State& state) {
  const Station s = MakeStation();
  size_t rows = 0;
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    auto report =
        acquisition::health::BuildHealth(s.ieds, true, s.sessions, *s.snapshot, {kNow, 0});
    rows = 0;
    for (const Value& e : acquisition::pyv::GetList(report, "ieds")) {
      rows += acquisition::pyv::GetList(e.GetObject(), "checks").size();
    }
    benchmark::DoNotOptimize(report);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Blocks allocated per build of the report (the arena's few pieces are not counted).
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocations) /
                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildHealth)->Unit(benchmark::kMillisecond);

void BM_Exports(benchmark::State& state) {
  const Station s = MakeStation();
  const auto report =
      acquisition::health::BuildHealth(s.ieds, true, s.sessions, *s.snapshot, {kNow, 0});
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(acquisition::health::CSVText(*report));
    } else {
      benchmark::DoNotOptimize(acquisition::health::HTMLReport(*report, "Station", "run-1"));
    }
  }
  state.SetLabel(state.range(0) == 0 ? "csv" : "html");
}
BENCHMARK(BM_Exports)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
