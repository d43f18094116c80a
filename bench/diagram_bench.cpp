// Diagram contract throughput: a whole diagram of n nodes and 2.5 n wires, each node with a
// state mapping, a control binding and a measurement, checked and normalised in one walk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "project/contract/contract.h"
#include "pyjson/value.h"

namespace {

pyjson::Value MakeDiagram(int nodes, int ieds) {
  std::string json = "{\"nodes\": [";
  for (int i = 0; i < nodes; ++i) {
    int ied = i % ieds;
    json += fmt::format(
        R"({}{{"id": "n{}", "position": {{"x": {}, "y": {}}}, "data": {{"label": "Q{}", "kind": "CB",
        "state_mapping": {{"mode": "direct", "source": {{"ied_id": "ied{}", "ref": "LD0/XCBR1.Pos.stVal"}}}},
        "control_binding": {{"ied_id": "ied{}", "ref": "LD0/CSWI1.Pos"}},
        "measurements": [{{"id": "m", "label": "I", "source": {{"ied_id": "ied{}", "ref": "LD0/MMXU1.A.phsA"}},
                           "unit": "A", "decimals": 1}}]}}}})",
        i ? "," : "", i, i * 40 % 4000, i / 100 * 60, i, ied, ied, ied);
  }
  json += "], \"edges\": [";
  int wires = nodes * 5 / 2;
  for (int i = 0; i < wires; ++i) {
    json +=
        fmt::format(R"({}{{"id": "w{}", "source": "n{}", "target": "n{}", "sourceHandle": "b"}})",
                    i ? "," : "", i, i % nodes, (i + 1) % nodes);
  }
  json += "]}";
  return pyjson::Decode(json);
}

void BM_ValidateDiagram(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  pyjson::Value diagram = MakeDiagram(nodes, 500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(project::contract::ValidateDiagram(diagram));
  }
  state.SetComplexityN(nodes);
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_ValidateDiagram)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
