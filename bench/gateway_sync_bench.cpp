// The station gateway's value syncer and own values: 5000 IED points that all change before
// every pass (updates per pass and CPU of one pass), passes per second under a change every
// 10 ms on the real timer thread, the time from a change notice to the `update` request that
// carries it, and SetOwnValue against a saved list of 5000 points beside 500 IEDs (the project
// store is an in-memory one here: the figure is the gateway's own work, not the disk's).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/service/manager.h"
#include "gateway/service/syncer.h"

namespace {

namespace gs = gateway::service;
using pyjson::Value;

// Counts only the calling thread's CPU, so it measures a pass only where that pass runs on the
// same thread, as under RunDue in BM_FullPass5000. Seconds and nanoseconds are joined into
// milliseconds: 2 s and 500,000,000 ns give 2000 + 500 = 2500.
double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// An in-memory runtime whose signals are keyed by IED id and ref. Set only stores a value and
// tells nobody, so a benchmark chooses itself when to send the change notice through `sub`.
class Runtime : public gs::Runtime {
 public:
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, gs::Signal> signals;
  std::function<void(const gs::Change&)> sub;
  void Emit(const std::string&, const pyjson::ObjectPtr&) override {}
  std::pair<std::string, Value> Endpoint(const std::string&) override { return {"", Value()}; }
  std::string RunState() override { return "running"; }
  // Hands out a copy taken under the lock, so a pass on the timer thread can read while the
  // benchmark thread writes. A ref that was never set gives nullopt.
  std::optional<gs::Signal> GetSignal(const std::string& ied, const std::string& ref) override {
    std::lock_guard lock(mu);
    auto it = signals.find({ied, ref});
    if (it == signals.end()) return std::nullopt;
    return it->second;
  }
  // There is one subscriber slot: a second call would replace the first callback. `sub` is empty
  // until a syncer subscribes, and calling it empty would throw, so Start comes before the first
  // notice.
  std::function<void()> Subscribe(std::function<void(const gs::Change&)> cb) override {
    sub = std::move(cb);
    return [] {};
  }
  void Set(const std::string& ref, double v) {
    std::lock_guard lock(mu);
    signals[{"i1", ref}] = gs::Signal{v, "", "", ""};
  }
};

// Counts update requests; remembers when each id last went out.
class Worker : public tools::worker::Process {
 public:
  std::atomic<int> updates{0};
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::chrono::steady_clock::time_point> seen;
  bool Alive() const override { return true; }
  Value Request(std::string_view op, tools::worker::Duration, const pyjson::Object* args) override {
    if (op == "update") {
      ++updates;
      // The time is taken before the lock, so waiting for `mu` does not count as latency, and all
      // ids of one request share it.
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu);
      for (const Value& v : *args->Find("values")->AsList())
        seen[gs::Text(v.AsObject(), "id")] = now;
      cv.notify_all();
    }
    return true;
  }
  void Close() override {}
};

// Point p<i> reads signal r<i> of IED i1. BM_NoticeToUpdate relies on this pairing when it turns
// an id into its ref.
pyjson::ListPtr Points(int n) {
  auto list = pyjson::NewList();
  for (int i = 0; i < n; ++i) {
    auto p = pyjson::NewObject();
    p->Set("id", "p" + std::to_string(i))
        .Set("kind", "float")
        .Set("ied", "i1")
        .Set("ref", "r" + std::to_string(i));
    list->push_back(p);
  }
  return list;
}

// The source keeps a plain pointer to `rt`, so the runtime must outlive the syncer; the benchmarks
// declare it first for that reason. There is no converter, and i1 is the one IED, simulated and
// running.
gs::SyncSource Source(Runtime& rt) {
  gs::SyncSource s;
  s.runtime = &rt;
  s.converter = []() -> gs::Converter* { return nullptr; };
  s.own = [](const std::string& id) {
    gs::Sample x;
    x.id = id;
    return x;
  };
  auto ied = pyjson::NewObject();
  ied->Set("id", "i1").Set("role", "simulated").Set("state", "running");
  s.ieds = [ied] { return std::map<std::string, pyjson::ObjectPtr>{{"i1", ied}}; };
  s.set_message = [](const std::string&) {};
  return s;
}

// One pass over 5000 changed points: its CPU and its number of update requests.
void BM_FullPass5000(benchmark::State& state) {
  Runtime rt;
  auto worker = std::make_shared<Worker>();
  auto points = Points(5000);
  base::FakeClock clock;
  // With false the benchmark drives the queue itself: the due work runs inside RunDue, on the
  // thread whose CPU is measured.
  base::TimerQueue timers(&clock, false);
  auto sync = std::make_shared<gs::Syncer>(Source(rt), worker, *points, clock, timers);
  sync->Start();
  double tick = 0;
  double cpu = 0;
  int passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tick += 1;
    // Since `tick` grows by one per pass, every point gets a new value each time: point 7 goes 8,
    // 9, 10.
    for (int i = 0; i < 5000; ++i) rt.Set("r" + std::to_string(i), tick + i);
    sync->MarkAll();
    // Fake time moves on by one pass spacing so that the marked pass is due when RunDue is called.
    clock.Advance(gs::kPassSpacing);
    int before = worker->updates;
    state.ResumeTiming();
    double t0 = ThreadCPUms();
    timers.RunDue();
    cpu += ThreadCPUms() - t0;
    ++passes;
    state.counters["updates_per_pass"] = worker->updates - before;
  }
  state.counters["cpu_ms_per_pass"] = cpu / std::max(passes, 1);
  sync->Close();
}
BENCHMARK(BM_FullPass5000)->Unit(benchmark::kMillisecond)->Iterations(20);

// Every 10 ms all 5000 points change for 3 s on the real timer thread: passes per second.
void BM_PassesPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    Runtime rt;
    auto worker = std::make_shared<Worker>();
    auto points = Points(5000);
    base::RealClock clock;
    base::TimerQueue timers(&clock);
    auto sync = std::make_shared<gs::Syncer>(Source(rt), worker, *points, clock, timers);
    sync->Start();
    std::atomic<int> full_passes{0};
    auto t0 = std::chrono::steady_clock::now();
    double tick = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
      tick += 1;
      for (int i = 0; i < 5000; ++i) rt.Set("r" + std::to_string(i), tick);
      // One notice with an empty ref follows the 5000 writes, in place of a notice for each point.
      rt.sub(gs::Change{"i1", ""});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sync->Close();
    timers.Close();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["updates_per_s"] = worker->updates / secs;
    // Ten update requests count as one pass: 300 requests in 3 s are 100 updates and 10 passes a
    // second.
    state.counters["passes_per_s"] = worker->updates / 10.0 / secs;
  }
}
BENCHMARK(BM_PassesPerSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

// A change notice of one point → the update request that carries it, 200 times (p50, p99).
void BM_NoticeToUpdate(benchmark::State& state) {
  for (auto _ : state) {
    Runtime rt;
    auto worker = std::make_shared<Worker>();
    auto points = Points(5000);
    for (int i = 0; i < 5000; ++i) rt.Set("r" + std::to_string(i), 0);
    base::RealClock clock;
    base::TimerQueue timers(&clock);
    auto sync = std::make_shared<gs::Syncer>(Source(rt), worker, *points, clock, timers);
    sync->Start();
    {
      // Lets the first sending of all 5000 points go out, for at most 5 s, so that it does not mix
      // with the measured notices.
      std::unique_lock lock(worker->mu);
      worker->cv.wait_for(lock, std::chrono::seconds(5),
                          [&] { return worker->seen.size() == 5000; });
    }
    std::vector<double> ms;
    for (int k = 0; k < 200; ++k) {
      // Steps of seven give 200 different points: k = 3 picks p21 with ref r21, and the last, k =
      // 199, picks p1393.
      std::string id = "p" + std::to_string(k * 7 % 5000);
      rt.Set("r" + id.substr(1), k + 1.5);
      // Pauses of 0 to 120 ms spread the notices over different moments of the pass spacing. The
      // clock starts after the pause, so it is not counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(k % 13 * 10));
      auto sent = std::chrono::steady_clock::now();
      rt.sub(gs::Change{"i1", "r" + id.substr(1)});
      std::unique_lock lock(worker->mu);
      // Only a sending at or after the notice counts, not an older one of the same id. If the
      // request went out before this wait began, the condition already holds and nothing is
      // missed.
      worker->cv.wait_for(lock, std::chrono::seconds(2), [&] { return worker->seen[id] >= sent; });
      ms.push_back(std::chrono::duration<double, std::milli>(worker->seen[id] - sent).count());
    }
    sync->Close();
    timers.Close();
    std::sort(ms.begin(), ms.end());
    // With 200 samples these are the sorted entries 100 and 198.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
}
BENCHMARK(BM_NoticeToUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);

// Saving swaps the section pointer in memory, and the next Gateway call returns what was saved
// last.
class Projects : public gs::Projects {
 public:
  pyjson::ObjectPtr section;
  pyjson::ListPtr ieds = pyjson::NewList();
  pyjson::ObjectPtr Gateway() override { return section; }
  pyjson::ListPtr IEDs() override { return ieds; }
  void SaveGateway(const pyjson::ObjectPtr& s) override { section = s; }
};

// SetOwnValue on a saved list of 5000 points (1000 own) beside 500 IEDs.
void BM_SetOwnValue(benchmark::State& state) {
  Projects projects;
  Runtime rt;
  for (int i = 0; i < 500; ++i) {
    auto ied = pyjson::NewObject();
    ied->Set("id", "ied" + std::to_string(i)).Set("name", "IED" + std::to_string(i));
    projects.ieds->push_back(ied);
  }
  auto list = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    auto p = pyjson::NewObject();
    // Own points take addresses 40001 to 41000 and IED points 31001 to 35000, so no address occurs
    // twice.
    if (i < 1000) {
      p->Set("id", "own:" + std::to_string(i))
          .Set("kind", "integer")
          .Set("source", "manual")
          .Set("address", int64_t{40001 + i})
          .Set("value", int64_t{0});
    } else {
      p->Set("id", "p" + std::to_string(i))
          .Set("kind", "float")
          .Set("ied", "ied1")
          .Set("ref", "r" + std::to_string(i))
          .Set("address", int64_t{30001 + i});
    }
    list->push_back(p);
  }
  auto points = pyjson::NewObject();
  points->Set("iec104", list);
  projects.section = pyjson::NewObject();
  projects.section->Set("protocol", "iec104").Set("points", points);
  gs::Manager m(projects, rt, nullptr, "/nonexistent/tavrin_gateway");
  int64_t v = 0;
  // The ids cycle through the 1000 own points while the value keeps rising, so a point comes round
  // with a value 1000 higher and no call repeats what is stored.
  for (auto _ : state) m.SetOwnValue("own:" + std::to_string(v % 1000), ++v);
}
BENCHMARK(BM_SetOwnValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
