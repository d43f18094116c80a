#include "tavrin_gateway/dnp3_commands.h"

#include <cstdio>
#include <optional>

namespace tavrin_gateway {
namespace {

using dnp3::CommandStatus;
using dnp3::OperationType;
using dnp3::TripCloseCode;
using nlohmann::json;

constexpr const char* kProtocol = "dnp3";
constexpr const char* kPeer = "master";

std::string OperateTypeName(dnp3::OperateType type) {
  switch (type) {
    case dnp3::OperateType::kDirectOperate:
      return "direct";
    case dnp3::OperateType::kDirectOperateNoAck:
      return "direct_no_ack";
    default:
      return "operate";
  }
}

std::string OperateModeText(const std::string& name) {
  if (name == "direct") return "direct operate";
  if (name == "direct_no_ack") return "direct operate (no answer)";
  return name;
}

std::string StatusName(CommandStatus status) { return std::string(dnp3::Name(status)); }

// A successful control leaves its point reporting what was commanded, online and untimed.
void ReportOutput(dnp3::UpdateHandler& updates, dnp3::PointType type, uint16_t index,
                  double value) {
  updates.Update(dnp3::PointUpdate{type, index, value, dnp3::kFlagOnline, {}});
}

}  // namespace

bool CrobState(const dnp3::Crob& crob) {
  if (crob.trip_close == TripCloseCode::kClose) return true;
  if (crob.trip_close == TripCloseCode::kTrip) return false;
  return crob.operation == OperationType::kPulseOn || crob.operation == OperationType::kLatchOn;
}

std::string CrobCodeName(const dnp3::Crob& crob) {
  if (crob.trip_close == TripCloseCode::kClose) return "close";
  if (crob.trip_close == TripCloseCode::kTrip) return "trip";
  switch (crob.operation) {
    case OperationType::kPulseOn:
      return "pulse_on";
    case OperationType::kPulseOff:
      return "pulse_off";
    case OperationType::kLatchOn:
      return "latch_on";
    case OperationType::kLatchOff:
      return "latch_off";
    default:
      return "none";
  }
}

void Dnp3Commands::Line(const std::string& text) { router_.EmitTraffic("rx", kPeer, text); }

CommandStatus Dnp3Commands::PrecheckCrob(const dnp3::Crob& command, uint16_t index,
                                         std::optional<GatewayPoint>& point) const {
  point = points_.FindByAddress("command", index);
  if (!point) return CommandStatus::kNotSupported;
  if (point->monitor_only) return CommandStatus::kNotAuthorized;
  if (command.operation == OperationType::kNul && command.trip_close == TripCloseCode::kNul) {
    return CommandStatus::kFormatError;
  }
  return CommandStatus::kSuccess;
}

CommandStatus Dnp3Commands::Select(const dnp3::Crob& command, uint16_t index) {
  const std::string head = "CROB select index " + std::to_string(index);
  std::optional<GatewayPoint> point;
  const CommandStatus status = PrecheckCrob(command, index, point);
  // Without typed commands the main program only hears of the operate.
  if (status != CommandStatus::kSuccess || !router_.typed()) {
    Line(head + ": " + StatusName(status));
    return status;
  }
  const std::string code = CrobCodeName(command);
  const CommandResult result = router_.Forward(*point, json(CrobState(command)),
                                               json{{"function", "select"}, {"code", code}},
                                               kProtocol, kPeer, kCommandTimeoutMs);
  Line(head + " " + code + (result.ok ? ": selected" : ": refused, " + result.reason));
  return result.ok ? CommandStatus::kSuccess : CommandStatus::kHardwareError;
}

CommandStatus Dnp3Commands::Operate(const dnp3::Crob& command, uint16_t index,
                                    dnp3::UpdateHandler& updates, dnp3::OperateType type) {
  const std::string head = "CROB operate index " + std::to_string(index);
  std::optional<GatewayPoint> point;
  const CommandStatus status = PrecheckCrob(command, index, point);
  if (status != CommandStatus::kSuccess) {
    Line(head + ": " + StatusName(status));
    return status;
  }
  const bool state = CrobState(command);
  const std::string name = OperateTypeName(type);
  CommandResult result;
  std::string label;
  if (router_.typed()) {
    const std::string code = CrobCodeName(command);
    result = router_.Forward(*point, json(state), json{{"function", name}, {"code", code}},
                             kProtocol, kPeer, kCommandTimeoutMs);
    label = " " + OperateModeText(name) + " " + code;
  } else {
    result = router_.Forward(*point, state, kProtocol, kPeer, kCommandTimeoutMs);
    label = state ? " CLOSE/ON" : " TRIP/OFF";
  }
  Line(head + label + (result.ok ? ": operated" : ": failed, " + result.reason));
  if (!result.ok) return CommandStatus::kHardwareError;
  ReportOutput(updates, dnp3::PointType::kBinaryOutputStatus, index, state ? 1 : 0);
  return CommandStatus::kSuccess;
}

CommandStatus Dnp3Commands::Select(const dnp3::AnalogOutput& command, uint16_t index) {
  return Analog(command, index, nullptr, "select");
}

CommandStatus Dnp3Commands::Operate(const dnp3::AnalogOutput& command, uint16_t index,
                                    dnp3::UpdateHandler& updates, dnp3::OperateType type) {
  return Analog(command, index, &updates, OperateTypeName(type));
}

CommandStatus Dnp3Commands::Analog(const dnp3::AnalogOutput& command, uint16_t index,
                                   dnp3::UpdateHandler* updates, const std::string& name) {
  // Double-precision set points are not offered; the master hears so without a line.
  if (command.variation < 1 || command.variation > 3) return CommandStatus::kNotSupported;
  char head[96];
  std::snprintf(head, sizeof head, "Analog output g41v%d index %u = %.6g (%s)",
                static_cast<int>(command.variation), static_cast<unsigned>(index), command.value,
                OperateModeText(name).c_str());
  const std::string line = head;
  const std::optional<GatewayPoint> point = points_.FindByAddress("setpoint", index);
  if (!router_.typed() || !point) {
    Line(line + ": no set point at this index (NOT_SUPPORTED)");
    return CommandStatus::kNotSupported;
  }
  if (point->monitor_only) {
    Line(line + ": real IED, and commands to real IEDs are off (NOT_AUTHORIZED)");
    return CommandStatus::kNotAuthorized;
  }
  const CommandResult result = router_.Forward(
      *point, json(command.value), json{{"function", name}, {"variation", command.variation}},
      kProtocol, kPeer, kCommandTimeoutMs);
  Line(line + (result.ok ? ": done" : ": failed, " + result.reason));
  if (!result.ok) return CommandStatus::kHardwareError;
  if (updates) {
    ReportOutput(*updates, dnp3::PointType::kAnalogOutputStatus, index, command.value);
  }
  return CommandStatus::kSuccess;
}

}  // namespace tavrin_gateway
