// The small rules that every command road of the gateway shares: the phase of a command
// (select, execute, cancel) from its protocol and wire object, when a refused select may fall
// back to a plain operation, the command value of a point kind, the step direction, the check
// of a typed-in value and the selections that IED controls hold for gateway points. Pure
// functions, except Selections, which has its own lock.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "gateway/service/service.h"

namespace gateway::service {

struct Phase {
  std::string phase;    // "select", "execute" or "cancel"; empty with a problem
  std::string problem;  // why the wire object cannot be accepted
};
// The phase of a command; wire may be null.
Phase PhaseOf(const std::string& protocol, const Object* wire);

// The label suffix and the `request` text of the Commands log for a phase.
const char* PhaseSuffix(const std::string& phase);
const char* PhaseRequest(const std::string& phase);

// Whether the kind is one of step_position, command_step and command_setpoint.
bool TypedKind(const std::string& kind);

// Whether the error (or one it wraps) is an apperr::Error with the code.
bool HasCode(const std::exception& e, std::string_view code);
// Whether a refused select of a point of the kind may fall back to a plain operation.
bool SelectFallback(const std::string& kind, const std::exception& error);

struct CommandValueResult {
  std::optional<Value> value;  // nullopt with a problem
  std::string text;            // the value's words for the log label
  std::string problem;
};
CommandValueResult CommandValue(const std::string& kind, const Value& value, const std::string& cdc,
                                double scale);

// "higher", "lower" or empty.
std::string StepOf(const Value& value);
// Whether a value typed on the gateway page fits a command point of the kind.
bool CommandInput(const std::string& kind, const Value& value);

// The selections that IED controls hold for gateway points, by point id. Thread-safe.
class Selections {
 public:
  explicit Selections(const base::Clock& clock) : clock_(clock) {}
  // Holds the selection for ms (30 s when ms <= 0).
  void Put(const std::string& id, int64_t ms);
  bool Has(const std::string& id) const;
  // Removes the entry; whether it was still live.
  bool Take(const std::string& id);

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, base::Clock::MonoTime> until_;
};

}  // namespace gateway::service
