// The APCI state machine of one connection, socket-free and on a clock given by the caller:
// sequence numbers, the k/w windows, the t1/t2/t3 timers and STARTDT/STOPDT/TESTFR.
//
// The owner feeds received octets (Receive) and the time (Tick), writes what pending_output()
// holds to the socket, and acts on the events it takes. Not thread-safe: one lock or one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/types.h"

namespace iec104 {

// The controlling station (master) starts data transfer; the controlled station (server)
// sends I frames only while data transfer is on, and answers STARTDT/STOPDT.
enum class ApciRole { kControlling, kControlled };

struct ApciEvent {
  enum class Kind {
    kAsdu,         // an I frame arrived; `asdu` holds its ASDU octets (already checked)
    kActivated,    // controlled: STARTDT act received and confirmed
    kDeactivated,  // controlled: STOPDT act received (its confirmation follows the last ack)
    kStartDtCon,   // controlling: STARTDT con received
    kStopDtCon,    // controlling: STOPDT con received
    kClosed,       // the link must close; `reason` says why (sent once)
  };
  Kind kind;
  std::vector<uint8_t> asdu;
  std::string reason;
};

class Apci {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  // Output the peer has not taken yet, beyond which the owner stops reading: every frame read
  // may add an answer (a TESTFR con, an S frame), so a peer that sends without reading would
  // otherwise grow the output without end. Output above it for t1 closes the link.
  static constexpr size_t kOutputBound = 64 * 1024;

  Apci(ApciRole role, const ApciParameters& parameters, uint64_t now_ms);

  // Handles received octets (any split of the stream). A malformed APDU, an I frame out of
  // sequence or an N(R) that acknowledges a frame never sent closes the link.
  void Receive(std::span<const uint8_t> octets, uint64_t now_ms);
  // Runs the timers: t1 expired on an unacknowledged I or U frame, or on output above the
  // bound, closes the link, t2 sends the S frame, t3 sends TESTFR act.
  void Tick(uint64_t now_ms);
  // The earliest time at which Tick has work (kNever when none).
  uint64_t NextDueMs() const;

  // Whether an I frame may go out now: data transfer on and fewer than k unacknowledged.
  bool CanSend() const;
  // Queues an I frame with `asdu` (at most 249 octets); false when !CanSend().
  bool SendAsdu(std::span<const uint8_t> asdu, uint64_t now_ms);
  // Controlling station: STARTDT act (I frames may follow at once; the confirmation is not
  // awaited) and STOPDT act (no I frame goes out after it).
  void SendStartDt(uint64_t now_ms);
  void SendStopDt(uint64_t now_ms);
  // Closes the link from this side (an event kClosed with the reason).
  void Close(const std::string& reason);

  std::span<const uint8_t> pending_output() const;
  void OutputWritten(size_t count);
  // More output waits than kOutputBound: the owner reads nothing until the peer takes some.
  bool output_full() const { return out_.size() - out_start_ > kOutputBound; }
  // A copy of the machine without its pending output and events: fed the octets a peer has
  // sent and nobody has read yet, it tells what they will do to the link (start or stop data
  // transfer, close it) by the rules the link itself applies.
  Apci Probe() const;
  std::vector<ApciEvent> TakeEvents();
  bool has_events() const { return !events_.empty(); }

  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }
  bool active() const { return active_; }
  // Whether the peer stands behind the link at `now_ms`: data transfer is on, or it was on once
  // and the link still keeps up its test frames (a redundant master's standby link is started
  // once, stopped, and then only tested). A test act of ours unanswered for longer than
  // kTestAnswerMs no longer counts: such a link gives way before t1 closes it.
  bool vouched(uint64_t now_ms) const {
    return active_ || (started_once_ && !closed_ &&
                       (!testfr_sent_ms_ || now_ms < *testfr_sent_ms_ + kTestAnswerMs));
  }
  static constexpr uint64_t kTestAnswerMs = 1000;
  // Whether received octets of an incomplete APDU are held.
  bool mid_frame() const { return !reader_.empty(); }
  int unacknowledged() const { return static_cast<int>(sent_times_.size()); }
  const ApciParameters& parameters() const { return p_; }

 private:
  void HandleFrame(const Apdu& apdu, uint64_t now_ms);
  bool Acknowledge(uint16_t recv_seq);
  void Output(const std::vector<uint8_t>& frame);
  void SendS();

  ApciRole role_;
  ApciParameters p_;
  ApduReader reader_;
  std::vector<uint8_t> out_;
  size_t out_start_ = 0;
  std::vector<ApciEvent> events_;

  uint16_t send_seq_ = 0;            // V(S)
  uint16_t recv_seq_ = 0;            // V(R)
  uint16_t acked_seq_ = 0;           // the oldest N(S) of ours not yet acknowledged
  std::deque<uint64_t> sent_times_;  // per unacknowledged I frame, oldest first
  int unacked_received_ = 0;
  uint64_t first_unacked_received_ms_ = 0;
  uint64_t last_received_ms_;
  std::optional<uint64_t> startdt_sent_ms_, stopdt_sent_ms_, testfr_sent_ms_;
  std::optional<uint64_t> full_since_ms_;  // when the output last went above the bound
  bool active_ = false;
  bool started_once_ = false;  // controlled: a STARTDT act was confirmed on this link
  bool stopdt_con_due_ = false;
  bool closed_ = false;
  std::string close_reason_;
};

}  // namespace iec104
