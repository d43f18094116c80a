// The tools area's two hot routes on in-process requests over fakes:
// - Activity: GET /api/v1/activity with every service present and the role locks applying;
//   p50_ms and p99_ms (target p99 under 2 ms).
// - TracePreview: POST /api/v1/traces/preview of a 5 MB trace of 100,000 data rows in a
//   multipart form; ms per preview (target under 300 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "httpapi/http.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/area.h"

namespace {

using pyjson::ObjectPtr;
using pyjson::Value;
using runtime::pyval::Obj;
using Clock = std::chrono::steady_clock;

struct Explorer : toolsapi::Explorer {
  ObjectPtr Warm() override { return Obj({}); }
  ObjectPtr ConnectThrough(const Value&, const Value&, const std::string&) override {
    return Obj({});
  }
  ObjectPtr Disconnect() override { return Obj({}); }
  ObjectPtr Status() override { return Obj({}); }
  ObjectPtr Activity() override {
    return Obj({"state", "connected", "host", "10.0.0.5", "polling", true, "watched", 12});
  }
  Value Devices() override { return Value(); }
  Value Nodes(const std::string&) override { return Value(); }
  ObjectPtr Node(const std::string&) override { return Obj({}); }
  ObjectPtr Read(const pyjson::List&) override { return Obj({}); }
  ObjectPtr SetWatch(const pyjson::List&, const Value&) override { return Obj({}); }
  ObjectPtr StartPolling() override { return Obj({}); }
  ObjectPtr StopPolling() override { return Obj({}); }
  ObjectPtr Operate(const std::string&, const Value&, const Value&, bool) override {
    return Obj({});
  }
  ObjectPtr Command(const std::string&, const std::string&, const std::string&, const Value&,
                    const Value&, bool) override {
    return Obj({});
  }
};

struct Scanner : toolsapi::Scanner {
  ObjectPtr Preview(const Value&, const Value&) override { return Obj({}); }
  ObjectPtr Start(const Value&, const Value&) override { return Obj({}); }
  void StartGroups(const std::string&, const std::string&, const std::vector<tools::scan::Group>&,
                   const Value&) override {}
  ObjectPtr Stop() override { return Obj({}); }
  ObjectPtr Status() override { return Obj({}); }
  Snap Snapshot() override { return {"scanning", Value(120), Value(256)}; }
};

struct Gateway : toolsapi::Gateway {
  ObjectPtr Status() override {
    return Obj({"state", "running", "protocol", "iec104", "role", "converter", "opened",
                Obj({"port", 2404}), "clients", pyjson::NewList({Value(Obj({"ip", "127.0.0.2"}))})});
  }
};

struct Master : toolsapi::Master {
  ObjectPtr Status() override {
    return Obj({"state", "connected", "protocol", "iec104", "host", "127.0.0.3", "points", 500});
  }
  bool Busy() override { return true; }
};

struct Runtime : toolsapi::Runtime {
  int64_t RunningSequences() override { return 2; }
  void Stopped(const std::function<void()>& fn) override { fn(); }
};

httpapi::Handler Route(const std::vector<api::Route>& routes, const std::string& pattern) {
  for (const auto& r : routes) {
    if (r.pattern == pattern) return r.handler;
  }
  return nullptr;
}

void Activity(benchmark::State& state) {
  toolsapi::Deps deps;
  deps.explorer = std::make_shared<Explorer>();
  deps.scanner = std::make_shared<Scanner>();
  deps.gateway = std::make_shared<Gateway>();
  deps.master = std::make_shared<Master>();
  deps.runtime = std::make_shared<Runtime>();
  auto handler = Route(toolsapi::Area(deps).Routes(), "/api/v1/activity");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    httpapi::Recorder w;
    httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/activity");
    handler(w, r);
    benchmark::DoNotOptimize(w.body());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(Activity);

void TracePreview(benchmark::State& state) {
  // 100,000 rows of 52 bytes after the header: 5,200,010 bytes.
  std::string csv = "time,value\n";
  for (int i = 0; i < 100000; ++i) {
    std::string row = std::to_string(i) + "," + std::to_string(i * 0.5);
    row.resize(51, '0');
    csv += row + "\n";
  }
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.csv\"\r\n\r\n" + csv +
      "\r\n--b--\r\n";
  auto handler = Route(toolsapi::Area(toolsapi::Deps{}).Routes(), "/api/v1/traces/preview");
  for (auto _ : state) {
    httpapi::Recorder w;
    httpapi::Request r = httpapi::NewRequest("POST", "/api/v1/traces/preview", form);
    r.headers.Set("Content-Type", "multipart/form-data; boundary=b");
    handler(w, r);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
  }
  state.counters["bytes"] = static_cast<double>(csv.size());
}
BENCHMARK(TracePreview)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
