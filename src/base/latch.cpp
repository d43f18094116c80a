#include "base/latch.h"

namespace base {

void Wakeup::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return woken_; });
}

void Wakeup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return woken_; });
}

bool Latch::Set() {
  {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    // Woken under the lock, so a watcher that unregisters after this is never touched later.
    for (Wakeup* w : watchers_) w->Wake();
    watchers_.clear();
  }
  cv_.notify_all();
  return true;
}

bool Latch::Watch(Wakeup* w) const {
  std::lock_guard lock(mu_);
  if (set_) return false;
  watchers_.push_back(w);
  return true;
}

void Latch::Unwatch(Wakeup* w) const {
  std::lock_guard lock(mu_);
  std::erase(watchers_, w);
}

int FirstSet(std::span<const Latch* const> latches) {
  for (size_t i = 0; i < latches.size(); ++i) {
    if (latches[i] != nullptr && latches[i]->IsSet()) return static_cast<int>(i);
  }
  return -1;
}

int WaitAny(std::span<const Latch* const> latches, Latch::Clock::time_point deadline) {
  Wakeup w;
  size_t watched = 0;
  bool set = false;
  for (; watched < latches.size(); ++watched) {
    if (latches[watched] != nullptr && !latches[watched]->Watch(&w)) {
      set = true;
      break;
    }
  }
  if (!set) w.WaitUntil(deadline);
  for (size_t i = 0; i < watched; ++i) {
    if (latches[i] != nullptr) latches[i]->Unwatch(&w);
  }
  return FirstSet(latches);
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
