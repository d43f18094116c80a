// The IEC 104 layer on loopback and in memory:
//   GeneralInterrogation: a station interrogation of 5000 floats, server to client, about 30
//     floats per ASDU (target below 250 ms per interrogation).
//   SpontaneousBurst: 5000 spontaneous ASDUs enqueued at once for one master with a queue of
//     1000; counters delivered and dropped, items_per_second = ASDUs handled (delivered or
//     dropped) per second (target at least 20,000).
//   Codec: 30 floats encoded into an ASDU and APDU and read back; items_per_second = objects
//     coded per second, both ways counted (target at least 2 million).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/connection.h"
#include "iec104/server.h"

namespace {

using namespace iec104;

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

}  // namespace

BENCHMARK_MAIN();
