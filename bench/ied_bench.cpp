// The IED simulator worker as the main program runs it (the real tavrin_ied processes):
// - IdleWorkers/100/goose:G: CPU of 100 started workers that nobody talks to, summed over all of
//   them from /proc/PID/stat during 5 s, as a percentage of one core (target: under 1 %). With
//   goose:1 each worker also publishes two GOOSE blocks to a software bus.
// - SleepingThreads/100: the floor under that figure on this machine: 100 threads of this
//   process that only wake every 50 ms (an idle server thread's longest sleep), same measure.
// - UpdateBatchToReport: from writing an update_batch frame to the data-change report arriving
//   at an MMS client (unbuffered block without buffer time); p50_us and p99_us.
// - UpdateBatchToGoose: from writing an update_batch frame to the GOOSE datagram with the new
//   state arriving on the bus; p50_us and p99_us.
// - ReportsWithoutPause/hostile:N: N associations each write IntgPd 1 ms, integrity in TrgOps
//   and RptEna on a block of its own whose dataset has 1,000 members, and read the reports; for
//   20 s: the worker's CPU as a fraction of one core (target: at most 0.25 with one, 0.5 with
//   eight), the reports the clients received and their megabytes (MMS PDUs), and, while fewer than
//   eight take the places, an honest association's reads of one attribute every 10 ms (read_p50_ms,
//   target: within 50 ms; read_p99_ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/ied_worker.h"
#include "child_stat.h"
#include "framechannel/frame_channel.h"
#include "goose_bus.h"
#include "iec61850/report_format.h"
#include "iec61850/server_test_util.h"
#include "netio/clock.h"

namespace {

using ied_test::Bus;
using ied_test::IedWorker;
using ied_test::json;
using ied_test::kWorker;

const std::string kFeeder =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";

uint64_t WorkerTicks() { return bench::ChildTicks("tavrin_ied"); }

const std::string kTwoBlocks =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/goosepub/testdata/two_blocks.cfg";

void IdleWorkers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool goose = state.range(1) != 0;
  Bus bus;
  double percent = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<IedWorker>> workers;
    for (int i = 0; i < count; ++i) {
      auto worker = std::make_unique<IedWorker>(kWorker);
      json args{{"cfg", goose ? kTwoBlocks : kFeeder}, {"ip", "127.0.0.1"}, {"port", 0}};
      if (goose) args["goose"] = {{"publish", true}, {"interface", bus.Interface()}};
      worker->Ok("start", args);
      workers.push_back(std::move(worker));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up work settles
    const uint64_t before = WorkerTicks();
    const uint64_t started = netio::MonotonicMs();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const uint64_t ticks = WorkerTicks() - before;
    const double seconds = static_cast<double>(netio::MonotonicMs() - started) / 1000.0;
    percent =
        100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.PauseTiming();
    for (auto& worker : workers) worker->Call("stop");
    workers.clear();
    state.ResumeTiming();
  }
  state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(IdleWorkers)
    ->ArgsProduct({{100}, {0, 1}})
    ->ArgNames({"workers", "goose"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void SleepingThreads(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  double percent = 0;
  for (auto _ : state) {
    std::atomic<bool> run{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&run] {
        while (run.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const uint64_t started = netio::MonotonicMs();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::getrusage(RUSAGE_SELF, &after);
    const double seconds = static_cast<double>(netio::MonotonicMs() - started) / 1000.0;
    auto us = [](const rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    percent = 100.0 * (us(after) - us(before)) / 1e6 / seconds;
    run = false;
    for (auto& t : threads) t.join();
  }
  state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(SleepingThreads)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Times one iteration from `sent` until now.
void Arrived(benchmark::State& state, std::chrono::steady_clock::time_point sent,
             std::vector<double>& us) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  state.SetIterationTime(elapsed);
  us.push_back(elapsed * 1e6);
}

// Ids of our own requests, apart from the worker driver's numbers.
std::string BatchId(int id) { return fmt::format("b{}", id); }

// Sends the request as one frame and gives the moment it left.
std::chrono::steady_clock::time_point SendBatch(IedWorker& worker, int id, const json& updates) {
  json request{{"version", 1}, {"id", BatchId(id)}, {"op", "update_batch"}, {"updates", updates}};
  const std::string frame = framechannel::EncodeFrame(request);
  const auto sent = std::chrono::steady_clock::now();
  worker.Send(frame);
  return sent;
}

void UpdateBatchToReport(benchmark::State& state) {
  IedWorker worker(kWorker);
  const json started = worker.Ok("start", {{"cfg", kFeeder}, {"ip", "127.0.0.1"}, {"port", 0}});
  iec61850::testing::ReportClient client(started.at("port").get<uint16_t>());
  client.Write("F1CTRL", "LLN0$RP$urcbEv01$RptEna", mms::Value::Boolean(true));
  std::vector<double> us;
  int id = 0;
  for (auto _ : state) {
    const int position = id % 2 == 0 ? 2 : 1;
    const std::string expected = position == 2 ? "10" : "01";
    const auto sent = SendBatch(
        worker, id, json::array({{{"ref", "F1CTRL/XCBR1.Pos.stVal"}, {"value", position}}}));
    for (;;) {
      const iec61850::Report report = client.Next();
      if (!report.members.empty() && report.members[0].index == 0 &&
          mms::ToString(report.members[0].value) == expected) {
        break;
      }
    }
    Arrived(state, sent, us);
    worker.WaitReply(BatchId(id++));
  }
  Percentiles(state, us);
}
BENCHMARK(UpdateBatchToReport)->UseManualTime()->Unit(benchmark::kMicrosecond);

void UpdateBatchToGoose(benchmark::State& state) {
  Bus bus;
  IedWorker worker(kWorker);
  worker.Ok("start", {{"cfg", kTwoBlocks},
                      {"ip", "127.0.0.1"},
                      {"port", 0},
                      {"goose", {{"publish", true}, {"interface", bus.Interface()}}}});
  worker.WaitEvent("goose_publishing", ied_test::kEventWait,
                   [](const json& e) { return e.at("state") == "active"; });
  std::vector<double> us;
  uint32_t st_num = 0;
  while (st_num == 0) {
    const std::vector<uint8_t> datagram = bus.Receive();
    if (datagram.empty()) {
      state.SkipWithError("no GOOSE datagram");
      return;
    }
    const goose::Frame frame = goose::DecodeFrame(datagram);
    if (frame.pdu.gocb_ref.find("gcb01") != std::string::npos) st_num = frame.pdu.st_num;
  }
  int id = 0;
  for (auto _ : state) {
    // Repetitions of the previous state still arrive; drain them first.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (!bus.Receive(std::chrono::milliseconds(0)).empty()) {
    }
    state.ResumeTiming();
    const auto sent = SendBatch(
        worker, id, json::array({{{"ref", "TLD0/GGIO1.Ind1.stVal"}, {"value", id % 2 == 0}}}));
    for (;;) {
      const std::vector<uint8_t> datagram = bus.Receive();
      if (datagram.empty()) {
        state.SkipWithError("no GOOSE datagram");
        return;
      }
      const goose::Frame frame = goose::DecodeFrame(datagram);
      if (frame.pdu.gocb_ref.find("gcb01") != std::string::npos && frame.pdu.st_num > st_num) {
        st_num = frame.pdu.st_num;
        break;
      }
    }
    Arrived(state, sent, us);
    worker.WaitReply(BatchId(id++));
  }
  Percentiles(state, us);
}
BENCHMARK(UpdateBatchToGoose)->UseManualTime()->Unit(benchmark::kMicrosecond);

void ReportsWithoutPause(benchmark::State& state) {
  constexpr int kMembers = 1000;
  constexpr int kPlaces = 8;  // the associations one IED serves
  const int hostile = static_cast<int>(state.range(0));
  char cfg[] = "/tmp/wide_reports_XXXXXX";
  const int fd = ::mkstemp(cfg);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  std::ofstream(cfg) << iec61850::testing::WideReportModel(kMembers, kPlaces, 0);
  for (auto _ : state) {
    IedWorker worker(kWorker);
    const json started = worker.Ok("start", {{"cfg", cfg}, {"ip", "127.0.0.1"}, {"port", 0}});
    const uint16_t port = started.at("port").get<uint16_t>();
    std::atomic<uint64_t> reports{0};
    std::atomic<uint64_t> octets{0};
    std::vector<std::unique_ptr<mms::client::Connection>> peers;
    for (int i = 1; i <= hostile; ++i) {
      auto peer = std::make_unique<mms::client::Connection>();
      peer->SetReportHandler([&reports, &octets](const mms::InformationReport& pdu) {
        ++reports;
        octets += mms::Encode(pdu).size();
      });
      peer->Connect("127.0.0.1", port);
      const std::string block = fmt::format("LLN0$RP$urcbW{:02}$", i);
      auto write = [&](const std::string& name, const mms::Value& value) {
        peer->Write(mms::ObjectName::Domain("WIDELD0", block + name), value);
      };
      write("IntgPd", mms::Value::Unsigned(1, 32));
      write("TrgOps", iec61850::OptionBits(6, iec61850::kTrgIntegrity));
      write("RptEna", mms::Value::Boolean(true));
      peers.push_back(std::move(peer));
    }
    std::atomic<bool> reading{hostile < kPlaces};
    std::vector<double> read_ms;
    std::thread honest;
    if (reading) {
      honest = std::thread([&] {
        mms::client::Connection reader;
        reader.Connect("127.0.0.1", port);
        while (reading.load()) {
          const auto asked = std::chrono::steady_clock::now();
          reader.Read(mms::ObjectName::Domain("WIDELD0", "LLN0$ST$Mod$stVal"));
          read_ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                  .count());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t ticks_before = WorkerTicks();
    const uint64_t octets_before = octets.load();
    const uint64_t reports_before = reports.load();
    const uint64_t started_ms = netio::MonotonicMs();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double seconds = static_cast<double>(netio::MonotonicMs() - started_ms) / 1000.0;
    state.counters["cpu_of_one_core"] = static_cast<double>(WorkerTicks() - ticks_before) /
                                        static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.counters["report_MB"] = static_cast<double>(octets.load() - octets_before) / 1e6;
    state.counters["reports"] = static_cast<double>(reports.load() - reports_before);
    reading = false;
    if (honest.joinable()) honest.join();
    if (!read_ms.empty()) {
      std::sort(read_ms.begin(), read_ms.end());
      state.counters["read_p50_ms"] = read_ms[read_ms.size() / 2];
      state.counters["read_p99_ms"] =
          read_ms[std::min(read_ms.size() - 1, read_ms.size() * 99 / 100)];
    }
    state.PauseTiming();
    peers.clear();
    worker.Call("stop");
    state.ResumeTiming();
  }
  ::unlink(cfg);
}
BENCHMARK(ReportsWithoutPause)
    ->ArgName("hostile")
    ->Arg(1)
    ->Arg(7)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
