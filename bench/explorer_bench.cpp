// The MMS explorer's costs: the node view of a 16 MiB explore reply (decode and view), Status
// with the largest settings file (50 endpoints of 200 watch items), and the wait of a second
// user's command behind one slow device through the control client's one lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fakelive/fake_live.h"
#include "tools/control/control.h"
#include "tools/explorer/explorer.h"
#include "tools/memory/memory.h"

namespace {

using pyjson::Value;

// An explore reply of about `bytes` bytes: float leaves of one node under many data objects.
std::string BigReply(size_t bytes) {
  std::string text = R"({"name":"MMXU1","leaves":[)";
  for (size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += R"({"ref":"IED1MEAS/MMXU1.A)" + std::to_string(i / 8) + ".phs" + std::to_string(i % 8) +
            R"(.cVal.mag.f","fc":"MX","mms_type":6})";
  }
  text += R"(],"datasets":[],"dataset_members":{},"buffered_reports":[],"unbuffered_reports":[]})";
  return text;
}

void BM_NodeViewOf16MiBReply(benchmark::State& state) {
  const std::string reply = BigReply(16 << 20);
  size_t leaves = 0;
  for (auto _ : state) {
    Value decoded = pyjson::Decode(reply);
    pyjson::ObjectPtr view = tools::explorer::NodeView("IED1MEAS/MMXU1", *decoded.AsObject());
    leaves = static_cast<size_t>(view->Find("leaf_count")->AsInt());
    benchmark::DoNotOptimize(view);
  }
  state.counters["leaves"] = static_cast<double>(leaves);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_NodeViewOf16MiBReply)->Unit(benchmark::kMillisecond);

void BM_StatusWithTheLargestSettings(benchmark::State& state) {
  fakelive::Folder f;
  const std::string path = f.Dir() + "/tool-settings.json";
  auto store = std::make_shared<tools::memory::Store>(path);
  pyjson::ObjectPtr by_host = pyjson::NewObject();
  for (int h = 0; h < 50; ++h) {
    pyjson::ListPtr list = pyjson::NewList();
    for (int i = 0; i < 200; ++i) {
      pyjson::ObjectPtr item = pyjson::NewObject();
      item->Set("ref", "IED" + std::to_string(h) + "LD0/MMXU1.A" + std::to_string(i) + ".mag.f")
          .Set("fc", "MX")
          .Set("type", "float");
      list->push_back(Value(item));
    }
    by_host->Set("10.0.0." + std::to_string(h) + ":102", Value(list));
  }
  pyjson::Object changes;
  changes.Set("host", "10.0.0.1")
      .Set("port", 102)
      .Set("interval_ms", 1000)
      .Set("watch_by_host", Value(by_host));
  store->Update("explorer", changes);
  auto service = tools::explorer::Service::New(f.Program(), store, nullptr, nullptr);
  // state.range(0) == 1: the settings read alone, for comparison.
  if (state.range(0) == 1) {
    for (auto _ : state) benchmark::DoNotOptimize(store->Get());
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(service->Status());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  service->Close();
}
BENCHMARK(BM_StatusWithTheLargestSettings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A second user's typed command arriving 10 ms after a command to a device that takes
// state.range(0) ms: its whole wait through the client's lock.
void BM_HeadOfLineWaitBehindASlowDevice(benchmark::State& state) {
  fakelive::Folder f;
  f.Script({{"capabilities", {"control_operate", "typed_commands"}},
            {"ops",
             {{"operate", {{"delay_ms", state.range(0)}, {"result", {{"ok", true}}}}},
              {"typed_operate", {{"result", {{"ok", true}}}}}}}});
  tools::control::Client client(f.Program());
  client.Operate("127.0.0.1", Value(102), "LD0/CSWI1.Pos", Value(true), Value());  // started
  pyjson::Object typed;
  typed.Set("ip", "127.0.0.1").Set("port", 102).Set("ref", "LD0/GGIO1.SPCSO1");
  for (auto _ : state) {
    std::thread slow(
        [&] { client.Operate("127.0.0.1", Value(102), "LD0/CSWI1.Pos", Value(true), Value()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    client.Typed("typed_operate", typed);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    slow.join();
  }
  client.Close();
}
BENCHMARK(BM_HeadOfLineWaitBehindASlowDevice)
    ->Arg(200)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
