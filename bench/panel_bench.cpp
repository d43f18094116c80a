// Point panels over the real IED simulator on loopback (one simulated IED of
// simpleIO_control_tests.cid, with 23 more generic I/O nodes, run by the Coordinator):
// - Healthy300: the healthy action of a panel of 300 status, double and value points, written
//   in five chunks through the sample writer; p50_ms and p99_ms of the whole request (target
//   under 200 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "run_support.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace {

using Clock = std::chrono::steady_clock;

// The events are not what is measured.
class NoBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string&, const pyjson::ObjectPtr& payload) override {
    return payload;
  }
};

// The point a writable signal makes, with its healthy value; nullptr for kinds a panel does not
// show.
pyjson::ObjectPtr PointOf(const pyjson::Object& signal, const std::string& id,
                          const std::string& ied_id) {
  using runtime::pyval::Obj;
  using runtime::pyval::Str;
  const std::string& kind = Str(&signal, "kind");
  std::string type;
  pyjson::Value healthy;
  if (kind == "BOOLEAN") {
    type = "status";
    healthy = false;
  } else if (kind == "Dbpos") {
    type = "double";
    healthy = 2;
  } else if (kind.starts_with("INT")) {
    type = "value";
    healthy = 1;
  } else if (kind.starts_with("FLOAT")) {
    type = "value";
    healthy = 0.5;
  } else {
    return nullptr;
  }
  return Obj({"id", id, "label", id, "type", type, "source",
              Obj({"ied_id", ied_id, "ref", Str(&signal, "ref")}), "healthy", healthy});
}

// The IED running under the Coordinator with the panel "P1" of `count` points over its writable
// signals, one each (taken again from the first should the model have fewer).
struct Run {
  explicit Run(size_t count) {
    scl::Importer importer(std::make_shared<runsupport::AcceptAll>(),
                           [] { return std::string(32, 'b'); });
    // More generic I/O nodes of the same type, so that every point has a signal of its own.
    std::string text = runsupport::ReadFile(std::string(TRV_SHARED_DIR) +
                                            "/fixtures/scl/simpleIO_control_tests.cid");
    const std::string anchor = R"(<LN lnClass="LPHD" lnType="LPHD1" inst="1" prefix="" />)";
    std::string extra;
    for (int inst = 2; inst <= 24; ++inst) {
      extra += R"(<LN lnClass="GGIO" lnType="GGIO1" inst=")" + std::to_string(inst) +
               R"(" prefix="" />)";
    }
    text.insert(text.find(anchor) + anchor.size(), extra);
    pyjson::ObjectPtr ied = importer.Import(text, "simpleIO_control_tests.cid", {true, {}}).at(0);
    ied->Set("ip", "127.81.0.1").Set("port", runsupport::FreePort());
    const std::string id = ied->Find("id")->AsString();
    std::vector<pyjson::ObjectPtr> writable;
    for (const auto& s : runtime::pyval::ListOf(ied, "signals")) {
      const pyjson::Object* o = s.GetObject();
      const pyjson::Value* w = o ? o->Find("writable") : nullptr;
      if (!w || !w->IsBool() || !w->AsBool() || runtime::pyval::Str(o, "fc") == "CF") continue;
      if (PointOf(*o, "", id)) writable.push_back(s.AsObject());
    }
    distinct = writable.size();
    auto points = pyjson::NewList();
    for (size_t i = 0; i < count && !writable.empty(); ++i) {
      points->push_back(PointOf(*writable[i % writable.size()], "p" + std::to_string(i), id));
    }
    auto data = runtime::pyval::Obj({"kind", "POINT_PANEL", "ied_id", id, "points", points});
    auto nodes = pyjson::NewList();
    nodes->push_back(runtime::pyval::Obj({"id", "P1", "data", data}));
    auto diagram = runtime::pyval::Obj({"nodes", nodes});
    c = std::make_unique<runtime::Coordinator>(runsupport::RunOptions(
        folder.path(), std::make_shared<NoBus>(),
        std::make_shared<runsupport::StaticProject>(runsupport::ProjectDoc({ied}, diagram)),
        "bench"));
    c->Start();
  }
  ~Run() { c->Close(); }
  platform::testing::TempFolder folder;
  size_t distinct = 0;
  std::unique_ptr<runtime::Coordinator> c;
};

void Healthy300(benchmark::State& state) {
  Run run(300);
  const pyjson::Value action("healthy");
  run.c->EquipmentTest("P1", action, pyjson::Value(), pyjson::Value());  // warms the writer
  std::vector<double> ms;
  int64_t applied = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pyjson::ObjectPtr answer = run.c->EquipmentTest("P1", action, pyjson::Value(), pyjson::Value());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    applied = answer->Find("applied")->AsInt();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["applied"] = static_cast<double>(applied);
  state.counters["distinct_signals"] = static_cast<double>(run.distinct);
}
BENCHMARK(Healthy300)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
