// The controls of a simulated IED: the control objects that the start request lists, bound to
// the status attributes they drive, with the hooks that decide, carry out and report every
// select, operate and cancel of an MMS client.
//
// Standard controls (SPC, DPC) take a Boolean ctlVal and write the position or the Boolean at
// once; typed controls (INC, ENC, APC, BAC, BSC, ISC) check their value against a kind, limits,
// step size and labels and refuse with an AddCause. Both report "control_requested" and
// "control_applied" around an applied operate, "control_test" for a test operate instead, and
// "control_selection" for every change of the selection. Refusals send no event: the client
// learns them through the access error and LastApplError.
//
// Threads: Add*, Clear and the construction happen on the request thread while the server
// thread is not running; the hooks run on the server thread (without the data-model lock, which
// they take to write); Block and Checks run on the request thread and only touch atomic flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "iec61850/control/control.h"
#include "iec61850/model.h"
#include "iec61850/server.h"
#include "mms/value.h"
#include "tavrin_ied/access_stats.h"
#include "tavrin_ied/event_sink.h"

namespace tavrin_ied {

// What the value check of a typed control decides.
enum class ValueKind { kInt, kEnum, kFloat, kStep };

struct TypedRule {
  ValueKind kind = ValueKind::kInt;
  bool range_on = false;
  double min = 0;
  double max = 0;
  double step = 1;
  std::vector<int64_t> labels;
};

// The outcome of checking one control value of a typed control.
struct ValueCheck {
  bool accepted = false;
  int add_cause = 0;
  std::string action;
  double new_status = 0;
  nlohmann::json wire;  // the value as the events show it: a number, or the step action
};

// Checks `value` (nullptr: none) against `rule`, with `current` the status value now.
ValueCheck CheckTypedValue(const TypedRule& rule, const mms::Value* value, double current);

// The originator keys of an event: "or_cat", "or_ident", "ctl_num".
void AddOriginator(nlohmann::json& event, const iec61850::control::ControlAction& action);
// The identification octets as text: printable ASCII as it is, otherwise lower-case hex.
std::string OriginatorIdentText(const std::vector<uint8_t>& octets);

// The "state" of a selection notice.
const char* SelectionState(int reason);

class Controls {
 public:
  // The neighbours the hooks use; all must outlive the bindings.
  struct Env {
    FrameSink* events = nullptr;
    AccessStats* stats = nullptr;
    // The attribute named by a reference, or the "Unknown data attribute: " error.
    std::function<iec61850::DataAttribute&(const std::string& ref)> find_attribute;
    // Guarded by the data-model lock.
    std::unordered_map<const iec61850::DataAttribute*, uint64_t>* revisions = nullptr;
  };

  explicit Controls(Env env);
  ~Controls();
  Controls(const Controls&) = delete;
  Controls& operator=(const Controls&) = delete;

  // One entry of "controls" / "extended_controls", bound on `server` before it starts. Throws
  // with the message that fails the start.
  void AddStandard(iec61850::IedServer& server, const nlohmann::json& entry);
  void AddTyped(iec61850::IedServer& server, const nlohmann::json& entry);

  // The "block" operation: true, or "Unknown control binding".
  nlohmann::json Block(const nlohmann::json& request);
  // The "control_checks" operation ("Unknown typed control " + ref).
  void Checks(const nlohmann::json& request);

  // Drops every binding and the control objects. Only after the server has been destroyed.
  void Clear();

 private:
  struct Binding;
  struct Standard;
  struct Typed;

  // The control object of the data object `ref` ("Invalid control object").
  iec61850::control::ControlObject& Install(iec61850::IedServer& server, const std::string& ref);
  // The value check of a typed control against its status now, refusing also a new status that
  // the status attribute cannot hold.
  ValueCheck Check(iec61850::IedServer& server, const Typed& binding, const mms::Value* value);
  // A typed control's new status as the status attribute stores it (single precision for a
  // floating-point status, a 32-bit integer cut toward zero otherwise).
  static nlohmann::json StatusJson(const Typed& binding, double value);
  static mms::Value StatusValue(const Typed& binding, double value);
  // Writes a changed status with its timestamp and counts its revision; requires the lock.
  void WriteStatus(iec61850::IedServer& server, const Binding& binding, mms::Value value,
                   uint64_t t);
  void Emit(const nlohmann::json& event);

  Env env_;
  std::unique_ptr<iec61850::control::ControlService> service_;
  std::vector<std::unique_ptr<Standard>> standard_;
  std::vector<std::unique_ptr<Typed>> typed_;
};

}  // namespace tavrin_ied
