// The IEC 61850 server's attribute updates and reports, with our MMS client on loopback:
// - UpdateBatch4096: 4,096 attributes updated in one locked batch (lock, update each, unlock);
//   with reporting:1 an enabled unbuffered block holds all of them, so every batch also makes a
//   4,096-member report (only the batch is timed; the next batch waits for that report).
// - UpdateToReport: the latency from one update to its report arriving at the client (BufTm 0),
//   p50_us and p99_us.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iec61850/model_reader.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"

namespace {

using iec61850::DataAttribute;
using mms::Value;

constexpr int kAttributes = 4096;

// GGIO1 with 4,096 single points in the dataset All, GGIO2 with one in the dataset One, and an
// unbuffered block on each (dchg, SeqNum only, BufTm 0, no integrity).
std::string ModelText() {
  std::string text = "MODEL(B){\nLD(LD0){\nLN(LLN0){\nDS(All){\n";
  for (int i = 0; i < kAttributes; ++i) text += fmt::format("DE(GGIO1$ST$Ind{}$stVal);\n", i);
  text += "}\nDS(One){\nDE(GGIO2$ST$Ind0$stVal);\n}\n";
  text += "RC(urcbAll01 All 0 All 1 1 1 0 0);\nRC(urcbOne01 One 0 One 1 1 1 0 0);\n}\n";
  for (const char* ln : {"GGIO1", "GGIO2"}) {
    text += fmt::format("LN({}){{\n", ln);
    const int count = std::string(ln) == "GGIO1" ? kAttributes : 1;
    for (int i = 0; i < count; ++i) {
      text += fmt::format("DO(Ind{} 0){{\nDA(stVal 0 0 0 1 0)=0;\nDA(q 0 23 0 2 0);\n}}\n", i);
    }
    text += "}\n";
  }
  return text + "}\n}\n";
}

// Counts the reports of each block as the client receives them.
struct Env {
  Env() : ied(iec61850::ReadModel(ModelText())) {
    for (int i = 0; i < kAttributes; ++i) {
      all.push_back(&ied.Attribute(fmt::format("BLD0/GGIO1.Ind{}.stVal", i)));
    }
    one = &ied.Attribute("BLD0/GGIO2.Ind0.stVal");
    client.connection.SetReportHandler([this](const mms::InformationReport& pdu) {
      const iec61850::Report report = iec61850::ParseReport(pdu);
      std::lock_guard lock(mu);
      (report.rpt_id == "All" ? all_reports : one_reports) += 1;
      cv.notify_all();
    });
    for (const char* rcb : {"LLN0$RP$urcbAll01$RptEna", "LLN0$RP$urcbOne01$RptEna"}) {
      client.Write("BLD0", rcb, Value::Boolean(true));
    }
  }
  void WaitFor(const size_t& counter, size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return counter >= count; });
  }
  size_t Count(const size_t& counter) {
    std::lock_guard lock(mu);
    return counter;
  }

  iec61850::testing::IedRunner ied;
  iec61850::testing::ReportClient client{ied.port()};
  std::vector<DataAttribute*> all;
  DataAttribute* one = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  size_t all_reports = 0;
  size_t one_reports = 0;
  // The values last written: every run of a benchmark goes on from them, so that each update
  // is a change.
  bool all_flag = false;
  bool one_flag = false;
};

Env& Shared() {
  static Env env;
  return env;
}

void BM_UpdateBatch4096(benchmark::State& state) {
  Env& env = Shared();
  iec61850::IedServer& server = env.ied.server();
  const bool reporting = state.range(0) != 0;
  // Without reporting, the values go to attributes that no dataset holds.
  std::vector<DataAttribute*> targets = env.all;
  if (!reporting) {
    for (DataAttribute*& a : targets) a = static_cast<DataAttribute*>(a->parent()->Child("q"));
  }
  bool& flag = env.all_flag;
  for (auto _ : state) {
    flag = !flag;
    const size_t expected = env.Count(env.all_reports) + 1;
    const auto start = std::chrono::steady_clock::now();
    server.Lock();
    for (DataAttribute* a : targets) {
      if (reporting) {
        server.Update(*a, Value::Boolean(flag));
      } else {
        Value q = Value::BitString(13);
        q.SetBit(1, flag);
        server.Update(*a, std::move(q));
      }
    }
    server.Unlock();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (reporting) {
      env.ied.Wake();
      env.WaitFor(env.all_reports, expected);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAttributes);
}
BENCHMARK(BM_UpdateBatch4096)->ArgName("reporting")->Arg(0)->Arg(1)->UseManualTime();

void BM_UpdateToReport(benchmark::State& state) {
  Env& env = Shared();
  iec61850::IedServer& server = env.ied.server();
  std::vector<double> latencies_us;
  bool& flag = env.one_flag;
  for (auto _ : state) {
    flag = !flag;
    const size_t expected = env.Count(env.one_reports) + 1;
    const auto start = std::chrono::steady_clock::now();
    server.Lock();
    server.Update(*env.one, Value::Boolean(flag));
    server.Unlock();
    env.ied.Wake();
    env.WaitFor(env.one_reports, expected);
    const auto end = std::chrono::steady_clock::now();
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us[std::min(
        latencies_us.size() - 1,
        static_cast<size_t>(q * static_cast<double>(latencies_us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_UpdateToReport)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
