// A blocking FIFO channel between tasks, with Close.
//
// Any number of producers and consumers may use one Queue at the same time: every member is
// thread-safe. After Close, pushes fail (or, in the kKeepPushes mode, are still queued without
// waiting) and pops hand out what is left, then nullopt. A bounded queue (capacity > 0) makes
// Push wait for room; an unbounded one (capacity 0) never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

// What a push to a closed queue does.
enum class AfterClose {
  kRefusePushes,  // fails, dropping the value
  kKeepPushes,    // queues it all the same (a consumer that still drains the queue sees it)
};

template <typename T>
class Queue {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity 0 means unbounded.
  explicit Queue(size_t capacity = 0, AfterClose after_close = AfterClose::kRefusePushes)
      : capacity_(capacity), keep_after_close_(after_close == AfterClose::kKeepPushes) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends value, waiting for room in a bounded queue. Returns false, dropping value, when the
  // queue is closed (before or while waiting; kRefusePushes) or stop is requested while waiting.
  bool Push(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || HasRoom(); })) return false;
    if (closed_ && !keep_after_close_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Appends value only if that needs no wait. False when closed or full.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ ? !keep_after_close_ : !HasRoom()) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // The oldest item, waiting for one. nullopt once the queue is closed and drained, or when
  // stop is requested while waiting.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  // Like Pop, but also gives nullopt when the deadline passes with nothing to take.
  std::optional<T> PopUntil(Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, stop, deadline, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return PopUntil(Clock::now() + std::chrono::ceil<Clock::duration>(timeout), std::move(stop));
  }

  // The oldest item without waiting, or nullopt when there is none.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return TakeLocked(lock);
  }

  // Refuses further pushes and wakes every waiter. Items already queued stay poppable.
  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed with nothing left: every later Pop returns nullopt at once.
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool HasRoom() const { return capacity_ == 0 || items_.size() < capacity_; }

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  const bool keep_after_close_;
  mutable std::mutex mu_;
  // condition_variable_any, because only it waits on a stop_token.
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
