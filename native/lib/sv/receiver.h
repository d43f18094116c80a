// A Sampled Values receiver: subscribers by destination MAC and APPID, each with a listener
// called once per ASDU of the frames it takes.
//
// Frames come either from the caller (Handle) or from a capture handle on a network adapter,
// opened with the EtherType filter of Sampled Values (plain and VLAN-tagged). On the adapter
// the receiver runs threadless (the owner calls Tick whenever the adapter may hold frames) or
// on a thread of its own that waits on the capture's descriptor, at most 100 ms at a time.
//
// A frame goes to the first subscriber (in the order they were added) whose APPID and
// destination MAC both equal the frame's; frames no subscriber takes, frames that do not decode
// (the strict decoder of sv::DecodeFrame: every ASDU carries smpCnt, confRev and smpSynch) and
// frames of another EtherType are dropped silently. Subscribe, Unsubscribe and Handle are for one
// thread at a time; with the own thread running, subscribers are changed only while stopped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "netio/handle_set.h"
#include "sv/frame.h"

namespace sv {

// The capture filter of Sampled Values frames.
inline constexpr const char* kCaptureFilter =
    "(ether proto 0x88ba) or (vlan and ether proto 0x88ba)";

inline constexpr int kCaptureBufferBytes = 32 * 1024 * 1024;

// The options of the receiver's capture: the whole frame, promiscuous, immediate delivery,
// non-blocking, a 32 MiB kernel buffer, the Sampled Values filter.
capture::OpenOptions CaptureOptions();

class Receiver {
 public:
  using Listener = std::function<void(const Frame& frame, const Asdu& asdu)>;
  using SubscriberId = size_t;

  Receiver() = default;
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  SubscriberId Subscribe(const MacAddress& destination, uint16_t app_id, Listener listener);
  // Removes a subscriber; an unknown id is ignored.
  void Unsubscribe(SubscriberId id);
  size_t subscriber_count() const { return subscribers_.size(); }

  // Decodes one frame and calls the taking subscriber's listener once per ASDU; returns whether
  // a subscriber took it.
  bool Handle(std::span<const uint8_t> frame);

  // Opens the capture on `device` without a thread; false when it cannot be opened (the
  // reason in last_error()).
  bool StartThreadless(const std::string& device);
  // Reads one frame from the capture and handles it; true when a frame was there (taken or
  // not). False without an open capture or on a receive error.
  bool Tick();
  // Closes the capture opened by StartThreadless.
  void StopThreadless();
  // Opens the capture and runs a receive thread of its own; false when it cannot be opened.
  bool Start(const std::string& device);
  bool IsRunning() const { return running_.load(); }
  // Ends the own thread (if any) and closes the capture; harmless when stopped.
  void Stop();

  const std::string& last_error() const { return last_error_; }

 private:
  struct Subscriber {
    SubscriberId id = 0;
    MacAddress destination{};
    uint16_t app_id = 0;
    Listener listener;
  };

  bool Open(const std::string& device);
  void ReceiveLoop();

  std::vector<Subscriber> subscribers_;
  SubscriberId next_id_ = 1;
  std::unique_ptr<capture::Handle> capture_;
  std::vector<uint8_t> buffer_;
  std::unique_ptr<netio::Wakeup> stop_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::string last_error_;
};

}  // namespace sv
