#include "project/csvtrace/csvtrace.h"

#include <cmath>
#include <optional>
#include <unordered_set>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "scl/pyrules/pyrules.h"
#include "scl/pyrules/utf8.h"
#include "scl/value/value.h"
#include "tools/pycsv/pycsv.h"

namespace project::csvtrace {
namespace {

namespace pv = project::pyval;

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

// A sample that failed to read; its text follows the row number in the refusal.
struct SampleError {
  std::string text;
};

double ReadFloat(const std::string& text) {
  try {
    return scl::pyrules::Float(text);
  } catch (const scl::pyrules::ParseError&) {
    throw SampleError{"could not convert string to float: " + scl::pyrules::Repr(text)};
  }
}

// The time and the checked value of one data row.
std::pair<double, Value> ParseSample(std::string_view kind, const std::string& time_text,
                                     const std::string& value_text) {
  double time = ReadFloat(time_text);
  double number = ReadFloat(value_text);
  Value value(number);
  if (kind.starts_with("INT") && std::isfinite(number) && std::trunc(number) == number) {
    value = pv::Int(value);
  }
  try {
    return {time, scl::value::ValidateKind(kind, value)};
  } catch (const apperr::Error& e) {
    throw SampleError{e.message()};
  }
}

// The position of the first header name equal to the column value, when it is a text.
std::optional<size_t> Column(const std::vector<std::string>& header, const Value* column) {
  if (column == nullptr || !column->IsString()) return std::nullopt;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == column->AsString()) return i;
  }
  return std::nullopt;
}

}  // namespace

size_t EachRow(const Value& value, std::vector<std::string>& header, const RowFunc& row) {
  const std::string* text = value.GetString();
  if (text == nullptr || text->size() > kMaxBytes) {
    Refuse("CSV trace must be UTF-8 text up to 5 MB");
  }
  std::string_view rest = *text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  // The tools' strict CSV reader; any of its faults is the one malformed-trace refusal.
  tools::pycsv::Reader reader(rest, true);
  auto next = [&](std::vector<std::string>& fields) {
    try {
      return reader.Next(fields);
    } catch (const tools::pycsv::Error&) {
      Refuse("CSV is empty or malformed");
    }
  };
  header.clear();
  if (!next(header)) Refuse("CSV is empty or malformed");
  if (header.size() < 2 || header.size() > kMaxColumns) {
    Refuse("CSV needs 2 to 256 named columns");
  }
  std::unordered_set<std::string_view> names;
  for (const auto& name : header) {
    if (pv::TrimSpace(name).empty()) Refuse("CSV needs 2 to 256 named columns");
  }
  for (const auto& name : header) {
    if (!names.insert(name).second) Refuse("CSV column names must be unique");
  }
  // One row is held at a time; the caller keeps what it needs of it.
  std::vector<std::string> fields;
  size_t count = 0;
  for (size_t counter = 2;; ++counter) {
    if (!next(fields)) {
      if (count == 0) Refuse("CSV has no data rows");
      return count;
    }
    if (fields.empty()) continue;
    if (fields.size() != header.size()) {
      Refuse("CSV row " + std::to_string(counter) + " has the wrong number of columns");
    }
    if (++count > kMaxRows) Refuse("CSV exceeds 100,000 data rows");
    if (row) row(count - 1, fields);
  }
}

Rows ReadRows(const Value& value) {
  Rows out;
  EachRow(value, out.header, [&](size_t, std::vector<std::string>& fields) {
    out.rows.push_back(std::move(fields));
    fields = {};
  });
  return out;
}

ObjectPtr ValidateTrace(const Object& signal, const Object& spec) {
  static const Value kNone;
  const Value* csv_text = spec.Find("csv_text");
  if (csv_text == nullptr) csv_text = &kNone;
  // The whole text is checked first, so that its faults come before those of the choices and
  // samples; the samples are read in a second pass, one row at a time.
  std::vector<std::string> header;
  const size_t row_count = EachRow(*csv_text, header, nullptr);
  const Value* time_column = spec.Find("time_column");
  const Value* value_column = spec.Find("value_column");
  auto ti = Column(header, time_column);
  auto vi = Column(header, value_column);
  if (!ti || !vi || pv::Equal(*time_column, *value_column)) {
    Refuse("Choose different existing time and value columns");
  }
  const Value interpolation = pv::FieldOr(spec, "interpolation", "hold");
  const Value repeat = pv::FieldOr(spec, "repeat", false);
  if (!pv::InStrings(interpolation, {"hold", "linear"}) || !repeat.IsBool()) {
    Refuse("Choose hold/linear interpolation and a true/false repeat flag");
  }
  const Value* kind_value = signal.Find("kind");
  const std::string kind = kind_value && kind_value->IsString() ? kind_value->AsString() : "";
  if (interpolation.AsString() == "linear" && !kind.starts_with("FLOAT")) {
    Refuse("Linear playback requires a floating-point measurement");
  }
  pyjson::ListPtr points = pyjson::NewList();
  points->reserve(row_count);
  double last = 0;
  EachRow(*csv_text, header, [&](size_t i, std::vector<std::string>& fields) {
    // The row's number as the messages give it: data rows counted from 2, blank lines not.
    const std::string row = std::to_string(i + 2);
    std::pair<double, Value> sample;
    try {
      sample = ParseSample(kind, fields[*ti], fields[*vi]);
    } catch (const SampleError& e) {
      Refuse("Invalid numeric CSV sample at row " + row + ": " + e.text);
    }
    const double time = sample.first;
    if (!(time >= 0 && time <= 86400)) {
      Refuse("CSV time at row " + row + " must be 0 to 86400 seconds");
    }
    if (!points->empty() && last >= time) {
      Refuse("CSV times must strictly increase (row " + row + ")");
    }
    last = time;
    points->push_back(Value(pyjson::NewList({Value(time), std::move(sample.second)})));
  });
  if ((*points)[0].AsList()->at(0).AsFloat() != 0) Refuse("CSV time must start at 0 seconds");
  if (repeat.AsBool() && last == 0) Refuse("A repeating trace needs a positive duration");
  const Value filename = pv::FieldOr(spec, "filename", "trace.csv");
  if (!filename.IsString() || pv::CharCount(filename.AsString()) > 255) {
    Refuse("CSV filename must be at most 255 characters");
  }
  ObjectPtr out = pyjson::NewObjectSize(11);
  const size_t count = points->size();
  out->Set("mode", "csv")
      .Set("filename", filename)
      .Set("csv_text", *csv_text)
      .Set("time_column", *time_column)
      .Set("value_column", *value_column)
      .Set("interpolation", interpolation)
      .Set("repeat", repeat)
      .Set("points", Value(std::move(points)))
      .Set("row_count", count)
      .Set("duration", last)
      .Set("overridden", false);
  return out;
}

}  // namespace project::csvtrace
