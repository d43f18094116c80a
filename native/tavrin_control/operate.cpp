#include "tavrin_control/operate.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "framechannel/request_envelope.h"
#include "mms/client/error.h"
#include "tavrin_control/arguments.h"

namespace tavrin_control {

using iec61850::client::ControlObject;
using iec61850::client::IedConnection;
using nlohmann::json;

IedConnection& OperateConnections::Connection(const std::string& ip, int64_t port,
                                              const std::string& local) {
  const std::string key = ConnectionKey(ip, port, local);
  const auto it = connections_.find(key);
  if (it != connections_.end()) {
    if (it->second->is_connected()) return *it->second;
    connections_.erase(it);
  }
  auto connection = Connect(ip, port, CachedConnectionOptions(local));
  return *connections_.emplace(key, std::move(connection)).first->second;
}

void OperateConnections::Drop(const std::string& ip, int64_t port, const std::string& local) {
  connections_.erase(ConnectionKey(ip, port, local));
}

void OperateConnections::CloseAll() { connections_.clear(); }

mms::Value OperateValue(std::optional<mms::Type> type, const json& value) {
  if (type == mms::Type::kBoolean) {
    if (value.is_boolean()) return mms::Value::Boolean(value.get<bool>());
    return mms::Value::Boolean(framechannel::TruncatedInt64OrBoolean(value) != 0);
  }
  if (type == mms::Type::kInteger) {
    const int64_t n = framechannel::TruncatedInt64OrBoolean(value);
    // An unsigned JSON integer above the signed range reads as negative: it is too large too.
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max() ||
        (value.is_number_unsigned() && n < 0)) {
      throw std::runtime_error("The number is too large for this control");
    }
    return mms::Value::Integer(n, 32);
  }
  throw std::runtime_error(
      "This control expects a value type Trevalinor cannot send yet (only on/off and integer "
      "steps)");
}

json OperateControl(OperateConnections& connections, const json& request,
                    Clock::time_point deadline) {
  const std::string ip = RequiredText(request, "ip");
  const int64_t port = OptionalNumber(request, "port", 102);
  const std::string ref = RequiredText(request, "ref");
  const std::string local = OptionalText(request, "local", "");

  IedConnection& connection = connections.Connection(ip, port, local);
  TerminationWait wait;  // outlives the control object, whose handler points at it
  std::unique_ptr<ControlObject> control;
  try {
    control = ControlObject::Create(connection, ref);
  } catch (const mms::client::ClientError&) {
    if (!connection.is_connected()) connections.Drop(ip, port, local);
    throw std::runtime_error(ref + " is not a controllable object on this device");
  }

  const int32_t model = control->control_model();
  json result{{"ref", ref},
              {"model", ControlModelName(model)},
              {"selected", false},
              {"operated", false},
              {"terminated", nullptr},
              {"add_cause", 0},
              {"add_cause_text", ""},
              {"ok", false}};
  if (model == iec61850::client::kStatusOnly) {
    result["error"] = kStatusOnlyText;
    return result;
  }

  // Everything the command uses is read before anything is written to the device.
  const mms::Value value = OperateValue(control->ctl_val_type(), Required(request, "value"));
  control->ControlValue(value);  // a value the device's type cannot hold throws here
  const int64_t or_cat = OptionalNumber(request, "or_cat", 3);
  const std::string or_ident = OptionalText(request, "or_ident", "Trevalinor");
  const bool interlock_check = OptionalBool(request, "interlock_check", true);
  const bool synchro_check = OptionalBool(request, "synchro_check", false);
  const bool test = OptionalBool(request, "test", false);
  const bool enhanced =
      model == iec61850::client::kDirectEnhanced || model == iec61850::client::kSboEnhanced;
  const int64_t termination_ms = enhanced ? OptionalNumber(request, "termination_ms", 5000) : 0;

  control->SetOriginator(or_ident, static_cast<int32_t>(std::clamp<int64_t>(
                                       or_cat, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max())));
  control->SetInterlockCheck(interlock_check);
  control->SetSynchroCheck(synchro_check);
  control->SetTestMode(test);
  control->SetCommandTerminationHandler(wait.Handler(/*strict=*/false));

  const bool sbo = model == iec61850::client::kSboNormal || model == iec61850::client::kSboEnhanced;
  if (sbo) {
    if (!InTime(deadline)) {
      AddLateRefusal(result, "Select");
      return result;
    }
    const bool selected =
        model == iec61850::client::kSboNormal ? control->Select() : control->SelectWithValue(value);
    if (!selected) {
      AddRefusal(result, "Select", *control);
      return result;
    }
  }
  result["selected"] = sbo;

  if (!InTime(deadline)) {
    AddLateRefusal(result, "Operate");
    return result;
  }
  if (!control->Operate(value, 0)) {
    AddRefusal(result, "Operate", *control);
    return result;
  }
  result["operated"] = true;
  if (!enhanced) {
    result["ok"] = true;
    return result;
  }

  const int state = wait.WaitUntil(WaitEnd(termination_ms, deadline));
  result["terminated"] = state == 1;
  if (state == 1) {
    result["ok"] = true;
  } else if (state == -1) {
    result["add_cause"] = wait.add_cause();
    result["add_cause_text"] = AddCauseText(wait.add_cause());
    result["error"] = kNegativeTerminationText;
  } else {
    result["error"] = "No command termination arrived in time; check the position on the device";
  }
  return result;
}

}  // namespace tavrin_control
