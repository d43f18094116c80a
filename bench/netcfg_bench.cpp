// The network set-up's preview at station size: 500 simulated IEDs planned on a /16 card, every
// new address asked on the network through the ARP probe's 64-wide gate with a fake question
// that answers (nobody there) after 50 ms, so about 8 rounds; and the canonical text of a
// 500-item change list, which every fingerprint writes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "netcfg/changeplan.h"
#include "netcfg/service.h"
#include "netcfg/test_fakes.h"

namespace {

using namespace std::chrono_literals;

std::vector<netcfg::PlanIED> Station(int n) {
  std::vector<netcfg::PlanIED> ieds;
  for (int k = 0; k < n; ++k) ieds.push_back(netcfg::testing::IED("ied" + std::to_string(k)));
  return ieds;
}

void BM_Preview500IEDsOnA16(benchmark::State& state) {
  netcfg::testing::FakeProjects projects;
  projects.ieds = Station(500);
  auto source = std::make_shared<netcfg::testing::FakeSource>();
  source->adapters = {netcfg::testing::MakeAdapter("{CARD}", "Plant", {"172.20.0.1/16"})};
  auto probe = std::make_shared<netcfg::ARPProber>();
  probe->answers = [](const std::string&) {
    std::this_thread::sleep_for(50ms);
    return false;
  };
  netcfg::NetworkService s;
  s.projects = &projects;
  s.source = source;
  s.probe = probe;
  s.program = "/opt/trevalinor/native/tavrin_ied";
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Preview(pyjson::Value("{CARD}"), "adapter", nullptr));
  }
}
BENCHMARK(BM_Preview500IEDsOnA16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DumpsSorted500Items(benchmark::State& state) {
  const netcfg::Adapter card = netcfg::testing::MakeAdapter("{CARD}", "Plant", {"172.20.0.1/16"});
  std::vector<netcfg::Row> rows;
  std::vector<int64_t> ports;
  for (int k = 0; k < 499; ++k) {
    netcfg::Row r;
    r.ied_id = "ied" + std::to_string(k);
    r.name = "IED " + std::to_string(k);
    r.proposed = "172.20." + std::to_string(k / 200) + "." + std::to_string(21 + k % 200);
    r.prefix = 16;
    rows.push_back(r);
    ports.push_back(102);
  }
  const netcfg::ChangePlan plan = netcfg::BuildPlanWithSNMP(
      rows, ports, "/opt/trevalinor/native/tavrin_ied", card, {}, {}, "", {});
  auto whole = pyjson::NewObject();
  whole->Set("adapter", card.guid).Set("items", plan.items);
  const pyjson::Value v(whole);
  for (auto _ : state) benchmark::DoNotOptimize(netcfg::DumpsSorted(v));
  state.counters["items"] = static_cast<double>(plan.items->size());
}
BENCHMARK(BM_DumpsSorted500Items)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
