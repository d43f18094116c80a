// Internal: the manager's I/O thread and what runs on it. Not part of the public face.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/manager.h"
#include "netio/handle_set.h"

namespace dnp3::detail {

inline constexpr uint64_t kNever = UINT64_MAX;

// Something the I/O thread drives: a channel with its sockets and timers.
class IoClient {
 public:
  virtual ~IoClient() = default;
  virtual void AddHandles(netio::HandleSet& set) = 0;
  virtual void OnReady(const netio::HandleSet& set) = 0;
  virtual void OnTimer(uint64_t now) = 0;
  // The earliest time OnTimer has work, kNever when none.
  virtual uint64_t NextDeadline() = 0;
  // Whether output waits for room in a socket (the loop then looks again soon).
  virtual bool WriteBacklog() { return false; }
  // Closes everything and makes the last callbacks; runs once, on the I/O thread.
  virtual void Shutdown() = 0;
};

class Loop {
 public:
  Loop(LogHandler log, Clock* clock);
  ~Loop();

  void Start();
  // Runs `task` on the I/O thread; dropped once the loop has stopped.
  void Post(std::function<void()> task);
  void Add(std::shared_ptr<IoClient> client);
  void Wake();
  void Shutdown();

  // I/O thread only.
  void Log(LogLevel level, const std::string& text);
  uint64_t Now() { return clock_->NowMs(); }

 private:
  void Run(std::stop_token stop);
  void RunTasks();

  LogHandler log_;
  SystemClock system_clock_;
  Clock* clock_;
  netio::Wakeup wake_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<IoClient>> clients_;  // I/O thread only
  std::jthread thread_;
};

}  // namespace dnp3::detail
