// CSV traces: recorded time series that a signal source of mode "csv" plays into one measured
// value. This package owns the trace format (the reader, the header and row rules, the reading
// of the numbers) and the check that turns a trace into the stored points. Refusals are kind-1
// apperr::Error with one fixed sentence; the unhashable-type error of the value rules passes
// through unchanged. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace project::csvtrace {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

inline constexpr size_t kMaxBytes = 5242880;
inline constexpr size_t kMaxColumns = 256;
inline constexpr size_t kMaxRows = 100000;
inline constexpr size_t kMaxFieldChars = 131072;

// The checked spec of a CSV source: {mode "csv", filename, csv_text, time_column,
// value_column, interpolation, repeat, points, row_count, duration, overridden false}. The
// signal is read for its `kind` only.
ObjectPtr ValidateTrace(const Object& signal, const Object& spec);

// Reads the header of a trace text and hands every data row (empty records left out) to `row`
// with its index among the data rows, one at a time (the fields may be taken); returns the
// number of data rows. The refusals of the format (size, columns, widths, at most 100,000 rows,
// none at all) come as the reading meets them. `row` may be empty: the text is only checked.
using RowFunc = std::function<void(size_t index, std::vector<std::string>& fields)>;
size_t EachRow(const Value& text, std::vector<std::string>& header, const RowFunc& row);

// The header and the data rows of a trace text (empty records left out).
struct Rows {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
Rows ReadRows(const Value& text);

}  // namespace project::csvtrace
