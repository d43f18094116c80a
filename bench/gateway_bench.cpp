// The gateway point model: ValidatePoints of 5000 set-point commands on an IED with 5000
// controls whose typed controls come from the hook, of 5000 mixed points, and NewOwnPoint when
// the IEC 104 single-point class is nearly full; Propose over the IEDs of the generated
// 100-IED station file, MapPoints of 5000 rows at one address, Rows of a master table of
// 10,000 rows and ImportCSV of a point list of almost 2 MB.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/converter.h"
#include "gateway/master.h"
#include "gateway/pointcsv.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "scl/import.h"
#include "scl/schema.h"
#include "scl_station.h"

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
    signals->emplace_back(
        Obj({{"ref", Value("LD/GGIO" + n + ".Ind.stVal")}, {"kind", Value("BOOLEAN")}}));
    signals->emplace_back(
        Obj({{"ref", Value("LD/MMXU" + n + ".Mag.f")}, {"kind", Value("FLOAT32")}}));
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
    const std::string ref = i % 3 == 0   ? "LD/GGIO" + n + ".Ind.stVal"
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
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::NewOwnPoint("iec104", "single", Value(points)));
}
BENCHMARK(BM_NewOwnPointNearlyFull)->Unit(benchmark::kMillisecond);

class AcceptingValidator : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

// The IED objects of the 100-IED station, imported once.
const pyjson::List& StationIEDs() {
  static const pyjson::List ieds = [] {
    int n = 0;
    const scl::Importer importer(std::make_shared<AcceptingValidator>(),
                                 [&n] { return "ied" + std::to_string(++n); });
    scl::Selection all;
    all.all = true;
    pyjson::List out;
    for (auto& ied : importer.Import(bench::Station(), "station.scd", all)) out.emplace_back(ied);
    return out;
  }();
  return ieds;
}

void BM_ProposeStation(benchmark::State& state) {
  const pyjson::List& ieds = StationIEDs();
  size_t signals = 0;
  for (const Value& ied : ieds) signals += ied.AsObject()->Find("signals")->AsList()->size();
  size_t points = 0;
  for (auto _ : state) {
    gateway::Proposal p = gateway::Propose(ieds, "iec104");
    points = p.points->size();
  }
  state.counters["IEDs"] = static_cast<double>(ieds.size());
  state.counters["signals"] = static_cast<double>(signals);
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_ProposeStation)->Unit(benchmark::kMillisecond);

// 5000 ticked rows all at IEC 104 address 1: each one moves past all before it.
void BM_MapPointsOneAddress(benchmark::State& state) {
  pyjson::ListPtr rows = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    rows->emplace_back(Obj({{"key", Value("float:" + std::to_string(i))},
                            {"group", Value("float")},
                            {"address", Value(int64_t{1})},
                            {"label", Value("Row " + std::to_string(i))}}));
  }
  for (auto _ : state) {
    gateway::MappedPoints m = gateway::MapPoints(*rows, "iec104", {});
    if (m.points->size() != 5000) state.SkipWithError("rows were not served");
  }
}
BENCHMARK(BM_MapPointsOneAddress)->Unit(benchmark::kMillisecond);

// The display rows of a table of 10,000 rows of mixed groups, arrived in no order, with labels
// and unticked keys; with the freeing of the rows of each run counted or not.
void MasterRows(benchmark::State& state, bool count_free) {
  const char* groups[] = {"single", "double", "float", "scaled", "counter"};
  pyjson::ListPtr batch = pyjson::NewList();
  pyjson::ObjectPtr labels = pyjson::NewObject();
  pyjson::ListPtr unticked = pyjson::NewList();
  for (int i = 0; i < 10000; ++i) {
    const int64_t address = (i * 7919) % 10000 + 1;
    const char* group = groups[i % 5];
    batch->emplace_back(Obj({{"group", Value(group)},
                             {"address", Value(address)},
                             {"value", i % 2 ? Value(1.5 * i) : Value(int64_t{i % 4})},
                             {"quality", Value(int64_t{i % 3 == 0 ? 0x90 : 0})},
                             {"time_ms", Value(int64_t{1700000000000})}}));
    const std::string key = std::string(group) + ":" + std::to_string(address);
    if (i % 10 == 0) labels->Set(key, "Label " + std::to_string(i));
    if (i % 50 == 0) unticked->emplace_back(key);
  }
  pyjson::Object table;
  gateway::Merge(table, *batch);
  for (auto _ : state) {
    pyjson::ListPtr rows = gateway::Rows(table, "iec104", *unticked, labels.get(), true);
    if (rows->size() != 10000) state.SkipWithError("rows were lost");
    if (!count_free) {
      state.PauseTiming();
      rows.reset();
      state.ResumeTiming();
    }
  }
}
void BM_MasterRows(benchmark::State& state) { MasterRows(state, false); }
BENCHMARK(BM_MasterRows)->Unit(benchmark::kMillisecond);
void BM_MasterRowsAndFree(benchmark::State& state) { MasterRows(state, true); }
BENCHMARK(BM_MasterRowsAndFree)->Unit(benchmark::kMillisecond);

// A point list CSV of just under 2 MB: IED points of two IEDs and own points.
void BM_ImportCSV(benchmark::State& state) {
  const pyjson::ListPtr ieds =
      pyjson::NewList({Value(Obj({{"id", Value("i1")}, {"name", Value("Bay 1")}})),
                       Value(Obj({{"id", Value("i2")}, {"name", Value("Bay \"2\", north")}}))});
  std::string text = "type,address,ied,reference,scale,description,source,value,id,target\r\n";
  for (int i = 0; text.size() < gateway::kMaxCSVBytes - 200; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 0) {
      text += "float," + std::to_string(30001 + i) + ",,,1,\"Own value, " + n +
              "\",manual,2.5,own:" + n + ",\r\n";
    } else {
      text += "single," + std::to_string(10001 + i) +
              (i % 2 ? ",Bay 1," : ",\"Bay \"\"2\"\", north\",") + "IED1LD0/GGIO" + n +
              ".Ind1.stVal,1,Input " + n + " of the feeder bay,,,,\r\n";
    }
  }
  size_t points = 0;
  for (auto _ : state) {
    gateway::ImportedPoints r = gateway::ImportCSV(text, *ieds);
    points = r.points->size();
    if (!r.problems.empty()) state.SkipWithError("rows were refused");
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportCSV)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
