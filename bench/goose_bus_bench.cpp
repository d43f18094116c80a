// The GOOSE engine worker as the main program runs it (the real tavrin_goose process):
// - BusToInbox/100/1000: 100 simulated IEDs, each putting a 300-byte frame on the bus 1000 times
//   a second for 10 s, one socket per IED. Counters: lost frames (target 0), p50_us and p99_us
//   from the send on the bus to the arrival in the inbox (target p99 under 1 ms), the engine's
//   CPU as a percentage of one core (target at most 35 %) and its CPU time per frame
//   (cpu_us_per_frame, about 3.5 us at the target), and its wake-ups a second
//   (engine_wakeups_per_s: context switches of all its threads). The inbox takes the engine's
//   segmented sends whole and splits them where it reads, as the listener's inbox does.
// - BusToInbox/10/1000 and /50/1000: the same at a tenth and at half of that load.
// - IdleEngine: an engine with 100 opened IEDs and an inbox but no traffic, for 5 s: wake-ups
//   (context switches) of all its threads; an idle engine keeps no timer, so the target is 0.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_stat.h"
#include "goose_worker.h"
#include "netio/clock.h"
#include "tavrin_goose/test_frames.h"

namespace {

using goose_test::IedWorker;
using goose_test::json;
using goose_test::kEngine;

constexpr size_t kFrameBytes = 300;

struct Run {
  IedWorker engine{kEngine};
  netio::UdpSocket inbox = goose_test::LoopbackSocket();
  uint16_t bus_port = 0;
  std::vector<std::vector<uint8_t>> frames;  // one per IED, its send time in the last 8 bytes
  std::vector<netio::UdpSocket> senders;

  explicit Run(int ieds) {
    json list = json::array();
    for (int k = 0; k < ieds; ++k) {
      list.push_back({{"id", "IED" + std::to_string(k)},
                      {"gocb_refs", {"IED" + std::to_string(k) + "LD0/LLN0$GO$g"}}});
    }
    const json opened = engine.Ok("open", {{"ieds", list}});
    bus_port = opened["port"].get<uint16_t>();
    inbox.SetBuffers(4 * 1024 * 1024);
    // As the listener's inbox does: a segmented send of the engine arrives whole.
    inbox.ReceiveSegmented();
    engine.Ok("deliver", {{"port", inbox.port()}});
    for (int k = 0; k < ieds; ++k) {
      const std::string id = "IED" + std::to_string(k);
      frames.push_back(tavrin_goose::test::GooseFrame(goose_test::MacOf(opened["sources"][id]),
                                                      id + "LD0/LLN0$GO$g", kFrameBytes));
      senders.push_back(goose_test::LoopbackSocket());
    }
  }
};

void BusToInbox(benchmark::State& state) {
  const int ieds = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  constexpr int kSeconds = 10;
  for (auto _ : state) {
    Run run(ieds);
    const uint64_t total = static_cast<uint64_t>(ieds) * rate * kSeconds;
    std::vector<uint32_t> latency_ns;
    latency_ns.reserve(total);
    std::atomic<bool> sending{true};
    std::thread receiver([&] {
      // Batches of what waits, so that the measuring side keeps up with the engine; each
      // frame's arrival is the moment its batch was read.
      constexpr size_t kBatch = 64;
      std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(65536));
      std::vector<netio::UdpSocket::Received> received;
      for (auto& buffer : buffers) received.push_back({buffer, 0, {}});
      uint64_t idle_since = 0;
      for (;;) {
        const size_t n = run.inbox.ReceiveMany(received);
        if (n == 0) {
          const uint64_t now = netio::MonotonicNs();
          if (!sending && idle_since != 0 && now - idle_since > 500'000'000) break;
          if (idle_since == 0) idle_since = now;
          pollfd p{run.inbox.fd(), POLLIN, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        const uint64_t now = netio::MonotonicNs();
        idle_since = 0;
        for (size_t k = 0; k < n; ++k) {
          netio::UdpSocket::ForEachDatagram(received[k], [&](std::span<const uint8_t> datagram) {
            if (datagram.size() != kFrameBytes + 1) return;
            uint64_t sent_at = 0;
            std::memcpy(&sent_at, datagram.data() + datagram.size() - 8, 8);
            latency_ns.push_back(
                static_cast<uint32_t>(std::min<uint64_t>(now - sent_at, UINT32_MAX)));
          });
        }
      }
    });
    const uint64_t ticks_before = bench::ChildTicks("tavrin_goose");
    const uint64_t wakeups_before = bench::ChildWakeups("tavrin_goose");
    const uint64_t start = netio::MonotonicNs();
    const uint64_t period_ns = 1'000'000'000ull / static_cast<uint64_t>(rate);
    uint64_t sent = 0;
    for (int round = 0; round < rate * kSeconds; ++round) {
      const uint64_t due = start + static_cast<uint64_t>(round) * period_ns;
      while (netio::MonotonicNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
      for (int k = 0; k < ieds; ++k) {
        std::vector<uint8_t>& frame = run.frames[static_cast<size_t>(k)];
        const uint64_t now = netio::MonotonicNs();
        std::memcpy(frame.data() + frame.size() - 8, &now, 8);
        if (run.senders[static_cast<size_t>(k)].SendTo(
                frame, netio::ParseEndpoint("127.0.0.1", run.bus_port)))
          ++sent;
      }
    }
    const double seconds = static_cast<double>(netio::MonotonicNs() - start) / 1e9;
    const uint64_t ticks = bench::ChildTicks("tavrin_goose") - ticks_before;
    const uint64_t wakeups = bench::ChildWakeups("tavrin_goose") - wakeups_before;
    sending = false;
    receiver.join();
    std::sort(latency_ns.begin(), latency_ns.end());
    const auto quantile = [&](double q) {
      return latency_ns.empty()
                 ? 0.0
                 : latency_ns[static_cast<size_t>(q * static_cast<double>(latency_ns.size() - 1))] /
                       1000.0;
    };
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["lost"] = static_cast<double>(sent - latency_ns.size());
    state.counters["p50_us"] = quantile(0.50);
    state.counters["p99_us"] = quantile(0.99);
    state.counters["max_us"] = quantile(1.0);
    const double cpu_seconds =
        static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["engine_cpu_pct"] = 100.0 * cpu_seconds / seconds;
    state.counters["engine_wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
    state.counters["cpu_us_per_frame"] =
        sent == 0 ? 0.0 : 1e6 * cpu_seconds / static_cast<double>(sent);
    const json stats = run.engine.Ok("stats");
    state.counters["bus_frames"] = stats["bus_frames"].get<double>();
    state.counters["delivered_app"] = stats["delivered_app"].get<double>();
    state.counters["bus_rejected"] = stats["bus_rejected"].get<double>();
    state.counters["no_inbox"] = stats["no_inbox"].get<double>();
  }
}
BENCHMARK(BusToInbox)
    ->Args({10, 1000})
    ->Args({50, 1000})
    ->Args({100, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void IdleEngine(benchmark::State& state) {
  for (auto _ : state) {
    Run run(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = bench::ChildWakeups("tavrin_goose");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["wakeups"] = static_cast<double>(bench::ChildWakeups("tavrin_goose") - before);
  }
}
BENCHMARK(IdleEngine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
