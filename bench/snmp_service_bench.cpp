// The SNMP service's hot paths: a value set on a large device (one read and one save of the whole
// section), the status of a project with many devices, and the decoration of a large walk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

#include "snmp/service/service.h"
#include "snmp_projects.h"

namespace {

using snmp::service::Config;
using snmp::service::Service;

using snmp_test::MemoryProjects;

std::string DataDir() {
  return (std::filesystem::temp_directory_path() / ("snmpsvc_bench_" + std::to_string(getpid())))
      .string();
}

std::unique_ptr<Service> Make(const Config& c) {
  auto projects = std::make_shared<MemoryProjects>();
  projects->SaveSNMP(c.Section());
  return std::make_unique<Service>(projects, "/nonexistent/tavrin_snmp", DataDir(), nullptr, nullptr);
}

// Three devices of 100,000 points each; the value set saves the whole section.
void BM_SetValueLargeProject(benchmark::State& state) {
  Config c = snmp::service::DefaultConfig();
  for (int d = 0; d < 3; ++d) {
    snmp::model::Device dev = snmp::service::NewDevice("switch", c.devices);
    dev.points.resize(7);
    for (int i = static_cast<int>(dev.points.size()); i < 100000; ++i) {
      snmp::model::Point p;
      p.oid = "1.3.6.1.4.1.99999.1." + std::to_string(i);
      p.type = i % 2 ? "counter32" : "octets";
      p.value = i % 2 ? "12345" : "value text";
      p.behaviour = i % 2 ? "counter" : "";
      p.rate = i % 2 ? 10 : 0;
      dev.points.push_back(p);
    }
    c.devices.push_back(std::move(dev));
  }
  auto service = Make(c);
  // The first set reads the stored section whole; later ones work on the section they saved.
  service->SetValue("snmp2", "1.3.6.1.2.1.1.4.0", "Desk", false);
  int n = 0;
  for (auto _ : state) {
    service->SetValue("snmp2", "1.3.6.1.2.1.1.4.0", "Desk " + std::to_string(++n), false);
  }
}
BENCHMARK(BM_SetValueLargeProject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Status50Devices(benchmark::State& state) {
  Config c = snmp::service::DefaultConfig();
  for (int d = 0; d < 50; ++d) {
    snmp::model::Device dev = snmp::service::NewDevice("empty", c.devices);
    c.devices.push_back(std::move(dev));
  }
  auto service = Make(c);
  for (auto _ : state) benchmark::DoNotOptimize(service->GetStatus());
}
BENCHMARK(BM_Status50Devices)->Unit(benchmark::kMicrosecond);

void BM_Decorate200000(benchmark::State& state) {
  snmp::service::Library mibs(DataDir() + "/mibs", nullptr);
  mibs.Lib();
  pyjson::List values;
  for (int i = 0; i < 200000; ++i) {
    auto o = pyjson::NewObject();
    const int port = i % 48 + 1;
    switch (i % 4) {
      case 0:
        o->Set("oid", "1.3.6.1.2.1.2.2.1.8." + std::to_string(port)).Set("type", "integer").Set("value", "1");
        break;
      case 1:
        o->Set("oid", "1.3.6.1.2.1.1.3.0").Set("type", "timeticks").Set("value", "123456");
        break;
      case 2:
        o->Set("oid", "1.3.6.1.2.1.31.1.1.1.6." + std::to_string(port)).Set("type", "counter64").Set("value", "99");
        break;
      default:
        o->Set("oid", "1.3.6.1.4.1.99999." + std::to_string(i)).Set("type", "octets").Set("value", "x");
    }
    o->Set("hex", false);
    values.push_back(o);
  }
  for (auto _ : state) {
    state.PauseTiming();
    pyjson::List fresh;
    fresh.reserve(values.size());
    for (const auto& v : values) {
      auto copy = pyjson::NewObject();
      for (const auto& e : v.AsObject()->entries()) copy->Set(e.key, e.value);
      fresh.push_back(copy);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(mibs.Decorate(fresh));
  }
}
BENCHMARK(BM_Decorate200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
