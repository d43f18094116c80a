#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "deadband/bands.h"
#include "deadband/deadband.h"

namespace deadband {

namespace {

// x to 6 significant digits, in plain decimal notation with as few digits as give that value
// back: 12.3456789 -> 12.3457, 1234567 -> 1234570, 0.0000001 -> 0.0000001.
std::string Format(double x) {
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.6g", x);
  double r = std::strtod(rounded, nullptr);
  char out[400];
  auto res = std::to_chars(out, out + sizeof out, r, std::chars_format::fixed);
  return std::string(out, res.ptr);
}

std::string Note(const std::optional<Range>& range, double db, double zero_db) {
  if (!range) {
    return "No measuring range (rangeC) in the SCD, so no deadband: every change is reported.";
  }
  std::string note;
  if (db == 0) {
    note = "db is 0: every change is reported.";
  } else {
    note = "Reported when the value moves more than " + Format(range->Band(db)) + " (db " +
           Format(db) + " = " + Format(db / 1000) + " % of the range " + Format(range->min) +
           " to " + Format(range->max) + ").";
  }
  if (zero_db > 0) {
    note += " Values within " + Format(range->Band(zero_db)) + " of zero are reported as 0.";
  }
  if (db >= 100000) {
    note +=
        " This band is the whole range, so the reported value (mag) almost never changes; "
        "instMag always has the live value.";
  }
  return note;
}

}  // namespace

pyjson::ObjectPtr Points(const pyjson::Object& ied, const std::vector<std::string>& writable,
                         bool enabled) {
  // The stored value of every signal; a later signal of the same reference wins.
  static const pyjson::Value kNull;
  // An imported IED's signals are read one at a time from their table, which stays compact.
  std::unordered_map<std::string, pyjson::Value> stored;
  std::vector<std::string> candidates;
  const pyjson::Value* signals = ied.Find("signals");
  if (signals != nullptr) {
    pyjson::ForEachItem(*signals, [&](const pyjson::Value& item) {
      const pyjson::Object* signal = item.GetObject();
      if (signal == nullptr) return true;
      const pyjson::Value* ref = signal->Find("ref");
      const std::string* text = ref ? ref->GetString() : nullptr;
      std::string_view r = text ? std::string_view(*text) : std::string_view();
      const pyjson::Value* value = signal->Find("value");
      stored[std::string(r)] = value ? *value : kNull;
      if (SuffixOf(r) != nullptr) candidates.emplace_back(r);
      return true;
    });
  }
  std::sort(candidates.begin(), candidates.end());
  // A reference listed twice in the signals is still one measured value.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const std::unordered_set<std::string_view> may_write(writable.begin(), writable.end());
  const Lookup find = [&](const std::string& ref) -> const pyjson::Value* {
    auto it = stored.find(ref);
    return it == stored.end() ? nullptr : &it->second;
  };

  pyjson::ListPtr points = pyjson::NewList();
  int64_t applied = 0, without_range = 0;
  for (std::string_view ref : candidates) {
    const std::string object(ObjectOf(ref, *SuffixOf(ref)));
    const std::string db_ref = object + ".db";
    const std::string zero_ref = object + ".zeroDb";
    const pyjson::Value* db_value = find(db_ref);
    if (db_value == nullptr) continue;
    const pyjson::Value* zero_value = find(zero_ref);
    std::optional<double> db = Number(*db_value);
    double zero_db = zero_value ? Number(*zero_value).value_or(0) : 0;
    std::optional<Range> range = RangeOf(object, find);

    pyjson::ObjectPtr point = pyjson::NewObject();
    point->Set("ref", ref)
        .Set("object", object)
        .Set("db", *db_value)
        .Set("zero_db", zero_value ? *zero_value : pyjson::Value())
        .Set("db_writable", may_write.contains(db_ref))
        .Set("zero_db_writable", may_write.contains(zero_ref));
    if (range) {
      point->Set("range_min", range->min)
          .Set("range_max", range->max)
          .Set("band", range->Band(db.value_or(0)))
          .Set("zero_band", range->Band(zero_db));
    } else {
      ++without_range;
    }
    bool applies = enabled && range && db;
    if (applies) ++applied;
    point->Set("applies", applies).Set("note", Note(range, db.value_or(0), zero_db));
    points->push_back(pyjson::Value(point));
  }

  pyjson::ObjectPtr table = pyjson::NewObject();
  table->Set("enabled", enabled)
      .Set("points", points)
      .Set("applied", applied)
      .Set("without_range", without_range);
  return table;
}

}  // namespace deadband
