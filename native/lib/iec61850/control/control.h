// The IEC 61850 control model (IEC 61850-7-2 clause 20, mapped onto MMS as IEC 61850-8-1 does)
// on top of IedServer: Oper, SBOw and Cancel writes and SBO reads of a controllable data object
// are intercepted and run through the object's state machine.
//
//   iec61850::control::ControlService controls(server);   // before server.Start
//   ControlObject& pos = controls.Install(*model.Find("CTRL/XCBR1.Pos"));
//   pos.SetAcceptanceCheck(...); pos.SetOperateHandler(...); pos.SetSelectionHandler(...);
//
// Control models (ctlModel): status-only refuses every control; direct-with-normal-security
// operates at once; sbo-with-normal-security selects by a read of SBO; the enhanced models answer
// the operate first and then send CommandTermination (+ as the Oper value alone, - together with
// LastApplError); sbo-with-enhanced-security selects by a write of SBOw, which goes through the
// acceptance check with its value. A refused select, operate or cancel sends LastApplError
// (with the AddCause) to the client before the write response.
//
// A selection lasts sboTimeout milliseconds (the CF attribute; 30 s when absent or 0), until the
// operate, a Cancel, or the end of the selecting client's association. While an object is
// selected, a further select (SBO read or SBOw, from any client, the selecting one included) is
// refused and leaves the selection as it is: SBO answers the empty text, SBOw object-already-
// selected. The Oper that follows SBOw must carry the ctlVal and the Test flag of the SBOw
// (inconsistent-parameters otherwise).
//
// Time-activated operate: an Oper whose operTm is not all zero is checked (acceptance check) and
// answered at once, and executed (pre-execution check, operate handler, CommandTermination in
// the enhanced models) at operTm. An operTm that is not in the future is refused with
// time-limit-over; while the operate waits, another Oper is refused with command-already-in-
// execution (locked-by-other-client or object-not-selected from another client of an SBO model),
// a Cancel of its client aborts it (CommandTermination- with abortion-by-cancel in the enhanced
// models), and the end of its client's association drops it. A select stays held until the
// operate is executed, whatever its timeout. Failures at operTm reach the client as
// CommandTermination- (enhanced) or a LastApplError report (normal security).
//
// ctlModel and sboTimeout are read from the data model at the start of each command (a select,
// or an operate or cancel of an idle object): a change made through the attribute update takes
// effect with the next command, never inside one. A ctlModel outside 0..4 makes the object
// status-only. Clients may write ctlModel only after AcceptModelWrites.
//
// Hooks run on the server thread without the data-model lock held: they may take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iec61850/model.h"
#include "iec61850/server.h"
#include "mms/value.h"

namespace iec61850::control {

enum class ControlModel : int {
  kStatusOnly = 0,
  kDirectNormal = 1,
  kSboNormal = 2,
  kDirectEnhanced = 3,
  kSboEnhanced = 4,
};

// The AddCause values of IEC 61850-7-2.
enum class AddCause : int {
  kUnknown = 0,
  kNotSupported = 1,
  kBlockedBySwitchingHierarchy = 2,
  kSelectFailed = 3,
  kInvalidPosition = 4,
  kPositionReached = 5,
  kParameterChangeInExecution = 6,
  kStepLimit = 7,
  kBlockedByMode = 8,
  kBlockedByProcess = 9,
  kBlockedByInterlocking = 10,
  kBlockedBySynchrocheck = 11,
  kCommandAlreadyInExecution = 12,
  kBlockedByHealth = 13,
  kOneOfNControl = 14,
  kAbortionByCancel = 15,
  kTimeLimitOver = 16,
  kAbortionByTrip = 17,
  kObjectNotSelected = 18,
  kObjectAlreadySelected = 19,
  kNoAccessAuthority = 20,
  kEndedWithOvershoot = 21,
  kAbortionDueToDeviation = 22,
  kAbortionByCommunicationLoss = 23,
  kBlockedByCommand = 24,
  kNone = 25,
  kInconsistentParameters = 26,
  kLockedByOtherClient = 27,
};

// The answer of an acceptance check: accepted, or the access error the client gets.
enum class CheckResult {
  kAccepted,
  kObjectAccessDenied,
  kObjectValueInvalid,
  kTemporarilyUnavailable,
  kHardwareFault,
};

enum class HandlerResult { kOk, kFailed };

// Why a selection began or ended (the numbers are the workers').
enum class SelectionReason : int {
  kSelected = 0,
  kCanceled = 1,
  kTimedOut = 2,
  kOperated = 3,
  kFailed = 4,
  kDisconnected = 5,
};

class ControlObject;

// One select, operate or cancel of a client, as the hooks see it.
class ControlAction {
 public:
  ControlObject& object() const { return object_; }
  // The client; nullptr for a selection ended by time-out.
  const ConnectionInfo* connection() const { return connection_; }
  // The originator and control number of the request, when it carried them.
  std::optional<int> or_cat() const { return or_cat_; }
  const std::optional<std::vector<uint8_t>>& or_ident() const { return or_ident_; }
  std::optional<int> ctl_num() const { return ctl_num_; }
  // The operTm of a time-activated operate, in ms since 1970; nothing for an immediate one.
  std::optional<uint64_t> oper_time_ms() const { return oper_time_ms_; }
  // The AddCause a refusal reports in LastApplError (kUnknown unless a hook sets one).
  void SetAddCause(AddCause cause) { add_cause_ = cause; }
  AddCause add_cause() const { return add_cause_; }

 private:
  friend class ControlObject;
  explicit ControlAction(ControlObject& object) : object_(object) {}

  ControlObject& object_;
  const ConnectionInfo* connection_ = nullptr;
  std::optional<int> or_cat_;
  std::optional<std::vector<uint8_t>> or_ident_;
  std::optional<int> ctl_num_;
  std::optional<uint64_t> oper_time_ms_;
  AddCause add_cause_ = AddCause::kUnknown;
};

// Before a select with value or an operate is accepted; `value` is nullptr for the select of
// sbo-with-normal-security, which carries none.
using AcceptanceCheck = std::function<CheckResult(ControlAction& action, const mms::Value* value,
                                                  bool test, bool interlock_check)>;
// Before an accepted operate is executed (interlock and synchro checks).
using PreExecutionCheck = std::function<HandlerResult(
    ControlAction& action, const mms::Value& value, bool test, bool synchro_check)>;
// Executes the operate.
using OperateHandler =
    std::function<HandlerResult(ControlAction& action, const mms::Value& value, bool test)>;
// A selection began (selected true) or ended.
using SelectionHandler =
    std::function<void(ControlAction& action, bool selected, SelectionReason reason)>;

class ControlService;

class ControlObject {
 public:
  ~ControlObject();
  ControlObject(const ControlObject&) = delete;
  ControlObject& operator=(const ControlObject&) = delete;

  DataObject& data_object() const { return object_; }
  // The control model and select timeout of the current (or last) command (any thread).
  ControlModel model() const { return model_.load(); }
  uint32_t sbo_timeout_ms() const { return sbo_timeout_ms_.load(); }
  // The object reference of the data object ("CTRL/XCBR1.Pos"), made on each call: a large IED
  // has thousands of control objects, and none keeps its reference text.
  std::string reference() const;
  // Whether a client holds the selection (server thread).
  bool selected() const { return selected_by_.has_value(); }
  // Whether a time-activated operate waits for its operTm (server thread).
  bool activation_pending() const { return waiting_ != nullptr; }

  // Install before the server starts.
  void SetAcceptanceCheck(AcceptanceCheck hook) { acceptance_ = std::move(hook); }
  void SetPreExecutionCheck(PreExecutionCheck hook) { pre_execution_ = std::move(hook); }
  void SetOperateHandler(OperateHandler hook) { operate_ = std::move(hook); }
  void SetSelectionHandler(SelectionHandler hook) { selection_ = std::move(hook); }
  // Lets clients write ctlModel (FC CF), which is otherwise not writable: a model whose
  // services the object has (Oper; SBO or SBOw for the SBO models) is stored and used from the
  // next command on; another value is refused with object-value-invalid, and a write while the
  // object is selected or an operate waits with temporarily-unavailable. Before the server
  // starts; does nothing for an object without a ctlModel attribute.
  void AcceptModelWrites();

 private:
  friend class ControlService;
  ControlObject(ControlService& service, DataObject& object);

  struct Request;
  struct Waiting;
  mms::DataAccessError OnWrite(const InterceptedAccess& access, const mms::Value& value);
  std::optional<mms::Value> OnSboRead(const InterceptedAccess& access);
  mms::DataAccessError Operate(const ConnectionInfo& connection, const Request& request,
                               const mms::Value& value);
  mms::DataAccessError Execute(const ConnectionInfo& connection, const Request& request,
                               const mms::Value& value, bool answered);
  mms::DataAccessError Select(const ConnectionInfo& connection, const Request& request);
  mms::DataAccessError Cancel(const ConnectionInfo& connection, const Request& request);
  CheckResult Accept(ControlAction& action, const mms::Value* value, bool test, bool interlock);
  void Deselect(const ConnectionInfo* connection, SelectionReason reason);
  ControlAction ActionFor(const ConnectionInfo* connection, const Request* request);
  mms::Value LastApplError(const std::string& item, const Request& request, AddCause cause) const;
  void SendLastApplError(const ConnectionInfo& connection, const std::string& item,
                         const Request& request, AddCause cause);
  void QueueTermination(const ConnectionInfo& connection, const Request& request,
                        const mms::Value& value, std::optional<AddCause> cause);
  void RefreshModel();
  bool Supports(ControlModel model) const;
  bool Sbo() const;
  bool Enhanced() const;
  uint64_t NextDue() const;
  void OnTick(uint64_t now_ms);
  void OnConnection(const ConnectionInfo& connection, bool connected);
  std::string ItemOf(const Node& node) const;

  ControlService& service_;
  DataObject& object_;
  std::atomic<ControlModel> model_ = ControlModel::kStatusOnly;
  std::atomic<uint32_t> sbo_timeout_ms_;
  Node* oper_ = nullptr;
  Node* sbow_ = nullptr;
  Node* cancel_ = nullptr;
  Node* sbo_ = nullptr;
  AcceptanceCheck acceptance_;
  PreExecutionCheck pre_execution_;
  OperateHandler operate_;
  SelectionHandler selection_;

  // Server-thread state.
  std::optional<mms::server::ConnectionId> selected_by_;
  // The SBOw ctlVal of an enhanced selection; held apart, since few objects are selected at once.
  std::unique_ptr<mms::Value> selected_value_;
  bool selected_test_ = false;                // and its Test flag
  uint64_t select_deadline_ms_ = 0;
  std::unique_ptr<Waiting> waiting_;  // a time-activated operate before its operTm
};

// The control objects of one IedServer. Construct and install before the server starts; the
// server calls into it until it is destroyed, so destroy the service after the server.
class ControlService {
 public:
  explicit ControlService(IedServer& server);
  ~ControlService();
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // Takes `node` (a data object with an Oper attribute of FC CO, or a status-only object with
  // ctlModel) under control; its ctlModel and sboTimeout are read now, under the data-model
  // lock (the caller must not hold it). Throws std::invalid_argument for a node that is not a
  // data object.
  ControlObject& Install(Node& node);
  // The control object installed on `node`, or nullptr.
  ControlObject* Find(const Node& node) const;

  IedServer& server() { return server_; }

 private:
  friend class ControlObject;
  IedServer& server_;
  std::vector<std::unique_ptr<ControlObject>> objects_;
  std::vector<std::pair<mms::server::ConnectionId, mms::InformationReport>> pending_;
};

}  // namespace iec61850::control
