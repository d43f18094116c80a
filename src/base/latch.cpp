#include "base/latch.h"

namespace base {

bool Latch::Set() {
  {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Latch::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Latch::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Latch::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return set_; });
}

bool Latch::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

}  // namespace base
