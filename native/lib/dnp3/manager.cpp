/*
 * Drives all clients from one thread in a fixed cycle: posted tasks, each client's timers, a wait
 * for sockets or a wake, tasks again, then socket events. Other threads hand work over through
 * Post, so tasks_ and stopped_ sit behind mutex_, while clients_ needs no lock because it is
 * touched on the I/O thread alone. Shutdown sets stopped_ before it requests the stop, so nothing
 * can be queued behind the last run of tasks.
 */
#include "dnp3/manager.h"

#include <algorithm>

#include "dnp3/loop.h"
#include "netio/clock.h"

namespace dnp3 {

uint64_t SystemClock::NowMs() { return netio::MonotonicMs(); }

uint64_t ManualClock::NowMs() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::Advance(uint64_t ms) {
  std::lock_guard lock(mutex_);
  now_ += ms;
}

namespace detail {

Loop::Loop(LogHandler log, Clock* clock)
    : log_(std::move(log)), clock_(clock ? clock : &system_clock_) {}

Loop::~Loop() { Shutdown(); }

void Loop::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Loop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.Wake();
}

void Loop::Add(std::shared_ptr<IoClient> client) {
  // The list grows inside a task, and RunTasks is called outside the loops over clients_, so no
  // iteration sees it change.
  Post([this, client = std::move(client)] { clients_.push_back(client); });
}

void Loop::Wake() { wake_.Wake(); }

void Loop::Log(LogLevel level, const std::string& text) {
  if (log_) log_(level, text);
}

void Loop::Shutdown() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  wake_.Wake();
  thread_.join();
}

void Loop::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // The swap lets tasks run without the lock, so a task may itself call Post; what it adds waits
    // for the next RunTasks.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void Loop::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunTasks();
    const uint64_t now = Now();
    uint64_t next = kNever;
    bool backlog = false;
    netio::HandleSet set;
    for (const auto& client : clients_) {
      client->OnTimer(now);
      next = std::min(next, client->NextDeadline());
      backlog = backlog || client->WriteBacklog();
      client->AddHandles(set);
    }
    // A manual clock does not move by itself: the cap keeps a lost wake from stalling long.
    uint64_t wait_ms = next == kNever ? 500 : (next > now ? next - now : 0);
    // With the next deadline 1200 ms away the wait is 500 ms, or 5 ms under a write backlog; an
    // overdue deadline gives 0.
    wait_ms = std::min<uint64_t>(wait_ms, backlog ? 5 : 500);
    set.WaitReady(std::chrono::milliseconds(wait_ms), &wake_);
    if (stop.stop_requested()) break;
    // What was posted before the data arrived (an update set before a read) runs first.
    RunTasks();
    for (size_t i = 0; i < clients_.size(); ++i) clients_[i]->OnReady(set);
  }
  // The last tasks (queued before the stop) still run, then every client closes.
  RunTasks();
  for (const auto& client : clients_) client->Shutdown();
  clients_.clear();
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

}  // namespace detail

Manager::Manager(LogHandler log, Clock* clock)
    : loop_(std::make_shared<detail::Loop>(std::move(log), clock)) {
  loop_->Start();
}

Manager::~Manager() { Shutdown(); }

void Manager::Wake() { loop_->Wake(); }

void Manager::Shutdown() { loop_->Shutdown(); }

}  // namespace dnp3
