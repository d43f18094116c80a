// The first gateway proposal of a generated station, as the engine makes it: the IEDs imported
// from the station file, the typed controls read from their SCL text through the process-wide
// cache, then "Propose from IEDs" in mode "replace" and in mode "add_new" beside a table near the
// point cap, the plain proposal, and a second proposal right after a first. Each case runs once
// in a fresh child process, so that the child's resident memory is its own; it reports the time,
// the points answered, the resident growth the answer left (the growth while the answer is still
// held, and after freed memory was given back) and the peak over the work.
//
//   gateway_proposal_bench [--benchmark_filter=...]   (TRV_BENCH_IEDS=n for another station size)
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/test_peak.h"
#include "gateway/addpoints/smart.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "platform/paths.h"
#include "scl/cache.h"
#include "scl/import.h"
#include "scl/schema.h"
#include "scl_station.h"

namespace {

using pyjson::Value;
namespace addpoints = gateway::addpoints;

class AcceptingValidator : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

int StationIEDs() {
  const char* n = std::getenv("TRV_BENCH_IEDS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : bench::kIEDs;
}

// A field of /proc/self/status in MiB.
double StatusMiB(const char* field) {
  return static_cast<double>(base::testing::StatusKiB(field)) / 1024.0;
}

// Starts the peak count (VmHWM) again from the present resident size.
void ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct Figures {
  double seconds = 0, points = 0, held_mb = 0, returned_mb = 0, peak_mb = 0;
};

using Work = std::function<size_t(const pyjson::List&)>;

// What one proposal costs in a child of its own: the station imported and, when warm, its typed
// controls read first (as the engine's start warmer does after an import); `before` runs ahead
// of the measured work, and its answer is let go first.
Figures InChild(bool warm, const Work& propose, const Work& before) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Figures f;
    {
      int n = 0;
      const scl::Importer importer(std::make_shared<AcceptingValidator>(),
                                   [&n] { return "ied" + std::to_string(++n); });
      scl::Selection all;
      all.all = true;
      pyjson::List ieds;
      for (auto& ied : importer.Import(bench::Station(StationIEDs()), "station.scd", all)) {
        ieds.emplace_back(ied);
      }
      gateway::SetTypedControls(
          [](const pyjson::Object& ied) { return scl::CachedExtendedControls(ied); });
      if (warm) {
        for (const Value& ied : ieds) scl::CachedExtendedControls(*ied.AsObject());
      }
      if (before) before(ieds);
      platform::ReturnFreedMemory();
      const double before = StatusMiB("VmRSS");
      ResetPeak();
      const auto start = std::chrono::steady_clock::now();
      f.points = static_cast<double>(propose(ieds));
      f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      f.peak_mb = StatusMiB("VmHWM") - before;
      f.held_mb = StatusMiB("VmRSS") - before;
      platform::ReturnFreedMemory();
      f.returned_mb = StatusMiB("VmRSS") - before;
    }
    const ssize_t written = ::write(pipe_fds[1], &f, sizeof f);
    ::_exit(written == sizeof f ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  Figures f;
  const ssize_t got = ::read(pipe_fds[0], &f, sizeof f);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return f;
}

void Report(benchmark::State& state, bool warm, const Work& propose, const Work& before = {}) {
  Figures f;
  for (auto _ : state) {
    f = InChild(warm, propose, before);
    if (f.seconds == 0) state.SkipWithError("the child failed");
    state.SetIterationTime(f.seconds);
  }
  state.counters["IEDs"] = StationIEDs();
  state.counters["points"] = f.points;
  state.counters["held_MB"] = f.held_mb;          // resident growth with the answer still held
  state.counters["returned_MB"] = f.returned_mb;  // the same once freed memory is given back
  state.counters["peak_MB"] = f.peak_mb;
}

size_t Replace(const pyjson::List& ieds) {
  const Value current(pyjson::NewList());
  return addpoints::Smart(ieds, "iec104", false, std::nullopt, current).points->size();
}

// A saved table of 4,990 points from the same station: ten points of room are left.
size_t AddNewNearCap(const pyjson::List& ieds) {
  gateway::Proposal saved = gateway::Propose(ieds, "iec104");
  saved.points->resize(gateway::kMaxPoints - 10);
  const Value current(saved.points);
  return addpoints::Smart(ieds, "iec104", true, std::nullopt, current).points->size();
}

size_t Plain(const pyjson::List& ieds) { return gateway::Propose(ieds, "iec104").points->size(); }

// The typed controls not read yet: the proposal's first call reads the station's SCL model.
void BM_FirstSmartReplaceCold(benchmark::State& state) { Report(state, false, Replace); }
// The typed controls already read, as after the engine's start warmer.
void BM_FirstSmartReplaceWarm(benchmark::State& state) { Report(state, true, Replace); }
void BM_FirstSmartAddNewNearCap(benchmark::State& state) { Report(state, true, AddNewNearCap); }
void BM_FirstPlainProposal(benchmark::State& state) { Report(state, true, Plain); }
// A second proposal right after the first: what it adds to what the first left.
void BM_SecondSmartReplace(benchmark::State& state) { Report(state, true, Replace, Replace); }

BENCHMARK(BM_FirstSmartReplaceCold)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSmartReplaceWarm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSmartAddNewNearCap)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPlainProposal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondSmartReplace)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
