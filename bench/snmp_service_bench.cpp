// The SNMP service's hot paths: a value set on a large device (one read and one save of the whole
// section), the status of a project with many devices, the decoration of a large walk, and the
// reader's table of a 200,000-value walk with its memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"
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
  return std::make_unique<Service>(projects, "/nonexistent/tavrin_snmp", DataDir(), nullptr,
                                   nullptr);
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

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
double StatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// The project store with its autosave journal and snapshot writer as the SNMP section's home.
class StoreProjects : public snmp::service::Projects {
 public:
  explicit StoreProjects(project::service::Service& store) : store_(store) {}
  pyjson::ObjectPtr SNMP() override { return store_.SNMP(); }
  void SaveSNMP(pyjson::ObjectPtr section) override { store_.SaveSNMP(std::move(section)); }

 private:
  project::service::Service& store_;
};

// Three devices of 100,000 points in a project store that journals every commit: one value
// edit (range 0) or one device's settings (range 1) at a time, with the journal's bytes and the
// peak over what was held before the edits.
void BM_EditOnTheProjectStore(benchmark::State& state) {
  const bool rename = state.range(0) == 1;
  Config c = snmp::service::DefaultConfig();
  for (int d = 0; d < 3; ++d) {
    snmp::model::Device dev = snmp::service::NewDevice("empty", c.devices);
    for (int i = 0; i < 100000; ++i) {
      snmp::model::Point p;
      p.oid = "1.3.6.1.4.1.9." + std::to_string(d + 1) + "." + std::to_string(i);
      p.type = "octets";
      p.value =
          "interface description of port " + std::to_string(100000 + i) + " on the edge switch";
      dev.points.push_back(p);
    }
    c.devices.push_back(std::move(dev));
  }
  const std::string dir = platform::MakeTempDir("trv-bench-");
  {
    project::service::Config pc;
    pc.data_dir = dir;
    project::service::persist::UseAutosave(pc);
    auto store = project::service::Service::New(std::move(pc));
    store->SetAutoSave(true);
    auto projects = std::make_shared<StoreProjects>(*store);
    projects->SaveSNMP(c.Section());
    Service service(projects, "/nonexistent/tavrin_snmp", DataDir(), nullptr, nullptr);
    snmp::model::Device device = service.Config().devices[1];
    device.points.clear();
    const std::string journal = dir + "/autosave.journal";
    auto size = [&] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(journal, ec);
      return ec ? 0.0 : static_cast<double>(n);
    };
    double bytes = 0;
    int n = 0;
    std::ofstream("/proc/self/clear_refs") << "5";
    const double held = StatusMiB("VmRSS");
    for (auto _ : state) {
      const double before = size();
      ++n;
      if (rename) {
        device.name = "Switch " + std::to_string(n);
        service.UpdateDevice(device, false);
      } else {
        service.SetValue(device.id, "1.3.6.1.4.1.9.2." + std::to_string(n * 4999 % 100000),
                         "edited " + std::to_string(n), false);
      }
      const double after = size();
      bytes += after >= before ? after - before : after;
    }
    state.counters["journal_B"] = bytes / n;
    state.counters["peak_over_MiB"] = StatusMiB("VmHWM") - held;
    service.Close();
    store->Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EditOnTheProjectStore)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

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
        o->Set("oid", "1.3.6.1.2.1.2.2.1.8." + std::to_string(port))
            .Set("type", "integer")
            .Set("value", "1");
        break;
      case 1:
        o->Set("oid", "1.3.6.1.2.1.1.3.0").Set("type", "timeticks").Set("value", "123456");
        break;
      case 2:
        o->Set("oid", "1.3.6.1.2.1.31.1.1.1.6." + std::to_string(port))
            .Set("type", "counter64")
            .Set("value", "99");
        break;
      default:
        o->Set("oid", "1.3.6.1.4.1.99999." + std::to_string(i))
            .Set("type", "octets")
            .Set("value", "x");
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

// A worker that answers the reader's open and walk at once: the walk with `values` entries of
// one-byte texts below an enterprise arc.
class WalkingWorker : public tools::worker::Process {
 public:
  explicit WalkingWorker(int values) : values_(values) {}
  bool Alive() const override { return true; }
  void Close() override {}
  pyjson::Value Request(std::string_view op, tools::worker::Duration,
                        const pyjson::Object*) override {
    auto r = pyjson::NewObject();
    if (op == "hello") r->Set("capabilities", pyjson::NewList({pyjson::Value("snmp_v1")}));
    if (op == "read_open") r->Set("system", pyjson::NewList()).Set("engine_id", "");
    if (op != "read_walk") return r;
    auto list = pyjson::NewList();
    list->reserve(values_);
    for (int i = 1; i <= values_; ++i) {
      auto o = pyjson::NewObject();
      o->Set("hex", false)
          .Set("oid", "1.3.6.1.4.1.99999.1." + std::to_string(i))
          .Set("type", "octets")
          .Set("value", "x");
      list->push_back(o);
    }
    r->Set("problem", "").Set("values", list);
    return r;
  }

 private:
  int values_;
};

// The engine's memory for a reader table of 200,000 one-byte values, without and with the kept
// answer of Values (the bytes in use after the walk, less those before).
void BM_ReaderTable200000(benchmark::State& state) {
  mallopt(M_ARENA_MAX, 1);  // one arena, so that mallinfo2 sees the walk's thread too
  for (auto _ : state) {
    state.PauseTiming();
    auto projects = std::make_shared<MemoryProjects>();
    projects->SaveSNMP(snmp::service::DefaultConfig().Section());
    auto service = std::make_unique<Service>(
        projects, "/x/tavrin_snmp", DataDir(),
        [](const std::string&, tools::worker::EventCallback) {
          return std::make_shared<WalkingWorker>(200000);
        },
        nullptr);
    service->MIBs.Lib();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    state.ResumeTiming();
    snmp::model::Target t = snmp::service::DefaultConfig().reader.target;
    service->Connect(t);
    while (service->GetStatus().reader.state != "connected") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    auto used = [before] {
      malloc_trim(0);
      const struct mallinfo2 now = mallinfo2();
      return static_cast<double>(now.uordblks + now.hblkhd - before);
    };
    const double table = used();
    state.ResumeTiming();
    benchmark::DoNotOptimize(service->ValuesAnswer());
    state.PauseTiming();
    const double answered = used();
    state.counters["values"] = static_cast<double>(service->GetStatus().reader.values);
    state.counters["bytes_per_row"] = table / 200000;
    state.counters["with_answer_per_row"] = answered / 200000;
    state.counters["with_answer_MiB"] = answered / (1 << 20);
    service->Close();
    service.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReaderTable200000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
