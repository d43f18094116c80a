// The SCADA master's Modbus read ranges, the span of a "Find registers" run and the read ranges
// made from the spans it found, and the converter's command routes. Each check refuses with one
// kind-1 apperr::Error naming the first bad element, or returns a clean copy of the known keys;
// Crash failures of malformed data pass on. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/values.h"

namespace gateway {

inline constexpr size_t kMaxRanges = 20;
inline constexpr size_t kMaxRoutes = 500;
inline constexpr int64_t kMaxProbeAddresses = 10000;
inline constexpr int64_t kMaxRouteAddress = 16777215;

// Clean {table, start, count, data_type, word_order} ranges, at most 20.
ListPtr ValidateRanges(const Value& ranges);

struct Probe {
  std::string table;
  int64_t first;
  int64_t last;
};
// A register-finder span of 1 to 10000 addresses of one table.
Probe ValidateProbe(const Value& table, const Value& first, const Value& last);

// The read ranges of found spans ({table, start, count}), cut into chunks of the table's read
// limit; coils and discrete inputs are read as bool whatever type was asked.
ListPtr RangesFromProbe(const List& spans, const Value& data_type);

// Clean {upstream, upstream_kind, kind, address, select} routes, at most 500.
ListPtr ValidateRoutes(const Value& routes);

// count // width, rounding toward minus infinity (Booleans as 1 and 0).
int64_t SpanCount(const Value& count, int64_t width);
// start + offset: exact for integers, a float sum for a float.
Value PlusInt(const Value& start, int64_t offset);

}  // namespace gateway
