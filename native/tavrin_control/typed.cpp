#include "tavrin_control/typed.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "iec61850/types.h"
#include "mms/client/error.h"
#include "tavrin_control/arguments.h"

namespace tavrin_control {

using iec61850::client::ControlObject;
using iec61850::client::IedConnection;
using nlohmann::json;

namespace {

constexpr int64_t kDefaultSboTimeoutMs = 30000;

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

bool IsSbo(int32_t model) {
  return model == iec61850::client::kSboNormal || model == iec61850::client::kSboEnhanced;
}
bool IsEnhanced(int32_t model) {
  return model == iec61850::client::kDirectEnhanced || model == iec61850::client::kSboEnhanced;
}

json BaseResult(const std::string& ref, std::string_view model) {
  return json{{"ref", ref},        {"model", model},       {"selected", false},
              {"operated", false}, {"canceled", false},    {"terminated", nullptr},
              {"add_cause", 0},    {"add_cause_text", ""}, {"expires_ms", 0},
              {"ok", false}};
}

mms::Value WholeNumber(const json& value) {
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  constexpr const char* kTooLarge = "The number is too large for this control";
  if (value.is_boolean()) return mms::Value::Integer(value.get<bool>() ? 1 : 0, 32);
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(kHigh)) Fail(kTooLarge);
    return mms::Value::Integer(value.get<int64_t>(), 32);
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n < kLow || n > kHigh) Fail(kTooLarge);
    return mms::Value::Integer(n, 32);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d) || std::trunc(d) != d) Fail("This command needs a whole number");
    if (d < static_cast<double>(kLow) || d > static_cast<double>(kHigh)) Fail(kTooLarge);
    return mms::Value::Integer(static_cast<int64_t>(d), 32);
  }
  Fail("This command needs a whole number");
}

}  // namespace

mms::Value TypedControlValue(const std::string& kind, std::optional<mms::Type> type,
                             const json& value) {
  if (kind == "bool") {
    if (type != mms::Type::kBoolean || !value.is_boolean()) {
      Fail("This control does not take on/off values");
    }
    return mms::Value::Boolean(value.get<bool>());
  }
  if (kind == "int" || kind == "enum") {
    if (type != mms::Type::kInteger) Fail("This control does not take whole numbers");
    return WholeNumber(value);
  }
  if (kind == "float") {
    if (type != mms::Type::kStructure && type != mms::Type::kFloat) {
      Fail("This control does not take analogue values");
    }
    if (!value.is_number()) Fail("This command needs a number");
    const double d = value.get<double>();
    // A 32-bit float holds no larger number; it is refused rather than sent as infinity.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      Fail("The number is too large for this control");
    }
    return mms::Value::Float(static_cast<float>(d));
  }
  if (kind == "step") {
    if (type != mms::Type::kBitString) Fail("This control does not take higher/lower steps");
    uint32_t code;
    if (value == "stop") {
      code = 0;
    } else if (value == "lower") {
      code = 1;
    } else if (value == "higher") {
      code = 2;
    } else {
      Fail("A step command is higher, lower or stop");
    }
    mms::Value step = mms::Value::BitString(2);
    step.SetBitsBe(code);
    return step;
  }
  Fail("Value kind must be bool, int, enum, float or step");
}

TypedSession::Target TypedSession::ReadTarget(const json& request) {
  Target t;
  t.ip = RequiredText(request, "ip");
  t.port = OptionalNumber(request, "port", 102);
  t.local = OptionalText(request, "local", "");
  t.ref = RequiredText(request, "ref");
  t.connection_key = ConnectionKey(t.ip, t.port, t.local);
  t.selection_key = t.connection_key + "|" + t.ref;
  return t;
}

IedConnection& TypedSession::OpenConnection(const Target& target) {
  const auto it = connections_.find(target.connection_key);
  if (it != connections_.end()) {
    if (it->second->is_connected()) return *it->second;
    DropConnection(target.connection_key);
  }
  auto connection = Connect(target.ip, target.port, CachedConnectionOptions(target.local));
  return *connections_.emplace(target.connection_key, std::move(connection)).first->second;
}

void TypedSession::DropConnection(const std::string& connection_key) {
  // Control objects go before their connection.
  for (auto it = selections_.begin(); it != selections_.end();) {
    it = it->second->connection_key == connection_key ? selections_.erase(it) : std::next(it);
  }
  connections_.erase(connection_key);
}

void TypedSession::Forget(const std::string& selection_key) { selections_.erase(selection_key); }

void TypedSession::ApplyOptions(ControlObject& control, const json& request) {
  const std::string or_ident = OptionalText(request, "or_ident", "Trevalinor");
  const int64_t or_cat = OptionalNumber(request, "or_cat", 3);
  const bool interlock_check = OptionalBool(request, "interlock_check", false);
  const bool synchro_check = OptionalBool(request, "synchro_check", false);
  const bool test = OptionalBool(request, "test", false);
  // Beyond 32 bits the category is held at the edge, which no device's orCat takes: the client
  // layer refuses it instead of sending a cut number.
  control.SetOriginator(or_ident, static_cast<int32_t>(std::clamp<int64_t>(
                                      or_cat, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max())));
  control.SetInterlockCheck(interlock_check);
  control.SetSynchroCheck(synchro_check);
  control.SetTestMode(test);
}

std::unique_ptr<TypedSession::Selection> TypedSession::NewSelection(IedConnection& connection,
                                                                    const Target& target,
                                                                    const json& request) {
  auto selection = std::make_unique<Selection>();
  try {
    selection->control = ControlObject::Create(connection, target.ref);
  } catch (const mms::client::ClientError&) {
    if (!connection.is_connected()) DropConnection(target.connection_key);
    throw std::runtime_error(target.ref + " is not a controllable object on this device");
  }
  selection->connection_key = target.connection_key;
  selection->model = selection->control->control_model();
  try {
    const mms::Value timeout = connection.ReadValue(target.ref + ".sboTimeout", iec61850::Fc::kCF);
    const uint64_t ms = timeout.ToUint64();
    if (ms > 0)
      selection->sbo_timeout_ms = static_cast<int64_t>(std::min<uint64_t>(ms, UINT32_MAX));
  } catch (const std::exception&) {
    selection->sbo_timeout_ms = kDefaultSboTimeoutMs;
  }
  selection->control->SetCommandTerminationHandler(selection->wait.Handler(/*strict=*/false));
  ApplyOptions(*selection->control, request);
  return selection;
}

json TypedSession::Select(const json& request, Clock::time_point deadline) {
  const Target target = ReadTarget(request);
  Forget(target.selection_key);
  IedConnection& connection = OpenConnection(target);
  std::unique_ptr<Selection> selection = NewSelection(connection, target, request);
  json result = BaseResult(target.ref, TypedModelName(selection->model));
  result["sbo_timeout_ms"] = selection->sbo_timeout_ms;
  ControlObject& control = *selection->control;
  switch (selection->model) {
    case iec61850::client::kStatusOnly:
      result["error"] = kStatusOnlyText;
      return result;
    case iec61850::client::kSboNormal:
    case iec61850::client::kSboEnhanced:
      break;
    default:
      // The direct models (and a model this worker does not know, which typed_operate also
      // operates without a select): nothing to select.
      result["ok"] = true;
      return result;
  }
  bool accepted;
  if (selection->model == iec61850::client::kSboNormal) {
    if (!InTime(deadline)) {
      AddLateRefusal(result, "Select");
      return result;
    }
    accepted = control.Select();
  } else {
    const mms::Value value = TypedControlValue(RequiredText(request, "kind"),
                                               control.ctl_val_type(), Required(request, "value"));
    control.ControlValue(value);  // a value the device's type cannot hold throws here
    if (!InTime(deadline)) {
      AddLateRefusal(result, "Select");
      return result;
    }
    accepted = control.SelectWithValue(value);
  }
  if (!accepted) {
    AddRefusal(result, "Select", control);
    return result;
  }
  selection->deadline = Clock::now() + std::chrono::milliseconds(selection->sbo_timeout_ms);
  result["selected"] = true;
  result["expires_ms"] = selection->sbo_timeout_ms;
  result["ok"] = true;
  selections_[target.selection_key] = std::move(selection);
  return result;
}

json TypedSession::Operate(const json& request, Clock::time_point deadline) {
  const Target target = ReadTarget(request);
  IedConnection& connection = OpenConnection(target);

  std::unique_ptr<Selection> selection;
  bool expired = false;
  if (const auto it = selections_.find(target.selection_key); it != selections_.end()) {
    if (it->second->deadline && Clock::now() < *it->second->deadline) {
      selection = std::move(it->second);  // consumed by this request whatever follows
      selections_.erase(it);
    } else {
      selections_.erase(it);
      expired = true;
    }
  }
  const bool taken = selection != nullptr;
  if (taken) {
    ApplyOptions(*selection->control, request);
  } else {
    selection = NewSelection(connection, target, request);
  }
  ControlObject& control = *selection->control;
  const int32_t model = selection->model;
  json result = BaseResult(target.ref, TypedModelName(model));
  if (model == iec61850::client::kStatusOnly) {
    result["error"] = kStatusOnlyText;
    return result;
  }

  // Everything the command uses is read before anything is written to the device.
  const mms::Value value = TypedControlValue(RequiredText(request, "kind"), control.ctl_val_type(),
                                             Required(request, "value"));
  control.ControlValue(value);
  const int64_t termination_ms =
      IsEnhanced(model) ? OptionalNumber(request, "termination_ms", 5000) : 0;
  const bool require_select = OptionalBool(request, "require_select", false);

  if (IsSbo(model) && !taken) {
    if (require_select) {
      result["error_code"] = expired ? "select_expired" : "not_selected";
      result["error"] = expired ? "Select expired after " +
                                      std::to_string(selection->sbo_timeout_ms / 1000) +
                                      " s. Press Select again."
                                : "Press Select first.";
      return result;
    }
    if (!InTime(deadline)) {
      AddLateRefusal(result, "Select");
      return result;
    }
    const bool accepted =
        model == iec61850::client::kSboNormal ? control.Select() : control.SelectWithValue(value);
    if (!accepted) {
      AddRefusal(result, "Select", control);
      return result;
    }
  }
  result["selected"] = IsSbo(model);

  if (!InTime(deadline)) {
    AddLateRefusal(result, "Operate");
    return result;
  }
  if (!control.Operate(value, 0)) {
    AddRefusal(result, "Operate", control);
    return result;
  }
  result["operated"] = true;
  if (IsEnhanced(model)) {
    const int state = selection->wait.WaitUntil(WaitEnd(termination_ms, deadline));
    result["terminated"] = state == 1;
    if (state != 1) {
      const int32_t add_cause = selection->wait.add_cause();
      result["add_cause"] = add_cause;
      result["add_cause_text"] = AddCauseText(add_cause);
      result["error"] =
          state == -1 ? std::string(kNegativeTerminationText)
                      : "No command termination arrived in time; check the value on the device";
      return result;
    }
  }
  result["ok"] = true;
  return result;
}

json TypedSession::Cancel(const json& request, Clock::time_point deadline) {
  const Target target = ReadTarget(request);
  const auto it = selections_.find(target.selection_key);
  if (it == selections_.end()) {
    json result = BaseResult(target.ref, "unknown");
    result["ok"] = true;
    return result;
  }
  Selection& selection = *it->second;
  json result = BaseResult(target.ref, TypedModelName(selection.model));
  if (!InTime(deadline)) {
    AddLateRefusal(result, "Cancel");
  } else if (selection.control->Cancel()) {
    result["canceled"] = true;
    result["ok"] = true;
    selections_.erase(it);
    return result;
  } else {
    AddRefusal(result, "Cancel", *selection.control);
  }
  if (!selection.deadline || Clock::now() >= *selection.deadline) selections_.erase(it);
  return result;
}

void TypedSession::Close() {
  while (!connections_.empty()) DropConnection(connections_.begin()->first);
  selections_.clear();
}

}  // namespace tavrin_control
