// The SCADA master's received values: one master_values burst of 5000 rows merged into the
// table and the 5000 display rows built from it (the event handler and Points, as a device's
// general interrogation and the page's refresh cause them), alone and while another thread
// takes the table lock 10,000 times a second as the converter's samples do; beside it the
// display rows alone (gateway::Rows), to read the first as a ratio. Every burst changes every
// value, so each merge raises each row's change counter. Then a full table: one small frame's
// merge into it and one page of its display rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/master.h"
#include "gateway/service/master.h"
#include "gateway/settings.h"

namespace {

namespace gs = gateway::service;
using pyjson::Value;

constexpr int kRows = 5000;

class Projects : public gs::Projects {
 public:
  Projects() {
    auto master = gateway::EmptyMaster();
    master->Set("host", "127.0.0.1");
    section_ = pyjson::NewObject();
    section_->Set("role", "gateway").Set("master", master);
  }
  pyjson::ObjectPtr Gateway() override { return section_; }
  pyjson::ListPtr IEDs() override { return pyjson::NewList(); }
  void SaveGateway(const pyjson::ObjectPtr& s) override { section_ = s; }

 private:
  pyjson::ObjectPtr section_;
};

// A burst of IEC 104 values: singles, doubles and floats, all different from the last burst.
pyjson::ObjectPtr Burst(int round) {
  auto values = pyjson::NewList();
  values->reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto row = pyjson::NewObject();
    int kind = i % 3;
    row->Set("group", kind == 0 ? "single" : kind == 1 ? "double" : "float")
        .Set("type", kind == 0 ? "M_SP_TB_1" : kind == 1 ? "M_DP_TB_1" : "M_ME_TF_1")
        .Set("address", int64_t{1000 + i})
        .Set("value", kind == 2 ? Value(i * 0.5 + round) : Value(int64_t{(i + round) % 2 + 1}))
        .Set("quality", int64_t{0})
        .Set("time_ms", int64_t{1'700'000'000'000} + round)
        .Set("cause", "interrogated");
    values->push_back(row);
  }
  auto event = pyjson::NewObject();
  event->Set("event", "master_values").Set("values", values);
  return event;
}

// Merge plus display rows, each iteration timed by hand; p50 and p99 as counters (ms).
void RunBurst(benchmark::State& state, bool contended) {
  Projects projects;
  gs::Master master(projects, nullptr, "/nonexistent/tavrin_master");
  std::vector<pyjson::ObjectPtr> bursts = {Burst(0), Burst(1)};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> samples{0};
  std::thread sampler;
  if (contended) {
    sampler = std::thread([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        master.WithTable([&](const pyjson::Object& table, const pyjson::ListPtr&) {
          if (const Value* row = table.Find("float:1002"); row && row->IsObject())
            benchmark::DoNotOptimize(gateway::CopyObject(*row->AsObject()));
        });
        ++samples;
        next += std::chrono::microseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<double> ms;
  int round = 0;
  size_t rows = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    master.Event(bursts[round++ % 2]);
    rows = master.Points()->size();
    double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1e3);
  }
  stop = true;
  if (sampler.joinable()) sampler.join();
  std::sort(ms.begin(), ms.end());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  if (contended) state.counters["lock_takes"] = static_cast<double>(samples.load());
}

void BM_ValuesBurstAndRows(benchmark::State& state) { RunBurst(state, false); }
void BM_ValuesBurstAndRowsUnderSampling(benchmark::State& state) { RunBurst(state, true); }

// gateway::Rows of the same 5000-row table alone.
void BM_RowsAlone(benchmark::State& state) {
  pyjson::Object table;
  gateway::Merge(table, *Burst(0)->Find("values")->AsList());
  pyjson::List unticked;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rows = gateway::Rows(table, "iec104", unticked, nullptr, true);
    benchmark::DoNotOptimize(rows);
    double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1e3);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// gateway::Merge of the bursts alone, into a table that holds every key already.
void BM_MergeAlone(benchmark::State& state) {
  pyjson::Object table;
  std::vector<pyjson::ObjectPtr> bursts = {Burst(0), Burst(1)};
  gateway::Merge(table, *bursts[1]->Find("values")->AsList());
  int round = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::Merge(table, *bursts[round++ % 2]->Find("values")->AsList()));
}

// A device that filled the table (65,536 rows) and then sends frames of 10 changed values, as a
// fast-updating outstation does: one frame's merge into the received table costs the frame, not
// the table; and one page of display rows (the points answer) of the full table.
pyjson::ObjectPtr FrameOf(int first, int round) {
  auto values = pyjson::NewList();
  for (int a = first; a < first + 10; ++a) {
    auto row = pyjson::NewObject();
    row->Set("group", "float")
        .Set("type", "M_ME_TF_1")
        .Set("address", int64_t{a})
        .Set("value", Value(a * 0.5 + round))
        .Set("quality", int64_t{0})
        .Set("time_ms", int64_t{1'700'000'000'000} + round)
        .Set("cause", "spontaneous");
    values->push_back(row);
  }
  auto event = pyjson::NewObject();
  event->Set("event", "master_values").Set("values", values);
  return event;
}

void FillTable(gs::Master& master) {
  for (int first = 0; first < 70000; first += 10) master.Event(FrameOf(first, 0));
}

void BM_FrameIntoAFullTable(benchmark::State& state) {
  Projects projects;
  gs::Master master(projects, nullptr, "/nonexistent/tavrin_master");
  FillTable(master);
  std::vector<pyjson::ObjectPtr> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(FrameOf(i * 1000, i));
  size_t i = 0;
  for (auto _ : state) master.Event(frames[i++ % frames.size()]);
  state.counters["rows"] = static_cast<double>(master.Status()->Find("points")->AsInt());
  state.counters["frames_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PageOfAFullTable(benchmark::State& state) {
  Projects projects;
  gs::Master master(projects, nullptr, "/nonexistent/tavrin_master");
  FillTable(master);
  size_t bytes = 0;
  for (auto _ : state) {
    auto [rows, total] = master.PointsPage(0, 5000);
    bytes = pyjson::Compact(Value(rows)).size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_MergeAlone)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FrameIntoAFullTable)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_PageOfAFullTable)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ValuesBurstAndRows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ValuesBurstAndRowsUnderSampling)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(BM_RowsAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
