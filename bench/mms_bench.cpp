// MMS Read round trips on loopback between our client and our server: one FLOAT32, a named
// variable list of 100 items, and 8 associations reading in parallel from one server.
// Counters: items_per_second = requests per second; p50_us and p99_us = latency of one request.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mms/client/connection.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_vmd.h"

namespace {

using mms::ObjectName;
using mms::client::Connection;

constexpr int kParallel = 8;

// One server with the sample VMD plus LD3 holding 100 floats and the list LD3/List100 of them,
// and kParallel associations to it.
struct Env {
  Env() : vmd(mms::server::testing::SampleVmd()), runner(*vmd) {
    std::vector<mms::VariableSpec> members;
    for (int i = 0; i < 100; ++i) {
      const std::string item = fmt::format("F{}", 1000 + i);
      vmd->AddVariable("LD3", item, mms::TypeSpec::Basic(mms::Type::kFloat, 32),
                       mms::Value::Float(static_cast<float>(i) + 0.5f));
      members.push_back({ObjectName::Domain("LD3", item), {}});
    }
    vmd->AddList("LD3", "List100", members);
    for (int i = 0; i < kParallel; ++i) {
      connections.push_back(std::make_unique<Connection>());
      connections.back()->Connect("127.0.0.1", runner.endpoint().port());
    }
  }
  std::unique_ptr<mms::server::testing::TestVmd> vmd;
  mms::server::testing::ServerRunner runner;
  std::vector<std::unique_ptr<Connection>> connections;
};

Env& Shared() {
  static Env env;
  return env;
}

// Runs `request` once per iteration and reports requests per second and latency percentiles.
template <typename Request>
void RoundTrips(benchmark::State& state, Request&& request) {
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    request();
    const auto end = std::chrono::steady_clock::now();
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us[std::min(
        latencies_us.size() - 1,
        static_cast<size_t>(q * static_cast<double>(latencies_us.size())))];
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_ReadFloat32(benchmark::State& state) {
  Connection& c = *Shared().connections[0];
  const ObjectName name = ObjectName::Domain("LD0", "Float");
  RoundTrips(state, [&] { benchmark::DoNotOptimize(c.Read(name)); });
}
BENCHMARK(BM_ReadFloat32)->UseRealTime();

void BM_ReadList100(benchmark::State& state) {
  Connection& c = *Shared().connections[0];
  const ObjectName list = ObjectName::Domain("LD3", "List100");
  RoundTrips(state, [&] {
    mms::ReadResponse r = c.ReadList(list);
    if (r.results.size() != 100) state.SkipWithError("short list");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ReadList100)->UseRealTime();

// Every thread reads one FLOAT32 after another on its own association.
void BM_ReadFloat32Parallel(benchmark::State& state) {
  Connection& c = *Shared().connections[static_cast<size_t>(state.thread_index())];
  const ObjectName name = ObjectName::Domain("LD0", "Float");
  RoundTrips(state, [&] { benchmark::DoNotOptimize(c.Read(name)); });
}
BENCHMARK(BM_ReadFloat32Parallel)->Threads(kParallel)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
