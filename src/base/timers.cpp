#include "base/timers.h"

namespace base {

TimerQueue::TimerQueue(const Clock* clock, bool threaded) : clock_(clock ? clock : &SystemClock()) {
  if (threaded) thread_ = std::thread([this] { Loop(); });
}

TimerQueue::~TimerQueue() { Close(); }

TimerQueue::Id TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    id = next_++;
    const auto due =
        clock_->Monotonic() + std::chrono::duration_cast<Clock::MonoTime::duration>(delay);
    timers_.emplace(Key{due, id}, std::move(fn));
    due_of_.emplace(id, due);
  }
  cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return false;
  timers_.erase(Key{it->second, id});
  due_of_.erase(it);
  return true;
}

size_t TimerQueue::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::function<void()> TimerQueue::TakeDueLocked() {
  if (timers_.empty()) return {};
  auto it = timers_.begin();
  if (it->first.first > clock_->Monotonic()) return {};
  auto fn = std::move(it->second);
  due_of_.erase(it->first.second);
  timers_.erase(it);
  return fn;
}

size_t TimerQueue::RunDue() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ran;
      fn = TakeDueLocked();
    }
    if (!fn) return ran;
    fn();
    ++ran;
  }
}

void TimerQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void TimerQueue::Loop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (auto fn = TakeDueLocked()) {
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      continue;
    }
    woken_ = false;
    if (timers_.empty()) {
      cv_.wait(lock, [&] { return closed_ || woken_ || !timers_.empty(); });
      continue;
    }
    // Wait on the steady clock for the time the queue's clock says is left; a hand-moved clock
    // is looked at again when woken.
    const auto left = timers_.begin()->first.first - clock_->Monotonic();
    const Key first = timers_.begin()->first;
    cv_.wait_for(lock, left, [&] {
      return closed_ || woken_ || timers_.empty() || timers_.begin()->first < first;
    });
  }
}

void TimerQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    timers_.clear();
    due_of_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace base
