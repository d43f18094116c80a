// Test helper: received values as the master worker reports them, for tests that fill the
// received table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "pyjson/value.h"

namespace gateway::service::testing {

// `n` spontaneous float values from address `first` on, each with `value`.
inline pyjson::List FloatRows(int64_t first, int64_t n, double value) {
  pyjson::List rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t a = first; a < first + n; ++a) {
    pyjson::ObjectPtr v = pyjson::NewObjectSize(7);
    v->Set("group", "float")
        .Set("type", "M_ME_NC_1")
        .Set("address", a)
        .Set("value", value)
        .Set("quality", int64_t{0})
        .Set("time_ms", int64_t{0})
        .Set("cause", "spontaneous");
    rows.emplace_back(std::move(v));
  }
  return rows;
}

// The master_values event that carries FloatRows(first, n, value).
inline pyjson::ObjectPtr FloatValuesEvent(int64_t first, int64_t n, double value) {
  auto values = pyjson::NewList();
  *values = FloatRows(first, n, value);
  auto event = pyjson::NewObject();
  event->Set("event", "master_values").Set("values", values);
  return event;
}

}  // namespace gateway::service::testing
