// The tools area's hot routes on in-process requests over fakes:
// - Activity: GET /api/v1/activity with every service present and the role locks applying;
//   p50_ms and p99_ms (target p99 under 2 ms).
// - TracePreview: POST /api/v1/traces/preview of a 5 MB trace of 100,000 data rows in a
//   multipart form; ms per preview (target under 300 ms).
// - The gateway point routes at the 5000-point limit: GET /tools/gateway/points answering a
//   5000-row table (target under 5 ms beyond the Manager's Table), the IED annotation of a
//   proposed or imported list, and PUT /tools/gateway/points of 5000 points (body decoding,
//   the point model's check, the store and the table afterwards; target under 200 ms), with
//   the point model's check alone beside it.
// - The master routes: GET /tools/master/list/compare of a 5000-point list against 5000
//   received values (target under 50 ms) and PUT /tools/master/selection of 20,000 keys
//   (target under 30 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gateway/masterpoints/points.h"
#include "gateway/points.h"
#include "gateway/settings.h"
#include "httpapi/http.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/area.h"
#include "toolsapi/routes.h"

namespace {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::ObjectPtr;
using pyjson::Value;
using runtime::pyval::Obj;
using Clock = std::chrono::steady_clock;

// A fake that answers at once with fixed values, so a measured request costs only what the route
// itself does. Just Activity carries real-looking content; the other methods exist to satisfy the
// interface.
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

// Holds a scan permanently in progress, at 120 of 256, so the activity route has a running scan to
// describe on each request.
struct Scanner : toolsapi::Scanner {
  ObjectPtr Preview(const Value&, const Value&) override { return Obj({}); }
  ObjectPtr Start(const Value&, const Value&) override { return Obj({}); }
  void StartGroups(const std::string&, const std::string&, const std::vector<tools::scan::Group>&,
                   const Value&) override {}
  ObjectPtr Stop() override { return Obj({}); }
  ObjectPtr Status() override { return Obj({}); }
  Snap Snapshot() override { return {"scanning", Value(120), Value(256)}; }
};

// Hands out its table by shared pointer without building anything, which keeps the cost of making
// the rows out of the route's figure. The table is empty until Bench fills it, and the same rows
// answer reads as well as the reply after a save.
struct Gateway : toolsapi::Gateway {
  ListPtr table = pyjson::NewList();
  ObjectPtr Status() override {
    return Obj({"state", "running", "protocol", "iec104", "role", "converter", "opened",
                Obj({"port", 2404}), "clients",
                pyjson::NewList({Value(Obj({"ip", "127.0.0.2"}))})});
  }
  ObjectPtr Config() override { return gateway::EmptyGateway(); }
  std::string State() override { return "stopped"; }
  ObjectPtr Start() override { return Status(); }
  ObjectPtr Stop(bool) override { return Status(); }
  ObjectPtr Point(const Value&) override { return nullptr; }
  ObjectPtr Send(const std::string&, const Value&) override { return Obj({}); }
  const tools::numlog::Log& Traffic() override { return log; }
  const tools::numlog::Log& Commands() override { return log; }
  ObjectPtr SetOwnValue(const std::string&, const Value&) override { return Obj({}); }
  ListPtr Table(const std::string&) override { return table; }
  gateway::masterpoints::Mapped Mapped(const std::string&, int64_t, const std::string&) override {
    return {};
  }
  tools::numlog::Log log{1};
};

// Reports a connected and busy master with empty lists, which is enough for the activity route.
// ListMaster derives from it and replaces the methods that the list routes need.
struct Master : toolsapi::Master {
  ObjectPtr Status() override {
    return Obj({"state", "connected", "protocol", "iec104", "host", "127.0.0.3", "points", 500});
  }
  bool Busy() override { return true; }
  ObjectPtr Config() override { return Obj({}); }
  void Save(const ObjectPtr&) override {}
  ObjectPtr Connect() override { return Status(); }
  ObjectPtr Disconnect(bool) override { return Status(); }
  Value Interrogate() override { return Value(); }
  ObjectPtr Command(const ObjectPtr&, const std::string&) override { return Obj({}); }
  ObjectPtr Cyclic() override { return Obj({}); }
  ObjectPtr StartCyclic(const ObjectPtr&, int64_t, int64_t, bool) override { return Obj({}); }
  ObjectPtr StopCyclic() override { return Obj({}); }
  const tools::numlog::Log& Traffic() override { return log; }
  const tools::numlog::Log& Commands() override { return log; }
  ListPtr Points() override { return pyjson::NewList(); }
  std::pair<ListPtr, size_t> PointsPage(size_t, size_t) override { return {pyjson::NewList(), 0}; }
  std::pair<std::string, ListPtr> PointList() override { return {"iec104", pyjson::NewList()}; }
  ListPtr SaveList(const Value&) override { return pyjson::NewList(); }
  void SetCheckIED(bool) override {}
  bool CheckIED() override { return false; }
  gateway::masterpoints::Link Link() override { return {}; }
  ObjectPtr FindRegisters(const std::string&, int64_t, int64_t) override { return Obj({}); }
  ObjectPtr StopFindRegisters() override { return Obj({}); }
  ObjectPtr Probe() override { return Obj({}); }
  tools::numlog::Log log{1};
};

struct Runtime : toolsapi::Runtime {
  int64_t RunningSequences() override { return 2; }
  // Runs the function at once on the calling thread, without taking any lock, so the work inside
  // it is measured but no waiting is.
  void Stopped(const std::function<void()>& fn) override { fn(); }
};

// Compares the pattern alone and takes the first match, so a path registered for several methods
// gives the handler listed first; Bench::Serve is the lookup that also checks the method. The
// handler is returned by value and so outlives the list of routes.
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
  // The Area is a temporary that is gone after this statement, so the handler has to keep hold of
  // whatever it needs from the dependencies. The same pattern is used in the other benchmarks
  // here.
  auto handler = Route(toolsapi::Area(deps).Routes(), "/api/v1/activity");
  std::vector<double> ms;
  for (auto _ : state) {
    // The sample covers making the recorder and the request as well as the handler. It is taken by
    // hand because the percentiles need each single duration.
    const auto t0 = Clock::now();
    httpapi::Recorder w;
    httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/activity");
    handler(w, r);
    benchmark::DoNotOptimize(w.body());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 1000 samples the sorted index is 990; the minimum keeps the index inside the list for
  // small runs.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(Activity);

void TracePreview(benchmark::State& state) {
  // 100,000 rows of 52 bytes after the header: 5,200,010 bytes.
  std::string csv = "time,value\n";
  for (int i = 0; i < 100000; ++i) {
    std::string row = std::to_string(i) + "," + std::to_string(i * 0.5);
    // Padding with zeros only lengthens the fraction, so the value stays the same while each row
    // gets the same size: "7,3.500000" goes on with zeros up to 51 characters. The longest row
    // before padding has 18 characters, so nothing is ever cut off.
    row.resize(51, '0');
    csv += row + "\n";
  }
  // The boundary is the single letter b, which has to agree with the Content-Type header set in
  // the loop. The line break before the closing boundary belongs to the delimiter and not to the
  // file.
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.csv\"\r\n\r\n" + csv +
      "\r\n--b--\r\n";
  // The dependencies are left empty, as the preview works from the uploaded body alone.
  auto handler = Route(toolsapi::Area(toolsapi::Deps{}).Routes(), "/api/v1/traces/preview");
  for (auto _ : state) {
    httpapi::Recorder w;
    httpapi::Request r = httpapi::NewRequest("POST", "/api/v1/traces/preview", form);
    r.headers.Set("Content-Type", "multipart/form-data; boundary=b");
    handler(w, r);
    // A refused upload would be quick and give a flattering time, so any status but 200 turns the
    // result into an error.
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
  }
  state.counters["bytes"] = static_cast<double>(csv.size());
}
BENCHMARK(TracePreview)->Unit(benchmark::kMillisecond);

// ---- the gateway point routes ----

constexpr int kPoints = 5000;
// Has to divide kPoints evenly. With 60 there would be 83 signals per IED, and point 4980 would
// refer to IED 60, which does not exist.
constexpr int kIEDs = 50;

// 50 simulated IEDs with 100 Boolean status signals each.
List IEDs() {
  List out;
  for (int i = 0; i < kIEDs; ++i) {
    ListPtr signals = pyjson::NewList();
    // Gives 100 signals per IED. The reference text has to match the one built in Points, since
    // that is how a point names its signal.
    for (int s = 0; s < kPoints / kIEDs; ++s) {
      auto sig = pyjson::NewObject();
      sig->Set("ref", "IED" + std::to_string(i) + "LD0/GGIO1.Ind" + std::to_string(s) + ".stVal")
          .Set("kind", "BOOLEAN")
          .Set("fc", "ST");
      signals->push_back(Value(sig));
    }
    auto ied = pyjson::NewObject();
    // The roles alternate, with even numbers real and odd ones simulated, so both kinds occur in
    // the annotated rows.
    ied->Set("id", "ied-" + std::to_string(i))
        .Set("name", "IED" + std::to_string(i))
        .Set("role", i % 2 ? "simulated" : "real")
        .Set("signals", signals);
    out.push_back(Value(ied));
  }
  return out;
}

// One IEC 104 single point per signal, addresses from 1.
ListPtr Points() {
  ListPtr out = pyjson::NewList();
  for (int n = 0; n < kPoints; ++n) {
    // Splits the running number into an IED and a signal: n = 4321 gives IED 43 and signal 21, so
    // the point refers to IED43LD0/GGIO1.Ind21.stVal at address 4322. No signal is used twice.
    int i = n / (kPoints / kIEDs), s = n % (kPoints / kIEDs);
    auto p = pyjson::NewObject();
    p->Set("kind", "single")
        .Set("ied", "ied-" + std::to_string(i))
        .Set("ref", "IED" + std::to_string(i) + "LD0/GGIO1.Ind" + std::to_string(s) + ".stVal")
        .Set("address", int64_t{1} + n)
        .Set("description", "Status " + std::to_string(n));
    out->push_back(Value(p));
  }
  return out;
}

// A project held in memory. Saves are accepted and dropped, so no disk time enters the figures and
// each PUT meets the same state as the first one.
class Projects final : public toolsapi::Projects {
 public:
  List ieds;
  Value Gateway() override { return Value(); }
  List IEDs() override { return ieds; }
  void SaveGateway(const ObjectPtr& section) override { benchmark::DoNotOptimize(section); }
  void SaveTestPanel(const ListPtr&) override {}
};

// Ties the fakes to the real routes for the gateway benchmarks. The gateway and the project are
// shared with the routes, so what the constructor puts into them is what the handlers see.
struct Bench {
  std::shared_ptr<Gateway> gateway = std::make_shared<Gateway>();
  std::shared_ptr<Projects> projects = std::make_shared<Projects>();
  std::vector<api::Route> routes;
  Bench() {
    // The IEDs have to be in place before Named is called below, because it takes the names and
    // roles from them.
    projects->ieds = IEDs();
    // The table rows as the Manager makes them: the points with names, roles and values.
    gateway->table = pyjson::NewList();
    ListPtr named = toolsapi::detail::Named(*Points(), projects->ieds);
    for (const Value& p : *named) {
      // This relies on row being the very object that p holds: the fields set through row are then
      // part of the p that is added to the table.
      ObjectPtr row = p.AsObject();
      row->Set("ied_role", "simulated").Set("value_text", "off").Set("online", true);
      gateway->table->push_back(p);
    }
    toolsapi::Deps deps;
    deps.gateway = gateway;
    deps.projects = projects;
    routes = toolsapi::Area(deps).Routes();
  }
  // Sends one request through the matching route and returns the size of the reply. The query is
  // cut off only for the lookup, so "/api/v1/tools/gateway/points?protocol=iec104" is found by the
  // part before the question mark, while the handler still receives the full target.
  size_t Serve(const std::string& method, const std::string& target, const std::string& body) {
    std::string path = target.substr(0, target.find('?'));
    for (auto& route : routes) {
      if (route.method != method || route.pattern != path) continue;
      httpapi::Request r = httpapi::NewRequest(method, target, body);
      r.headers.Set("Content-Type", "application/json");
      httpapi::Recorder w;
      route.handler(w, r);
      // The exception is not caught in the benchmarks, so a failing route ends the run instead of
      // passing off an error reply as a fast result. The text is cut to 300 characters to keep the
      // message readable.
      if (w.status() != 200) throw std::runtime_error(w.body().substr(0, 300));
      return w.body().size();
    }
    throw std::runtime_error("no route " + path);
  }
};

// The rows are made once in Bench, so the loop measures the handling of the request and the
// encoding of 5000 rows.
void BM_TableRoute(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Serve("GET", "/api/v1/tools/gateway/points?protocol=iec104", ""));
  }
}
BENCHMARK(BM_TableRoute)->Unit(benchmark::kMillisecond);

// Measures the annotation step alone, on the same points and IEDs that Bench uses to make its
// table.
void BM_Named(benchmark::State& state) {
  List ieds = IEDs();
  ListPtr points = Points();
  for (auto _ : state) benchmark::DoNotOptimize(toolsapi::detail::Named(*points, ieds));
}
BENCHMARK(BM_Named)->Unit(benchmark::kMillisecond);

void BM_SaveRoute(benchmark::State& state) {
  Bench b;
  auto body = pyjson::NewObject();
  body->Set("protocol", "iec104").Set("points", Points());
  // The body is encoded once before the loop, so its encoding is not counted, but the route has to
  // decode the full text again on each pass.
  const std::string text = pyjson::Compact(Value(body));
  for (auto _ : state)
    benchmark::DoNotOptimize(b.Serve("PUT", "/api/v1/tools/gateway/points", text));
}
BENCHMARK(BM_SaveRoute)->Unit(benchmark::kMillisecond);

// Runs the check with the same points and IEDs as BM_SaveRoute. The difference between the two is
// roughly what decoding, saving and answering with the table cost.
void BM_ValidatePointsAlone(benchmark::State& state) {
  List ieds = IEDs();
  const Value points(Points());
  for (auto _ : state) benchmark::DoNotOptimize(gateway::ValidatePoints("iec104", points, ieds));
}
BENCHMARK(BM_ValidatePointsAlone)->Unit(benchmark::kMillisecond);

// ---- the master list routes ----

// A master with a 5000-point IEC 104 list and 5000 received values, one per list point.
struct ListMaster : Master {
  // Starts as an empty section and is replaced by Save, so what one selection request stores is
  // what the next one finds.
  ObjectPtr section = gateway::EmptyMaster();
  ListPtr list = pyjson::NewList();
  ListPtr received = pyjson::NewList();
  ListMaster() {
    for (int i = 0; i < kPoints; ++i) {
      auto p = pyjson::NewObject();
      // Addresses run from 1 to 5000 and the type is float throughout, which is what the received
      // values are matched against.
      p->Set("name", "Feeder " + std::to_string(i) + " current").Set("type", "float");
      p->Set("address", int64_t{1} + i).Set("scale", 0.1).Set("unit", "A");
      list->push_back(Value(p));
      auto r = pyjson::NewObject();
      // The key joins the type and the address, such as "float:1" for the first value, so each
      // received value has its counterpart in the list.
      r->Set("key", "float:" + std::to_string(i + 1)).Set("group", "float").Set("address", i + 1);
      r->Set("type", "M_ME_NC_1").Set("value", 12.5 + i).Set("value_text", "12.5");
      r->Set("quality_text", "").Set("good", true).Set("time_ms", 1).Set("cause", "spont");
      received->push_back(Value(r));
    }
    // The list is replaced by what the validation returns, so the compare route works on points in
    // their checked form and not on the raw ones made above.
    list = gateway::masterpoints::Validate("iec104", Value(list));
  }
  ObjectPtr Config() override { return section; }
  void Save(const ObjectPtr& s) override { section = s; }
  ListPtr Points() override { return received; }
  std::pair<std::string, ListPtr> PointList() override { return {"iec104", list}; }
  gateway::masterpoints::Link Link() override { return {true, true}; }
};

// Runs one master route in a loop, with a fresh request and recorder on each pass. The caller
// gives the path without the /api/v1 prefix, and it is used both to find the handler and as the
// target, so it must not carry a query.
void MasterRoute(benchmark::State& state, const std::string& method, const std::string& path,
                 const std::string& body) {
  // One ListMaster serves all iterations; making its 5000 points and 5000 values happens before
  // the timing starts.
  toolsapi::Deps deps;
  deps.master = std::make_shared<ListMaster>();
  auto handler = Route(toolsapi::Area(deps).Routes(), "/api/v1" + path);
  for (auto _ : state) {
    httpapi::Recorder w;
    httpapi::Request r = httpapi::NewRequest(method, "/api/v1" + path, body);
    r.headers.Set("Content-Type", "application/json");
    handler(w, r);
    if (w.status() != 200) state.SkipWithError(w.body().substr(0, 200).c_str());
    benchmark::DoNotOptimize(w.body());
  }
}

void BM_MasterCompare(benchmark::State& state) {
  MasterRoute(state, "GET", "/tools/master/list/compare", "");
}
BENCHMARK(BM_MasterCompare)->Unit(benchmark::kMillisecond);

void BM_MasterSelection(benchmark::State& state) {
  ListPtr keys = pyjson::NewList();
  // The keys run from "float:1" to "float:20000". Only the first 5000 have a received value in
  // ListMaster, so the route is also given many keys without one.
  for (int i = 0; i < 20000; ++i) keys->emplace_back("float:" + std::to_string(i + 1));
  auto body = pyjson::NewObject();
  body->Set("unticked", keys);
  MasterRoute(state, "PUT", "/tools/master/selection", pyjson::Compact(Value(body)));
}
BENCHMARK(BM_MasterSelection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
