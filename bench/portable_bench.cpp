// The portable launcher on the real payload of the build: a cold start's staging against
// `unzip -q` of the same launcher file, and a warm start's check of an existing copy (payload
// opened, key read, list made, one lstat per entry).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "comparison.h"
#include "portable/launcher.h"
#include "portable/zip_payload.h"

namespace {

namespace fs = std::filesystem;

const std::string kLauncher = TRV_PORTABLE_LAUNCHER;

// A scratch folder beside the launcher, removed at exit.
const std::string& Scratch() {
  static const std::string dir = [] {
    std::string pattern = fs::path(kLauncher).parent_path().string() + "/bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

double PayloadMB() {
  double bytes = 0;
  for (const auto& f : portable::ListPayload(*portable::OpenZipPayload(kLauncher))) {
    bytes += static_cast<double>(f.size);
  }
  return bytes / 1e6;
}

void BM_StageCold(benchmark::State& state) {
  std::string data = Scratch() + "/stage/Trevalinor-data";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(data);
    state.ResumeTiming();
    auto payload = portable::OpenZipPayload(kLauncher);
    benchmark::DoNotOptimize(portable::Stage(*payload, data, portable::SystemFiles()));
  }
}
BENCHMARK(BM_StageCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnzipCold(benchmark::State& state) {
  std::string dir = Scratch() + "/unzip";
  std::string cmd = "unzip -q -o '" + kLauncher + "' -d '" + dir + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("unzip failed (is it installed?)");
      break;
    }
  }
}
BENCHMARK(BM_UnzipCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WarmStart(benchmark::State& state) {
  std::string data = Scratch() + "/warm/Trevalinor-data";
  portable::Stage(*portable::OpenZipPayload(kLauncher), data, portable::SystemFiles());
  for (auto _ : state) {
    auto payload = portable::OpenZipPayload(kLauncher);
    benchmark::DoNotOptimize(portable::Stage(*payload, data, portable::SystemFiles()));
  }
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fs::exists(kLauncher)) {
    std::fprintf(stderr, "no %s: build the trevalinor_portable target first\n", kLauncher.c_str());
    return 1;
  }
  double mb = PayloadMB();
  bench::ComparisonReporter reporter([mb](const bench::ComparisonReporter& r) {
    std::printf("\npayload %.1f MB\n", mb);
    r.PrintPair("cold staging", "launcher", "BM_StageCold", "unzip -q", "BM_UnzipCold", mb);
    if (auto warm = r.Millis("BM_WarmStart")) {
      std::printf("warm start's check %.2f ms (target under 20 ms)\n", *warm);
    }
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(Scratch());
  return 0;
}
