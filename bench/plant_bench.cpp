// The plant view at the diagram limits and the two per-write call-outs of the sample writer.
//   energisation: NewSections + Describe + SwitchingHints for 2,000 nodes and 5,000 wires
//   publish_changed: one 80-point generator batch that no equipment row reads
//   with_behaviour: one 80-item batch without a mode item
#include <benchmark/benchmark.h>

#include "plant_diagram.h"
#include "runtime/equipment/plant_states.h"
#include "runtime/plant/plant.h"
#include "runtime/schedule/test_modes.h"

namespace {

using pyjson::Value;

using bench::Diagram;

void BM_Energisation(benchmark::State& state) {
  runtime::plant::RowValues values;
  auto diagram = Diagram(2000, 5000, &values);
  for (auto _ : state) {
    auto sections = runtime::plant::NewSections(*diagram, values);
    auto payload = runtime::plant::Energization(sections);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_Energisation)->Unit(benchmark::kMillisecond);

void BM_PublishChanged(benchmark::State& state) {
  runtime::PlantStates::Hooks h;
  h.live = [] { return true; };
  h.read = [](const std::string&, const std::string&) { return Value(); };
  h.emit = [](const std::string&, const pyjson::ObjectPtr&) {};
  h.now = [] { return 0.0; };
  runtime::PlantStates states(h);
  auto diagram = Diagram(200, 300, nullptr);
  for (auto& n : *diagram->Find("nodes")->AsList()) {
    auto data = n.AsObject()->Find("data")->AsObject();
    if (data->Find("kind")->AsString() == "CB") {
      data->Set(
          "state_mapping",
          pyjson::Decode(R"({"mode":"direct","source":{"ied_id":"P","ref":"XCBR1.Pos.stVal"}})"));
    }
  }
  states.Reset(diagram);
  std::vector<runtime::PointKey> batch;
  for (int i = 0; i < 80; ++i)
    batch.emplace_back("G", "LD0/MMXU1.A.phs" + std::to_string(i) + ".mag.f");
  for (auto _ : state) states.PublishChanged(batch);
}
BENCHMARK(BM_PublishChanged)->Unit(benchmark::kMicrosecond);

void BM_WithBehaviour(benchmark::State& state) {
  auto signals = pyjson::NewList();
  std::vector<runtime::SampleItem> batch;
  for (int i = 0; i < 80; ++i) {
    auto s = pyjson::NewObject();
    const std::string ref = "LD0/MMXU" + std::to_string(i) + ".TotW.mag.f";
    s->Set("ref", ref).Set("kind", "FLOAT32").Set("fc", "MX");
    signals->push_back(s);
    batch.push_back({ref, Value(1.5 * i), Value()});
  }
  for (const char* ref : {"LD0/LLN0.Mod.stVal", "LD0/LLN0.Beh.stVal", "LD0/XCBR1.Beh.stVal"}) {
    auto s = pyjson::NewObject();
    s->Set("ref", ref).Set("kind", "INT32").Set("fc", "ST");
    signals->push_back(s);
  }
  auto ied = pyjson::NewObject();
  ied->Set("id", "G").Set("signals", signals);
  auto model = std::make_shared<const runtime::IedModel>(ied);
  runtime::ValueTable table(model, nullptr);
  for (auto _ : state) {
    // The writer hands its batch over and takes it back: no copy.
    batch = runtime::WithBehaviour(*model, table, std::move(batch));
    benchmark::DoNotOptimize(batch.data());
  }
}
BENCHMARK(BM_WithBehaviour)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
