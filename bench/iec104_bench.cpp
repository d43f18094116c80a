// The IEC 104 layer on loopback and in memory:
//   GeneralInterrogation: a station interrogation of 5000 floats, server to client, about 30
//     floats per ASDU (target below 250 ms per interrogation).
//   SpontaneousBurst: 5000 spontaneous ASDUs enqueued at once for one master with a queue of
//     1000; counters delivered and dropped, items_per_second = ASDUs handled (delivered or
//     dropped) per second (target at least 20,000).
//   Codec: 30 floats encoded into an ASDU and APDU and read back; items_per_second = objects
//     coded per second, both ways counted (target at least 2 million).
// The gateway and master workers in one process, over loopback:
//   WorkersInterrogation: the master's interrogation of 5000 float points served by the
//     gateway, timed to the last master_values (target below 1 s).
//   WorkersUpdateBurst: an update of 5000 changed points, one spontaneous ASDU each into a
//     queue of 1000; delivered and dropped per burst, timed to the last value delivered.
//   WorkersCommandRoundTrip: a single command from the master through gw_command and an
//     immediate command_result back to its termination; p50_ms and p99_ms (target p99 below
//     30 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/connection.h"
#include "iec104/server.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "tavrin_gateway/worker.h"
#include "tavrin_master/worker.h"
#include "worker_pair.h"

namespace {

using namespace iec104;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kPoints = 5000;

InformationObject Float(uint32_t ioa, double value) {
  InformationObject o;
  o.ioa = ioa;
  o.value = value;
  return o;
}

// Counts what a client receives; Wait blocks until `pred` holds.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t objects = 0;
  int64_t asdus = 0;
  int64_t terminations = 0;

  void Add(const Asdu& a) {
    {
      std::lock_guard lock(mu);
      ++asdus;
      if (a.cot() == cot::kActivationTerm) {
        ++terminations;
      } else if (a.type() == M_ME_NC_1) {
        objects += a.element_count();
      }
    }
    cv.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

struct Link {
  explicit Link(int queue) : server(queue) {
    server.SetLocalAddress("127.0.0.1");
    server.SetLocalPort(0);
  }
  void Open() {
    if (server.Start() != 0) throw std::runtime_error("server did not start");
    client = std::make_unique<Connection>("127.0.0.1", server.port());
    client->SetAsduHandler([this](const Asdu& a) {
      counter.Add(a);
      return true;
    });
    client->SetConnectionHandler([this](ConnectionEvent e) {
      if (e == ConnectionEvent::kStartDtCon) started = true;
    });
    if (!client->Connect() || !client->SendStartDt()) throw std::runtime_error("no link");
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Counter counter;  // outlives the client's thread
  Server server;
  std::unique_ptr<Connection> client;
  std::atomic<bool> started{false};
};

void GeneralInterrogation(benchmark::State& state) {
  Link link(100);
  link.server.SetInterrogationHandler([](ServerConnection& c, const Asdu& request, int) {
    c.SendActCon(request, false);
    Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kInterrogatedByStation, 0, request.ca());
    for (uint32_t ioa = 1; ioa <= kPoints; ++ioa) {
      const InformationObject o = Float(ioa, ioa * 0.25);
      if (!a.AddObject(o)) {
        c.SendAsdu(a);
        a = Asdu::Create(M_ME_NC_1, false, cot::kInterrogatedByStation, 0, request.ca());
        a.AddObject(o);
      }
    }
    c.SendAsdu(a);
    c.SendActTerm(request);
    return true;
  });
  link.Open();
  int64_t done = 0;
  for (auto _ : state) {
    link.client->SendInterrogation(cot::kActivation, 1, 20);
    ++done;
    if (!link.counter.Wait([&] { return link.counter.terminations >= done; })) {
      state.SkipWithError("no termination");
      break;
    }
  }
  state.counters["objects"] = static_cast<double>(link.counter.objects) / done;
  state.counters["asdus"] = static_cast<double>(link.counter.asdus) / done;
  link.client->Destroy();
}
BENCHMARK(GeneralInterrogation)->Unit(benchmark::kMillisecond)->UseRealTime();

void SpontaneousBurst(benchmark::State& state) {
  Link link(1000);
  link.Open();
  int64_t delivered = 0;
  int64_t dropped = 0;
  for (auto _ : state) {
    const int64_t before = link.counter.asdus;
    const uint64_t dropped_before = link.server.dropped();
    for (int i = 1; i <= kPoints; ++i) {
      Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kSpontaneous, 0, 1);
      a.AddObject(Float(static_cast<uint32_t>(i), i));
      link.server.Enqueue(a);
    }
    const int64_t lost = static_cast<int64_t>(link.server.dropped() - dropped_before);
    if (!link.counter.Wait([&] { return link.counter.asdus - before >= kPoints - lost; })) {
      state.SkipWithError("ASDUs missing");
      break;
    }
    delivered += kPoints - lost;
    dropped += lost;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
  const double n = static_cast<double>(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered) / n;
  state.counters["dropped"] = static_cast<double>(dropped) / n;
  link.client->Destroy();
}
BENCHMARK(SpontaneousBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

void Codec(benchmark::State& state) {
  int64_t objects = 0;
  for (auto _ : state) {
    Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kInterrogatedByStation, 0, 1);
    uint32_t ioa = 1;
    while (a.AddObject(Float(ioa, ioa * 0.5))) ++ioa;
    const std::vector<uint8_t> frame = EncodeI(1, 2, a.bytes());
    size_t used = 0;
    const auto apdu = ReadApdu(frame, &used);
    const Asdu back = Asdu::Parse(apdu->asdu);
    double sum = 0;
    for (int i = 0; i < back.element_count(); ++i) sum += back.Element(i).value;
    benchmark::DoNotOptimize(sum);
    objects += a.element_count() + back.element_count();
  }
  state.SetItemsProcessed(objects);
}
BENCHMARK(Codec);

// The two workers in one process, the gateway serving `points` floats (and one command point at
// IOA 1,000,000) and the master connected to it; the main program's side of the gateway answers
// every forwarded command at once from a thread of its own.
class Workers : public bench::WorkerPair {
 public:
  explicit Workers(int points)
      : WorkerPair([](const json& e) {
          return e.value("event", "") == "gw_traffic" &&
                 e["text"] == "STARTDT con: data transfer started";
        }) {
    json list = json::array();
    json values = json::array();
    for (int i = 1; i <= points; ++i) {
      list.push_back({{"id", "p" + std::to_string(i)}, {"kind", "float"}, {"address", i}});
      values.push_back({{"id", "p" + std::to_string(i)}, {"value", i * 0.5}});
    }
    list.push_back({{"id", "breaker"}, {"kind", "command_single"}, {"address", 1000000}});
    const int port =
        netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
    Request(gateway(), {{"op", "start"},
                        {"protocol", "iec104"},
                        {"points", list},
                        {"settings", {{"port", port}, {"queue", 1000}}}});
    Request(gateway(), {{"op", "update"}, {"values", values}});
    Request(master(), {{"op", "connect"},
                       {"protocol", "iec104"},
                       {"settings", {{"host", "127.0.0.1"}, {"port", port}}}});
    WaitReady(std::chrono::seconds(10));
  }
};

void WorkersInterrogation(benchmark::State& state) {
  Workers w(kPoints);
  bench::TimeInterrogations(state, w, kPoints);
}
BENCHMARK(WorkersInterrogation)->Unit(benchmark::kMillisecond)->UseManualTime();

void WorkersUpdateBurst(benchmark::State& state) {
  Workers w(kPoints);
  int64_t delivered = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    json values = json::array();
    for (int i = 1; i <= kPoints; ++i) {
      values.push_back({{"id", "p" + std::to_string(i)}, {"value", i + round * 0.25}});
    }
    w.ResetValues();
    const auto start = Clock::now();
    w.Request(w.gateway(), {{"op", "update"}, {"values", values}});
    const auto [got, last] = w.WaitValues(kPoints, std::chrono::milliseconds(300));
    delivered += got;
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered) / n;
  state.counters["dropped"] = kPoints - static_cast<double>(delivered) / n;
}
BENCHMARK(WorkersUpdateBurst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void WorkersCommandRoundTrip(benchmark::State& state) {
  Workers w(10);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    const json reply = w.Request(
        w.master(), {{"op", "command"}, {"kind", "single"}, {"address", 1000000}, {"value", 1}});
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.value("terminated", false) != true) {
      state.SkipWithError("command not terminated");
      break;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(WorkersCommandRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
