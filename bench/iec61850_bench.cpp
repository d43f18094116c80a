// The IEC 61850 server's attribute updates and reports, with our MMS client on loopback:
// - UpdateBatch4096: 4,096 attributes updated in one locked batch (lock, update each, unlock);
//   with reporting:1 an enabled unbuffered block holds all of them, so every batch also makes a
//   4,096-member report (only the batch is timed; the next batch waits for that report).
// - UpdateToReport: the latency from one update to its report arriving at the client (BufTm 0),
//   p50_us and p99_us.
// - ReadBesideHostileRequests: one attribute read while 8 other connections each keep 3 Reads
//   outstanding that name a logical node of 700 statuses (about 16 KB) as often as a request
//   holds (each refused); p50_ms and max_ms of the honest reads, and the hostile requests
//   answered meanwhile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/model_reader.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"
#include "mms/client/connection.h"
#include "mms/client/error.h"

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

// A device whose GGIO1 holds 700 single-point statuses with a description each.
std::string LargeNodeText() {
  std::string text = "MODEL(H){\nLD(LD0){\nLN(GGIO1){\n";
  for (int i = 0; i < 700; ++i) {
    text += fmt::format(
        "DO(Ind{} 0){{\nDA(stVal 0 0 0 1 0);\nDA(q 0 23 0 2 0);\nDA(t 0 22 0 0 0);\n"
        "DA(d 0 20 5 0 0)=\"s\";\n}}\n",
        i);
  }
  return text + "}\n}\n}\n";
}

void BM_ReadBesideHostileRequests(benchmark::State& state) {
  iec61850::IedServerOptions options;
  options.mms.max_connections = 9;
  iec61850::testing::IedRunner ied(iec61850::ReadModel(LargeNodeText()), options);
  const mms::ObjectName node = mms::ObjectName::Domain("HLD0", "GGIO1");
  mms::ReadRequest hostile{false, {}};
  while (mms::Encode(mms::ConfirmedRequest{1u << 30, hostile}).size() <= 65000) {
    hostile.access.variables.push_back({node, {}});
  }
  hostile.access.variables.pop_back();
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::jthread> peers;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_shared<mms::client::Connection>();
    c->Connect("127.0.0.1", ied.port());
    for (int k = 0; k < 3; ++k) {
      peers.emplace_back([&, c] {
        while (!stop) {
          try {
            c->Request(hostile);
          } catch (const mms::client::ClientError&) {
            ++answered;
          }
        }
      });
    }
  }
  mms::client::Connection honest;
  honest.Connect("127.0.0.1", ied.port());
  const mms::ObjectName one = mms::ObjectName::Domain("HLD0", "GGIO1$ST$Ind0$stVal");
  std::vector<double> ms;
  const long before = answered;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(honest.Read(one));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  state.counters["hostile_answered"] = static_cast<double>(answered - before);
  stop = true;
  peers.clear();
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_ReadBesideHostileRequests)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
