/*
 * Judges the points of a point panel against the one IED the panel names. CheckPointPanel settles
 * the IED, then walks the points in list order and hands each to CheckPoint, which looks at the
 * display settings first and then at either the control or the signal. A refusal throws, so the
 * first failure ends the walk and later points stay unjudged. The helpers share no changing state
 * and pass along a ready-made prefix with the point's label, so a message names its point.
 */
#include <cmath>
#include <string>
#include <unordered_set>

#include "project/bindings/bindings.h"
#include "project/bindings/internal.h"

namespace project {

using bindings_detail::NumberAt;
using bindings_detail::ObjectAt;
using bindings_detail::Refuse;

namespace {

// The empty point used for list elements that are not objects. Its texts read as empty and its
// numbers as 0, so the ordinary rules refuse it: its scale of 0 is not the 1 that a point without
// type "value" must have.
const Object kNoPoint;

// The caller has already skipped a missing or null value, so a value that arrives here was really
// set and must fit the type.
void CheckHealthy(const Value& value, const std::string& p, std::string_view type) {
  bool number = value.IsInt() || value.IsFloat();
  if (type == "value") {
    if (!number) Refuse(p + " is a value point, so its healthy value is a number");
  } else if (type == "double") {
    // Whole numbers may come as integers or floats, so 2 and 2.0 both pass. 2.5 fails because
    // truncation gives 2, and 4 fails the range. The -1 only fills d when there is no number,
    // which the next line refuses anyway.
    double d = value.IsInt() ? static_cast<double>(value.AsInt()) : number ? value.AsFloat() : -1;
    if (!number || d != std::trunc(d) || d < 0 || d > 3) {
      Refuse(p + " is a double point, so its healthy value is 0 (intermediate), 1 (open), " +
             "2 (closed) or 3 (bad)");
    }
  } else if (type == "status") {
    // Only a real boolean counts; the number 1 is refused.
    if (!value.IsBool()) {
      Refuse(p + " is a status point, so its healthy value is on (true) or off (false)");
    }
  } else {
    Refuse(p + " is a command, so it cannot have a healthy value");
  }
}

// Needs no IED, which is why it can run before the signal or control is resolved.
void CheckPointSettings(const Object& point, const std::string& p, std::string_view type) {
  if (type == "value") {
    // NumberAt gives 0 for a missing or non-numeric value too, so a value point without a usable
    // scale is refused here as well.
    if (NumberAt(point, "scale") == 0) {
      Refuse(p + " has scale 0, so its shown value could never change. Use a scale such as 1 " +
             "or 0.001");
    }
  } else {
    // A command's unit is not judged here, because it depends on the class of the control, which
    // only CheckPointControl looks up. A set point with "kV" must get past this line.
    bool unit = type != "command" && !Text(point, "unit").empty();
    // 1, 0 and 2 are the values an untouched point carries. A missing scale or decimals reads as 0
    // and is refused, so the data must already have its defaults filled in.
    if (unit || NumberAt(point, "scale") != 1 || NumberAt(point, "offset") != 0 ||
        NumberAt(point, "decimals") != 2) {
      Refuse(p + " is not a value point, so it cannot have a unit, scale, offset or decimals");
    }
    const Value* pinned = point.Find("pinned");
    if (pinned != nullptr && pinned->IsBool() && pinned->AsBool()) {
      Refuse(p + " is not a value point, so it cannot be pinned to the card");
    }
  }
  const Value* healthy = point.Find("healthy");
  if (healthy != nullptr && !healthy->IsNull()) CheckHealthy(*healthy, p, type);
}

// Expects a signal already found in the panel's IED. Any type other than double and status is held
// to the rule for value points.
void CheckPointSignal(const std::string& p, std::string_view type, const Object& signal) {
  const std::string& k = Text(signal, "kind");
  const std::string& r = Text(signal, "ref");
  const std::string& f = Text(signal, "fc");
  if (type == "double") {
    if (k == "Dbpos") return;
    Refuse(p + " is a double point and needs a position (Dbpos) signal, but " + r + " is " + k +
           ". Choose a double-point status such as stVal of a DPS, or use another point type");
  }
  if (type == "status") {
    if (k == "BOOLEAN") return;
    Refuse(p + " is a status point and needs an on/off (Boolean) signal, but " + r + " is " + k +
           ". Choose a single-point status such as stVal of an SPS, or use another point type");
  }
  // A measured number may be of any number kind, but a status must be whole: INT32 with ST passes,
  // while FLOAT32 passes with MX and is refused with ST.
  if (IsNumberKind(k) && (f == "MX" || (f == "ST" && k.starts_with("INT")))) return;
  Refuse(p + " is a value point and needs a measured number (MX) or a whole-number status " +
         "(ST), but " + r + " is " + k + " (" + f + "). Choose a measured value such as mag.f " +
         "or a position such as valWTr.posVal");
}

// Which list applies depends on where the control was found. An entry of the IED's own controls
// must be SPC or DPC, while one from the extended controls may have any of the eight classes.
constexpr std::string_view kBasicCommands[] = {"SPC", "DPC"};
constexpr std::string_view kAllCommands[] = {"SPC", "DPC", "INC", "ENC",
                                             "APC", "BAC", "BSC", "ISC"};

void CheckPointControl(const Object* control, const std::string& p, const std::string& unit,
                       const Object& ied, const std::string& panel_id, const Lookup& lookup) {
  if (control == nullptr) {
    Refuse(p + " is a command and needs a control. Add it again from the IED's control list");
  }
  // Must come before the lookup, which searches only the panel's IED. The same ref may exist there
  // too, and the point would then pass with the wrong device's control.
  if (Text(control, "ied_id") != panel_id) {
    Refuse(p + " sends to another IED. A point panel holds the points of one IED; " +
           "make another panel for the other IED");
  }
  const std::string& r = Text(control, "ref");
  bool extended = false;
  // The entry has to stay in scope to the end, because c below refers to text inside it and an
  // extended control may have no other owner.
  std::shared_ptr<const Object> entry =
      bindings_detail::ControlOrExtended(ied, r, lookup, &extended);
  if (entry == nullptr) {
    Refuse(p + " uses a control this IED does not have: " + r +
           ". Remove the point or import the IED again");
  }
  const std::string& c = Text(*entry, "cdc");
  bool allowed = false;
  if (extended) {
    for (std::string_view k : kAllCommands) allowed = allowed || k == c;
  } else {
    for (std::string_view k : kBasicCommands) allowed = allowed || k == c;
  }
  if (!allowed) {
    Refuse(p + " needs a single (SPC), double (DPC), integer (INC), list (ENC), set-point (APC) " +
           "or raise/lower (BAC, BSC, ISC) command control, but " + r + " is " + c);
  }
  // Judged last, since the class is known only once the control has been found and accepted.
  if (!unit.empty() && c != "APC") {
    Refuse(p + " is a " + c +
           " command, so it cannot have a unit. Only a set point (APC) shows one");
  }
}

// A command must have a control and no signal, and the other types the reverse. The key that does
// not belong is refused before the missing one is reported.
void CheckPoint(const Object& point, const Object& ied, const std::string& panel_id,
                const Lookup& lookup) {
  const std::string p = "Point \"" + Text(point, "label") + "\"";
  const std::string& type = Text(point, "type");
  CheckPointSettings(point, p, type);
  const Object* source = ObjectAt(&point, "source");
  const Object* control = ObjectAt(&point, "control");
  if (type == "command") {
    if (source != nullptr) Refuse(p + " is a command, so it uses a control and no signal");
    CheckPointControl(control, p, Text(point, "unit"), ied, panel_id, lookup);
    return;
  }
  if (control != nullptr) Refuse(p + " is not a command, so it uses a signal and no control");
  if (source == nullptr)
    Refuse(p + " needs a signal. Add the point again from the IED's signal list");
  if (Text(source, "ied_id") != panel_id) {
    Refuse(p + " reads from another IED. A point panel holds the points of one IED; " +
           "make another panel for the other IED");
  }
  const std::string& r = Text(source, "ref");
  const Value* signals = ied.Find("signals");
  // An IED without a signal list is treated like one that lacks this signal.
  const Object* signal = signals ? lookup.Entry(*signals, r) : nullptr;
  if (signal == nullptr) {
    Refuse(p + " uses a signal this IED does not have: " + r +
           ". Remove the point or import the IED again");
  }
  // The signal is already known, so the result is dropped. The call is made for the report rule,
  // whose error leaves without the point's prefix.
  BindingSignal(source, lookup);
  CheckPointSignal(p, type, *signal);
}

}  // namespace

// An IED that is named must exist even when the panel has no points yet, while a panel with
// neither passes.
void CheckPointPanel(const Object& data, std::string_view kind, const Lookup& lookup) {
  const Value* points_value = data.Find("points");
  const List* points = points_value ? points_value->GetList() : nullptr;
  bool has_points = points != nullptr && !points->empty();
  const std::string& panel_id = Text(data, "ied_id");
  if (kind == "POINT_PANEL") {
    if (bindings_detail::TruthyAt(data, "state_mapping")) {
      Refuse("A point panel uses its own points instead of a single state mapping");
    }
    if (panel_id.empty()) {
      if (has_points) Refuse("Choose the IED of this point panel before adding points");
      return;
    }
    const Object* ied = lookup.IED(panel_id);
    if (ied == nullptr) {
      Refuse("A point panel references an unknown IED. Choose another IED or import it again");
    }
    if (points == nullptr) return;
    std::unordered_set<std::string> seen;
    for (const Value& v : *points) {
      const Object* point = v.GetObject();
      if (point == nullptr) point = &kNoPoint;
      // Checked before the point itself, so a duplicate is reported as such even if it has other
      // faults. A missing id reads as empty, so two points without one collide.
      if (!seen.insert(Text(point, "id")).second) {
        Refuse("Point identifiers must be unique inside a point panel");
      }
      CheckPoint(*point, *ied, panel_id, lookup);
    }
    return;
  }
  if (kind == "IED") {
    if (has_points) Refuse("An IED component has no points. Add a point panel for points");
    return;
  }
  // An IED id alone is enough for a refusal here, whereas a null id and null points count as
  // absent.
  if (has_points || !panel_id.empty()) Refuse("Only a point panel accepts an IED and points");
}

}  // namespace project
