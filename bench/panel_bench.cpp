// Point panels over the real IED simulator on loopback (one simulated IED of
// simpleIO_control_tests.cid, with 23 more generic I/O nodes, run by the Coordinator):
// - Healthy300: the healthy action of a panel of 300 status, double and value points, written
//   in five chunks through the sample writer; p50_ms and p99_ms of the whole request (target
//   under 200 ms).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "scl/import.h"
#include "scl/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixture is a valid SCL file; the bench does not measure the schema check.
class AcceptAll final : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

class NoBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string&, const pyjson::ObjectPtr& payload) override {
    return payload;
  }
};

class StaticProject final : public runtime::Project {
 public:
  explicit StaticProject(pyjson::ObjectPtr doc) : doc_(std::move(doc)) {}
  pyjson::ObjectPtr Current() override { return doc_; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}

 private:
  pyjson::ObjectPtr doc_;
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
    scl::Importer importer(std::make_shared<AcceptAll>(), [] { return std::string(32, 'b'); });
    std::ifstream in(std::string(TRV_SHARED_DIR) + "/fixtures/scl/simpleIO_control_tests.cid");
    std::stringstream read;
    read << in.rdbuf();
    // More generic I/O nodes of the same type, so that every point has a signal of its own.
    std::string text = read.str();
    const std::string anchor = R"(<LN lnClass="LPHD" lnType="LPHD1" inst="1" prefix="" />)";
    std::string extra;
    for (int inst = 2; inst <= 24; ++inst) {
      extra += R"(<LN lnClass="GGIO" lnType="GGIO1" inst=")" + std::to_string(inst) +
               R"(" prefix="" />)";
    }
    text.insert(text.find(anchor) + anchor.size(), extra);
    pyjson::ObjectPtr ied = importer.Import(text, "simpleIO_control_tests.cid", {true, {}}).at(0);
    ied->Set("ip", "127.81.0.1").Set("port", FreePort());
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
    auto ieds = pyjson::NewList();
    ieds->push_back(ied);
    auto doc = runtime::pyval::Obj({"ieds", ieds, "diagram", runtime::pyval::Obj({"nodes", nodes})});
    runtime::Options opt;
    opt.native_dir = std::string(TRV_BIN_DIR) + "/native";
    opt.data_dir = folder.string();
    std::filesystem::create_directories(folder);
    opt.bus = std::make_shared<NoBus>();
    opt.project = std::make_shared<StaticProject>(doc);
    opt.version = "bench";
    c = std::make_unique<runtime::Coordinator>(std::move(opt));
    c->Start();
  }
  ~Run() {
    c->Close();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("trv_panel_bench_" + std::to_string(::getpid()));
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
