// The manager of the DNP3 stacks: one I/O thread on which every channel and stack of it runs,
// the log handler, and the clock that the stacks' timers read.
//
//   dnp3::Manager manager([](dnp3::LogLevel level, const std::string& text) { ... });
//   auto channel = manager.AddTcpServer(config, listener);       // see channel.h
//   auto outstation = channel->AddOutstation(stack_config, handler);  // see outstation.h
//   outstation->Enable();
//   ...
//   manager.Shutdown();  // closes everything, joins the thread; no callback runs afterwards
//
// Every callback (log lines, channel states, command handlers) runs on the I/O thread. The
// public calls of the manager, its channels and stacks may come from any other thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dnp3 {

enum class LogLevel : uint8_t {
  kEvent,
  kError,
  kWarning,
  kInfo,
  kAppHeaderRx,  // the header text of every application header received
  kAppHeaderTx,  // ... and sent
};

using LogHandler = std::function<void(LogLevel, const std::string&)>;

// Milliseconds on a monotonic clock. The stacks' time-outs (select, confirm, link, keep-alive,
// need-time) read it; tests inject a ManualClock and move it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMs() = 0;
};

class SystemClock : public Clock {
 public:
  uint64_t NowMs() override;
};

// A clock that moves only when told; thread-safe. After Advance, call Manager::Wake so that the
// I/O thread looks at its timers.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 1'000'000) : now_(start_ms) {}
  uint64_t NowMs() override;
  void Advance(uint64_t ms);

 private:
  std::mutex mutex_;
  uint64_t now_;
};

namespace detail {
class Loop;
}

struct TcpServerConfig;
class TcpServerChannel;
struct TcpClientConfig;
class TcpClientChannel;
class ChannelListener;

class Manager {
 public:
  // `clock` (not owned) must outlive the manager; nullptr uses the system's monotonic clock.
  explicit Manager(LogHandler log = {}, Clock* clock = nullptr);
  ~Manager();  // Shutdown()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Binds and listens at once: throws netio::Error (with the errno) when that fails, so
  // nothing is left half made. The listener (may be null) hears the channel's states.
  std::shared_ptr<TcpServerChannel> AddTcpServer(const TcpServerConfig& config,
                                                 std::shared_ptr<ChannelListener> listener);
  // A client channel that keeps connecting until shutdown (channel.h).
  std::shared_ptr<TcpClientChannel> AddTcpClient(const TcpClientConfig& config,
                                                 std::shared_ptr<ChannelListener> listener);

  // Makes the I/O thread look at its timers now (after a ManualClock moved).
  void Wake();

  // Closes every channel, runs the last callbacks (SHUTDOWN states, ended tasks) and joins the
  // I/O thread. Safe to call twice; after it returns no callback runs. Never call it from a
  // callback (that runs on the thread it joins).
  void Shutdown();

 private:
  std::shared_ptr<detail::Loop> loop_;
};

}  // namespace dnp3
