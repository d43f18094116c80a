// The typed select, operate and cancel: one control object by reference, every control model,
// Boolean, integer, enumerated, analogue and step values, and selections remembered between
// requests until the device's select time-out runs out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "iec61850/client/connection.h"
#include "iec61850/client/control.h"
#include "mms/value.h"
#include "tavrin_control/control_support.h"

namespace tavrin_control {

// The control value of `kind` ("bool", "int", "enum", "float", "step") and a JSON value for a
// control whose ctlVal has `type`; the type is judged first. Throws std::runtime_error with the
// user's text ("This command needs a whole number", "The number is too large for this
// control", ...).
mms::Value TypedControlValue(const std::string& kind, std::optional<mms::Type> type,
                             const nlohmann::json& value);

// The typed connections and remembered selections; the request loop's thread only. Each
// handler gives the typed result object and throws for a request that cannot be carried out.
// No command write starts at or after `deadline` (the step is refused with a time-out).
class TypedSession {
 public:
  TypedSession() = default;
  ~TypedSession() { Close(); }
  TypedSession(const TypedSession&) = delete;
  TypedSession& operator=(const TypedSession&) = delete;

  nlohmann::json Select(const nlohmann::json& request, Clock::time_point deadline);
  nlohmann::json Operate(const nlohmann::json& request, Clock::time_point deadline);
  nlohmann::json Cancel(const nlohmann::json& request, Clock::time_point deadline);
  // Drops every connection and forgets every selection; nothing is sent.
  void Close();

 private:
  struct Selection {
    TerminationWait wait;  // before the control object, which points at it
    std::unique_ptr<iec61850::client::ControlObject> control;
    std::string connection_key;
    int32_t model = 0;
    int64_t sbo_timeout_ms = 30000;
    std::optional<Clock::time_point> deadline;  // set by an accepted select
  };
  struct Target {
    std::string ip;
    int64_t port = 102;
    std::string local;
    std::string ref;
    std::string connection_key;
    std::string selection_key;
  };

  static Target ReadTarget(const nlohmann::json& request);
  iec61850::client::IedConnection& OpenConnection(const Target& target);
  void DropConnection(const std::string& connection_key);
  void Forget(const std::string& selection_key);
  std::unique_ptr<Selection> NewSelection(iec61850::client::IedConnection& connection,
                                          const Target& target, const nlohmann::json& request);
  static void ApplyOptions(iec61850::client::ControlObject& control, const nlohmann::json& request);

  std::map<std::string, std::unique_ptr<iec61850::client::IedConnection>> connections_;
  std::map<std::string, std::unique_ptr<Selection>> selections_;
};

}  // namespace tavrin_control
