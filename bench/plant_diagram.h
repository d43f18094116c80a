// A diagram at the plant view's limits for the benchmarks: a chain of bays with local meshes,
// an infeed every 100 nodes and a tap transformer every 250, the other symbols drawn at random
// (fixed seed) from the switching and passive kinds.
#pragma once

#include <random>
#include <string>

#include "pyjson/value.h"
#include "runtime/plant/plant.h"

namespace bench {

inline constexpr const char* kKinds[] = {"CB", "DS", "ES",       "JUNCTION",
                                         "CT", "VT", "JUNCTION", "DS"};

// values: where given, a random position (0, 1 or 2) for every breaker, disconnector and earth
// switch.
inline pyjson::ObjectPtr Diagram(int nodes, int wires, runtime::plant::RowValues* values) {
  std::mt19937 rng(7);
  auto list = pyjson::NewList();
  for (int i = 0; i < nodes; ++i) {
    auto data = pyjson::NewObject();
    const char* kind = i % 100 == 0   ? "INFEED"
                       : i % 250 == 7 ? "TAP_TRANSFORMER"
                                      : kKinds[rng() % 8];
    data->Set("kind", kind).Set("label", "Q" + std::to_string(i));
    auto node = pyjson::NewObject();
    const std::string id = "n" + std::to_string(i);
    node->Set("id", id).Set("data", data);
    list->push_back(node);
    const std::string k = kind;
    if (values && (k == "CB" || k == "DS" || k == "ES"))
      (*values)[id] = pyjson::Value(int64_t(rng() % 3));
  }
  auto edges = pyjson::NewList();
  const char* handles[] = {"north", "south", "east", "west"};
  for (int i = 0; i < wires; ++i) {
    // A chain of bays with local meshes: each node wired to the next one, two and three ahead.
    const int span = nodes - 3;
    const int a = i % span;
    const int b = a + 1 + i / span;
    auto e = pyjson::NewObject();
    e->Set("id", "w" + std::to_string(i))
        .Set("source", "n" + std::to_string(a))
        .Set("target", "n" + std::to_string(b))
        .Set("sourceHandle", handles[rng() % 4])
        .Set("targetHandle", handles[rng() % 4]);
    edges->push_back(e);
  }
  auto d = pyjson::NewObject();
  d->Set("nodes", list).Set("edges", edges);
  return d;
}

}  // namespace bench
