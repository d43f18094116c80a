// The engine side of the worker protocol against the real IED simulator, and the runtime's
// value change hub and run log:
// - HelloRoundTrips/C: C caller threads sending "hello" to one tavrin_ied as fast as replies
//   come; calls_per_s, p50_us and p99_us of one round trip (targets: >= 5,000/s; p99 <= 5 ms
//   with 16 callers).
// - UpdateBatch4096: one update_batch of 4,096 items written and answered; p50_ms, p99_ms
//   (target: <= 20 ms).
// - ThreadsPerWorker: threads of this process per started worker (target: <= 5).
// - HubNotify: announcements per second with two subscribers (target: >= 1,000,000/s).
// - RunLogRecords: records per second through a run log, from the first Write to the end of
//   Close (everything on disk), and the longest single Write (an emitter that waited for room
//   shows here); target >= 50,000/s.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/ied.h"
#include "platform/paths.h"
#include "runtime/record/hub.h"
#include "runtime/record/run_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/" + native::IedProgram();
const std::string kFeeder =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void HelloRoundTrips(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kCalls = 20000;
  auto ied = native::StartIed(kWorker, {});
  ied->Request("hello", 10s);  // started
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(callers);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; c++) {
      threads.emplace_back([&, c] {
        latencies[c].reserve(kCalls / callers);
        for (int i = 0; i < kCalls / callers; i++) {
          const auto t0 = Clock::now();
          ied->Request("hello", 10s);
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    state.SetIterationTime(seconds);
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
  }
  ied->Close();
}
BENCHMARK(HelloRoundTrips)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void UpdateBatch4096(benchmark::State& state) {
  auto ied = native::StartIed(kWorker, {});
  auto start = pyjson::NewObject();
  start->Set("cfg", kFeeder).Set("ip", "127.0.0.1").Set("port", 0);
  ied->StartModel(start);
  const char* refs[] = {"F1CTRL/XCBR1.Pos.stVal", "F1CTRL/MMXU1.TotW.mag.f",
                        "F1CTRL/GGIO1.Ind1.stVal", "F1CTRL/XCBR1.Pos.q"};
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    auto updates = pyjson::NewList();
    updates->reserve(4096);
    for (int i = 0; i < 4096; i++) {
      auto u = pyjson::NewObjectSize(2);
      const int k = i % 4;
      pyjson::Value v = k == 0   ? pyjson::Value(1 + (round + i) % 2)
                        : k == 1 ? pyjson::Value(0.5 * (round + i))
                        : k == 2 ? pyjson::Value((round + i) % 2 == 0)
                                 : pyjson::Value(0);
      u->Set("ref", refs[k]).Set("value", v);
      updates->push_back(u);
    }
    round++;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ied->UpdateBatch(updates));
    const auto d = Clock::now() - t0;
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    state.SetIterationTime(std::chrono::duration<double>(d).count());
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  ied->Close();
}
BENCHMARK(UpdateBatch4096)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

void ThreadsPerWorker(benchmark::State& state) {
  constexpr int kWorkers = 8;
  for (auto _ : state) {
    // One worker first, so the process-wide spawner thread is not counted.
    auto first = native::StartIed(kWorker, {});
    const int before = ThreadCount();
    std::vector<std::unique_ptr<native::Ied>> workers;
    for (int i = 0; i < kWorkers; i++) workers.push_back(native::StartIed(kWorker, {}));
    for (auto& w : workers) w->Request("hello", 10s);
    state.counters["threads_per_worker"] = static_cast<double>(ThreadCount() - before) / kWorkers;
    for (auto& w : workers) w->Close();
    first->Close();
  }
}
BENCHMARK(ThreadsPerWorker)->Iterations(1)->Unit(benchmark::kMillisecond);

void HubNotify(benchmark::State& state) {
  runtime::Hub hub;
  std::atomic<int64_t> delivered{0};
  auto a = hub.Subscribe([&](const std::string&, const std::string&) { delivered++; });
  auto b = hub.Subscribe([&](const std::string&, const std::string&) { delivered++; });
  std::vector<std::string> refs;
  for (int i = 0; i < 200; i++) refs.push_back("LD0/MMXU1.A.phs" + std::to_string(i) + ".mag.f");
  size_t i = 0;
  for (auto _ : state) {
    hub.Notify("ied-7", refs[i++ % refs.size()]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered.load());
  a();
  b();
}
BENCHMARK(HubNotify)->MinTime(2.0)->UseRealTime();

std::vector<pyjson::ObjectPtr> RunLogInput(int n) {
  std::vector<pyjson::ObjectPtr> records;
  records.reserve(n);
  for (int i = 0; i < n; i++) {
    auto r = pyjson::NewObjectSize(8);
    r->Set("id", i)
        .Set("kind", i % 10 == 0 ? "ied_runtime" : "signal")
        .Set("timestamp", 1.7e9 + i * 1e-4);
    r->Set("ied_id", "ied-" + std::to_string(i % 20))
        .Set("ref", "LD0/MMXU1.TotW.mag.f")
        .Set("value", 0.25 * i)
        .Set("source", i % 3 == 0 ? "generator" : "manual");
    records.push_back(std::move(r));
  }
  return records;
}

void RunLogRecords(benchmark::State& state) {
  const std::string root = platform::MakeTempDir("trv-runlog-bench-");
  constexpr int kRecords = 200000;
  const auto records = RunLogInput(kRecords);
  for (auto _ : state) {
    auto log = runtime::RunLog::Open(root, "bench");
    double longest_us = 0;
    const auto start = Clock::now();
    for (auto& r : records) {
      const auto t0 = Clock::now();
      log->Write(r);
      longest_us = std::max(longest_us,
                            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    log->Close();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = kRecords / seconds;
    state.counters["longest_write_us"] = longest_us;
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(RunLogRecords)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 50,000 records a second for 2 s, in bursts of 50 every millisecond: the share of Writes that
// took longer than 1 ms (an emitter that waited for room would) and the longest.
void RunLogPaced(benchmark::State& state) {
  const std::string root = platform::MakeTempDir("trv-runlog-bench-");
  constexpr int kRecords = 100000;
  const auto records = RunLogInput(kRecords);
  for (auto _ : state) {
    auto log = runtime::RunLog::Open(root, "bench");
    double longest_us = 0;
    int slow = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; i++) {
      if (i % 50 == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 50));
      const auto t0 = Clock::now();
      log->Write(records[i]);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      longest_us = std::max(longest_us, us);
      slow += us > 1000;
    }
    log->Close();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["slow_writes"] = slow;
    state.counters["longest_write_us"] = longest_us;
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(RunLogPaced)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
