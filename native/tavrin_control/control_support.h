// What the control worker's operations share: the texts of control models and AddCauses, the
// connection keys and connections, the wait for a command termination, and the time budget of
// a request.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "iec61850/client/connection.h"
#include "iec61850/client/control.h"
#include "mms/client/connection.h"

namespace tavrin_control {

using Clock = std::chrono::steady_clock;

// How long after its arrival a request may still start a command write: an `operate` or typed
// request (its callers give up at 30 s) and a `canvas_operate` (its caller gives up at 15 s).
inline constexpr std::chrono::seconds kCommandBudget{25};
inline constexpr std::chrono::seconds kCanvasBudget{15};

inline constexpr std::string_view kStatusOnlyText =
    "The device marks this object as status-only; it cannot be operated";
inline constexpr std::string_view kNegativeTerminationText =
    "The device ended the command with a negative termination";

// AddCause texts by value 0..27.
inline constexpr std::array<std::string_view, 28> kAddCauseTexts = {
    "unknown",
    "not supported",
    "blocked by switching hierarchy (local/remote)",
    "select failed",
    "invalid position",
    "position already reached",
    "parameter change in execution",
    "step limit",
    "blocked by mode (Beh/Mod)",
    "blocked by process",
    "blocked by interlocking",
    "blocked by synchrocheck",
    "command already in execution",
    "blocked by health",
    "1-of-n control",
    "aborted by cancel",
    "time limit over",
    "aborted by trip",
    "object not selected",
    "object already selected",
    "no access authority",
    "ended with overshoot",
    "aborted due to deviation",
    "aborted by communication loss",
    "aborted by command",
    "none",
    "inconsistent parameters",
    "locked by another client",
};

// Control model names of `operate` results, by ctlModel 0..4.
inline constexpr std::array<std::string_view, 5> kControlModelNames = {
    "status-only", "direct-with-normal-security", "sbo-with-normal-security",
    "direct-with-enhanced-security", "sbo-with-enhanced-security"};
// The short names of the typed results.
inline constexpr std::array<std::string_view, 5> kTypedModelNames = {
    "status-only", "direct-normal", "sbo-normal", "direct-enhanced", "sbo-enhanced"};

// "unknown" for values outside the tables.
std::string_view AddCauseText(int64_t add_cause);
std::string_view ControlModelName(int64_t model);
std::string_view TypedModelName(int64_t model);

// "local>ip:port" when `local` is not empty, else "ip:port".
std::string ConnectionKey(const std::string& ip, int64_t port, const std::string& local);

// A new association to `ip`:`port`. Throws std::runtime_error "Could not connect to <ip>:<port>
// (MMS error <n>)" with the MMS layer's code (a port outside 0..65535 is an address that
// cannot be used, 99).
std::unique_ptr<iec61850::client::IedConnection> Connect(const std::string& ip, int64_t port,
                                                         const mms::client::ClientOptions& options);
// The options of the operate and typed connections: 5 s to connect, 10 s a request, bound to
// `local` (any port) when it is not empty.
mms::client::ClientOptions CachedConnectionOptions(const std::string& local);

// The state of one command's termination, shared with the connection's receive thread.
class TerminationWait {
 public:
  // Records a termination (+1 positive, -1 negative) and wakes the waiter.
  void Settle(int state, int32_t add_cause);
  // Waits until a termination arrived or `until`; gives the state (0: none).
  int WaitUntil(Clock::time_point until);
  int32_t add_cause() const;

  // The handler for `control`: +1 when the LastApplError has no error (and, when `strict`, no
  // AddCause either), -1 otherwise.
  iec61850::client::ControlObject::TerminationHandler Handler(bool strict);

 private:
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  int state_ = 0;
  int32_t add_cause_ = 0;
};

// Adds a refused step to a control result: `add_cause`, `add_cause_text`, `client_error` and
// `error` ("<step> refused by the device: <client error text>", with " (<AddCause text>)" when
// the AddCause is not 0), from the object's last application error and client error.
void AddRefusal(nlohmann::json& result, std::string_view step,
                const iec61850::client::ControlObject& control);
// The same for a step that was not started because the request's time ran out: client error
// 20 (timeout), no AddCause.
void AddLateRefusal(nlohmann::json& result, std::string_view step);
// Whether a command write may still start before `deadline`.
inline bool InTime(Clock::time_point deadline) { return Clock::now() < deadline; }

// The end of a wait of `ms` milliseconds from now (none for 0 or less), cut at `limit`.
Clock::time_point WaitEnd(int64_t ms, Clock::time_point limit);

}  // namespace tavrin_control
