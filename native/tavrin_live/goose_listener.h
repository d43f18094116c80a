// The GOOSE listener: supervises the publishers that the main program subscribes to, from the
// frames that the GOOSE engine forwards to its loopback inbox (one UDP datagram per frame: an
// origin byte, 1 for a frame from the network adapter, then the Ethernet frame).
//
// Per subscription one watch: a "goose_rx" event for the first frame and each change of stNum,
// problem or state, at most one per kRxGap: changes that come sooner are merged into the next
// event, which carries the newest frame's stNum, state and values and, as "merged", how many
// changes it stands in for besides its own (sent by the next frame or supervision tick after
// the gap, so the newest state is never held longer than a tick); "timeout" after
// timeAllowedToLive + 50 ms of silence; "goose_unknown" for
// publishers that no subscription takes (at most 500, then one "goose_unknown_cap");
// "goose_stats" every eighth supervision tick (about every 2 s). Times are on the steady clock.
//
// Start and Stop run on the request loop. Frames are handled on the inbox thread, timeouts on
// the supervision thread; events are written under the state lock, so one watch's events leave
// in the order of its changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/request_envelope.h"
#include "goose/receiver.h"
#include "netio/handle_set.h"
#include "netio/udp.h"

namespace tavrin_live {

inline constexpr size_t kUnknownLimit = 500;
inline constexpr std::chrono::milliseconds kSupervisionTick{250};
inline constexpr int kStatsEveryTicks = 8;
inline constexpr int kInboxBuffer = 4 * 1024 * 1024;
// The least time between two "goose_rx" events of one watch. A publisher that changes stNum
// with every frame (a chattering input, a replay at full speed, two devices on one control
// block) would otherwise make one event with every dataset value per frame, faster than the
// main program can take them.
inline constexpr std::chrono::milliseconds kRxGap{50};

// "01-0c-cd-01-00-01" or "1-c-cd-1-0-1" read as six hexadecimal numbers joined by single
// hyphens (text after the sixth is ignored); nothing when fewer than six are read.
std::optional<goose::MacAddress> ParseGooseMac(const std::string& text);

// The dataset values as a JSON list: arrays and structures as lists of their elements, leaves
// by ValueToJson, null below 32 levels.
nlohmann::json DatasetValuesJson(const std::vector<mms::Value>& values);

// The loopback inbox: a UDP socket on 127.0.0.1 and a port the system picks, read on a thread
// of its own.
class GooseInbox {
 public:
  using FrameHandler = std::function<void(std::span<const uint8_t> frame, bool from_wire)>;

  GooseInbox() = default;
  ~GooseInbox() { Close(); }
  GooseInbox(const GooseInbox&) = delete;
  GooseInbox& operator=(const GooseInbox&) = delete;

  // Binds, sizes the receive buffer and starts the receive thread; returns the port. With a
  // `sender_port` the socket takes datagrams from 127.0.0.1 and that port only. Throws
  // std::runtime_error with the reply's text.
  uint16_t Open(FrameHandler handler, std::optional<uint16_t> sender_port = std::nullopt);
  // Ends the receive thread and closes the socket; harmless when closed.
  void Close();
  bool is_open() const { return open_.load(); }

 private:
  void ReceiveLoop();

  netio::UdpSocket socket_;
  std::unique_ptr<netio::Wakeup> stop_;
  FrameHandler handler_;
  std::thread thread_;
  std::atomic<bool> open_{false};
};

class GooseListener {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GooseListener(framechannel::FrameSink events) : events_(std::move(events)) {}
  // Stop().
  ~GooseListener();
  GooseListener(const GooseListener&) = delete;
  GooseListener& operator=(const GooseListener&) = delete;

  // The "goose_start" handler: {"listening": true, "inbox_port", "subscriptions"}.
  nlohmann::json Start(const nlohmann::json& request);
  // The "goose_stop" handler; harmless when stopped.
  void Stop();

  // One inbox frame, as the inbox thread hands it over (public for tests and benchmarks).
  void HandleFrame(std::span<const uint8_t> frame, bool from_wire);
  // One supervision tick at `now` (public for tests).
  void Supervise(Clock::time_point now);

 private:
  // One change of a watch as its event will tell it, but for the frame.
  struct Change {
    bool valid = false;
    bool from_wire = false;
    std::string state, problem;
    uint64_t frames = 0;
  };
  struct Watch {
    std::string key;
    std::string gocb_ref;
    int32_t conf_rev = 0;
    std::string dataset_ref;
    std::string go_id;
    goose::Receiver::SubscriberId subscriber = 0;
    uint64_t frames = 0;
    uint32_t st_num = 0;
    uint32_t sq_num = 0;
    Clock::time_point last{};
    uint32_t tal_ms = 0;
    std::string state = "waiting";
    std::string problem;
    Clock::time_point sent{};         // when its last "goose_rx" left
    std::optional<Change> held;       // the newest change not yet sent
    std::vector<uint8_t> held_frame;  // and its frame's bytes, decoded again when it is sent
    uint64_t merged = 0;              // changes replaced in `held` by a newer one
  };

  void OnSubscribed(Watch& watch, const goose::Received& received);
  void OnUnknown(const goose::Received& received);
  // Sends a change now, or holds it (replacing the change held before) until kRxGap has passed
  // since the watch's last event. Under state_mu_.
  void Offer(Watch& watch, const goose::Frame& frame, Change change, Clock::time_point now);
  // Sends the held change once kRxGap has passed (Release) or at once (Flush). Under
  // state_mu_.
  void Release(Watch& watch, Clock::time_point now);
  void Flush(Watch& watch, Clock::time_point now);
  void Send(Watch& watch, const goose::Frame& frame, const Change& change, Clock::time_point now);
  static nlohmann::json RxEvent(const Watch& watch, const goose::Frame& frame,
                                const Change& change);
  void SuperviseLoop();
  void Discard();

  framechannel::FrameSink events_;
  GooseInbox inbox_;
  std::mutex receive_mu_;
  bool current_from_wire_ = false;
  std::span<const uint8_t> current_frame_;  // the frame being handled
  std::unique_ptr<goose::Receiver> receiver_;
  std::mutex state_mu_;
  std::map<std::string, std::unique_ptr<Watch>> watches_;
  std::set<std::string> reported_unknown_;
  bool cap_reported_ = false;
  std::thread supervisor_;
  std::atomic<bool> running_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
};

}  // namespace tavrin_live
