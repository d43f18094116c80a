// The built-in self-test as `Trevalinor --self-test` runs it, on the built programs: two
// engines over a fresh folder (import with the schema check, Run with the IED as an MMS server,
// probe reads, export and re-import, recovery, deletion and restore) and the folder's removal.
// Each stage's wall time is a counter in seconds; the whole run is the benchmark's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "selftest/selftest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_SelfTest(benchmark::State& state) {
  std::string scratch = (fs::temp_directory_path() / "selftest-bench-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  selftest::RunSettings settings;
  settings.data_dir = scratch + "/data";
  settings.native_dir = std::string(TRV_BIN_DIR) + "/native";
  settings.frontend_dir = std::string(TRV_BIN_DIR) + "/frontend.pak";
  settings.schemas_dir = std::string(TRV_SHARED_DIR) + "/schemas";
  settings.version = "bench";
  settings.logf = [](const std::string&) {};
  std::map<std::string, double> seconds;
  std::string stage;
  Clock::time_point began;
  const auto close_stage = [&] {
    if (!stage.empty()) {
      seconds[stage] += std::chrono::duration<double>(Clock::now() - began).count();
    }
  };
  settings.on_stage = [&](std::string_view next) {
    close_stage();
    stage = next;
    began = Clock::now();
  };
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(selftest::Check(settings));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    close_stage();
    stage.clear();
  }
  for (const auto& [name, total] : seconds) {
    state.counters[name + " s"] = total / static_cast<double>(state.iterations());
  }
  fs::remove_all(scratch);
}
BENCHMARK(BM_SelfTest)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
