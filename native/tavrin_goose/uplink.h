// One uplink adapter port: opens the adapter on a thread of its own, pumps frames in both
// directions, reports its state, and reopens the adapter after a failure until it is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "goose/publisher.h"

namespace tavrin_goose {

// What the engine uses of a port. Send and AllowSend may be called from any thread.
class Port {
 public:
  virtual ~Port() = default;
  // Lets frames be queued and sent, or not (frames already queued are then dropped).
  virtual void AllowSend(bool allow) = 0;
  // Stops the port and waits for its thread; no state report follows.
  virtual void Close() = 0;
  // The monotonic time of the latest opening, while the adapter is open.
  virtual std::optional<uint64_t> OpenSince() = 0;
  // Queues a frame without waiting; false when it was not queued.
  virtual bool Send(std::vector<uint8_t> frame) = 0;
};

using FrameCallback = std::function<void(std::vector<uint8_t> frame)>;
// A state ("open", "error", "needs_npcap", "lost", "send_failed") and its message.
using StateCallback = std::function<void(const std::string& state, const std::string& message)>;
using PortFactory = std::function<std::unique_ptr<Port>(const std::string& adapter_guid,
                                                        FrameCallback, StateCallback)>;

// An open adapter, used only from the port's thread.
class Device {
 public:
  virtual ~Device() = default;
  // A descriptor that becomes readable when frames wait; -1 when there is none.
  virtual int fd() = 0;
  // The next frame; false when none waits. Throws std::runtime_error when the adapter stopped.
  virtual bool Next(std::vector<uint8_t>& frame) = 0;
  // Throws std::runtime_error with the failure's text.
  virtual void Send(std::span<const uint8_t> frame) = 0;
};

// An open that fails because the capture library is missing.
class NotInstalledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the adapter of an identifier; throws NotInstalledError or std::runtime_error.
using Opener = std::function<std::unique_ptr<Device>(const std::string& adapter_guid)>;

// The opener of the program: the identifier must name an Ethernet interface that exists; the
// adapter is captured through libpcap with the GOOSE filter, incoming frames only.
std::unique_ptr<Device> OpenCapture(const std::string& adapter_guid);

class Uplink final : public Port {
 public:
  static constexpr size_t kQueueSize = 1024;
  static constexpr size_t kBatch = 256;

  // Starts the port's thread. `retry` is the wait after a failed or lost opening.
  static std::unique_ptr<Uplink> Start(std::string guid, Opener open, FrameCallback on_frame,
                                       StateCallback on_state,
                                       const goose::Clock& clock = goose::SystemClock(),
                                       std::chrono::milliseconds retry = std::chrono::seconds(2));
  ~Uplink() override;

  void AllowSend(bool allow) override;
  void Close() override;
  std::optional<uint64_t> OpenSince() override;
  bool Send(std::vector<uint8_t> frame) override;
  // Frames waiting in the send queue.
  size_t Queued();

 private:
  Uplink(std::string guid, Opener open, FrameCallback on_frame, StateCallback on_state,
         const goose::Clock& clock, std::chrono::milliseconds retry);
  void Run();
  // Pumps until a stop (nullopt) or a failure (its text; `reported` when the failure was
  // already reported).
  std::optional<std::string> Pump(Device& device, bool& reported);
  void Signal(int fd);

  std::string guid_;
  Opener open_;
  FrameCallback on_frame_;
  StateCallback on_state_;
  const goose::Clock& clock_;
  std::chrono::milliseconds retry_;

  int stop_fd_ = -1;  // eventfds
  int send_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> allow_{false};
  std::atomic<bool> pending_{false};

  std::mutex queue_mu_;
  std::deque<std::vector<uint8_t>> queue_;

  std::mutex mu_;
  uint64_t opened_at_ = 0;
  bool is_open_ = false;

  std::shared_mutex events_mu_;  // signals under the read side, release under the write side
  bool events_closed_ = false;

  std::thread thread_;
  std::once_flag closed_;
};

}  // namespace tavrin_goose
