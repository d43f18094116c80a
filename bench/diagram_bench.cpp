// Diagram contract throughput: a whole diagram of n nodes and 2.5 n wires, each node with a
// state mapping, a control binding and a measurement, checked and normalised in one walk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "project/contract/contract.h"
#include "project/diagram/diagram.h"
#include "project/sld/build.h"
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

// 500 IEDs, each with 40 signals and 4 controls (so references are looked up through the
// Index's maps), and a diagram of n nodes and 2.5 n wires: breakers with a state mapping and a
// control binding, and every fifth node a measurement list of three rows.
pyjson::ListPtr MakeIEDs(int count) {
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    json += fmt::format(R"({}{{"id": "ied{}", "name": "IED{}", "signals": [)", i ? "," : "", i, i);
    for (int s = 0; s < 40; ++s) {
      json += fmt::format(
          R"({}{{"ref": "LD0/XCBR{}.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true}},)"
          R"({{"ref": "LD0/MMXU{}.A.phsA", "kind": "FLOAT32", "fc": "MX", "writable": true}})",
          s ? "," : "", s, s);
    }
    json += R"(], "controls": [)";
    for (int c = 0; c < 4; ++c) {
      json += fmt::format(R"({}{{"ref": "LD0/CSWI{}.Pos", "cdc": "DPC"}})", c ? "," : "", c);
    }
    json += "]}";
  }
  json += "]";
  return pyjson::Decode(json).AsList();
}

pyjson::Value MakeCheckedDiagram(int nodes, int ieds) {
  std::string json = "{\"nodes\": [";
  for (int i = 0; i < nodes; ++i) {
    int ied = i % ieds;
    std::string data;
    if (i % 5 == 4) {
      data = R"("kind": "MEASUREMENT_LIST", "measurements": [)";
      for (int r = 0; r < 3; ++r) {
        data += fmt::format(
            R"({}{{"id": "m{}", "label": "I{}", "source": {{"ied_id": "ied{}", "ref": "LD0/MMXU{}.A.phsA"}}}})",
            r ? "," : "", r, r, ied, (i + r) % 40);
      }
      data += "]";
    } else {
      data = fmt::format(
          R"("kind": "CB", "state_mapping": {{"mode": "direct", "source": {{"ied_id": "ied{}", "ref": "LD0/XCBR{}.Pos.stVal"}}}},
          "control_binding": {{"ied_id": "ied{}", "ref": "LD0/CSWI{}.Pos"}})",
          ied, i % 40, ied, i % 4);
    }
    json += fmt::format(
        R"({}{{"id": "n{}", "position": {{"x": {}, "y": {}}}, "data": {{"label": "Q{}", {}}}}})",
        i ? "," : "", i, i * 40 % 4000, i / 100 * 60, i, data);
  }
  json += "], \"edges\": [";
  int wires = nodes * 5 / 2;
  for (int i = 0; i < wires; ++i) {
    json += fmt::format(R"({}{{"id": "w{}", "source": "n{}", "target": "n{}"}})", i ? "," : "", i,
                        i % nodes, (i + 1 + i / nodes) % nodes);
  }
  json += "]}";
  return pyjson::Decode(json);
}

// The contract and the cross-check against 500 IEDs, through a fresh Index each time (as a
// restore or a preview does).
void BM_CrossCheckedDiagram(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const pyjson::ListPtr ieds = MakeIEDs(500);
  pyjson::Value diagram = MakeCheckedDiagram(nodes, 500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(project::ValidateDiagram(diagram, ieds));
  }
  state.SetComplexityN(nodes);
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_CrossCheckedDiagram)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The same through one long-lived Index, as the project service keeps it: the reference maps of
// the IEDs' lists are built once, not on every call.
void BM_CrossCheckedDiagramWithIndex(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const pyjson::ListPtr ieds = MakeIEDs(500);
  pyjson::Value diagram = MakeCheckedDiagram(nodes, 500);
  project::Index index;
  for (auto _ : state) {
    benchmark::DoNotOptimize(project::ValidateDiagramWith(diagram, index.For(ieds)));
  }
  state.SetComplexityN(nodes);
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_CrossCheckedDiagramWithIndex)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A busbar feeding k bays of a breaker and a disconnector each: 3k symbols and junctions and
// 3k - 1 wires, k = 666 giving 1998 nodes (the limit is 2000).
scl::Topology MakeSubstation(int bays, bool coordinates) {
  scl::Topology t;
  scl::ConnectivityNode bus;
  bus.path = "S/V/BB/N";
  bus.name = "N";
  bus.bay = bays;
  bus.bay_name = "BB";
  t.nodes[bus.path] = bus;
  for (int i = 0; i < bays; ++i) {
    scl::ConnectivityNode n;
    n.path = fmt::format("S/V/B{}/N", i);
    n.name = "N";
    n.bay = i;
    n.bay_name = fmt::format("B{}", i);
    t.nodes[n.path] = n;
    for (int j = 0; j < 2; ++j) {
      scl::Equipment e;
      e.name = j == 0 ? "Q0" : "Q1";
      e.path = fmt::format("S/V/B{}/{}", i, e.name);
      e.type = j == 0 ? "CBR" : "DIS";
      e.bay = i;
      e.bay_name = n.bay_name;
      e.terminals = j == 0 ? std::vector<std::string>{bus.path, n.path}
                           : std::vector<std::string>{n.path, ""};
      if (coordinates) e.esld = std::pair{2.0 * i, 3.0 + 3.0 * j};
      t.equipment.push_back(std::move(e));
    }
  }
  return t;
}

void BM_BuildDiagram(benchmark::State& state) {
  const scl::Topology t = MakeSubstation(666, state.range(0) != 0);
  for (auto _ : state) {
    project::sld::Built b = project::sld::BuildDiagram(t, "0123456789abcdef");
    benchmark::DoNotOptimize(b);
    state.counters["nodes"] = static_cast<double>(b.nodes.size());
    state.counters["wires"] = static_cast<double>(b.edges.size());
  }
}
BENCHMARK(BM_BuildDiagram)->ArgName("coordinates")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
