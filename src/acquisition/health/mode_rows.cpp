#include <fmt/format.h>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"

namespace acquisition::health {

using detail::TextOf;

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

ListPtr ModeRows(const Object& ied, const Object* read) {
  auto rows = pyjson::NewList();
  const ListPtr items = modes::ModeItems(&ied);
  if (items->empty()) {
    rows->push_back(Row("mode", "Mode", "not_checked",
                        "Mode, behaviour and simulation are not available in this IED.", nullptr,
                        Value(), "scd"));
    return rows;
  }
  const Value checked_at = pyv::GetOr(read, "checked_at");
  const Value errors = pyv::GetOr(read, "errors");
  const ObjectPtr values = pyv::GetObj(read, "values");
  for (const Value& i : *items) {
    const Object* item = i.GetObject();
    if (item == nullptr) continue;
    const std::string& ref = pyv::GetStr(item, "ref");
    if (ContainsKey(errors, ref)) {
      rows->push_back(Row("mode", ref, "warning", "Could not be read from the device.", nullptr,
                          checked_at, "mms_read"));
      continue;
    }
    const Value v = pyv::GetOr(values, ref);
    std::string_view result;
    std::string message;
    if (ref.size() >= 10 && ref.ends_with(".Sim.stVal")) {
      const bool on = v.IsBool() && v.AsBool();
      result = on ? "warning" : "ok";
      message = on ? "The IED is in simulation mode: it listens to test GOOSE/SV instead of the "
                     "real ones."
                   : "Not in simulation mode.";
    } else if (auto name = modes::ModeName(v)) {
      if (*name == "on") {
        result = "ok";
        message = UpperFirst(*name) + ".";
      } else {
        result = "warning";
        message = fmt::format("This logical device is {}, not in normal service.", *name);
      }
    } else {
      result = "warning";
      message = fmt::format("The device reports {}, which is not a valid mode (1 to 5).",
                            TextOf(v));
    }
    rows->push_back(
        Row("mode", ref, result, message, pyv::O({"value", v}), checked_at, "mms_read"));
  }
  return rows;
}

}  // namespace acquisition::health
