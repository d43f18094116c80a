// The healthy action of a point panel: every non-command point with a healthy value is written
// in one go, in chunks of the sample writer, and each point answers with its own result row, so
// that a refused or unconfirmed point fails alone.
#include <algorithm>

#include "apperr/error.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;
using pyval::Str;

namespace {

// Items per write of the healthy action.
constexpr size_t kHealthyChunk = 64;

}  // namespace

ObjectPtr PointPanelHealthy(const PanelHooks& hooks, const std::string& node_id, const Object& ied,
                            const std::vector<PanelPoint>& points) {
  std::vector<const PanelPoint*> eligible;
  for (const PanelPoint& p : points) {
    if (!p.healthy.IsNull() && p.kind != "command") eligible.push_back(&p);
  }
  if (eligible.empty()) {
    throw apperr::New(
        "No point of this panel has a healthy value yet. Set the healthy values in the panel's "
        "editor while the IEDs are stopped.");
  }
  PanelTarget(hooks, ied);
  const std::string& ied_id = Str(&ied, "id");
  const auto requested = static_cast<int64_t>(eligible.size());
  const std::string correlation = hooks.new_id();
  hooks.emit("point_panel_requested",
             pyval::Obj({"node_id", node_id, "ied_id", ied_id, "point_type", "healthy",
                         "requested", requested, "correlation_id", correlation, "origin",
                         "tavrin_api"}));

  // Results by position in the panel; the refused points are answered at once.
  std::vector<ObjectPtr> results(eligible.size());
  std::vector<size_t> positions;  // of the items, in order
  std::vector<SampleItem> items;
  for (size_t i = 0; i < eligible.size(); ++i) {
    try {
      items.push_back(PointWrite(hooks, ied_id, eligible[i]->healthy, *eligible[i]));
      positions.push_back(i);
    } catch (const std::exception& e) {
      results[i] = FailedPoint(std::string(e.what()), *eligible[i]);
    }
  }
  for (size_t start = 0; start < items.size(); start += kHealthyChunk) {
    const size_t end = std::min(items.size(), start + kHealthyChunk);
    std::vector<SampleItem> chunk(items.begin() + static_cast<std::ptrdiff_t>(start),
                                  items.begin() + static_cast<std::ptrdiff_t>(end));
    ObjectPtr written;
    std::optional<std::string> error;
    try {
      written = hooks.apply(ied_id, chunk, "equipment_button");
    } catch (const std::exception& e) {
      error = e.what();
    }
    for (size_t k = start; k < end; ++k) {
      const PanelPoint& point = *eligible[positions[k]];
      const Value* held = written ? written->Find(items[k].ref) : nullptr;
      results[positions[k]] = held ? pyval::Obj({"row", point.id, "ok", true, "value", *held})
                                   : FailedPoint(error, point);
    }
  }

  int64_t applied = 0;
  auto rows = pyjson::NewList();
  for (const ObjectPtr& r : results) {
    const Value* ok = r->Find("ok");
    if (ok && ok->IsBool() && ok->AsBool()) ++applied;
    rows->push_back(r);
  }
  auto summary = [&] {
    return pyval::Obj({"node_id", node_id, "ied_id", ied_id, "point_type", "healthy",
                       "requested", requested, "applied", applied, "failed", requested - applied,
                       "correlation_id", correlation, "origin", "tavrin_api"});
  };
  ObjectPtr done = summary();
  done->Set("message", "All healthy");
  hooks.emit("point_panel_applied", done);
  ObjectPtr answer = summary();
  answer->Set("action", "healthy").Set("results", rows);
  return answer;
}

}  // namespace runtime
