// Commands to real IEDs on behalf of the live area: direct on/off and open/close operates of
// standard SPC/DPC controls (Operate) and single select, operate and cancel steps of typed
// commands (Command). Nothing is sent before the refusal rules allow it; each command gets a
// correlation id and is announced by the "real_command_*" events from request to outcome; a
// device's refusal is explained in one sentence; an accepted operate is read back through the
// IED's live session until the status shows the command or the observation window ends.
//
// Service is thread-safe: different controls may be commanded at the same time, a second
// command to a control still in flight is refused. Calls block for the request and read-back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "pyjson/value.h"
#include "tools/control/control.h"
#include "typedcmd/typedcmd.h"

namespace realcmd {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// What the command service needs of an IED's live session.
class Session {
 public:
  virtual ~Session() = default;
  // Reads one attribute from the device and returns what the value table then holds (value,
  // found). Throws the read's failure.
  virtual std::pair<Value, bool> ReadOne(const std::string& ref, const std::string& fc) = 0;
  // "live" while the session follows the device.
  virtual std::string State() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

class Service {
 public:
  // The project's IED of that id; throws the project's "Unknown IED" error.
  std::function<ObjectPtr(const std::string& id)> FindIED;
  // The IED's live session; may throw or give null when there is none.
  std::function<SessionPtr(const std::string& id)> Sessions;
  // The shared control client: its direct operate and its typed steps.
  std::shared_ptr<tools::control::Operator> Control;
  std::shared_ptr<tools::control::TypedOperator> Typed;
  // The typed controls that the SCL reader finds for an IED; may be empty.
  std::function<std::vector<ObjectPtr>(const Object& ied)> Extended;
  // Publishes an event; may be empty.
  std::function<void(const std::string& name, const ObjectPtr& payload)> Emit;
  // The observation window (zero: 3 s) and the pause between read-backs (zero: 500 ms).
  std::chrono::milliseconds Observe{0};
  std::chrono::milliseconds Poll{0};
  // Times the read-back; null: the system clock.
  const base::Clock* Clock = nullptr;

  // A direct command; the reply {ok, summary, result, observed, changed, correlation_id}.
  // Throws kind 1 for a refusal or a command still running, kind 3 for a time-out, and the
  // project look-up's and control client's other errors unchanged.
  ObjectPtr Operate(const std::string& ied_id, const std::string& ref, const Value& value,
                    bool confirmed);
  // One typed step; the reply {ok, action, summary, model, expires_ms, result, observed,
  // changed, correlation_id}. Throws as Operate, and the value conversion's error.
  ObjectPtr Command(const std::string& ied_id, const std::string& action, const std::string& ref,
                    const std::optional<Value>& value, const typedcmd::Options& options,
                    bool confirmed, bool selected);

  // 32 lower-case hexadecimal characters from 16 cryptographic random bytes.
  static std::string NewID();

 private:
  bool Begin(const std::string& id, const std::string& ref);
  void End(const std::string& id, const std::string& ref);
  void Publish(const std::string& name, const ObjectPtr& payload) const;
  const base::Clock& Time() const { return Clock ? *Clock : base::SystemClock(); }
  // The IED's live session, null when there is none or it cannot be had.
  SessionPtr SessionFor(const std::string& id) const;
  // Reads status (in functional constraint fc) until judge says the value shows the command's
  // effect or the observation window ends; judge gives the value's text and whether it does.
  // The answer is "<status> is <text>" or "<status> still <last text> after <window>".
  std::pair<std::string, bool> WatchStatus(
      Session& session, const std::string& status, const std::string& fc,
      const std::function<std::pair<std::string, bool>(const Value&)>& judge);
  std::pair<std::string, bool> ObserveValue(Session& session, const std::string& status,
                                            const Value& expected);
  std::pair<std::string, bool> ObserveStep(Session& session, const std::string& status,
                                           const Value& value, const std::optional<Value>& before,
                                           const typedcmd::Control& control);
  [[noreturn]] void StepError(const Object& ied, const std::string& id, const std::string& ref,
                              const std::string& correlation_id, std::exception_ptr error);

  std::mutex mu_;
  std::set<std::string> in_flight_;
};

// ---- Refusals and explanations (pure) --------------------------------------------------------

// Why a direct command may not be sent now; "" when it may.
std::string Refusal(const Object& ied, const std::string& ref, const Value& value, bool confirmed,
                    const std::string& state);
// Why a typed step may not be sent now; "" when it may.
std::string StepRefusal(const Object& ied, const std::string& action, const std::string& ref,
                        const std::optional<Value>& value, bool confirmed, bool found,
                        const std::string& state);
// The standard SPC or DPC control of the IED with that ref, or null.
ObjectPtr ControlOf(const Object& ied, const std::string& ref);
// The sentence for a refused command: cause, client error, device text and the behaviour of the
// control's logical node (null when unknown). Never empty.
std::string Explain(const Object& result, const Value& behaviour, bool test);
// The sentence of an accepted step.
std::string StepSummary(const std::string& action, const Object& result);
// D/N.Beh.stVal of a control D/N.X; "" without "/" or a "." after it.
std::string BehaviourRef(std::string_view ref);
// "on"/"off", position names for DPC, decimal integers, %g floats, texts as they are.
std::string ValueText(const std::string& cdc, const Value& value);
// 3s, 1m30s, 500ms.
std::string DurationText(std::chrono::nanoseconds d);
// The time the front end may wait before it operates after an accepted select.
int64_t ExpiresMs(const Object& result);
// Whether the failure is the control worker's time-out, anywhere in its chain.
bool IsTimeout(const std::exception_ptr& error);

// The causes and client errors with a text of their own.
struct CodeText {
  int code;
  std::string_view text;
};
std::string_view CauseText(int64_t code);
std::string_view ClientErrorText(int64_t code);

}  // namespace realcmd
