// The Sampled Values listener at its limit, on a veth pair in a network namespace of its own
// (run as root): 16 streams of 4000 ASDU/s each (64,000 ASDU/s, 9-2LE with 8 channels) for 30 s
// (TRV_SV_BENCH_SECONDS changes it). Reported: the ASDUs sent and received, samples counted as
// lost, the spread of each stream's "sv_rx" intervals (the target is 500 +- 50 ms) and the
// listener's CPU use in cores (the target is at most 1; the sender's own CPU is left out).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture/adapter_id.h"
#include "capture/capture.h"
#include "sv/frame.h"
#include "tavrin_live/sv_listener.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each stream number from 0 to 15 is carried into the MAC address, the APPID, the svID and the
// report key, so frames and subscriptions stay paired as long as both sides loop over this
// constant.
constexpr int kStreams = 16;
// Serves both as the frames a stream sends per second and as the value at which smpCnt wraps. It
// has to stay a multiple of the 80 samples in a cycle, or the waveform would jump at each wrap;
// 4000 / 80 gives 50 cycles a second.
constexpr int kRate = 4000;
// Set by main once the veth pair and the capture library are ready, before the benchmarks run;
// while false, the benchmark skips itself with an error.
bool g_namespace = false;

// User plus system time. For RUSAGE_SELF it covers all threads of the process, the sender's too,
// which is why the sender's share is measured separately and subtracted.
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the clock of the calling thread, so both readings for the sender have to be taken inside
// its own thread.
double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The last octet is the stream number plus one: stream 0 ends in 01, stream 15 in 10 hex. The
// listener's subscriptions are formatted from the same address.
sv::MacAddress Mac(int stream) {
  return {0x01, 0x0C, 0xCD, 0x04, 0x00, static_cast<uint8_t>(stream + 1)};
}

// Pre-encoded frames of one stream for a whole second of counters; only smpCnt changes.
std::vector<std::vector<uint8_t>> StreamFrames(int stream) {
  // Encoding ahead keeps that work out of the paced sending loop, which then only picks a frame by
  // its counter.
  std::vector<std::vector<uint8_t>> frames;
  for (int n = 0; n < kRate; ++n) {
    sv::Frame frame;
    frame.destination = Mac(stream);
    frame.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<uint8_t>(stream)};
    frame.vlan = sv::VlanTag{4, 0, false};
    frame.app_id = static_cast<uint16_t>(0x4000 + stream);
    sv::Asdu asdu;
    asdu.sv_id = "MU" + std::to_string(stream);
    asdu.smp_cnt = static_cast<uint16_t>(n);
    asdu.conf_rev = 1;
    asdu.smp_synch = 2;
    // Each channel takes eight bytes, a 32-bit value and a 32-bit zero word, so the eight channels
    // fill 64 bytes.
    for (int slot = 0; slot < 8; ++slot) {
      // Channels differ in amplitude, from 1000 in slot 0 to 8000 in slot 7. At n = 20, a quarter
      // of the cycle, the cosine is 0.
      const double x = 1000 * (slot + 1) * std::cos(6.283185307179586 * (n % 80) / 80);
      // The step through int32_t keeps negative samples in two's complement: -1000 becomes
      // 0xFFFFFC18.
      const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(x)));
      for (uint32_t word : {v, 0u}) {
        // The highest byte goes first, as the data is big-endian on the wire.
        for (int shift = 24; shift >= 0; shift -= 8) {
          asdu.seq_data.push_back(static_cast<uint8_t>(word >> shift));
        }
      }
    }
    frame.asdus = {asdu};
    frames.push_back(sv::EncodeFrame(frame));
  }
  return frames;
}

void BM_SixteenStreams(benchmark::State& state) {
  if (!g_namespace) {
    state.SkipWithError("needs a network namespace (root) and libpcap");
    return;
  }
  const char* env = std::getenv("TRV_SV_BENCH_SECONDS");
  // Text that is not a number reads as 0 and is raised to 1 second.
  const int seconds = env ? std::max(1, std::atoi(env)) : 30;
  std::vector<std::vector<std::vector<uint8_t>>> frames;
  for (int s = 0; s < kStreams; ++s) frames.push_back(StreamFrames(s));

  for (auto _ : state) {
    std::mutex mu;
    std::map<std::string, std::vector<Clock::time_point>> rx_times;
    std::map<std::string, json> last_rx;
    // Reports arrive while the benchmark thread is busy elsewhere, so the mutex guards both maps.
    // They are declared before the listener and so outlive it. Only the latest report of a stream
    // is kept, which means its counts are taken as running totals.
    tavrin_live::SvListener listener([&](const json& e) {
      if (e.value("event", "") != "sv_rx") return;
      std::lock_guard lock(mu);
      rx_times[e["key"]].push_back(Clock::now());
      last_rx[e["key"]] = e;
    });
    json streams = json::array();
    for (int s = 0; s < kStreams; ++s) {
      streams.push_back({{"key", "s" + std::to_string(s)},
                         {"mac", goose::FormatMac(Mac(s))},
                         {"app_id", 0x4000 + s},
                         {"layout", "9-2LE"},
                         {"per_cycle", 80},
                         {"wrap", kRate},
                         {"channels", {"IA", "IB", "IC", "IN", "VA", "VB", "VC", "VN"}}});
    }
    // The listener sits on one end of the veth pair and is started before the sender opens the
    // other, so that the first frames are not missed.
    listener.Start({{"adapter_guid", capture::AdapterId("svb0")}, {"streams", streams}});
    const double cpu_before = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();

    std::atomic<uint64_t> sent{0};
    double sender_cpu = 0;
    std::thread sender([&] {
      const double cpu0 = ThreadCpuSeconds();
      auto far = capture::Handle::Open("svb1", {});
      const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
      auto next = Clock::now();
      // For 30 s this gives 120,000 rounds of 16 frames, 1,920,000 ASDUs.
      const uint64_t rounds = static_cast<uint64_t>(seconds) * kRate;
      for (uint64_t n = 0; n < rounds; ++n) {
        for (int s = 0; s < kStreams; ++s) far->Send(frames[s][n % kRate]);
        sent += kStreams;
        // The deadline moves by a fixed 250 us and never by the time measured, so a late round is
        // caught up and the mean rate holds. Sleep is taken only when more than 200 us remain: a
        // round ending 40 us in sleeps until 250 us, one ending 60 us in goes straight on to the
        // next.
        next += period;
        const auto now = Clock::now();
        if (next > now + 200us) std::this_thread::sleep_until(next);
      }
      sender_cpu = ThreadCpuSeconds() - cpu0;
    });
    sender.join();
    std::this_thread::sleep_for(600ms);  // the last reports
    // The wall time includes the 600 ms wait, so a perfectly paced 30 s run shows a sender_rate of
    // about 62,700.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_before - sender_cpu;
    // Stopping comes before the lock is taken, so a report still being delivered is not held up by
    // this thread.
    listener.Stop();

    std::lock_guard lock(mu);
    uint64_t received = 0, lost = 0, restarts = 0, outside = 0, intervals = 0;
    double worst = 0;
    for (const auto& [key, e] : last_rx) {
      received += e["asdus"].get<uint64_t>();
      lost += e["lost"].get<uint64_t>();
      restarts += e["restarts"].get<uint64_t>();
    }
    for (const auto& [key, times] : rx_times) {
      // Intervals lie between neighbouring reports, so a stream with a single report adds none.
      for (size_t i = 1; i < times.size(); ++i) {
        const double ms =
            std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
        ++intervals;
        if (ms < 450 || ms > 550) ++outside;
        worst = std::max(worst, std::abs(ms - 500));
      }
    }
    state.counters["sent"] = static_cast<double>(sent.load());
    state.counters["received"] = static_cast<double>(received);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["restarts"] = static_cast<double>(restarts);
    state.counters["rx_intervals"] = static_cast<double>(intervals);
    state.counters["rx_outside_50ms"] = static_cast<double>(outside);
    state.counters["rx_worst_dev_ms"] = worst;
    state.counters["listener_cores"] = cpu / wall;
    state.counters["sender_rate"] = static_cast<double>(sent.load()) / wall;
  }
}
BENCHMARK(BM_SixteenStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The namespace is set up before any benchmark starts a thread, since unshare acts on the calling
// thread and later threads inherit from it. The conditions stop at the first failure and leave
// g_namespace false; the program still runs and reports the benchmark as skipped.
int main(int argc, char** argv) {
  // A namespace of our own, with sysfs mounted again so that only its interfaces show.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
      std::system("mount --make-rprivate / && mount -t sysfs none /sys && ip link set lo up && "
                  "ip link add svb0 type veth peer name svb1 && ip link set svb0 up && "
                  "ip link set svb1 up") == 0) {
    try {
      capture::Load();
      g_namespace = true;
    } catch (const capture::Error&) {
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
