/*
 * Reads the stored points of a panel and builds the small values its requests need. PanelPoints
 * gives requests every object entry, while AddPointPanelRows gives PlantStates rows only for
 * entries with a source; both read the same "points" list and ids. No state is kept between calls.
 */
#include "runtime/equipment/point_panel.h"

#include <cmath>

#include "runtime/pyval/pyval.h"

namespace runtime {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

ObjectPtr CopyWith(const Object& object,
                   std::initializer_list<std::pair<std::string_view, Value>> pairs) {
  // The size is an upper bound, as a pair may replace an existing key. Only the object's own
  // entries are deep-copied; pair values are set as passed.
  ObjectPtr out = pyjson::NewObjectSize(object.Len() + pairs.size());
  for (const auto& e : object.entries()) out->Set(e.key, pyval::Copy(e.value));
  for (const auto& [key, value] : pairs) out->Set(key, value);
  return out;
}

std::vector<PanelPoint> PanelPoints(const Object& data) {
  std::vector<PanelPoint> out;
  for (const Value& entry : pyval::ListOf(&data, "points")) {
    const Object* o = entry.GetObject();
    if (!o) continue;
    PanelPoint p;
    p.id = pyval::Str(o, "id");
    p.label = pyval::Str(o, "label");
    p.kind = pyval::Str(o, "type");
    // A command point is addressed by its control, so its source, if it has one, is ignored here.
    p.ref = pyval::Str(pyval::Map(o, p.kind == "command" ? "control" : "source"), "ref");
    if (const Value* h = o->Find("healthy")) p.healthy = *h;
    out.push_back(std::move(p));
  }
  return out;
}

void AddPointPanelRows(const std::string& node_id, const ObjectPtr& data,
                       const PlantStates::RowAdder& add) {
  for (const Value& entry : pyval::ListOf(data, "points")) {
    const Object* o = entry.GetObject();
    if (!o) continue;
    ObjectPtr source = pyval::Map(o, "source");
    // A command point with only a control therefore gets no state row.
    if (!source || source->Len() == 0) continue;
    add(node_id + ":" + pyval::Str(o, "id"),
        Value(pyval::Obj({"mode", "direct", "source", source})));
  }
}

std::optional<int64_t> WholeNumber(const Value& v) {
  if (const int64_t* i = v.GetInt()) return *i;
  if (const double* f = v.GetFloat()) {
    // Below 1e15 a double holds whole numbers exactly and the cast fits 64 bits. So 5.0 gives 5,
    // while 5.5 and NaN give nullopt.
    if (std::isfinite(*f) && std::abs(*f) < 1e15 && std::trunc(*f) == *f) {
      return static_cast<int64_t>(*f);
    }
  }
  return std::nullopt;
}

// A panel's selection runs out as early as the diagram equipment's does.
int64_t SelectWindow(int64_t expires_ms) { return LocalWindow(expires_ms); }

std::string RanOutText(const std::string& label, int64_t window_ms) {
  // Adding 500 rounds to the nearest second: 5400 ms reads as 5 s, 5500 ms as 6 s.
  return "The selection of " + label + " ran out after " +
         std::to_string((window_ms + 500) / 1000) + " s, so nothing was sent. Select it again.";
}

ObjectPtr FailedPoint(const std::optional<std::string>& error, const PanelPoint& point) {
  // An error that is present but empty is kept as it is; only nullopt selects the default text.
  return pyval::Obj({"row", point.id, "ok", false, "error",
                     error ? *error : std::string("The IED did not confirm the new value.")});
}

}  // namespace runtime
