/*
 * Decides whether a new value is worth sending, given the deadbands configured for its signal.
 * DeadbandOf turns the settings in the run's value table into absolute bands, or gives nothing
 * when bands are off or the signal has none. Filter then applies such a Deadband to a value, zero
 * band first, and compares the result with the value the table holds.
 */
#include <cmath>
#include <deque>

#include "deadband/bands.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/sample_writer.h"

namespace runtime::writer {
namespace {

// The number under the first of the references that the table holds.
std::optional<double> Number(const ValueTable& table, std::initializer_list<std::string> refs) {
  for (const auto& ref : refs) {
    // The first reference held decides, even if its value is no number.
    if (auto v = table.Get(ref)) return deadband::Number(*v);
  }
  return std::nullopt;
}

}  // namespace

bool Overrides(std::string_view kind) {
  // The same nine kinds stand in kOverridingWrites in fixed_tables.h, so a change here has to be
  // made there too.
  static constexpr std::string_view kKinds[] = {
      "manual",           "scenario",       "pulse",          "pulse_return", "control_feedback",
      "equipment_button", "equipment_test", "tap_changer",    "goose_send"};
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::optional<Deadband> DeadbandOf(const Running& run, const std::string& ref) {
  if (!run.bands.load()) return std::nullopt;
  const deadband::Suffix* suffix = deadband::SuffixOf(ref);
  if (suffix == nullptr) return std::nullopt;
  const std::string object(deadband::ObjectOf(ref, *suffix));
  const ValueTable& table = *run.table;
  // The range follows the deadband table's rule, read from the run's current values.
  std::deque<pyjson::Value> held;
  const deadband::Lookup find = [&](const std::string& r) -> const pyjson::Value* {
    auto v = table.Get(r);
    if (!v) return nullptr;
    // A deque keeps its elements in place as it grows, so pointers from earlier lookups stay
    // valid.
    held.push_back(std::move(*v));
    return &held.back();
  };
  const std::optional<deadband::Range> range = deadband::RangeOf(object, find);
  if (!range) return std::nullopt;
  Deadband d;
  d.band = range->Band(Number(table, {object + ".db"}).value_or(0));
  d.zero_band = range->Band(Number(table, {object + ".zeroDb"}).value_or(0));
  std::string inst = object + std::string(suffix->instantaneous);
  if (run.model->Lookup(inst).second) d.instantaneous = std::move(inst);
  return d;
}

std::pair<pyjson::Value, bool> Filter(const Deadband& d, const ValueTable& table,
                                      const std::string& ref, const pyjson::Value& value) {
  auto [v, ok] = pyval::Float(value);
  if (!ok) return {value, true};
  pyjson::Value out = value;
  // A value exactly at the zero band also becomes 0.
  if (d.zero_band > 0 && !(std::fabs(v) > d.zero_band)) {
    out = ref.ends_with(".i") ? pyjson::Value(0) : pyjson::Value(0.0);
    v = 0;
  }
  const std::optional<double> last = Number(table, {ref});
  // With a band of 2 and 100 held, 102 is not sent but 102.5 is. A missing last value or a band of
  // 0 always sends.
  const bool send = !last || !(d.band > 0) || std::fabs(v - *last) > d.band;
  return {out, send};
}

}  // namespace runtime::writer
