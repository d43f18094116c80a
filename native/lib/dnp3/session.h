// Internal: the link and transport functions of one connection, shared by the outstation and
// the master, and the interface between a channel and the stack it carries.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dnp3/link.h"
#include "dnp3/loop.h"
#include "dnp3/transport.h"

namespace dnp3::detail {

struct LinkConfig {
  bool master = false;  // sets DIR on our frames
  uint16_t local = 0;
  uint16_t remote = 0;
  uint32_t timeout_ms = 1000;
  uint32_t keep_alive_ms = 60000;
};

// One connection's link layer: answers the link services, checks addresses, keeps the link
// alive and carries fragments both ways as unconfirmed user data. I/O thread only.
class LinkSession {
 public:
  using Sender = std::function<void(std::span<const uint8_t>)>;
  using Receiver = std::function<void(std::span<const uint8_t>)>;

  LinkSession(const LinkConfig& config, Loop& loop, Sender send, Receiver deliver);

  // A new connection: parser, reassembly and keep-alive start afresh.
  void Reset(uint64_t now);
  void OnBytes(std::span<const uint8_t> bytes, uint64_t now);
  void SendFragment(std::span<const uint8_t> fragment);
  void OnTimer(uint64_t now);
  uint64_t NextDeadline() const;

  uint64_t dropped_frames() const { return dropped_frames_; }
  // The peer left a keep-alive unanswered for the link time-out: the link is dead and its
  // connection is to be closed (until the next Reset).
  bool failed() const { return failed_; }

 private:
  void OnFrame(const LinkFrame& frame, uint64_t now);
  void SendSecondary(LinkFunction function);
  void SendPrimary(LinkFunction function);

  LinkConfig config_;
  Loop& loop_;
  Sender send_;
  Receiver deliver_;
  LinkParser parser_;
  Reassembler reassembler_;
  uint8_t transport_seq_ = 0;
  bool secondary_reset_ = false;
  bool expected_fcb_ = true;
  uint64_t last_rx_ = 0;
  uint64_t keep_alive_deadline_ = kNever;  // waiting for an answer to our REQUEST_LINK_STATUS
  uint64_t dropped_frames_ = 0;
  bool failed_ = false;
  std::vector<uint8_t> out_;
};

// What a channel carries: the stack on top of its connection. Calls come on the I/O thread.
class SessionUser {
 public:
  virtual ~SessionUser() = default;
  virtual LinkConfig link_config() const = 0;
  // A connection opened; `session` stays valid until OnClose.
  virtual void OnOpen(LinkSession* session, uint64_t now) = 0;
  virtual void OnClose() = 0;
  virtual void OnFragment(std::span<const uint8_t> fragment, uint64_t now) = 0;
  virtual void OnTimer(uint64_t now) = 0;
  virtual uint64_t NextDeadline() const = 0;
  // The manager shuts down: finish pending work (callbacks with their last result).
  virtual void OnShutdown() = 0;
  // Whether the stack wants the connection closed (repeated malformed requests).
  virtual bool WantsClose() { return false; }
};

}  // namespace dnp3::detail
