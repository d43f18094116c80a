// The network settings and the converter bridge: the route question for an address literal,
// the gateway's and the master's network views over 20 adapters (four addresses each), and one
// pass of converter samples over 5000 received points while a second thread merges bursts of
// 500 received values into the master's own received-value table, as the master's event thread
// does. The views' route question for all networks is answered by a stand-in here, so that the
// figure is the view's own work and nothing leaves loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/master.h"
#include "gateway/service/bridge.h"
#include "gateway/service/manager.h"
#include "gateway/service/master_net.h"
#include "gateway/service/received.h"
#include "platform/netsource.h"

namespace {

namespace gs = gateway::service;
using pyjson::Value;

std::vector<netcfg::Adapter> Adapters() {
  std::vector<netcfg::Adapter> out;
  for (int a = 0; a < 20; ++a) {
    netcfg::Adapter adapter;
    adapter.name = "Card " + std::to_string(a);
    adapter.status = a % 5 == 4 ? "Down" : "Up";
    adapter.kind = "ethernet";
    for (int i = 1; i <= 4; ++i)
      adapter.addresses.push_back(
          {"10." + std::to_string(a) + ".0." + std::to_string(i), 24, i == 4, "Manual"});
    out.push_back(adapter);
  }
  return out;
}

pyjson::ListPtr MakeIEDs() {
  auto ieds = pyjson::NewList();
  for (int i = 0; i < 50; ++i) {
    auto ied = pyjson::NewObject();
    ied->Set("id", "i" + std::to_string(i)).Set("ip", "10.3.0." + std::to_string(i));
    ieds->push_back(ied);
  }
  return ieds;
}

class Projects : public gs::Projects {
 public:
  pyjson::ObjectPtr section =
      pyjson::Decode(
          R"({"role":"gateway","protocol":"iec104","listen":"network","listen_address":"",
          "own_addresses":["10.10.0.200"],"settings":{"iec104":{"port":2404}},
          "master":{"protocol":"iec104","host":"127.0.0.1","local":"10.2.0.1"}})")
          .AsObject();
  pyjson::ListPtr ieds = MakeIEDs();
  pyjson::ObjectPtr Gateway() override { return section; }
  pyjson::ListPtr IEDs() override { return ieds; }
  void SaveGateway(const pyjson::ObjectPtr& s) override { section = s; }
};

class Runtime : public gs::Runtime {
 public:
  void Emit(const std::string&, const pyjson::ObjectPtr&) override {}
  std::pair<std::string, Value> Endpoint(const std::string&) override { return {"", Value()}; }
  std::string RunState() override { return "stopped"; }
  std::optional<gs::Signal> GetSignal(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::function<void()> Subscribe(std::function<void(const gs::Change&)>) override {
    return [] {};
  }
};

void BM_SourceOfALiteral(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::SourceAddress("127.0.0.1"));
}
BENCHMARK(BM_SourceOfALiteral)->Unit(benchmark::kMicrosecond);

void BM_GatewayNetworkView(benchmark::State& state) {
  Projects projects;
  Runtime runtime;
  gs::Manager manager(projects, runtime, nullptr, "/nonexistent/tavrin_gateway");
  auto adapters = Adapters();
  manager.SetAdapters([&] { return adapters; });
  manager.SetSource([](const std::string&) { return std::string("10.7.0.2"); });
  for (auto _ : state) benchmark::DoNotOptimize(manager.Network());
}
BENCHMARK(BM_GatewayNetworkView)->Unit(benchmark::kMicrosecond);

// With the real route question towards the device on loopback.
void BM_MasterNetworkView(benchmark::State& state) {
  Projects projects;
  auto adapters = Adapters();
  gs::MasterNetwork net({[&] { return projects.section->Find("master")->AsObject(); },
                         [](const pyjson::ObjectPtr&) {}, [] { return false; },
                         [&] { return projects.ieds; }});
  net.Neighbours().SetAdapters([&] { return adapters; });
  for (auto _ : state) benchmark::DoNotOptimize(net.Network());
}
BENCHMARK(BM_MasterNetworkView)->Unit(benchmark::kMicrosecond);

constexpr int kPoints = 5000;

// A master whose received values a merging thread changes, through the master's own table.
class BusyMaster : public gs::RemoteMaster {
 public:
  gs::ReceivedTable received;
  pyjson::ObjectPtr section = pyjson::Decode(R"({"protocol":"iec104","routes":[]})").AsObject();
  BusyMaster() { received.ForDevice(pyjson::Decode(R"(["iec104","127.0.0.1",2404])").AsList()); }
  pyjson::ObjectPtr Config() override { return section; }
  bool LinkOpen() override { return true; }
  pyjson::ListPtr Points() override { return pyjson::NewList(); }
  bool WaitAsked(std::chrono::milliseconds) override { return true; }
  pyjson::ObjectPtr Command(const pyjson::ObjectPtr&, const std::string&) override {
    return pyjson::NewObject();
  }
  void WithTable(
      const std::function<void(const pyjson::Object&, const pyjson::ListPtr&)>& fn) override {
    const gs::ReceivedTable::Snapshot snapshot = received.Take();
    fn(*snapshot.table, snapshot.device);
  }
};

pyjson::ListPtr Burst(int first, int round) {
  auto batch = pyjson::NewList();
  for (int i = first; i < first + 500; ++i) {
    auto v = pyjson::NewObject();
    v->Set("group", "float")
        .Set("type", "M_ME_NC_1")
        .Set("address", int64_t{i})
        .Set("value", static_cast<double>(i + round))
        .Set("quality", int64_t{0})
        .Set("time_ms", int64_t{1700000000000} + round)
        .Set("cause", "spontaneous");
    batch->push_back(v);
  }
  return batch;
}

void BM_ConverterSamplesWhileMerging(benchmark::State& state) {
  auto owned = std::make_unique<BusyMaster>();
  BusyMaster* master = owned.get();
  for (int first = 0; first < kPoints; first += 500)
    master->received.Merge(*Burst(first, 0));
  gs::MasterConverter converter(std::move(owned));
  std::vector<pyjson::ObjectPtr> points;
  for (int i = 0; i < kPoints; ++i) {
    auto p = pyjson::NewObject();
    p->Set("id", "remote:float:" + std::to_string(i))
        .Set("kind", "float")
        .Set("address", int64_t{i})
        .Set("source", "remote")
        .Set("remote", "float:" + std::to_string(i));
    points.push_back(p);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bursts{0};
  const int64_t pause_us = state.range(0);
  std::thread merger([&] {
    for (int round = 1; pause_us >= 0 && !stop.load(); ++round) {
      auto batch = Burst((round * 500) % kPoints, round);
      master->received.Merge(*batch);
      ++bursts;
      if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
  });
  for (auto _ : state) {
    for (const auto& p : points) benchmark::DoNotOptimize(converter.SampleOf(*p));
  }
  stop = true;
  merger.join();
  state.counters["bursts"] = static_cast<double>(bursts.load());
  state.counters["points_per_pass"] = kPoints;
}
// Argument: the pause in microseconds between bursts of 500 values (0: back to back for the
// whole run, the worst case; 1000: half a million values a second); -1: a quiet table.
BENCHMARK(BM_ConverterSamplesWhileMerging)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
