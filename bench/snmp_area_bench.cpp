// The SNMP area's hot paths: the push of the reader's values (a 200,000-value table, a poll
// cycle changing 500 of them, then the route's answer and the keyed diff of the push channel),
// and the status route of a project with 50 devices.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "httpapi/http.h"
#include "push/clock.h"
#include "push/instance.h"
#include "snmp/service/service.h"
#include "snmp_projects.h"
#include "snmpapi/area.h"

namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;

constexpr int kTable = 200'000;
constexpr int kChanged = 500;

ObjectPtr Entry(int i, const std::string& value) {
  // Interface counters of 20,000 ports: ten columns below ifEntry.
  auto o = NewObject();
  o->Set("oid", "1.3.6.1.2.1.2.2.1." + std::to_string(10 + i % 10) + "." + std::to_string(i / 10))
      .Set("type", "counter32")
      .Set("value", value)
      .Set("hex", false);
  return o;
}

// A worker that answers the reader's requests at once; the walk brings the whole table.
class Worker : public tools::worker::Process {
 public:
  bool Alive() const override { return true; }
  Value Request(std::string_view op, tools::worker::Duration, const pyjson::Object*) override {
    auto r = NewObject();
    if (op == "hello") {
      auto caps = NewList();
      caps->push_back("snmp_v1");
      r->Set("capabilities", caps);
    } else if (op == "read_walk") {
      auto values = NewList();
      values->reserve(kTable);
      for (int i = 0; i < kTable; ++i) values->push_back(Entry(i, "0"));
      r->Set("values", values).Set("problem", "");
    }
    return r;
  }
  void Close() override {}
};

struct NullSink : push::detail::Sink {
  void Queue(std::shared_ptr<push::detail::Instance>) override {}
  void Publish(push::detail::Instance&, const push::Frame& frame, int64_t) override {
    bytes += frame->size();
  }
  size_t bytes = 0;
};

std::string DataDir() {
  return (std::filesystem::temp_directory_path() / ("snmparea_bench_" + std::to_string(getpid())))
      .string();
}

std::shared_ptr<snmp::service::Service> Make(const snmp::service::Config& c) {
  auto projects = std::make_shared<snmp_test::MemoryProjects>();
  projects->SaveSNMP(c.Section());
  return std::make_shared<snmp::service::Service>(
      projects, "/x/tavrin_snmp", DataDir(), [](const std::string&, tools::worker::EventCallback) {
        return std::make_shared<Worker>();
      },
      nullptr);
}

const httpapi::Handler& Route(const std::vector<api::Route>& routes, const std::string& pattern) {
  for (const auto& r : routes) {
    if (r.method == "GET" && r.pattern == pattern) return r.handler;
  }
  throw std::runtime_error("no route " + pattern);
}

// A GET served into an in-memory writer, as the engine's server writes it to a socket; the
// size of the body it wrote.
size_t Get(const httpapi::Handler& handler, const std::string& target) {
  httpapi::Request r = httpapi::NewRequest("GET", target);
  httpapi::Recorder w;
  handler(w, r);
  return w.body().size();
}

std::shared_ptr<snmp::service::Service> Walked() {
  auto service = Make(snmp::service::DefaultConfig());
  service->Connect(snmp::service::DefaultConfig().reader.target);
  while (service->GetStatus().reader.state != "connected") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return service;
}

// The poll cycle of `round`: 500 values spread over the table.
ObjectPtr Cycle(int round) {
  auto list = NewList();
  list->reserve(kChanged);
  for (int i = 0; i < kChanged; ++i) {
    list->push_back(Entry((i * (kTable / kChanged) + round) % kTable, std::to_string(round)));
  }
  auto event = NewObject();
  event->Set("event", "read_values").Set("values", list).Set("problem", "");
  return event;
}

// The service's and the area's share of a round: the merge and the route's answer.
void BM_ValuesAnswer200k(benchmark::State& state) {
  auto service = Walked();
  std::vector<api::Route> routes = snmpapi::Area(service).Routes();
  const httpapi::Handler& values = Route(routes, "/api/v1/tools/snmp/read/values");
  int round = 0;
  for (auto _ : state) {
    service->OnEvent(Cycle(++round));
    benchmark::DoNotOptimize(Get(values, "/api/v1/tools/snmp/read/values"));
  }
  service->Close();
  std::filesystem::remove_all(DataDir());
}
BENCHMARK(BM_ValuesAnswer200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One round: a poll cycle of 500 changed values merged into the table, then the push
// channel's rebuild (the route's answer, the row model and the delta frame).
void BM_ValuesPush200k(benchmark::State& state) {
  auto service = Walked();
  std::vector<api::Route> routes = snmpapi::Area(service).Routes();
  const httpapi::Handler& values = Route(routes, "/api/v1/tools/snmp/read/values");
  auto topic = std::make_shared<push::Topic>();
  topic->name = "snmp.values";
  topic->kind = 1;
  topic->list = "values";
  topic->key = "oid";
  // The push channel reads the route through the same getter as in the engine.
  topic->get = push::HandlerGetter("/api/v1/tools/snmp/read/values", values);
  auto sink = std::make_shared<NullSink>();
  auto in = push::detail::Instance::Make(topic, "", std::make_shared<push::FakeClock>(), sink);
  in->Build();
  int round = 0;
  size_t body = 0;
  for (auto _ : state) {
    service->OnEvent(Cycle(++round));
    in->Build();
  }
  body = Get(values, "/api/v1/tools/snmp/read/values");
  state.counters["body_bytes"] = static_cast<double>(body);
  state.counters["frame_bytes"] =
      benchmark::Counter(static_cast<double>(sink->bytes) / static_cast<double>(round + 1));
  in->Close();
  service->Close();
  std::filesystem::remove_all(DataDir());
}
BENCHMARK(BM_ValuesPush200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_StatusRoute50Devices(benchmark::State& state) {
  snmp::service::Config c = snmp::service::DefaultConfig();
  for (int d = 0; d < 50; ++d) c.devices.push_back(snmp::service::NewDevice("switch", c.devices));
  auto service = Make(c);
  std::vector<api::Route> routes = snmpapi::Area(service).Routes();
  const httpapi::Handler& status = Route(routes, "/api/v1/tools/snmp");
  for (auto _ : state) benchmark::DoNotOptimize(Get(status, "/api/v1/tools/snmp"));
  service->Close();
  std::filesystem::remove_all(DataDir());
}
BENCHMARK(BM_StatusRoute50Devices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
