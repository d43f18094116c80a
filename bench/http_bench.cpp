// The HTTP service's hot paths: choosing a route among 250, and publishing events while 32
// event streams follow the bus.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "httpapi/http.h"
#include "httpapi/router.h"

namespace {

// 250 routes shaped like the engine's: literal lists, items by id, sub-views, a few rest routes.
httpapi::Router MakeRouter() {
  httpapi::Router router;
  auto noop = [](httpapi::ResponseWriter&, httpapi::Request&) {};
  for (int i = 0; i < 50; ++i) {
    std::string base = "/api/v1/area" + std::to_string(i);
    router.Add("GET", base, noop, false);
    router.Add("POST", base, noop, false);
    router.Add("GET", base + "/{id}", noop, false);
    router.Add("PUT", base + "/{id}/settings", noop, false);
    router.Add(i % 10 == 0 ? "GET" : "DELETE",
               i % 10 == 0 ? base + "/files/{path...}" : base + "/{id}", noop, false);
  }
  return router;
}

void BM_RouterResolve250(benchmark::State& state) {
  httpapi::Router router = MakeRouter();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/v1/area0"},
      {"GET", "/api/v1/area25/17"},
      {"PUT", "/api/v1/area49/3/settings"},
      {"GET", "/api/v1/area40/files/a/b.txt"},
      {"GET", "/api/v1/nothing/here"},
      {"PATCH", "/api/v1/area7"},
  };
  std::vector<httpapi::Request> prepared;
  for (const auto& [method, target] : requests) {
    prepared.push_back(httpapi::NewRequest(method, target));
  }
  size_t i = 0;
  for (auto _ : state) {
    httpapi::Request& r = prepared[i++ % prepared.size()];
    auto res = router.Resolve(r);
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterResolve250);

// Counts what a stream writes, as a socket would take it.
class SinkWriter : public httpapi::ResponseWriter {
 public:
  httpapi::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  bool Write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return true;
  }
  bool Flush() override { return true; }
  size_t bytes_ = 0;

 private:
  httpapi::Headers headers_;
};

void BM_PublishWith32Streams(benchmark::State& state) {
  auto bus = std::make_shared<events::Bus>();
  events::Area area(bus, std::chrono::milliseconds(10000));
  httpapi::Handler stream = area.Routes()[0].handler;
  std::stop_source stop;
  std::vector<std::jthread> readers;
  std::vector<SinkWriter> sinks(32);
  for (auto& sink : sinks) {
    readers.emplace_back([&, &sink = sink] {
      httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/events");
      r.done = stop.get_token();
      stream(sink, r);
    });
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto payload = pyjson::NewObject();
    payload->Set("revision", ++n)
        .Set("source", "bench")
        .Set("ied_ids", pyjson::NewList({pyjson::Value("a")}));
    bus->Publish("project_changed", payload);
  }
  state.SetItemsProcessed(state.iterations());
  stop.request_stop();
  readers.clear();
}
BENCHMARK(BM_PublishWith32Streams)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
