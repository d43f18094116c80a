#include "gateway/service/own.h"

#include "gateway/points.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

void OwnStore::Reset(const List& points) {
  std::map<std::string, Held> values;
  for (const Value& p : points) {
    if (!IsOwn(p)) continue;
    const Value* kind = p.AsObject()->Find("kind");
    if (!kind || !kind->IsString() || kind->AsString().starts_with("command_")) continue;
    values[Text(p.AsObject(), "id")] = Held{p.AsObject()->Get("value").value_or(Value()), 0};
  }
  std::lock_guard lock(mu_);
  values_ = std::move(values);
}

bool OwnStore::Set(const std::string& id, const Value& value, int64_t time_ms) {
  std::lock_guard lock(mu_);
  auto it = values_.find(id);
  if (it == values_.end()) return false;
  it->second = Held{value, time_ms};
  return true;
}

Sample OwnStore::Get(const std::string& id) const {
  Sample s;
  s.id = id;
  std::lock_guard lock(mu_);
  auto it = values_.find(id);
  if (it == values_.end()) return s;
  if (!it->second.value.IsNull()) s.value = it->second.value;
  s.time_ms = it->second.time_ms;
  s.source_ok = true;
  return s;
}

Sample OwnStore::Current(const std::string& id, const Value& fallback) const {
  {
    std::lock_guard lock(mu_);
    if (values_.count(id) == 0) {
      Sample s;
      s.id = id;
      if (!fallback.IsNull()) s.value = fallback;
      s.source_ok = true;
      return s;
    }
  }
  return Get(id);
}

std::string CommandText(const std::string& kind, const Value& value) {
  if (value.IsNull()) return "No command yet";
  if (kind == "command_step")
    return value.IsString() && value.AsString() == "higher" ? "Last command: raise"
                                                            : "Last command: lower";
  if (kind == "command_setpoint")
    return "Last set point: " + (value.IsString() ? value.AsString() : tools::pytext::Repr(value));
  auto key = DictKey(value);
  if (kind == "command_double") return key == 2 ? "Last command: close" : "Last command: open";
  return key == 1 ? "Last command: ON" : "Last command: OFF";
}

}  // namespace gateway::service
