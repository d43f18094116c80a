/*
 * Turns the mode, behaviour and simulation values read from an IED into health rows. The
 * references to look for come from the IED itself; for each one the read result supplies either an
 * error or a value, and the value decides between ok and warning. ModeRows wraps ModeRowsInto for
 * callers that want a new list.
 */
#include <fmt/format.h>

#include <array>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"

namespace acquisition::health {

using detail::TextOf;

// Membership depends on the container: a substring of a text, a key of an object, an equal element
// of a list. Anything else contains nothing.
bool ContainsKey(const Value& container, std::string_view key) {
  if (const std::string* s = container.GetString()) return s->find(key) != std::string::npos;
  if (const Object* o = container.GetObject()) return o->Has(key);
  if (const List* l = container.GetList()) {
    for (const Value& e : *l) {
      if (pyv::Equal(e, Value(key))) return true;
    }
  }
  return false;
}

namespace {

// The message of each valid mode, in the order of its value (1 to 5), made once.
const std::array<Value, 5>& ModeMessages() {
  static const std::array<Value, 5> kMessages = [] {
    std::array<Value, 5> out;
    for (int i = 0; i < 5; ++i) {
      const std::string_view name = *modes::ModeName(i + 1);
      // Index i holds the text for mode i + 1, so readers must subtract 1 from the mode.
      out[i] = detail::SharedText(
          name == "on" ? UpperFirst(name) + "."
                       : fmt::format("This logical device is {}, not in normal service.", name));
    }
    return out;
  }();
  return kMessages;
}

}  // namespace

void detail::ModeRowsInto(Rows& rows, const Object& ied, const Object* read) {
  static const Value kSimulation = detail::SharedText(
      "The IED is in simulation mode: it listens to test GOOSE/SV instead of the real ones.");
  static const Value kNoSimulation = detail::SharedText("Not in simulation mode.");
  static const Value kUnreadable = detail::SharedText("Could not be read from the device.");
  std::vector<std::string> refs = modes::ModeRefs(&ied);
  if (refs.empty()) {
    rows.Add("mode", "Mode", "not_checked",
             "Mode, behaviour and simulation are not available in this IED.", nullptr, Value(),
             "scd");
    return;
  }
  const Value checked_at = detail::Share(pyv::GetOr(read, "checked_at"));
  const Value& errors = detail::Member(read, "errors");
  const Value* values_member = read ? read->Find("values") : nullptr;
  const Object* values = values_member ? values_member->GetObject() : nullptr;
  for (std::string& ref : refs) {
    // Errors are checked before values, so a failed read gives the unreadable warning and no
    // detail.
    if (ContainsKey(errors, ref)) {
      rows.Add("mode", std::move(ref), "warning", kUnreadable, nullptr, checked_at, "mms_read");
      continue;
    }
    const Value& v = detail::Member(values, ref);
    std::string_view result;
    Value message;
    if (ref.size() >= 10 && ref.ends_with(".Sim.stVal")) {
      const bool on = v.IsBool() && v.AsBool();
      result = on ? "warning" : "ok";
      message = on ? kSimulation : kNoSimulation;
    } else if (auto name = modes::ModeName(v)) {
      result = *name == "on" ? "ok" : "warning";
      // ModeName has just accepted v, so it is a mode from 1 to 5 and the index stays within 0 to
      // 4.
      message = ModeMessages()[*pyv::Int64(v) - 1];
    } else {
      result = "warning";
      message =
          fmt::format("The device reports {}, which is not a valid mode (1 to 5).", TextOf(v));
    }
    std::vector<Object::Entry> detail;
    detail.reserve(1);
    detail.emplace_back("value", v);
    // ref is moved into the row here, so it must not be read after this call in the same pass.
    rows.Add("mode", std::move(ref), result, std::move(message), rows.Detail(std::move(detail)),
             checked_at, "mms_read");
  }
}

ListPtr ModeRows(const Object& ied, const Object* read) {
  auto list = pyjson::NewList();
  // Rows appends to the list it is given, so the list must exist first and is returned filled.
  detail::Rows rows(*list);
  detail::ModeRowsInto(rows, ied, read);
  return list;
}

}  // namespace acquisition::health
