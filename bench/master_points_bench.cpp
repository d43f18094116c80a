// The SCADA master list at its 5000-point limit: the list check of each protocol, the
// comparison against 5000 received values, the Modbus read ranges, planning 5000 pasted rows
// and the CSV export.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway/masterpoints/compare.h"
#include "gateway/masterpoints/exchange.h"
#include "gateway/masterpoints/table.h"

namespace {

namespace mp = gateway::masterpoints;
using pyjson::Value;

constexpr int kPoints = 5000;

// 5000 points of one type per protocol, one cell apart (two registers for the float type).
pyjson::List Sent(std::string_view protocol) {
  pyjson::List out;
  const std::string type = protocol == "iec104" ? "float"
                           : protocol == "dnp3" ? "analog"
                                                : "holding_float32";
  const int step = protocol == "modbus" ? 2 : 1;
  for (int i = 0; i < kPoints; ++i) {
    auto p = pyjson::NewObject();
    p->Set("name", "  Feeder " + std::to_string(i) + " current ").Set("type", type);
    p->Set("address", int64_t{1} + i * step).Set("scale", 0.1).Set("unit", "A");
    out.push_back(Value(p));
  }
  return out;
}

void BM_Validate(benchmark::State& state, std::string_view protocol) {
  const Value list(pyjson::NewList(Sent(protocol)));
  for (auto _ : state) benchmark::DoNotOptimize(mp::Validate(protocol, list));
}
BENCHMARK_CAPTURE(BM_Validate, iec104, "iec104")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Validate, dnp3, "dnp3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Validate, modbus, "modbus")->Unit(benchmark::kMillisecond);

void BM_Compare(benchmark::State& state) {
  const pyjson::ListPtr list = mp::Validate("iec104", Value(pyjson::NewList(Sent("iec104"))));
  pyjson::List received;
  for (int i = 0; i < kPoints; ++i) {
    auto r = pyjson::NewObject();
    r->Set("key", "float:" + std::to_string(i + 1)).Set("group", "float").Set("address", i + 1);
    r->Set("type", "M_ME_NC_1").Set("value", 12.5 + i).Set("value_text", "12.5");
    r->Set("quality_text", "").Set("good", true).Set("time_ms", 1).Set("cause", "spont");
    received.push_back(Value(r));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(mp::Compare("iec104", *list, received, {true, true}));
}
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond);

void BM_PollRanges(benchmark::State& state) {
  const pyjson::ListPtr list = mp::Validate("modbus", Value(pyjson::NewList(Sent("modbus"))));
  for (auto _ : state) benchmark::DoNotOptimize(mp::PollRanges(*list));
}
BENCHMARK(BM_PollRanges)->Unit(benchmark::kMillisecond);

void BM_PlanText(benchmark::State& state) {
  std::string text = "Name\tAddress\tType\tScale\n";
  for (int i = 0; i < kPoints; ++i) {
    text += "Feeder " + std::to_string(i) + "\t" + std::to_string(i + 1) +
            "\tMeasured value, float (M_ME_NC 13/36)\t0,1\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(mp::PlanText("iec104", text, {}));
}
BENCHMARK(BM_PlanText)->Unit(benchmark::kMillisecond);

void BM_ExportCSV(benchmark::State& state) {
  const pyjson::ListPtr list = mp::Validate("modbus", Value(pyjson::NewList(Sent("modbus"))));
  for (auto _ : state) benchmark::DoNotOptimize(mp::ExportCSV("modbus", *list));
}
BENCHMARK(BM_ExportCSV)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
