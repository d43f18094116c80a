// Live mode at size: Apply of a 50-value report on a 20,000-signal IED with the cached signal
// map (target at most 100 us, recording ports); 10 real-IED sessions polling 500 points every
// 250 ms from their tavrin_ied through tavrin_live (every poll inside its interval, the engine at
// most one core); the manager's Stop of 50 sessions that hold report blocks (at most one session's
// disconnect and close plus 1 s); a station of 26 real IEDs whose devices each discover about 2.9
// MB of model, started at once (every one live within 120 s, the engine at most +1,500 MB, and
// what it holds for each comparison row of an SCD point), and the same station against a project
// whose SCD does not describe those models (every one live within 120 s and still 6 s on, no text
// naming a total, the engine at most +1,500 MB); real IEDs whose devices each describe up to about
// 200,000 points no SCD has, one alone (live, its comparison read whole as JSON and CSV), 40 of
// 26,000 (all live) and 10, 20 and 40 of about 200,000 in three shapes (the engine at most
// +1,024 MB over the minute after Run, whatever the number of devices).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/support/ied_worker.h"
#include "acquisition/live_fakes_test.h"
#include "acquisition/live_values.h"
#include "acquisition/manager.h"
#include "acquisition/session.h"
#include "acquisition/watched.h"
#include "httpapi/http.h"
#include "liveapi/area.h"
#include "memtrim/memtrim.h"
#include "mms/client/scripted_server.h"
#include "native/budget.h"
#include "scl/import.h"
#include "scl/test_util.h"
#include "scl_station.h"

namespace {

using namespace std::chrono_literals;
using acquisition::Deps;
using acquisition::ListPtr;
using acquisition::ObjectPtr;
using acquisition::RefValue;
using acquisition::Value;
using acquisition::pyv::O;

// Ports that count and keep nothing.
struct Quiet : acquisition::Emitter,
               acquisition::Projects,
               acquisition::Values,
               acquisition::Equipment,
               acquisition::IEDStates,
               acquisition::RunState {
  ObjectPtr project;
  std::atomic<int64_t> events{0}, writes{0}, retries{0};
  void Emit(std::string_view name, const ObjectPtr& payload) override {
    ++events;
    if (name == "live_status" && acquisition::pyv::GetStr(payload, "state") == "retrying") {
      ++retries;
    }
  }
  ObjectPtr Current() override { return project; }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
  bool Has(const std::string&) override { return true; }
  std::optional<Stored> Get(const std::string&, const std::string&) override {
    return Stored{Value(1.0), Value("fresh")};
  }
  void SetLive(const std::string&, const std::vector<RefValue>& v) override {
    writes += static_cast<int64_t>(v.size());
  }
  void PublishChanged(const std::vector<acquisition::PointKey>&) override {}
  void SetState(const std::string&, const std::string&) override {}
  std::string State() override { return "running"; }
};

void BM_ApplyReport(benchmark::State& state) {
  auto quiet = std::make_shared<Quiet>();
  ObjectPtr ied = O({"id", "R", "signals", pyjson::NewList()});
  pyjson::List& signals = *ied->Find("signals")->AsList();
  for (int i = 0; i < 5000; ++i) {
    const std::string base = fmt::format("LD/MMXU{}.A.phs", i);
    signals.push_back(O({"ref", base + ".mag.f", "kind", "FLOAT32", "quality_ref", base + ".q",
                         "timestamp_ref", base + ".t"}));
    signals.push_back(O({"ref", base + ".q", "kind", "Quality"}));
    signals.push_back(O({"ref", base + ".t", "kind", "Timestamp"}));
    signals.push_back(O({"ref", fmt::format("LD/GGIO{}.Ind.stVal", i), "kind", "BOOLEAN"}));
  }
  quiet->project = O({"ieds", pyjson::NewList({ied})});
  Deps deps;
  deps.Events = quiet;
  deps.Projects = quiet;
  deps.Values = quiet;
  deps.Equipment = quiet;
  acquisition::LiveValues values(deps);
  // 50 values: the magnitude and quality of 25 measurements spread over the IED.
  ObjectPtr report = pyjson::NewObject();
  for (int i = 0; i < 25; ++i) {
    const std::string base = fmt::format("LD/MMXU{}.A.phs", i * 199);
    report->Set(base + ".mag.f", 230.5);
    report->Set(base + ".q", O({"bits", 13, "le", 0, "be", 0}));
  }
  values.Apply("R", report, "live_report");  // builds the cached map
  for (auto _ : state) {
    ObjectPtr r = values.Apply("R", report, "live_report");
    benchmark::DoNotOptimize(r);
  }
  state.counters["signals"] = static_cast<double>(signals.size());
  state.counters["map_builds"] = static_cast<double>(values.refs().Builds());
}
BENCHMARK(BM_ApplyReport)->Unit(benchmark::kMicrosecond);

// 50 live sessions that reserved a block each; every disconnect takes 300 ms.
void BM_ManagerStopOf50(benchmark::State& state) {
  using acquisition::testing::Reply;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_shared<acquisition::testing::World>();
    acquisition::testing::Starter starter;
    starter.Set("rcb_status",
                Reply(pyjson::Decode(
                    R"({"blocks":[{"rcb":"LD/LLN0.RP.r01","readable":true,"free":true}]})")));
    Deps deps = acquisition::testing::MakeDeps(world, starter, nullptr);
    deps.Time = nullptr;
    const auto slow = deps.Start;
    deps.Start = [slow](const std::string& exe, acquisition::EventFunc on_event) {
      struct SlowDisconnect final : acquisition::Worker, acquisition::Killer {
        acquisition::WorkerPtr inner;
        Value Request(std::string_view op, std::chrono::milliseconds t,
                      const ObjectPtr& p) override {
          if (op == "disconnect") std::this_thread::sleep_for(300ms);
          return inner->Request(op, t, p);
        }
        void Close() override { inner->Close(); }
        void Kill() override { dynamic_cast<acquisition::Killer&>(*inner).Kill(); }
      };
      auto w = std::make_shared<SlowDisconnect>();
      w->inner = slow(exe, std::move(on_event));
      return acquisition::WorkerPtr(w);
    };
    acquisition::Manager manager(deps);
    std::vector<ObjectPtr> ieds;
    for (int i = 0; i < 50; ++i) {
      ieds.push_back(
          pyjson::Decode(
              fmt::format(
                  R"({{"id":"R{0}","name":"R{0}","role":"real","live":{{"ip":"10.0.0.{0}","port":102,"access":"auto_reports"}},
              "reports":[{{"ref":"LD/LLN0.RP.r01","dataset_ref":"LD/LLN0$ds"}}]}})",
                  i + 1))
              .AsObject());
    }
    manager.Connect(pyjson::NewObject(), ieds);
    world->Await([&] { return world->CountStates("live") >= 50; }, 60s);
    state.ResumeTiming();
    manager.Stop();
  }
}
BENCHMARK(BM_ManagerStopOf50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";

// One simulated IED per session, as in a station (an IED serves at most 8 MMS connections), each
// serving the model of `cfg`, and the ports they listen on.
struct Servers {
  std::vector<std::unique_ptr<ied_test::IedWorker>> workers;
  std::vector<int> ports;
  Servers(const std::filesystem::path& cfg, int count) {
    for (int i = 0; i < count; ++i) {
      workers.push_back(std::make_unique<ied_test::IedWorker>(kBin + "tavrin_ied"));
      ports.push_back(workers.back()
                          ->Ok("start", {{"cfg", cfg.string()}, {"ip", "127.0.0.1"}, {"port", 0}})
                          .at("port"));
    }
  }
  ~Servers() {
    for (auto& w : workers) w->Ok("stop");
  }
};

// The real live worker behind a wrapper that sees every request on its way through.
struct Forwarding : acquisition::Worker, acquisition::Killer {
  acquisition::WorkerPtr inner;
  Value Request(std::string_view op, std::chrono::milliseconds t, const ObjectPtr& p) override {
    return inner->Request(op, t, p);
  }
  Value RequestKept(std::string_view op, std::chrono::milliseconds t, const ObjectPtr& p,
                    native::Lease& kept) override {
    return inner->RequestKept(op, t, p, kept);
  }
  void SetBudget(std::shared_ptr<native::DeviceBudget> b) override {
    inner->SetBudget(std::move(b));
  }
  void SetPeer(const std::string& peer) override { inner->SetPeer(peer); }
  void Close() override { inner->Close(); }
  void Kill() override { dynamic_cast<acquisition::Killer&>(*inner).Kill(); }
};

// Deps whose ports are the quiet world's, starting the workers with `start`.
Deps QuietDeps(const std::shared_ptr<Quiet>& world, acquisition::StartWorker start) {
  Deps deps;
  deps.LiveExecutable = kBin + "tavrin_live";
  deps.Start = std::move(start);
  deps.Events = world;
  deps.Projects = world;
  deps.Values = world;
  deps.Runtime = world;
  deps.States = world;
  return deps;
}

// The real live worker, noting the size of the largest discovery reply as the worker wrote it
// (the lease it took) in `octets`.
acquisition::StartWorker SizedStart(std::shared_ptr<std::atomic<size_t>> octets) {
  return [native = acquisition::NativeStart(), octets](const std::string& exe,
                                                      acquisition::EventFunc on_event) {
    struct Sized final : Forwarding {
      std::shared_ptr<std::atomic<size_t>> octets;
      Value RequestKept(std::string_view op, std::chrono::milliseconds t, const ObjectPtr& p,
                        native::Lease& kept) override {
        Value v = inner->RequestKept(op, t, p, kept);
        if (op == "discover") *octets = std::max(octets->load(), kept.octets());
        return v;
      }
    };
    auto w = std::make_shared<Sized>();
    w->inner = native(exe, std::move(on_event));
    w->octets = octets;
    return acquisition::WorkerPtr(w);
  };
}

// 10 sessions, each on its own tavrin_ied, each polling 500 points every 250 ms for 10 s (and one
// session alone, to tell the device's share of a poll's time from the crowd's). Polls are due on a
// fixed schedule; one that falls due while the last still runs is skipped and counted.
void BM_TenSessionsPolling(benchmark::State& state) {
  const int session_count = static_cast<int>(state.range(0));
  if (!std::filesystem::exists(kBin + "tavrin_ied") ||
      !std::filesystem::exists(kBin + "tavrin_live")) {
    state.SkipWithError("tavrin_ied or tavrin_live is not built");
    return;
  }
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  scl::Selection selection;
  selection.names.push_back("P1");
  const auto ieds = importer.Import(
      scl::testing::ReadFile(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/two_ieds.scd"),
      "station.scd", selection);
  ObjectPtr ied = ieds.at(0);
  const auto cfg =
      std::filesystem::temp_directory_path() / ("live_bench_" + std::to_string(getpid()) + ".cfg");
  std::ofstream(cfg) << acquisition::pyv::GetStr(ied, "cfg");
  // Ten sessions on one IED would leave two of them refused and retrying.
  const Servers servers(cfg, session_count);
  const std::vector<int>& ports = servers.ports;
  // 500 points: the IED's status and measured signals over and over.
  ListPtr points = pyjson::NewList();
  std::vector<Value> readable;
  for (const Value& s : acquisition::pyv::GetList(ied, "signals")) {
    const std::string& fc = acquisition::pyv::GetStr(s.AsObject(), "fc");
    if (fc == "ST" || fc == "MX") {
      readable.push_back(O({"ref", acquisition::pyv::GetOr(s.AsObject(), "ref"), "fc", fc}));
    }
  }
  while (points->size() < 500) points->push_back(readable[points->size() % readable.size()]);

  for (auto _ : state) {
    auto world = std::make_shared<Quiet>();
    world->project = O({"ieds", pyjson::NewList({ied})});
    // Every read is counted and timed on its way through.
    struct Reads {
      std::atomic<int64_t> count{0};
      std::atomic<int64_t> max_us{0};
      std::atomic<bool> counting{false};
      std::mutex mu;
      std::vector<int64_t> us;
    };
    auto reads = std::make_shared<Reads>();
    Deps deps = QuietDeps(world, [native = acquisition::NativeStart(), reads](
                                     const std::string& exe, acquisition::EventFunc on_event) {
      struct Timed final : Forwarding {
        std::shared_ptr<Reads> reads;
        Value Request(std::string_view op, std::chrono::milliseconds t,
                      const ObjectPtr& p) override {
          const auto t0 = std::chrono::steady_clock::now();
          Value v = inner->Request(op, t, p);
          if (op == "read" && reads->counting) {
            const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count();
            ++reads->count;
            {
              std::lock_guard lock(reads->mu);
              reads->us.push_back(us);
            }
            int64_t seen = reads->max_us;
            while (us > seen && !reads->max_us.compare_exchange_weak(seen, us)) {
            }
          }
          return v;
        }
      };
      auto w = std::make_shared<Timed>();
      w->inner = native(exe, std::move(on_event));
      w->reads = reads;
      return acquisition::WorkerPtr(w);
    });
    auto values = std::make_shared<acquisition::LiveValues>(deps);
    std::vector<acquisition::SessionPtr> sessions;
    for (int i = 0; i < session_count; ++i) {
      ObjectPtr copy =
          O({"id", acquisition::pyv::GetOr(ied, "id"), "name", "P1", "signals",
             acquisition::pyv::GetOr(ied, "signals"), "live",
             O({"ip", "127.0.0.1", "port", ports[i], "access", "polling", "poll_ms", 250})});
      sessions.push_back(acquisition::RealSession::Create(
          values, std::make_shared<acquisition::ModeViews>(), copy, points, deps));
    }
    // Polls are counted once every session is live: a session still reading the device's model
    // polls nothing yet.
    const auto starting = std::chrono::steady_clock::now();
    for (auto& s : sessions) s->Start();
    bool all_live = false;
    for (int i = 0; i < 1200 && !all_live; ++i) {
      all_live = true;
      for (auto& s : sessions) all_live = all_live && s->State() == "live";
      if (!all_live) std::this_thread::sleep_for(50ms);
    }
    state.counters["to_live_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - starting).count();
    if (!all_live) {
      std::string states;
      for (auto& s : sessions) {
        states += " " + acquisition::pyv::GetStr(s->Status(), "state") + ": " +
                  acquisition::pyv::GetStr(s->Status(), "message") + ";";
      }
      for (auto& s : sessions) s->Stop();
      state.SkipWithError(("not every session went live within 60 s:" + states).c_str());
      break;
    }
    int64_t skipped_before = 0;
    for (auto& s : sessions) skipped_before += s->SkippedPolls();
    reads->counting = true;
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const struct rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
             (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    reads->counting = false;
    int64_t skipped = -skipped_before;
    for (auto& s : sessions) skipped += s->SkippedPolls();
    std::vector<int64_t> us;
    {
      std::lock_guard lock(reads->mu);
      us = reads->us;
    }
    std::sort(us.begin(), us.end());
    auto quantile = [&](double q) {
      return us.empty() ? 0.0 : us[static_cast<size_t>(q * (us.size() - 1))] / 1000.0;
    };
    state.counters["polls_done"] = static_cast<double>(reads->count.load());
    state.counters["polls_skipped"] = static_cast<double>(skipped);
    state.counters["poll_p50_ms"] = quantile(0.5);
    state.counters["poll_p99_ms"] = quantile(0.99);
    state.counters["slowest_poll_ms"] = reads->max_us.load() / 1000.0;
    state.counters["polls_due"] = session_count * seconds / 0.25;
    state.counters["engine_cores"] = (cpu(after) - cpu(before)) / seconds;
    for (auto& s : sessions) s->Stop();
  }
  std::filesystem::remove(cfg);
}
BENCHMARK(BM_TenSessionsPolling)
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The engine's resident memory in MiB.
double ResidentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A station of 26 IEDs, each on its own tavrin_ied, whose devices each discover about 2.9 MB of
// model (four logical devices of 340 generic I/O nodes), all started at once through
// tavrin_live with the engine's one device budget: how long until every session is live, how
// many are, and what the engine holds.
void BM_StationOfLargeIEDsGoesLive(benchmark::State& state) {
  const int session_count = static_cast<int>(state.range(0));
  // Whether the project's IEDs are the devices' own model, or those of a generated station whose
  // SCD describes none of the devices' points (an SCD older than the devices, say).
  const bool described = state.range(2) != 0;
  if (!std::filesystem::exists(kBin + "tavrin_ied") ||
      !std::filesystem::exists(kBin + "tavrin_live")) {
    state.SkipWithError("tavrin_ied or tavrin_live is not built");
    return;
  }
  const std::string scl = bench::Station(1, static_cast<int>(state.range(1)));
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  scl::Selection selection;
  selection.names.push_back("IED0");
  ObjectPtr ied = importer.Import(scl, "station.scd", selection).at(0);
  const auto cfg = std::filesystem::temp_directory_path() /
                   ("live_bench_large_" + std::to_string(getpid()) + ".cfg");
  std::ofstream(cfg) << acquisition::pyv::GetStr(ied, "cfg");
  const Servers servers(cfg, session_count);
  const std::vector<int>& ports = servers.ports;
  // The size of a discovery reply as the worker wrote it (the lease it took).
  auto model_octets = std::make_shared<std::atomic<size_t>>(0);
  std::vector<ObjectPtr> other;
  if (!described) {
    scl::Selection all;
    for (int i = 0; i < session_count; ++i) all.names.push_back(fmt::format("IED{}", i));
    other = importer.Import(bench::Station(session_count, 2, 1), "station.scd", all);
  }
  for (auto _ : state) {
    auto world = std::make_shared<Quiet>();
    world->project = O({"ieds", pyjson::NewList({ied})});
    Deps deps = QuietDeps(world, SizedStart(model_octets));
    auto values = std::make_shared<acquisition::LiveValues>(deps);
    std::vector<acquisition::SessionPtr> sessions;
    for (int i = 0; i < session_count; ++i) {
      const ObjectPtr& model = described ? ied : other.at(i);
      ObjectPtr copy =
          O({"id", fmt::format("IED{}", i), "name", fmt::format("IED{}", i), "signals",
             acquisition::pyv::GetOr(model, "signals"), "datasets",
             acquisition::pyv::GetOr(model, "datasets"), "reports",
             acquisition::pyv::GetOr(model, "reports"), "live",
             O({"ip", "127.0.0.1", "port", ports[i], "access", "polling", "poll_ms", 1000})});
      sessions.push_back(acquisition::RealSession::Create(
          values, std::make_shared<acquisition::ModeViews>(), copy, pyjson::NewList(), deps));
    }
    const double before = ResidentMiB();
    double peak = before;
    const auto starting = std::chrono::steady_clock::now();
    for (auto& s : sessions) s->Start();
    size_t live = 0;
    double to_live = 0;
    while (std::chrono::steady_clock::now() - starting < 120s) {
      live = 0;
      for (auto& s : sessions) live += s->State() == "live";
      peak = std::max(peak, ResidentMiB());
      to_live = std::chrono::duration<double>(std::chrono::steady_clock::now() - starting).count();
      if (live == sessions.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    // Still live a moment on: a session that went live must not fall back to waiting for a total.
    const auto settle = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - settle < 6s) {
      std::this_thread::sleep_for(50ms);
      peak = std::max(peak, ResidentMiB());
    }
    size_t still_live = 0;
    for (auto& s : sessions) still_live += s->State() == "live";
    std::map<std::string, int> messages;
    size_t naming_a_total = 0;
    for (auto& s : sessions) {
      ObjectPtr status = s->Status();
      const std::string& message = acquisition::pyv::GetStr(status, "message");
      naming_a_total += message.find("total") != std::string::npos ||
                        message.find("budget") != std::string::npos ||
                        message.find("more than the engine keeps") != std::string::npos;
      if (acquisition::pyv::GetStr(status, "state") != "live") {
        ++messages[acquisition::pyv::GetStr(status, "state") + ": " + message];
      }
    }
    for (const auto& [text, n] : messages) std::fprintf(stderr, "%d x %s\n", n, text.c_str());
    state.counters["live"] = static_cast<double>(live);
    state.counters["live_6s_on"] = static_cast<double>(still_live);
    state.counters["naming_a_total"] = static_cast<double>(naming_a_total);
    state.counters["retries"] = static_cast<double>(world->retries.load());
    state.counters["to_live_s"] = to_live;
    state.counters["model_MB"] = static_cast<double>(model_octets->load()) / 1e6;
    state.counters["peak_growth_MiB"] = peak - before;
    state.counters["live_growth_MiB"] = ResidentMiB() - before;
    state.counters["budget_held_MiB"] =
        static_cast<double>(native::EngineDeviceBudget()->Held()) / (1 << 20);
    state.counters["kept_MiB"] =
        static_cast<double>(native::EngineKeptBudget()->Held()) / (1 << 20);
    // The comparisons' rows for the SCD's own points, which no total counts (the project bounds
    // them), and what the engine holds for each while live.
    size_t rows = 0;
    for (auto& s : sessions) {
      ObjectPtr comparison = acquisition::pyv::GetObj(s->Status(), "comparison");
      rows += pyjson::ListSize(acquisition::pyv::GetOr(comparison, "signals"));
    }
    state.counters["scd_rows"] = static_cast<double>(rows);
    state.counters["live_bytes_per_row"] =
        rows == 0 ? 0.0 : (ResidentMiB() - before) * (1 << 20) / static_cast<double>(rows);
    for (auto& s : sessions) s->Stop();
    // The memory the stopped sessions let go is given back a moment after they end.
    std::this_thread::sleep_for(3s);
    state.counters["after_stop_MiB"] = ResidentMiB() - before;
  }
  std::filesystem::remove(cfg);
}
BENCHMARK(BM_StationOfLargeIEDsGoesLive)
    ->ArgNames({"ieds", "nodes", "described"})
    ->Args({26, 340, 1})
    ->Args({26, 340, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The peak resident size since the last reset, in MiB; Reset starts a new peak at the size now.
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The shapes of the devices' models: each one domain LD0 of logical nodes typed as
enum Shape {
  kArrayOfStructures = 0,  // an array of structures of 10 booleans
  kStructureOfArrays = 1,  // a structure of 10 arrays of booleans
};

// Devices in a process of their own (so that their memory is not the engine's), one on each of
// 127.91.0.1 .., each serving a model of `shape`, none of whose leaves is in any SCD. Stopped by
// the destructor.
struct ExpandingDevices {
  pid_t pid = -1;
  std::vector<int> ports;
  // Each device's domain has `nodes` logical nodes of `length` elements in `shape`.
  ExpandingDevices(int count, Shape shape, int nodes, int length) {
    int up[2];
    if (::pipe(up) != 0) return;
    int down[2];
    if (::pipe(down) != 0) return;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close(up[0]);
      ::close(down[1]);
      using mms::TypeSpec;
      std::vector<TypeSpec> ten, ten_arrays;
      for (int i = 0; i < 10; ++i) {
        ten.push_back(TypeSpec::Basic(mms::Type::kBoolean, 0, fmt::format("D{}", i)));
        TypeSpec array = TypeSpec::Array(length, TypeSpec::Basic(mms::Type::kBoolean));
        array.name = fmt::format("A{}", i);
        ten_arrays.push_back(std::move(array));
      }
      const TypeSpec type = shape == kStructureOfArrays
                                ? TypeSpec::Structure(ten_arrays)
                                : TypeSpec::Array(length, TypeSpec::Structure(ten));
      auto table = std::make_shared<mms::client::test::Table>();
      table->page_size = 1000;
      for (int n = 0; n < nodes; ++n) {
        const std::string node = fmt::format("GGIO{}", n + 1);
        table->variables["LD0"][node] = {TypeSpec::Structure({}), mms::Value::Structure({})};
        table->variables["LD0"][node + "$ST"] = {type, mms::Value::Structure({})};
      }
      std::vector<std::unique_ptr<mms::client::test::ScriptedServer>> servers;
      for (int i = 0; i < count; ++i) {
        mms::client::test::ScriptedServer::Options options{
            mms::client::test::ScriptedServer::DefaultInitiate(), std::nullopt, false,
            fmt::format("127.91.0.{}", i + 1), 0, 0ms};
        servers.push_back(std::make_unique<mms::client::test::ScriptedServer>(
            mms::client::test::ScriptedServer::TableScript(table), options));
        const int port = servers.back()->port();
        if (::write(up[1], &port, sizeof port) != sizeof port) ::_exit(1);
      }
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_ = down[1];
    for (int i = 0; i < count; ++i) {
      int port = 0;
      if (::read(up[0], &port, sizeof port) != sizeof port) break;
      ports.push_back(port);
    }
    ::close(up[0]);
  }
  ~ExpandingDevices() {
    if (stop_ >= 0) ::close(stop_);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

 private:
  int stop_ = -1;
};

// The live area over sessions, as the shell wires it: what the comparison routes answer.
struct AreaOver final : liveapi::Live {
  struct View final : liveapi::Session {
    acquisition::SessionPtr s;
    ObjectPtr Status() override { return s->Status(); }
    ObjectPtr Controls() override { return s->Controls(); }
    ObjectPtr Read(const acquisition::List& items, const std::string& source) override {
      return s->Read(items, source);
    }
  };
  acquisition::SessionPtr session;
  ObjectPtr Status() override { return O({}); }
  std::shared_ptr<liveapi::Session> SessionOf(const std::string&) override {
    auto v = std::make_shared<View>();
    v->s = session;
    return v;
  }
};

// What the comparison routes answered for one session: the sizes of the JSON and CSV answers,
// and the rows of points beyond the SCD that the CSV holds.
struct ComparisonAnswers {
  size_t json = 0, csv = 0, extra_rows = 0;
};
ComparisonAnswers ReadComparison(const acquisition::SessionPtr& session, const ObjectPtr& ied) {
  auto live = std::make_shared<AreaOver>();
  live->session = session;
  liveapi::Deps deps;
  deps.live = live;
  deps.find_ied = [ied](const std::string&) { return ied; };
  liveapi::Area area(deps);
  ComparisonAnswers out;
  for (const auto& route : area.Routes()) {
    const bool csv = route.pattern == "/api/v1/live/{key}/comparison.csv";
    if (route.method != "GET" || (!csv && route.pattern != "/api/v1/live/{key}/comparison")) {
      continue;
    }
    httpapi::Request r = httpapi::NewRequest("GET", "/c", "");
    r.path_values = {{"key", acquisition::pyv::GetStr(ied, "id")}};
    httpapi::Recorder w;
    route.handler(w, r);
    if (w.status() != 200) std::fprintf(stderr, "comparison: %d %s\n", w.status(), w.body().c_str());
    (csv ? out.csv : out.json) = w.body().size();
    if (csv) {
      for (size_t at = w.body().find(",extra_on_device,"); at != std::string::npos;
           at = w.body().find(",extra_on_device,", at + 1)) {
        ++out.extra_rows;
      }
    }
  }
  return out;
}

// Real IEDs of a generated station (one logical device of two nodes each), live access
// auto_reports, each pointed at its own device whose model is up to about 200,000 points that the
// SCD does not have, all started at once through tavrin_live: the engine's resident growth over
// the minute after Run (the peak of VmHWM and VmRSS over the size before; growth_5s_MiB, that of
// the first 5 s), the engine's processor time, and how each session ends up (printed, and
// counted live).
void BM_ExpandingModelsAtRun(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int nodes = static_cast<int>(state.range(1));
  const int length = static_cast<int>(state.range(2));
  const auto shape = static_cast<Shape>(state.range(3));
  // Whether the first session's comparison is read whole, as JSON and as CSV, through the live
  // area's handlers once it is live.
  const bool read = state.range(4) != 0;
  if (!std::filesystem::exists(kBin + "tavrin_live")) {
    state.SkipWithError("tavrin_live is not built");
    return;
  }
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  scl::Selection all;
  for (int i = 0; i < count; ++i) all.names.push_back(fmt::format("IED{}", i));
  const auto imported = importer.Import(bench::Station(count, 2, 1), "station.scd", all);
  const ExpandingDevices devices(count, shape, nodes, length);
  if (static_cast<int>(devices.ports.size()) != count) {
    state.SkipWithError("the devices did not start");
    return;
  }
  for (auto _ : state) {
    auto world = std::make_shared<Quiet>();
    ListPtr ieds = pyjson::NewList();
    for (int i = 0; i < count; ++i) {
      ObjectPtr ied = pyjson::Object::FromEntries(imported.at(i)->entries());
      ied->Set("role", "real");
      ied->Set("live", O({"ip", fmt::format("127.91.0.{}", i + 1), "port", devices.ports[i],
                          "access", "auto_reports", "poll_ms", 1000}));
      ieds->push_back(ied);
    }
    world->project = O({"ieds", ieds});
    // The size of a discovery reply as the worker wrote it (the lease it took).
    auto model_octets = std::make_shared<std::atomic<size_t>>(0);
    Deps deps = QuietDeps(world, SizedStart(model_octets));
    auto values = std::make_shared<acquisition::LiveValues>(deps);
    std::vector<acquisition::SessionPtr> sessions;
    for (const Value& v : *ieds) {
      sessions.push_back(acquisition::RealSession::Create(
          values, std::make_shared<acquisition::ModeViews>(), v.AsObject(),
          acquisition::WatchedPoints(world->project.get(), v.AsObject().get()), deps));
    }
    const double before = ResidentMiB();
    ResetPeak();
    double peak = before;
    double first_half = before;
    struct rusage cpu_before {};
    ::getrusage(RUSAGE_SELF, &cpu_before);
    const auto starting = std::chrono::steady_clock::now();
    for (auto& s : sessions) s->Start();
    size_t most_in_transit = 0;
    double most_used = 0;
    const double used_before = [] {
      struct mallinfo2 mi = ::mallinfo2();
      return static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
    }();
    std::vector<bool> seen_live(sessions.size(), false);
    double read_json_MB = 0, read_csv_MB = 0, read_extra_rows = 0, read_at_s = 0;
    while (std::chrono::steady_clock::now() - starting < 60s) {
      for (size_t i = 0; i < sessions.size(); ++i) {
        if (!seen_live[i] && sessions[i]->State() == "live") seen_live[i] = true;
      }
      if (read && read_at_s == 0 && seen_live[0]) {
        const auto answer = ReadComparison(sessions[0], ieds->at(0).AsObject());
        read_json_MB = static_cast<double>(answer.json) / 1e6;
        read_csv_MB = static_cast<double>(answer.csv) / 1e6;
        read_extra_rows = static_cast<double>(answer.extra_rows);
        read_at_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - starting).count();
      }
      peak = std::max({peak, ResidentMiB(), PeakMiB()});
      most_in_transit = std::max(most_in_transit, native::EngineDeviceBudget()->Held());
      {
        struct mallinfo2 mi = ::mallinfo2();
        most_used = std::max(most_used, static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20));
      }
      if (std::chrono::steady_clock::now() - starting < 5s) first_half = peak;
      std::this_thread::sleep_for(50ms);
    }
    struct rusage cpu_after {};
    ::getrusage(RUSAGE_SELF, &cpu_after);
    auto cpu = [](const struct rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
             (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    state.counters["engine_cores"] = (cpu(cpu_after) - cpu(cpu_before)) / 60.0;
    std::map<std::string, int> outcomes;
    size_t live = 0;
    for (auto& s : sessions) {
      ObjectPtr status = s->Status();
      const std::string& st = acquisition::pyv::GetStr(status, "state");
      live += st == "live";
      ++outcomes[st == "live" ? st : st + ": " + acquisition::pyv::GetStr(status, "message")];
    }
    for (const auto& [text, n] : outcomes) std::fprintf(stderr, "%d x %s\n", n, text.c_str());
    state.counters["live"] = static_cast<double>(live);
    state.counters["seen_live"] =
        static_cast<double>(std::count(seen_live.begin(), seen_live.end(), true));
    if (read) {
      state.counters["read_at_s"] = read_at_s;
      state.counters["json_MB"] = read_json_MB;
      state.counters["csv_MB"] = read_csv_MB;
      state.counters["csv_extra_rows"] = read_extra_rows;
    }
    state.counters["retries"] = static_cast<double>(world->retries.load());
    state.counters["peak_growth_MiB"] = peak - before;
    state.counters["growth_5s_MiB"] = first_half - before;
    state.counters["live_growth_MiB"] = ResidentMiB() - before;
    state.counters["kept_MiB"] =
        static_cast<double>(native::EngineKeptBudget()->Held()) / (1 << 20);
    state.counters["model_MB"] = static_cast<double>(model_octets->load()) / 1e6;
    state.counters["most_used_MiB"] = most_used - used_before;
    state.counters["most_in_transit_MiB"] = static_cast<double>(most_in_transit) / (1 << 20);
    state.counters["transit_MiB"] =
        static_cast<double>(native::EngineDeviceBudget()->Held()) / (1 << 20);
    for (auto& s : sessions) s->Stop();
    std::this_thread::sleep_for(3s);
    state.counters["after_stop_MiB"] = ResidentMiB() - before;
  }
}
BENCHMARK(BM_ExpandingModelsAtRun)
    ->ArgNames({"devices", "nodes", "length", "shape", "read"})
    ->Args({1, 2, 1500, kArrayOfStructures, 1})   // 30,000 points, alone
    ->Args({1, 2, 9999, kArrayOfStructures, 1})   // 199,980 points, alone
    ->Args({40, 2, 1300, kArrayOfStructures, 0})  // 26,000 points each
    ->Args({10, 2, 9999, kArrayOfStructures, 0})
    ->Args({20, 2, 9999, kArrayOfStructures, 0})
    ->Args({40, 2, 9999, kArrayOfStructures, 0})
    ->Args({10, 20, 999, kArrayOfStructures, 0})
    ->Args({10, 200, 99, kArrayOfStructures, 0})
    ->Args({40, 2, 9999, kStructureOfArrays, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

// The engine's allocator set-up, so that its resident figures are the engine's.
int main(int argc, char** argv) {
  memtrim::LimitArenas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
