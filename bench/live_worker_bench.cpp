// The live worker's hot paths, in process against an IED server on loopback:
// - Read2000: one `read` of 2000 FLOAT32 references (target: at most 1 s).
// - Discover100: `discover` of a generated model of 100 logical nodes (target: at most 2 s);
//   frame_bytes is the size of the reply's frame text, far below the 16 MiB frame limit.
// - Inbox: the GOOSE listener's inbox fed 20,000 frames/s from 50 publishers for one second;
//   handled/sent must be 1 (no drops), cpu_pct is the process's CPU time over the wall time
//   (target: at most 50 % of a core, the sender included), rx_events the goose_rx events (one
//   per publisher: events only on change).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/frame_channel.h"
#include "goose/frame.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "netio/udp.h"
#include "tavrin_live/goose_listener.h"
#include "tavrin_live/worker.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One logical device with `nodes` GGIO nodes of `objects` analogue inputs each (mag.f, q, t).
std::string GeneratedModel(int nodes, int objects) {
  std::string text = "MODEL(B1){\nLD(LD0){\nLN(LLN0){\nDO(Mod 0){\nDA(stVal 0 12 0 1 0)=1;\n}\n}\n";
  for (int n = 1; n <= nodes; ++n) {
    text += fmt::format("LN(GGIO{}){{\n", n);
    for (int o = 1; o <= objects; ++o) {
      text += fmt::format(
          "DO(AnIn{} 0){{\nDA(mag 0 27 1 5 0){{\nDA(f 0 10 1 5 0)={}.5;\n}}\n"
          "DA(q 0 23 1 2 0);\nDA(t 0 22 1 0 0);\n}}\n",
          o, o);
    }
    text += "}\n";
  }
  return text + "}\n}\n";
}

struct Session {
  explicit Session(const std::string& model)
      : ied(iec61850::ReadModel(model), iec61850::IedServerOptions{}),
        worker([this](const json& frame) {
          if (frame.contains("id")) last = frame;
        }) {
    Call("connect", {{"ip", "127.0.0.1"}, {"port", ied.port()}});
  }
  json Call(const std::string& op, json args) {
    args["version"] = 1;
    args["id"] = op;
    args["op"] = op;
    worker.Handle(args);
    return last;
  }
  iec61850::testing::IedRunner ied;
  json last;
  tavrin_live::Worker worker;
};

void Read2000(benchmark::State& state) {
  Session session(GeneratedModel(20, 100));
  json refs = json::array();
  for (int n = 1; n <= 20; ++n) {
    for (int o = 1; o <= 100; ++o) {
      refs.push_back({{"ref", fmt::format("B1LD0/GGIO{}.AnIn{}.mag.f", n, o)}, {"fc", "MX"}});
    }
  }
  const json request{{"refs", refs}};
  size_t errors = 0;
  for (auto _ : state) {
    const json reply = session.Call("read", request);
    for (const json& v : reply["result"]["values"]) errors += v.contains("error") ? 1 : 0;
    if (reply["result"]["values"].size() != 2000) state.SkipWithError("not 2000 entries");
  }
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(Read2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Discover100(benchmark::State& state) {
  Session session(GeneratedModel(100, 10));
  size_t bytes = 0;
  for (auto _ : state) {
    const json reply = session.Call("discover", json::object());
    if (reply["result"]["ok"] != true) state.SkipWithError("discover failed");
    bytes = framechannel::EncodeFrame(reply).size();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Discover100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Inbox(benchmark::State& state) {
  constexpr int kPublishers = 50;
  constexpr int kRate = 20000;
  std::atomic<size_t> rx_events{0};
  std::mutex stats_mu;
  json stats;
  tavrin_live::GooseListener listener([&](const json& frame) {
    if (frame["event"] == "goose_rx") rx_events.fetch_add(1);
    if (frame["event"] == "goose_stats") {
      std::lock_guard lock(stats_mu);
      stats = frame;
    }
  });
  json subscriptions = json::array();
  std::vector<goose::Frame> frames(kPublishers);
  for (int p = 0; p < kPublishers; ++p) {
    const std::string ref = fmt::format("IED{}LD0/LLN0$GO$gcb01", p);
    subscriptions.push_back({{"key", std::to_string(p)},
                             {"gocb_ref", ref},
                             {"mac", "01-0C-CD-01-00-01"},
                             {"app_id", 0x1000 + p}});
    goose::Frame& f = frames[static_cast<size_t>(p)];
    f.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
    f.app_id = static_cast<uint16_t>(0x1000 + p);
    f.pdu.gocb_ref = ref;
    f.pdu.time_allowed_to_live_ms = 10000;
    f.pdu.dat_set = fmt::format("IED{}LD0/LLN0$DS1", p);
    f.pdu.st_num = 1;
    f.pdu.conf_rev = 1;
    for (int v = 0; v < 8; ++v) f.pdu.all_data.push_back(mms::Value::Boolean(v % 2 == 0));
  }
  const json reply = listener.Start(json{{"subscriptions", subscriptions}});
  const netio::Endpoint inbox =
      netio::ParseEndpoint("127.0.0.1", reply["inbox_port"].get<uint16_t>());
  netio::UdpSocket sender = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  size_t sent = 0;
  uint32_t sq = 0;
  double cpu = 0, wall = 0;
  const uint8_t origin[] = {0};
  for (auto _ : state) {
    const double cpu_start = CpuSeconds();
    const auto start = Clock::now();
    for (int ms = 0; ms < 1000; ++ms) {
      const auto due = start + std::chrono::milliseconds(ms);
      std::this_thread::sleep_until(due);
      for (int k = 0; k < kRate / 1000; ++k) {
        goose::Frame& f = frames[static_cast<size_t>(sent % kPublishers)];
        f.pdu.sq_num = ++sq;
        if (sender.SendTo(origin, goose::EncodeFrame(f), inbox)) ++sent;
      }
    }
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += CpuSeconds() - cpu_start;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Enough ticks for one statistics event, which holds each watch's frame count.
  for (int t = 0; t < tavrin_live::kStatsEveryTicks; ++t) listener.Supervise(Clock::now());
  listener.Stop();
  size_t handled = 0;
  {
    std::lock_guard lock(stats_mu);
    for (const json& w : stats["watches"]) handled += w["frames"].get<size_t>();
  }
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["handled_per_sent"] = sent > 0 ? static_cast<double>(handled) / sent : 0;
  state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["rx_events"] = static_cast<double>(rx_events.load());
}
BENCHMARK(Inbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
