// The gateway point model: ValidatePoints of 5000 set-point commands on an IED with 5000
// controls whose typed controls come from the hook, of 5000 mixed points, and NewOwnPoint when
// the IEC 104 single-point class is nearly full.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway/points.h"

namespace {

using pyjson::Value;

pyjson::ObjectPtr Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  pyjson::ObjectPtr o = pyjson::NewObject();
  for (const auto& [k, v] : members) o->Set(k, v);
  return o;
}

// One IED with 5000 signals of each of three kinds and 5000 controls.
pyjson::ListPtr IEDs() {
  pyjson::ListPtr signals = pyjson::NewList(), controls = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    signals->emplace_back(Obj({{"ref", Value("LD/GGIO" + n + ".Ind.stVal")}, {"kind", Value("BOOLEAN")}}));
    signals->emplace_back(Obj({{"ref", Value("LD/MMXU" + n + ".Mag.f")}, {"kind", Value("FLOAT32")}}));
    controls->emplace_back(Obj({{"ref", Value("LD/CSWI" + n + ".Pos")}, {"cdc", Value("DPC")}}));
  }
  return pyjson::NewList({Value(Obj({{"id", Value("ied1")},
                                     {"name", Value("IED1")},
                                     {"signals", Value(signals)},
                                     {"controls", Value(controls)}}))});
}

void BM_ValidateSetpointsWithHook(benchmark::State& state) {
  const pyjson::ListPtr ieds = IEDs();
  pyjson::ListPtr typed = pyjson::NewList();
  pyjson::ListPtr points = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    const std::string ref = "LD/APC" + std::to_string(i) + ".SetMag";
    typed->emplace_back(Obj({{"ref", Value(ref)}, {"cdc", Value("APC")}}));
    points->emplace_back(Obj({{"kind", Value("command_setpoint")},
                              {"ied", Value("ied1")},
                              {"ref", Value(ref)},
                              {"address", Value(int64_t{55001 + i})}}));
  }
  gateway::SetTypedControls([typed](const pyjson::Object&) { return typed; });
  for (auto _ : state) {
    auto r = gateway::ValidatePoints("iec104", Value(points), *ieds);
    if (r.points->size() != 5000) state.SkipWithError("points were dropped");
  }
  gateway::SetTypedControls(nullptr);
}
BENCHMARK(BM_ValidateSetpointsWithHook)->Unit(benchmark::kMillisecond);

void BM_ValidateMixed(benchmark::State& state) {
  const pyjson::ListPtr ieds = IEDs();
  pyjson::ListPtr points = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i / 3);
    const char* kind = i % 3 == 0 ? "single" : (i % 3 == 1 ? "float" : "command_double");
    const std::string ref = i % 3 == 0 ? "LD/GGIO" + n + ".Ind.stVal"
                            : i % 3 == 1 ? "LD/MMXU" + n + ".Mag.f"
                                         : "LD/CSWI" + n + ".Pos";
    points->emplace_back(Obj({{"kind", Value(kind)},
                              {"ied", Value("ied1")},
                              {"ref", Value(ref)},
                              {"address", Value(int64_t{10001 + i})},
                              {"description", Value("point " + n)}}));
  }
  for (auto _ : state) {
    auto r = gateway::ValidatePoints("iec104", Value(points), *ieds);
    if (r.points->size() != 5000) state.SkipWithError("points were dropped");
  }
}
BENCHMARK(BM_ValidateMixed)->Unit(benchmark::kMillisecond);

void BM_NewOwnPointNearlyFull(benchmark::State& state) {
  pyjson::ListPtr points = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    points->emplace_back(Obj({{"kind", Value("single")}, {"address", Value(int64_t{10001 + i})}}));
  }
  for (auto _ : state) benchmark::DoNotOptimize(gateway::NewOwnPoint("iec104", "single", Value(points)));
}
BENCHMARK(BM_NewOwnPointNearlyFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
