// The control worker as the engine drives it (the real tavrin_control and tavrin_ied processes):
// - CanvasBurst/keep_ms:K: 20 simulated IEDs, 50 canvas_operate each sent at once; the time
//   until the last reply (every one must come within the caller's 15 s) and the replies whose
//   result was not ok.
// - CanvasCommand/keep_ms:K: one canvas command at a time to one IED; p50_ms and p99_ms from
//   sending the request to its reply. With keep_ms 5000 the connection is kept (target: p50 under
//   5 ms on loopback); with 0 every command connects afresh, so the difference is the reconnect
//   cost.
// - Operate: one `operate` at a time over the worker's cached connection; p50_ms and p99_ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "framechannel/frame_channel.h"

namespace {

using control_test::Device;
using control_test::IedWorker;
using control_test::json;
using control_test::kControlProgram;
using control_test::kLd;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 20;
constexpr int kCommandsPerDevice = 50;

std::vector<std::unique_ptr<Device>>& Devices() {
  static std::vector<std::unique_ptr<Device>> devices = [] {
    std::vector<std::unique_ptr<Device>> d;
    for (int k = 0; k < kDevices; ++k) d.push_back(std::make_unique<Device>("127.0.0.1"));
    return d;
  }();
  return devices;
}

json Canvas(const Device& device, const std::string& id, bool value, int keep_ms) {
  return json{{"version", 1},           {"id", id},
              {"op", "canvas_operate"}, {"ip", device.ip},
              {"port", device.port},    {"ref", std::string(kLd) + "GGIO1.SPCSO1"},
              {"value", value},         {"keep_ms", keep_ms}};
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

void CanvasBurst(benchmark::State& state) {
  const int keep_ms = static_cast<int>(state.range(0));
  auto& devices = Devices();
  IedWorker control(kControlProgram);
  double worst_s = 0;
  int64_t failed = 0;
  int round = 0;
  for (auto _ : state) {
    std::string bytes;
    std::vector<std::string> ids;
    for (int c = 0; c < kCommandsPerDevice; ++c) {
      for (int d = 0; d < kDevices; ++d) {
        ids.push_back(fmt::format("r{}d{}c{}", round, d, c));
        bytes += framechannel::EncodeFrame(Canvas(*devices[d], ids.back(), c % 2 == 0, keep_ms));
      }
    }
    ++round;
    const auto start = Clock::now();
    control.Send(bytes);
    for (const std::string& id : ids) {
      const json reply = control.WaitReply(id, std::chrono::milliseconds(60000));
      if (!reply.value("ok", false) || !reply.at("result").value("ok", false)) ++failed;
    }
    worst_s = std::max(worst_s, std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["last_reply_s"] = worst_s;
  state.counters["not_ok"] = static_cast<double>(failed);
  state.counters["commands"] = kDevices * kCommandsPerDevice;
}
BENCHMARK(CanvasBurst)
    ->ArgName("keep_ms")
    ->Arg(5000)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void CanvasCommand(benchmark::State& state) {
  const int keep_ms = static_cast<int>(state.range(0));
  Device& device = *Devices()[0];
  IedWorker control(kControlProgram);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "c" + std::to_string(n);
    const auto start = Clock::now();
    control.Send(framechannel::EncodeFrame(Canvas(device, id, n % 2 == 0, keep_ms)));
    const json reply = control.WaitReply(id);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply.value("ok", false)) state.SkipWithError(reply.dump().c_str());
    ++n;
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(CanvasCommand)->ArgName("keep_ms")->Arg(5000)->Arg(0)->Iterations(300)->UseRealTime();

void Operate(benchmark::State& state) {
  Device& device = *Devices()[0];
  IedWorker control(kControlProgram);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const json reply = control.Call("operate", {{"ip", device.ip},
                                                {"port", device.port},
                                                {"ref", std::string(kLd) + "GGIO1.SPCSO1"},
                                                {"value", n++ % 2 == 0}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply.value("ok", false)) state.SkipWithError(reply.dump().c_str());
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(Operate)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
