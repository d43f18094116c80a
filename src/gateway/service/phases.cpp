#include "gateway/service/phases.h"

#include <cfloat>
#include <cmath>

#include "apperr/error.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;

Phase PhaseOf(const std::string& protocol, const Object* wire) {
  if (!wire) return {"execute", ""};
  if (protocol == "dnp3") {
    std::string f = Text(wire, "function");
    if (f == "select") return {"select", ""};
    if (f == "operate" || f == "direct" || f == "direct_no_ack") return {"execute", ""};
    return {"",
            "the DNP3 function must be select, operate, direct operate or direct operate without "
            "answer"};
  }
  if (protocol == "iec104") {
    const Value* cot_value = wire->Find("cot");
    int64_t cot = cot_value ? pt::Int64(*cot_value).value_or(0) : 0;
    if (cot == 8) return {"cancel", ""};
    if (cot != 6)
      return {"", "the cause of transmission must be 6 (activation) or 8 (deactivation)"};
    const Value* select = wire->Find("select");
    return {select && pyjson::Truthy(*select) ? "select" : "execute", ""};
  }
  return {"execute", ""};
}

const char* PhaseSuffix(const std::string& phase) {
  if (phase == "select") return " (select)";
  if (phase == "cancel") return " (cancel)";
  return "";
}

const char* PhaseRequest(const std::string& phase) {
  if (phase == "select") return "select received";
  if (phase == "cancel") return "cancel received";
  return "received";
}

bool TypedKind(const std::string& kind) {
  return kind == "step_position" || kind == "command_step" || kind == "command_setpoint";
}

bool HasCode(const std::exception& e, std::string_view code) {
  const std::exception* at = &e;
  for (int depth = 0; at && depth < 16; ++depth) {
    const apperr::Error* err = apperr::Find(*at);
    if (!err) return false;
    if (err->code() == code) return true;
    at = apperr::Held(err->cause());
  }
  return false;
}

bool SelectFallback(const std::string& kind, const std::exception& error) {
  return !TypedKind(kind) && HasCode(error, "not_available");
}

std::string StepOf(const Value& value) {
  if (value.IsBool()) return value.AsBool() ? "higher" : "lower";
  if (value.IsString()) {
    const std::string& s = value.AsString();
    return s == "higher" || s == "lower" ? s : std::string();
  }
  if (value.IsInteger()) {
    auto i = pt::Int64(value);
    if (i == 1) return "lower";
    if (i == 2) return "higher";
  }
  return {};
}

CommandValueResult CommandValue(const std::string& kind, const Value& value, const std::string& cdc,
                                double scale) {
  if (kind == "command_step") {
    std::string dir = StepOf(value);
    if (dir.empty())
      return {std::nullopt, "invalid step",
              "the step must be lower (1) or higher / raise (2); 0 and 3 are not allowed"};
    return {Value(dir), dir == "higher" ? "raise" : "lower", ""};
  }
  if (kind == "command_setpoint") {
    std::optional<double> x = value.IsBool() ? std::nullopt : pt::Float(value);
    if (!x || std::isnan(*x) || std::fabs(*x) > DBL_MAX)
      return {std::nullopt, "invalid set point", "the set point must be a number"};
    std::string text = "set point " + pt::FormatG(6, *x);
    double q = *x / (scale == 0 ? 1.0 : scale);
    if (cdc == "INC") {
      double r = std::round(q);  // halves away from zero
      if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return {std::nullopt, text,
                "the set point is outside the whole-number range of the INC control"};
      return {Value(static_cast<int64_t>(r)), text, ""};
    }
    return {Value(q), text, ""};
  }
  bool on = pyjson::Truthy(value);
  return {Value(on), on ? "ON / close" : "OFF / open", ""};
}

bool CommandInput(const std::string& kind, const Value& value) {
  if (value.IsBool()) return true;
  if (kind == "command_step" && value.IsString())
    return value.AsString() == "higher" || value.AsString() == "lower";
  if (kind == "command_setpoint") {
    auto x = pt::Float(value);
    return x && std::isfinite(*x);
  }
  return false;
}

void Selections::Put(const std::string& id, int64_t ms) {
  auto life = ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(30'000);
  std::lock_guard lock(mu_);
  until_[id] = clock_.Monotonic() + life;
}

bool Selections::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(id);
  return it != until_.end() && clock_.Monotonic() < it->second;
}

bool Selections::Take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = until_.find(id);
  if (it == until_.end()) return false;
  bool live = clock_.Monotonic() < it->second;
  until_.erase(it);
  return live;
}

}  // namespace gateway::service
