#include "tavrin_ied/server_thread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "netio/clock.h"

namespace tavrin_ied {
namespace {

constexpr uint64_t kIdleTurnMs = 50;
constexpr uint64_t kBacklogFastMs = 20;
constexpr size_t kMaxGooseTimes = 16;

}  // namespace

uint64_t TurnDeadlineNs(uint64_t now_ms, uint64_t now_ns, uint64_t library_due, uint64_t timer_due,
                        uint64_t last_library_due) {
  const uint64_t due = std::min(library_due, timer_due);
  uint64_t deadline = due < now_ms + kIdleTurnMs ? due * 1000000 : now_ns + kIdleTurnMs * 1000000;
  // The library left an overdue time as it was: wait a millisecond instead of spinning.
  if (due <= now_ms && library_due <= now_ms && library_due == last_library_due &&
      timer_due > now_ms) {
    deadline = (now_ms + 1) * 1000000;
  }
  return deadline;
}

void PrepareProcessTiming(std::FILE* errors) {
  const std::unique_ptr<SocketWaiter> probe = SocketWaiter::Create();
  if (probe && probe->has_high_resolution_timer()) return;
  std::fputs(
      "High-resolution timers are not available on this PC; using the 1 ms system "
      "timer for GOOSE and control timing\n",
      errors);
  std::fflush(errors);
}

void RestoreTimerPeriod() {}

ServerThread::~ServerThread() { Stop(); }

void ServerThread::Start(ServerDriver driver) {
  if (run_.load()) return;
  waiter_ = SocketWaiter::Create();
  if (!waiter_) throw std::runtime_error("Unable to create the IED server wake-up socket");
  driver_ = std::move(driver);
  SetSendHook([this] { AddGooseTimers(); });
  run_.store(true);
  turns_.store(0);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    run_.store(false);
    SetSendHook(nullptr);
    waiter_.reset();
    driver_ = {};
    throw;
  }
}

void ServerThread::Stop() {
  if (!run_.exchange(false)) return;
  waiter_->Wake();
  if (thread_.joinable()) thread_.join();
  SetSendHook(nullptr);
  waiter_.reset();
  driver_ = {};
}

void ServerThread::Wake() {
  if (!run_.load() || thread_id_.load() == std::this_thread::get_id()) return;
  if (waiter_) waiter_->Wake();
}

void ServerThread::RequestFastTicks(uint64_t ms) {
  {
    std::lock_guard lock(mutex_);
    fast_until_ = std::max(fast_until_, netio::NowMs() + ms);
  }
  Wake();
}

void ServerThread::AddGooseTimers() {
  std::vector<uint64_t> values;
  if (driver_.goose_times) {
    for (uint64_t v : driver_.goose_times()) {
      if (v == 0 || std::find(values.begin(), values.end(), v) != values.end()) continue;
      values.push_back(v);
      if (values.size() == kMaxGooseTimes) break;
    }
  }
  const uint64_t now = netio::NowMs();
  {
    std::lock_guard lock(mutex_);
    for (uint64_t v : values) timers_.insert(now + v);
  }
  Wake();
}

uint64_t ServerThread::TimerDue(uint64_t now_ms) {
  if (TakeSendBacklogFlag()) {
    {
      std::lock_guard lock(mutex_);
      fast_until_ = std::max(fast_until_, now_ms + kBacklogFastMs);
    }
    Wake();
  }
  std::lock_guard lock(mutex_);
  timers_.erase(timers_.begin(), timers_.upper_bound(last_pass_));
  const uint64_t next = timers_.empty() ? kNoDue : *timers_.begin();
  if (now_ms < fast_until_ && now_ms + 1 < next) return now_ms + 1;
  return next;
}

void ServerThread::Run() {
  thread_id_.store(std::this_thread::get_id());
  uint64_t last_library_due = kNoDue;
  netio::HandleSet set;
  while (run_.load()) {
    const uint64_t now_ms = netio::NowMs();
    const uint64_t library_due = driver_.library_due(now_ms);
    const uint64_t timer_due = TimerDue(now_ms);
    const uint64_t now_ns = netio::NowNs();
    const uint64_t deadline =
        TurnDeadlineNs(now_ms, now_ns, library_due, timer_due, last_library_due);
    const uint64_t timeout_ms = deadline > now_ns ? (deadline - now_ns + 999999) / 1000000 : 0;

    set.Clear();
    driver_.fill_handle_set(set);
    SetDeadlineWaitMode(waiter_.get(), deadline);
    const int ready = WaitReady(set, static_cast<int>(std::min<uint64_t>(timeout_ms, 1u << 30)));
    SetPollWaitMode();
    {
      std::lock_guard lock(mutex_);
      last_pass_ = netio::NowMs();
    }
    driver_.process_incoming();
    driver_.run_periodic_tasks(netio::NowMs());
    last_library_due = driver_.library_due(netio::NowMs());
    driver_.process_incoming();
    ClearWaitMode();
    turns_.fetch_add(1);
    if (ready < 0 && run_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    }
  }
  thread_id_.store(std::thread::id());
}

}  // namespace tavrin_ied
