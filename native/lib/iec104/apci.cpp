#include "iec104/apci.h"

#include <algorithm>
#include <utility>

namespace iec104 {
namespace {

uint16_t Distance(uint16_t from, uint16_t to) {
  return static_cast<uint16_t>((to - from + kSequenceModulo) % kSequenceModulo);
}
uint16_t NextSeq(uint16_t seq) { return static_cast<uint16_t>((seq + 1) % kSequenceModulo); }
uint64_t Ms(int seconds) { return static_cast<uint64_t>(std::max(seconds, 0)) * 1000; }

}  // namespace

Apci::Apci(ApciRole role, const ApciParameters& parameters, uint64_t now_ms)
    : role_(role), p_(parameters), last_received_ms_(now_ms) {
  p_.k = std::max(p_.k, 1);
  p_.w = std::max(p_.w, 1);
}

void Apci::Output(const std::vector<uint8_t>& frame) {
  out_.insert(out_.end(), frame.begin(), frame.end());
}

std::span<const uint8_t> Apci::pending_output() const {
  return std::span<const uint8_t>(out_).subspan(out_start_);
}

void Apci::OutputWritten(size_t count) {
  out_start_ = std::min(out_.size(), out_start_ + count);
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  } else if (out_start_ >= out_.size() / 2) {
    // A peer that takes only part of each write must not let the written front pile up.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_start_));
    out_start_ = 0;
  }
}

Apci Apci::Probe() const {
  Apci copy(role_, p_, last_received_ms_);
  copy.reader_ = reader_;
  copy.send_seq_ = send_seq_;
  copy.recv_seq_ = recv_seq_;
  copy.acked_seq_ = acked_seq_;
  copy.sent_times_ = sent_times_;
  copy.unacked_received_ = unacked_received_;
  copy.first_unacked_received_ms_ = first_unacked_received_ms_;
  copy.startdt_sent_ms_ = startdt_sent_ms_;
  copy.stopdt_sent_ms_ = stopdt_sent_ms_;
  copy.testfr_sent_ms_ = testfr_sent_ms_;
  copy.full_since_ms_ = full_since_ms_;
  copy.active_ = active_;
  copy.started_once_ = started_once_;
  copy.stopdt_con_due_ = stopdt_con_due_;
  copy.closed_ = closed_;
  copy.close_reason_ = close_reason_;
  return copy;
}

std::vector<ApciEvent> Apci::TakeEvents() { return std::exchange(events_, {}); }

void Apci::Close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  active_ = false;
  close_reason_ = reason;
  events_.push_back({ApciEvent::Kind::kClosed, {}, reason});
}

bool Apci::CanSend() const {
  return !closed_ && active_ && static_cast<int>(sent_times_.size()) < p_.k;
}

bool Apci::SendAsdu(std::span<const uint8_t> asdu, uint64_t now_ms) {
  if (!CanSend()) return false;
  Output(EncodeI(send_seq_, recv_seq_, asdu));
  send_seq_ = NextSeq(send_seq_);
  sent_times_.push_back(now_ms);
  unacked_received_ = 0;  // the I frame's N(R) acknowledges what arrived
  return true;
}

void Apci::SendS() {
  Output(EncodeS(recv_seq_));
  unacked_received_ = 0;
}

void Apci::SendStartDt(uint64_t now_ms) {
  if (closed_) return;
  Output(EncodeU(UFunction::kStartDtAct));
  startdt_sent_ms_ = now_ms;
  if (role_ == ApciRole::kControlling) active_ = true;
}

void Apci::SendStopDt(uint64_t now_ms) {
  if (closed_) return;
  Output(EncodeU(UFunction::kStopDtAct));
  stopdt_sent_ms_ = now_ms;
  if (role_ == ApciRole::kControlling) active_ = false;
}

bool Apci::Acknowledge(uint16_t recv_seq) {
  const uint16_t newly = Distance(acked_seq_, recv_seq);
  if (newly > Distance(acked_seq_, send_seq_)) {
    Close("the peer acknowledged I frames never sent (N(R) " + std::to_string(recv_seq) + ")");
    return false;
  }
  for (uint16_t i = 0; i < newly; ++i) sent_times_.pop_front();
  acked_seq_ = recv_seq;
  if (stopdt_con_due_ && sent_times_.empty()) {
    stopdt_con_due_ = false;
    Output(EncodeU(UFunction::kStopDtCon));
  }
  return true;
}

void Apci::Receive(std::span<const uint8_t> octets, uint64_t now_ms) {
  if (closed_) return;
  reader_.Append(octets);
  try {
    while (!closed_) {
      std::optional<Apdu> apdu = reader_.Next();
      if (!apdu) break;
      HandleFrame(*apdu, now_ms);
    }
  } catch (const CodecError& e) {
    Close(std::string("malformed APDU: ") + e.what());
  }
}

void Apci::HandleFrame(const Apdu& apdu, uint64_t now_ms) {
  last_received_ms_ = now_ms;
  switch (apdu.format) {
    case FrameFormat::kI:
      if (apdu.send_seq != recv_seq_) {
        Close("I frame out of sequence (N(S) " + std::to_string(apdu.send_seq) + ", expected " +
              std::to_string(recv_seq_) + ")");
        return;
      }
      if (!Acknowledge(apdu.recv_seq)) return;
      recv_seq_ = NextSeq(recv_seq_);
      if (unacked_received_++ == 0) first_unacked_received_ms_ = now_ms;
      events_.push_back({ApciEvent::Kind::kAsdu, apdu.asdu, {}});
      if (unacked_received_ >= p_.w) SendS();
      return;
    case FrameFormat::kS:
      Acknowledge(apdu.recv_seq);
      return;
    case FrameFormat::kU:
      break;
  }
  switch (apdu.function) {
    case UFunction::kTestFrAct:
      Output(EncodeU(UFunction::kTestFrCon));
      return;
    case UFunction::kTestFrCon:
      testfr_sent_ms_.reset();
      return;
    case UFunction::kStartDtAct:
      if (role_ != ApciRole::kControlled) return;
      Output(EncodeU(UFunction::kStartDtCon));
      active_ = true;
      started_once_ = true;
      stopdt_con_due_ = false;
      events_.push_back({ApciEvent::Kind::kActivated, {}, {}});
      return;
    case UFunction::kStopDtAct:
      if (role_ != ApciRole::kControlled) return;
      active_ = false;
      // Everything sent must be acknowledged before the confirmation goes out.
      if (sent_times_.empty()) {
        Output(EncodeU(UFunction::kStopDtCon));
      } else {
        stopdt_con_due_ = true;
      }
      events_.push_back({ApciEvent::Kind::kDeactivated, {}, {}});
      return;
    case UFunction::kStartDtCon:
      if (role_ != ApciRole::kControlling) return;
      startdt_sent_ms_.reset();
      events_.push_back({ApciEvent::Kind::kStartDtCon, {}, {}});
      return;
    case UFunction::kStopDtCon:
      if (role_ != ApciRole::kControlling) return;
      stopdt_sent_ms_.reset();
      events_.push_back({ApciEvent::Kind::kStopDtCon, {}, {}});
      return;
  }
}

uint64_t Apci::NextDueMs() const {
  if (closed_) return kNever;
  uint64_t due = kNever;
  const uint64_t t1 = Ms(p_.t1);
  if (!sent_times_.empty()) due = std::min(due, sent_times_.front() + t1);
  for (const auto& sent : {startdt_sent_ms_, stopdt_sent_ms_, testfr_sent_ms_}) {
    if (sent) due = std::min(due, *sent + t1);
  }
  if (full_since_ms_) due = std::min(due, *full_since_ms_ + t1);
  if (unacked_received_ > 0) due = std::min(due, first_unacked_received_ms_ + Ms(p_.t2));
  if (!testfr_sent_ms_) due = std::min(due, last_received_ms_ + Ms(p_.t3));
  return due;
}

void Apci::Tick(uint64_t now_ms) {
  if (closed_) return;
  const uint64_t t1 = Ms(p_.t1);
  if (!sent_times_.empty() && now_ms >= sent_times_.front() + t1) {
    Close("no acknowledgement of a sent I frame within t1");
    return;
  }
  const std::pair<const std::optional<uint64_t>*, const char*> acts[] = {
      {&startdt_sent_ms_, "no STARTDT con within t1"},
      {&stopdt_sent_ms_, "no STOPDT con within t1"},
      {&testfr_sent_ms_, "no TESTFR con within t1"}};
  for (const auto& [sent, reason] : acts) {
    if (*sent && now_ms >= **sent + t1) {
      Close(reason);
      return;
    }
  }
  if (!output_full()) {
    full_since_ms_.reset();
  } else if (!full_since_ms_) {
    full_since_ms_ = now_ms;
  } else if (now_ms >= *full_since_ms_ + t1) {
    Close("the peer did not take the waiting output within t1");
    return;
  }
  if (unacked_received_ > 0 && now_ms >= first_unacked_received_ms_ + Ms(p_.t2)) SendS();
  if (!testfr_sent_ms_ && now_ms >= last_received_ms_ + Ms(p_.t3)) {
    Output(EncodeU(UFunction::kTestFrAct));
    testfr_sent_ms_ = now_ms;
  }
}

}  // namespace iec104
