// The runtime's command path over both real workers on loopback (one simulated IED of
// simpleIO_control_tests.cid run by the Coordinator, commanded through tavrin_control):
// - OperateControl: one Boolean command (canvas_operate) on the direct-normal SPCSO1; p50_ms
//   and p99_ms (target p50 under 20 ms).
// - TypedOperate: one typed operate of the same control; p50_ms and p99_ms.
// - FeedbackQueue/10000: 10,000 control_applied events queued at once, each with one bound
//   node, processed by the feedback consumer; per_second (target at least 2,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "run_support.h"
#include "runtime/coordinator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CountingBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    if (kind == "equipment_feedback_observed" || kind == "equipment_feedback_failed") {
      std::lock_guard lock(mu);
      ++observed;
      cv.notify_all();
    }
    return payload;
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 120s, [&] { return observed >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t observed = 0;
};

struct Run {
  Run() {
    ied = runsupport::ImportFixture("simpleIO_control_tests.cid", 'b').at(0);
    ied->Set("ip", "127.80.0.1").Set("port", runsupport::FreePort());
    id = ied->Find("id")->AsString();
    ref = runsupport::ControlRef(*ied, "GGIO1.SPCSO1");
    auto nodes = pyjson::NewList();
    auto node = pyjson::Decode(R"({"id": "n", "data": {"kind": "TRIP_RELAY"}})").AsObject();
    auto binding = pyjson::NewObject();
    binding->Set("ied_id", id).Set("ref", ref);
    node->Find("data")->AsObject()->Set("control_binding", binding);
    nodes->push_back(node);
    auto diagram = pyjson::NewObject();
    diagram->Set("nodes", nodes);
    const std::string data_dir = (std::filesystem::temp_directory_path() /
                                  ("trv_command_bench_" + std::to_string(::getpid())))
                                     .string();
    std::filesystem::create_directories(data_dir);
    c = std::make_unique<runtime::Coordinator>(runsupport::RunOptions(
        data_dir, bus,
        std::make_shared<runsupport::StaticProject>(runsupport::ProjectDoc({ied}, diagram)),
        "bench"));
    c->Start();
  }
  ~Run() {
    c->Close();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("trv_command_bench_" + std::to_string(::getpid())));
  }
  pyjson::ObjectPtr ied;
  std::string id;
  std::string ref;
  std::shared_ptr<CountingBus> bus = std::make_shared<CountingBus>();
  std::unique_ptr<runtime::Coordinator> c;
};

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void OperateControl(benchmark::State& state) {
  Run run;
  bool value = false;
  run.c->OperateControl(run.id, run.ref, value);  // the connection is made once
  std::vector<double> ms;
  for (auto _ : state) {
    value = !value;
    const auto t0 = Clock::now();
    run.c->OperateControl(run.id, run.ref, value);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(OperateControl)->Iterations(300)->Unit(benchmark::kMillisecond);

void TypedOperate(benchmark::State& state) {
  Run run;
  runtime::TypedCommand cmd;
  cmd.ied_id = run.id;
  cmd.ref = run.ref;
  cmd.value = true;
  run.c->OperateTyped(cmd);
  std::vector<double> ms;
  bool value = true;
  for (auto _ : state) {
    value = !value;
    cmd.value = value;
    const auto t0 = Clock::now();
    run.c->OperateTyped(cmd);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(TypedOperate)->Iterations(300)->Unit(benchmark::kMillisecond);

void FeedbackQueue(benchmark::State& state) {
  Run run;
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const size_t before = run.bus->observed;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      auto event = pyjson::NewObject();
      event->Set("event", "control_applied")
          .Set("ref", run.ref)
          .Set("ctl_value", (i % 2) == 0)
          .Set("status_ref", run.ref + ".stVal")
          .Set("value", (i % 2) == 0);
      run.c->feedback_queue().Enqueue(run.id, event);
    }
    run.bus->WaitFor(before + n);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["per_second"] = static_cast<double>(n) / s;
  }
}
BENCHMARK(FeedbackQueue)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
