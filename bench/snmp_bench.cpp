// SNMP engine benchmarks: the codec on a 50-binding response, a bulk walk by net-snmp's
// snmpbulkwalk of a 100,000-point simulated agent on loopback, and the start of 20 devices with
// two SNMPv3 users each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "peertest/tools.h"
#include "snmp/proto/ber.h"
#include "snmp_worker.h"

namespace {

using namespace snmp::proto;
using snmp_test::json;

PDU Response50() {
  PDU pdu;
  pdu.type = kResponse;
  pdu.request_id = 123456;
  for (uint32_t i = 0; i < 50; ++i) {
    const OID name{1, 3, 6, 1, 2, 1, 2, 2, 1, 10 + i % 5, i + 1};
    Value v;
    switch (i % 5) {
      case 0:
        v = Value::Unsigned(kCounter32, 4000000000u + i);
        break;
      case 1:
        v = Value::Octets("interface " + std::to_string(i));
        break;
      case 2:
        v = Value::Integer(-i * 1000);
        break;
      case 3:
        v = Value::Unsigned(kCounter64, 1ull << 40 | i);
        break;
      default:
        v = Value::ObjectID(OID{1, 3, 6, 1, 4, 1, 99999, i});
        break;
    }
    pdu.varbinds.push_back({name, v});
  }
  return pdu;
}

void BM_EncodeDecodeResponse50(benchmark::State& state) {
  const PDU pdu = Response50();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> wire = EncodeCommunity(1, "public", pdu);
    Message m = Decode(wire);
    bytes += wire.size();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeDecodeResponse50);

// The two halves apart.
void BM_EncodeResponse50(benchmark::State& state) {
  const PDU pdu = Response50();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeCommunity(1, "public", pdu));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponse50);

void BM_DecodeResponse50(benchmark::State& state) {
  const std::vector<uint8_t> wire = EncodeCommunity(1, "public", Response50());
  for (auto _ : state) benchmark::DoNotOptimize(Decode(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeResponse50);

void BM_BulkWalk100k(benchmark::State& state) {
  if (!peertest::HaveTool("snmpbulkwalk")) {
    state.SkipWithError("snmpbulkwalk (package snmp) is missing");
    return;
  }
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  const uint16_t port = snmp_test::FreePort();
  snmp::model::Device d = snmp_test::SampleDevice(port);
  for (int i = 0; i < 100000 - 8; ++i) {
    snmp::model::Point p;
    p.oid = "1.3.6.1.4.1.99999.5." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    p.type = i % 2 ? "counter32" : "octets";
    p.value = i % 2 ? std::to_string(i) : "value " + std::to_string(i);
    d.points.push_back(p);
  }
  const json started = worker.Ok("agent_start", {{"device", snmp_test::DeviceJson(d)}});
  if (started["started"][0]["ok"] != true) {
    state.SkipWithError(started.dump().c_str());
    return;
  }
  const std::string command =
      "snmpbulkwalk -v2c -c public -Cr200 -m '' -On -r 1 -t 5 127.0.0.1:" + std::to_string(port) +
      " 1.3.6.1 | wc -l";
  size_t lines = 0;
  for (auto _ : state) {
    lines = std::stoul(peertest::RunCommand(command));
  }
  state.counters["values"] = static_cast<double>(lines);
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkWalk100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Start20DevicesTwoV3Users(benchmark::State& state) {
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  json devices = json::array();
  for (int i = 0; i < 20; ++i) {
    snmp::model::Device d =
        snmp_test::SampleDevice(snmp_test::FreePort(), "snmp" + std::to_string(i));
    d.v3 = true;
    d.engine_id = "80001f8880" + std::to_string(100000 + i);
    for (int u = 0; u < 2; ++u) {
      const std::string n = std::to_string(i) + "_" + std::to_string(u);
      d.users.push_back({"user" + n, "authPriv", u ? "sha256" : "sha", "authpass" + n,
                         u ? "aes256" : "aes128", "privpass" + n});
    }
    devices.push_back(snmp_test::DeviceJson(d));
  }
  for (auto _ : state) {
    const json started = worker.Ok("agents_start", {{"devices", devices}});
    for (const json& s : started["started"]) {
      if (s["ok"] != true) state.SkipWithError(s.dump().c_str());
    }
  }
}
BENCHMARK(BM_Start20DevicesTwoV3Users)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
