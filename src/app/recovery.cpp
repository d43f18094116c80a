#include "app/recovery.h"

namespace app {

Recovery::Recovery(RecoveryFn fn, std::function<void(const std::exception_ptr&)> on_error) {
  task_ = std::jthread([this, fn = std::move(fn), on_error = std::move(on_error)] {
    try {
      if (fn) {
        RecoveryOutcome outcome = fn();
        result_ = std::move(outcome.result);
        error_ = std::move(outcome.error);
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    if (error_ && on_error) on_error(error_);
    done_.Set();
  });
}

Recovery::~Recovery() {
  if (task_.joinable()) task_.join();
}

bool Recovery::Wait(std::chrono::nanoseconds timeout) const {
  if (timeout < std::chrono::nanoseconds::zero()) {
    done_.Wait();
    return true;
  }
  return done_.WaitFor(timeout);
}

pyjson::ObjectPtr Recovery::Result() const { return done_.IsSet() ? result_ : nullptr; }
std::exception_ptr Recovery::Error() const { return done_.IsSet() ? error_ : nullptr; }

std::exception_ptr RecoveryGate::Err() { return recovery_ ? recovery_->Error() : nullptr; }

bool RecoveryGate::Wait(std::chrono::nanoseconds timeout) {
  return recovery_ ? recovery_->Wait(timeout) : true;
}

}  // namespace app
