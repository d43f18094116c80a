// The start-up recovery of the project, run once in a task of its own, and the gate through
// which API requests wait for it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/latch.h"
#include "httpapi/server.h"
#include "pyjson/value.h"

namespace app {

// What a recovery gives: the result object (null when there was nothing to recover) and its
// failure (null on success). Both may be set: a recovery whose journal was quarantined reports
// the notice in its result together with the failure of the recovery itself.
struct RecoveryOutcome {
  pyjson::ObjectPtr result;
  std::exception_ptr error;
};
using RecoveryFn = std::function<RecoveryOutcome()>;

// Finishes exactly once, with a result or a failure; both stay readable afterwards.
class Recovery {
 public:
  // Starts fn in its own task (a failure it throws counts as its error); on_error receives the
  // failure.
  Recovery(RecoveryFn fn, std::function<void(const std::exception_ptr&)> on_error);
  // Waits for the task (no limit).
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // True when the recovery has finished within the timeout (a negative one waits without
  // limit).
  bool Wait(std::chrono::nanoseconds timeout) const;
  // True when it has finished; false when stop was requested first.
  bool Wait(std::stop_token stop) const { return done_.Wait(stop); }
  bool Done() const { return done_.IsSet(); }
  // Without waiting: the result and the failure of a finished recovery; null while it runs.
  pyjson::ObjectPtr Result() const;
  std::exception_ptr Error() const;

 private:
  pyjson::ObjectPtr result_;
  std::exception_ptr error_;
  base::Latch done_;
  std::jthread task_;
};

// The startup gate of the HTTP server over a recovery. Err never blocks.
class RecoveryGate : public httpapi::StartupGate {
 public:
  explicit RecoveryGate(std::shared_ptr<Recovery> recovery) : recovery_(std::move(recovery)) {}
  std::exception_ptr Err() override;
  bool Wait(std::chrono::nanoseconds timeout) override;

 private:
  std::shared_ptr<Recovery> recovery_;
};

}  // namespace app
