#include "push/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <tuple>
#include <utility>

namespace push {

// Shared between the clock, its timers and the timer thread, so that a timer handle or a
// detached thread never reaches a destroyed clock.
struct WallClock::State {
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by (deadline, arming number): the first entry is the next to run.
  std::map<std::pair<Time, uint64_t>, std::function<void()>> pending;
  uint64_t next_seq = 0;
  bool stopped = false;

  void Run() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (pending.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = pending.begin();
      // The deadline is copied: a Stop while this waits erases the entry it was read from.
      if (const Time due = first->first.first; due > std::chrono::steady_clock::now()) {
        cv.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      pending.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // release what the function holds before waiting again
      lock.lock();
    }
  }
};

namespace {

class WallTimer final : public Timer {
 public:
  WallTimer(std::weak_ptr<WallClock::State> state, std::pair<Clock::Time, uint64_t> key)
      : state_(std::move(state)), key_(key) {}

  bool Stop() override {
    auto state = state_.lock();
    if (!state) return false;
    std::function<void()> dropped;
    {
      std::lock_guard lock(state->mu);
      auto it = state->pending.find(key_);
      if (it == state->pending.end()) return false;
      dropped = std::move(it->second);
      state->pending.erase(it);
    }
    return true;  // `dropped` is destroyed here, outside the clock's lock
  }

 private:
  std::weak_ptr<WallClock::State> state_;
  std::pair<Clock::Time, uint64_t> key_;
};

}  // namespace

WallClock::WallClock() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { state->Run(); });
}

WallClock::~WallClock() {
  std::map<std::pair<Time, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->pending);
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside a timer function: the thread ends by itself once that
    // function returns, and holds the shared state until then.
    thread_.detach();
  } else {
    thread_.join();
  }
}

TimerPtr WallClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::pair<Time, uint64_t> key;
  bool first;
  {
    std::lock_guard lock(state_->mu);
    key = {Now() + std::max(d, Duration::zero()), state_->next_seq++};
    first = state_->pending.empty() || key < state_->pending.begin()->first;
    state_->pending.emplace(key, std::move(fn));
  }
  if (first) state_->cv.notify_all();
  return std::make_unique<WallTimer>(state_, key);
}

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, uint64_t seq) : clock_(clock), seq_(seq) {}
  bool Stop() override { return clock_->Cancel(seq_); }

 private:
  FakeClock* clock_;
  uint64_t seq_;
};

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t seq = next_seq_++;
  pending_.push_back({now_ + std::max(d, Duration::zero()), seq, std::move(fn)});
  return std::make_unique<FakeTimer>(this, seq);
}

Clock::Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool FakeClock::Cancel(uint64_t seq) {
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.seq == seq; });
  if (it == pending_.end()) return false;
  dropped = std::move(it->fn);
  pending_.erase(it);
  return true;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto next =
          std::min_element(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
          });
      if (next == pending_.end() || next->due > target) {
        now_ = target;
        return;
      }
      // Time moves to each deadline in turn, so a function sees the time it was due at.
      now_ = std::max(now_, next->due);
      fn = std::move(next->fn);
      pending_.erase(next);
    }
    fn();
  }
}

}  // namespace push
