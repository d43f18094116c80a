// The DNP3 codec: CRC and link frames (bytes_per_second), and parsing a response fragment of
// 200 analog objects (items_per_second = fragments per second). The outstation: a class 0 read
// of 5000 points of mixed types on loopback, request to the last fragment confirmed, and one
// update set of 5000 points in Detect mode (time per iteration). The master: an integrity poll
// of those 5000 points, request to the last fragment handled, and control round trips (p50_us,
// p99_us).
// The gateway and master workers in one process, over loopback:
//   WorkersIntegrityPoll: the master worker's integrity poll of 5000 float points served by the
//     gateway worker, timed to the last master_values (target below 1 s).
//   WorkersEventOverflow: an update of 5000 changed points into event buffers of 1000: the
//     buffer overflows, the master polls class 0 to 3 on the overflow indication, and the time
//     runs until the master holds every new value; events and static values per burst.
//   WorkersCrobRoundTrip: a direct-operate CROB from the master worker through gw_command and an
//     immediate command_result back to its reply; p50_ms and p99_ms (target p99 below 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnp3/app.h"
#include "dnp3/channel.h"
#include "dnp3/link.h"
#include "dnp3/manager.h"
#include "dnp3/master.h"
#include "dnp3/objects.h"
#include "dnp3/outstation.h"
#include "dnp3/outstation_impl.h"
#include "dnp3/testing/recorders.h"
#include "dnp3/testing/scripted_peer.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "worker_pair.h"

namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

const dnp3::LinkHeader kHeader{0x44, 1, 10};

void BM_Crc(benchmark::State& state) {
  const std::vector<uint8_t> data = Pattern(4096);
  for (auto _ : state) benchmark::DoNotOptimize(dnp3::Crc16(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc);

// Full frames of 250 user octets; bytes counted on the wire.
void BM_LinkEncode(benchmark::State& state) {
  const std::vector<uint8_t> user = Pattern(dnp3::kMaxLinkUserData);
  std::vector<uint8_t> out;
  out.reserve(64 * dnp3::kMaxLinkFrameSize);
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < 64; ++i) dnp3::AppendLinkFrame(out, kHeader, user);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * dnp3::kMaxLinkFrameSize));
}
BENCHMARK(BM_LinkEncode);

void BM_LinkDecode(benchmark::State& state) {
  const std::vector<uint8_t> user = Pattern(dnp3::kMaxLinkUserData);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 64; ++i) dnp3::AppendLinkFrame(stream, kHeader, user);
  dnp3::LinkParser parser;
  for (auto _ : state) {
    parser.Feed(stream);
    int frames = 0;
    while (auto frame = parser.Next()) ++frames;
    if (frames != 64) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LinkDecode);

// A response of 200 double-precision analogs with flags (1,811 octets).
void BM_ParseAnalogResponse(benchmark::State& state) {
  std::vector<uint8_t> fragment;
  dnp3::AppHeader header;
  header.function = dnp3::FunctionCode::kResponse;
  dnp3::AppendAppHeader(fragment, header);
  std::vector<dnp3::ObjectValue> values(200);
  for (uint16_t i = 0; i < values.size(); ++i) values[i] = {i, i * 1.25, 0x01, 0, {}};
  dnp3::AppendObjects(fragment, dnp3::RangeHeader(30, 6, 0, 199), values);
  for (auto _ : state) {
    const auto app = dnp3::ParseAppHeader(fragment);
    const dnp3::ParsedObjects parsed =
        dnp3::ParseObjects(std::span(fragment).subspan(app->size()), true);
    if (parsed.blocks.size() != 1 || parsed.blocks[0].values.size() != 200) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(parsed.blocks.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["fragment_octets"] = static_cast<double>(fragment.size());
}
BENCHMARK(BM_ParseAnalogResponse);

// 5000 points: 1000 each of binary, double-bit, analog (float), counter and analog output.
dnp3::OutstationConfig MixedConfig() {
  dnp3::OutstationConfig config;
  config.allow_unsolicited = false;
  for (uint16_t i = 0; i < 1000; ++i) {
    config.database.Add(dnp3::PointType::kBinary, i, {2, 2, 1});
    config.database.Add(dnp3::PointType::kDoubleBinary, i, {2, 2, 1});
    config.database.Add(dnp3::PointType::kAnalog, i, {5, 7, 2});
    config.database.Add(dnp3::PointType::kCounter, i, {1, 1, 3});
    config.database.Add(dnp3::PointType::kAnalogOutputStatus, i, {3, 7, 1});
  }
  return config;
}

dnp3::UpdateSet MixedUpdates(double base) {
  dnp3::UpdateSet updates;
  for (uint16_t i = 0; i < 1000; ++i) {
    updates.Update(dnp3::PointType::kBinary, i, (i + static_cast<int>(base)) & 1, 1)
        .Update(dnp3::PointType::kDoubleBinary, i, 1 + ((i + static_cast<int>(base)) & 1), 1)
        .Update(dnp3::PointType::kAnalog, i, base + i * 0.5, 1)
        .Update(dnp3::PointType::kCounter, i, base + i, 1)
        .Update(dnp3::PointType::kAnalogOutputStatus, i, base - i, 1);
  }
  return updates;
}

void BM_OutstationClass0Read5000(benchmark::State& state) {
  dnp3::Manager manager;
  dnp3::TcpServerConfig server;
  server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
  auto channel = manager.AddTcpServer(server, nullptr);
  auto outstation = channel->AddOutstation(MixedConfig(), nullptr);
  outstation->Enable();
  outstation->Apply(MixedUpdates(3));
  auto master = dnp3::testing::ScriptedPeer::Connect(channel->local(), true, 1, 10);
  std::vector<uint8_t> objects;
  dnp3::AppendHeader(objects, dnp3::AllHeader(60, 1));
  uint8_t seq = 0;
  int fragments = 0;
  for (auto _ : state) {
    master.Send(dnp3::testing::Req(dnp3::FunctionCode::kRead, seq), objects);
    while (true) {
      auto fragment = master.NextFragment();
      if (!fragment) {
        state.SkipWithError("no response");
        return;
      }
      const auto header = dnp3::ParseAppHeader(*fragment);
      ++fragments;
      seq = static_cast<uint8_t>((header->seq + 1) & 0x0F);
      if (header->con) master.Send(dnp3::testing::Req(dnp3::FunctionCode::kConfirm, header->seq));
      if (header->fin) break;
    }
  }
  state.counters["fragments"] = benchmark::Counter(fragments, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OutstationClass0Read5000)->Unit(benchmark::kMillisecond);

// The update set applied on the stack's own thread (here called directly, as the I/O thread
// does); every point changes, so every point makes an event.
void BM_OutstationUpdate5000(benchmark::State& state) {
  dnp3::ManualClock clock;
  auto loop = std::make_shared<dnp3::detail::Loop>(dnp3::LogHandler{}, &clock);
  dnp3::OutstationConfig config = MixedConfig();
  config.event_buffer_size = 1000;
  auto outstation = std::make_shared<dnp3::detail::OutstationImpl>(loop, config, nullptr);
  const dnp3::UpdateSet a = MixedUpdates(1);
  const dnp3::UpdateSet b = MixedUpdates(2);
  bool flip = false;
  for (auto _ : state) {
    outstation->ApplyUpdates(flip ? a : b);
    flip = !flip;
  }
}
BENCHMARK(BM_OutstationUpdate5000)->Unit(benchmark::kMillisecond);

// Our master and outstation on loopback, each with its own manager.
struct MasterEnv {
  MasterEnv() {
    dnp3::TcpServerConfig server;
    server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
    channel = outstation_manager.AddTcpServer(server, nullptr);
    dnp3::OutstationConfig config = MixedConfig();
    config.database.Add(dnp3::PointType::kBinaryOutputStatus, 3, {});
    outstation =
        channel->AddOutstation(config, std::make_shared<dnp3::testing::AcceptingHandler>());
    outstation->Enable();
    outstation->Apply(MixedUpdates(3));
    dnp3::TcpClientConfig client;
    client.remote = channel->local();
    auto client_channel = master_manager.AddTcpClient(client, states);
    dnp3::MasterConfig master_config;
    master_config.ignore_restart_iin = true;
    master_config.integrity_on_overflow = false;
    master = client_channel->AddMaster(master_config, nullptr);
    master->Enable();
    states->WaitFor(dnp3::ChannelState::kOpen);
  }
  dnp3::Manager outstation_manager;
  dnp3::Manager master_manager;
  std::shared_ptr<dnp3::TcpServerChannel> channel;
  std::shared_ptr<dnp3::Outstation> outstation;
  std::shared_ptr<dnp3::testing::StateLog> states = std::make_shared<dnp3::testing::StateLog>();
  std::shared_ptr<dnp3::Master> master;
};

void BM_MasterIntegrityPoll5000(benchmark::State& state) {
  MasterEnv env;
  for (auto _ : state) {
    auto scan = std::make_shared<dnp3::testing::TaskLog>();
    env.master->ScanClasses(dnp3::kAllClasses, scan);
    if (!scan->WaitCount(2)) state.SkipWithError("no scan result");
  }
}
BENCHMARK(BM_MasterIntegrityPoll5000)->Unit(benchmark::kMillisecond);

void BM_MasterControlRoundTrip(benchmark::State& state) {
  MasterEnv env;
  dnp3::Crob crob;
  crob.operation = dnp3::OperationType::kLatchOn;
  std::vector<double> us;
  size_t done = 0;
  dnp3::testing::CommandLog log;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (state.range(0)) {
      env.master->SelectAndOperate(crob, 3, log.Callback());
    } else {
      env.master->DirectOperate(crob, 3, log.Callback());
    }
    if (!log.WaitCount(++done)) state.SkipWithError("no command result");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_MasterControlRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

constexpr int kWorkerPoints = 5000;
constexpr int kCommandIndex = 60000;

// The gateway serving `points` floats at indexes 0.. and a command point, the master connected
// with unsolicited reporting as asked and no periodic event scan.
std::unique_ptr<bench::WorkerPair> Dnp3Workers(int points, bool unsolicited) {
  using nlohmann::json;
  auto w = std::make_unique<bench::WorkerPair>();
  json list = json::array();
  json values = json::array();
  for (int i = 0; i < points; ++i) {
    list.push_back({{"id", "p" + std::to_string(i)}, {"kind", "float"}, {"address", i}});
    values.push_back({{"id", "p" + std::to_string(i)}, {"value", i * 0.5}});
  }
  list.push_back({{"id", "breaker"}, {"kind", "command_single"}, {"address", kCommandIndex}});
  const uint16_t port =
      netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
  w->Request(
      w->gateway(),
      {{"op", "start"}, {"protocol", "dnp3"}, {"points", list}, {"settings", {{"port", port}}}});
  w->Request(w->gateway(), {{"op", "update"}, {"values", values}});
  w->Request(w->master(), {{"op", "connect"},
                           {"protocol", "dnp3"},
                           {"settings",
                            {{"host", "127.0.0.1"},
                             {"port", port},
                             {"unsolicited", unsolicited},
                             {"event_seconds", 0}}}});
  // The start-up tasks and the events of the first update settle.
  w->WaitValues(INT64_MAX, std::chrono::milliseconds(500));
  return w;
}

void WorkersIntegrityPoll(benchmark::State& state) {
  auto w = Dnp3Workers(kWorkerPoints, false);
  bench::TimeInterrogations(state, *w, kWorkerPoints);
}
BENCHMARK(WorkersIntegrityPoll)->Unit(benchmark::kMillisecond)->UseManualTime();

void WorkersEventOverflow(benchmark::State& state) {
  auto w = Dnp3Workers(kWorkerPoints, true);
  int round = 0;
  double events = 0;
  double statics = 0;
  for (auto _ : state) {
    ++round;
    nlohmann::json values = nlohmann::json::array();
    for (int i = 0; i < kWorkerPoints; ++i) {
      values.push_back({{"id", "p" + std::to_string(i)}, {"value", i + round * 1000.0}});
    }
    w->ResetValues();
    const auto start = bench::WorkerPair::Clock::now();
    w->Request(w->gateway(), {{"op", "update"}, {"values", values}});
    const auto restored = w->WaitLatest(
        [&](const std::map<int64_t, double>& latest) {
          for (int i = 0; i < kWorkerPoints; ++i) {
            auto it = latest.find(i);
            if (it == latest.end() || it->second != static_cast<float>(i + round * 1000.0)) {
              return false;
            }
          }
          return true;
        },
        std::chrono::seconds(30));
    if (!restored) {
      state.SkipWithError("values not restored");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*restored - start).count());
    // Let the poll that restored them finish before the next burst.
    w->WaitValues(INT64_MAX, std::chrono::milliseconds(300));
    const auto counts = w->Counts();
    for (const auto& [cause, n] : counts) {
      (cause == "integrity poll" ? statics : events) += static_cast<double>(n);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["events"] = events / n;
  state.counters["statics"] = statics / n;
}
BENCHMARK(WorkersEventOverflow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void WorkersCrobRoundTrip(benchmark::State& state) {
  auto w = Dnp3Workers(10, true);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = bench::WorkerPair::Clock::now();
    const nlohmann::json reply = w->Request(w->master(), {{"op", "command"},
                                                          {"kind", "binary_output"},
                                                          {"address", kCommandIndex},
                                                          {"value", ++n % 2}});
    ms.push_back(
        std::chrono::duration<double, std::milli>(bench::WorkerPair::Clock::now() - start).count());
    if (reply.value("ok", false) != true) {
      state.SkipWithError(reply.dump().c_str());
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(WorkersCrobRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
