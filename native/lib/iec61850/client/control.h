// The client of one IEC 61850 control object (IEC 61850-7-2 control model, 8-1 mapping): select,
// select with value, operate and cancel with the object's own command structures, the last
// application error the device reported, and the command termination.
//
//   auto control = ControlObject::Create(ied, "IED1LD0/CSWI1.Pos");    // throws ClientError
//   control->SetOriginator("Trevalinor", 3);
//   control->SetCommandTerminationHandler([&](ControlObject& c) { ... c.last_appl_error() ... });
//   if (control->control_model() == kSboEnhanced &&
//       !control->SelectWithValue(mms::Value::Boolean(true))) { ...last_error(), last_appl_error()
//       }
//   bool accepted = control->Operate(mms::Value::Boolean(true));
//
// Create reads ctlModel (CF) and the type of the object's CO part, which gives the structures
// of Oper, SBOw and Cancel; every command is built from those structures, so operTm and Check
// are sent exactly where the device has them. A status-only object needs no CO part.
//
// Commands and control numbers: a command is a select with value or a select followed by its
// operate or cancel, or an operate or cancel alone. Every command takes the next control number
// of the connection, so commands of different objects on one association never share one
// while it is pending, and a select and the operate or cancel that follows it carry the same.
// T is the time of each write, or, with UseConstantT, the time taken at the start of the
// command, sent again by its operate and cancel.
//
// Answers of the device: a LastApplError that names this object, with the pending command's
// control number (and its originator, when the device echoes one), is stored before the write
// that it refuses returns. A CommandTermination of this object is taken only when it carries the
// control number (and originator) of the last operate: a late termination of an earlier command
// never settles a newer one. A positive termination stores a LastApplError without error or
// AddCause; a negative one stores the device's.
//
// Thread safety: the commands and setters are for one thread at a time (the owner's). The
// getters may be called from any thread, the termination handler included. The handler runs on
// the connection's receive thread and must not send requests on the connection or change the
// handler; replacing or removing it (an empty handler) waits until a call in progress has
// ended, and the destructor does the same, so no call reaches a destroyed object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "iec61850/client/connection.h"
#include "mms/client/error.h"
#include "mms/pdu.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace iec61850::client {

// ctlModel values.
enum ControlModel : int32_t {
  kStatusOnly = 0,
  kDirectNormal = 1,
  kSboNormal = 2,
  kDirectEnhanced = 3,
  kSboEnhanced = 4,
};

// The AddCause a device gives when a second client selects an object already selected.
inline constexpr int32_t kAddCauseObjectAlreadySelected = 19;

// LastApplError as the device reported it (Error: 0 no error, 1 unknown, 2 timeout test not
// ok, 3 operator test not ok).
struct LastApplError {
  int32_t ctl_num = 0;
  int32_t error = 0;
  int32_t add_cause = 0;

  friend bool operator==(const LastApplError&, const LastApplError&) = default;
};

class ControlObject {
 public:
  using TerminationHandler = std::function<void(ControlObject& control)>;

  // Reads the object's ctlModel and the type of its CO part. Throws ClientError when the
  // reference is no controllable object there (the read's or type query's code;
  // object-does-not-exist for an object that is not status-only and has no Oper) or the
  // association fails. The object is owned by the caller and must not outlive `connection`.
  static std::unique_ptr<ControlObject> Create(IedConnection& connection,
                                               std::string_view reference);
  ~ControlObject();
  ControlObject(const ControlObject&) = delete;
  ControlObject& operator=(const ControlObject&) = delete;

  const std::string& reference() const { return reference_; }
  // ctlModel as the device gave it (usually 0..4).
  int32_t control_model() const { return control_model_; }
  // The MMS type of Oper.ctlVal; nothing for an object without Oper.
  std::optional<mms::Type> ctl_val_type() const;
  const mms::TypeSpec* ctl_val_spec() const { return ctl_val_; }

  // Defaults: orCat 0 (not supported), an empty orIdent, no interlock or synchro check, no
  // test, a fresh T per write. An orIdent longer than the device's orIdent takes is cut to it.
  void SetOriginator(std::string ident, int32_t category);
  void SetInterlockCheck(bool check) { interlock_check_ = check; }
  void SetSynchroCheck(bool check) { synchro_check_ = check; }
  void SetTestMode(bool test) { test_ = test; }
  void UseConstantT(bool constant) { constant_t_ = constant; }

  // The value sent as ctlVal for `value`: the value itself when it conforms to the ctlVal type;
  // an integer or unsigned within the ctlVal's width; a number for a floating-point ctlVal; a
  // number for an AnalogueValue structure, as its f (and its i, rounded, where the type has
  // one). Throws ClientError (invalid-argument) for anything else, such as an integer the
  // ctlVal cannot hold: values are never wrapped.
  mms::Value ControlValue(const mms::Value& value) const;

  // Select of the normal-security model: a read of SBO, accepted when the device answers a
  // non-empty text.
  bool Select();
  // The commands: true when the device accepted the write. The value goes through
  // ControlValue (which may throw). `oper_time_ms` is operTm (milliseconds since 1970; 0 for
  // none), sent only where Oper has operTm.
  bool SelectWithValue(const mms::Value& value);
  bool Operate(const mms::Value& value, uint64_t oper_time_ms = 0);
  // Cancel of the pending selection (with its ctlVal), or of the last operate.
  bool Cancel();

  // The outcome of the last request of a command: kOk, or the code of the refusal or failure.
  mms::client::ErrorCode last_error() const;
  // The last LastApplError stored (see the file comment); all 0 before the first command and
  // again at the start of each command.
  LastApplError last_appl_error() const;

  // An empty handler removes it.
  void SetCommandTerminationHandler(TerminationHandler handler);

 private:
  friend class IedConnection;

  // What one command carries; kept from its start to its end.
  struct Command {
    uint8_t ctl_num = 0;
    uint64_t t_ms = 0;
    mms::Value ctl_val;
  };
  enum class Step { kSelect, kSelectWithValue, kOperate, kCancel };

  ControlObject(IedConnection& connection, std::string reference, int32_t control_model,
                std::optional<mms::TypeSpec> co_type);

  // Starts a command (or continues the open selection) and returns what it carries.
  Command Begin(bool continues_selection);
  // Builds the structure of `type` (Oper, SBOw or Cancel) for the command.
  mms::Value CommandValue(const mms::TypeSpec& type, const Command& command,
                          uint64_t oper_time_ms) const;
  // Writes one command structure; records the outcome.
  bool WriteCommand(const mms::TypeSpec* type, std::string_view name, const Command& command,
                    uint64_t oper_time_ms, bool is_operate);
  // Called by the connection for every InformationReport that is not a report.
  void OnInformationReport(const mms::InformationReport& report);
  // Whether an echoed origin (a structure of orCat and orIdent) is the one sent.
  bool SameOrigin(const mms::Value* origin) const;
  mms::ObjectName ItemName(std::string_view attribute, std::string_view fc) const;

  IedConnection& connection_;
  const std::string reference_;
  const int32_t control_model_;
  const std::optional<mms::TypeSpec> co_type_;
  const mms::TypeSpec* oper_ = nullptr;
  const mms::TypeSpec* sbow_ = nullptr;
  const mms::TypeSpec* cancel_ = nullptr;
  const mms::TypeSpec* ctl_val_ = nullptr;
  // "LD/LN$CO$DO$", as CntrlObj and the termination's variable name begin.
  std::string control_prefix_;

  // Owner-thread settings.
  std::string or_ident_;
  int32_t or_cat_ = 0;
  bool interlock_check_ = false;
  bool synchro_check_ = false;
  bool test_ = false;
  bool constant_t_ = false;
  std::optional<Command> selection_;  // a select accepted, awaiting its operate or cancel
  std::optional<Command> last_operate_;

  mutable std::mutex mu_;  // the fields below, shared with the receive thread
  mms::client::ErrorCode last_error_ = mms::client::ErrorCode::kOk;
  LastApplError last_appl_error_;
  std::optional<uint8_t> write_pending_;  // control number of a write in flight
  std::optional<uint8_t> awaiting_termination_;
  std::string sent_or_ident_;
  int32_t sent_or_cat_ = 0;

  std::mutex handler_mu_;  // held while the termination handler runs
  TerminationHandler termination_handler_;
};

}  // namespace iec61850::client
