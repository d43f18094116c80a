#include "dnp3/session.h"

#include <fmt/format.h>

namespace dnp3::detail {

LinkSession::LinkSession(const LinkConfig& config, Loop& loop, Sender send, Receiver deliver)
    : config_(config), loop_(loop), send_(std::move(send)), deliver_(std::move(deliver)) {}

void LinkSession::Reset(uint64_t now) {
  parser_ = LinkParser();
  reassembler_.Reset();
  secondary_reset_ = false;
  expected_fcb_ = true;
  last_rx_ = now;
  keep_alive_deadline_ = kNever;
  failed_ = false;
}

void LinkSession::OnBytes(std::span<const uint8_t> bytes, uint64_t now) {
  const uint64_t crc_errors = parser_.crc_errors();
  parser_.Feed(bytes);
  while (auto frame = parser_.Next()) OnFrame(*frame, now);
  if (parser_.crc_errors() != crc_errors) {
    loop_.Log(LogLevel::kWarning, fmt::format("link: {} frame(s) dropped for a bad CRC",
                                              parser_.crc_errors() - crc_errors));
  }
}

void LinkSession::OnFrame(const LinkFrame& frame, uint64_t now) {
  const LinkHeader& h = frame.header;
  if (!LinkFrameIsFor(h, config_.local, config_.remote)) {
    ++dropped_frames_;
    loop_.Log(LogLevel::kWarning,
              fmt::format("link: frame from {} to {} dropped (expected from {} to {})", h.source,
                          h.destination, config_.remote, config_.local));
    return;
  }
  last_rx_ = now;
  // Any frame for us proves the peer, as an answer to our keep-alive does (LINK_STATUS, ACK,
  // NACK, NOT_SUPPORTED).
  keep_alive_deadline_ = kNever;
  if (!h.primary()) return;
  switch (static_cast<LinkFunction>(h.function())) {
    case LinkFunction::kResetLinkStates:
      secondary_reset_ = true;
      expected_fcb_ = true;
      SendSecondary(LinkFunction::kAck);
      break;
    case LinkFunction::kTestLinkStates:
      if (secondary_reset_ && h.fcb() == expected_fcb_) expected_fcb_ = !expected_fcb_;
      SendSecondary(secondary_reset_ ? LinkFunction::kAck : LinkFunction::kNack);
      break;
    case LinkFunction::kConfirmedUserData:
      if (!secondary_reset_) {
        SendSecondary(LinkFunction::kNack);
        break;
      }
      SendSecondary(LinkFunction::kAck);
      if (h.fcb() != expected_fcb_) break;  // a repeat of a frame already taken
      expected_fcb_ = !expected_fcb_;
      [[fallthrough]];
    case LinkFunction::kUnconfirmedUserData: {
      if (frame.user_data.empty()) break;
      const auto result = reassembler_.Push(frame.user_data);
      if (result == Reassembler::Result::kFragment) {
        deliver_(reassembler_.fragment());
      } else if (result != Reassembler::Result::kMore) {
        loop_.Log(LogLevel::kWarning, "transport: " + std::string(ReassemblyText(result)));
      }
      break;
    }
    case LinkFunction::kRequestLinkStatus:
      SendSecondary(LinkFunction::kLinkStatus);
      break;
    default:
      SendSecondary(LinkFunction::kNotSupported);
      break;
  }
}

void LinkSession::SendSecondary(LinkFunction function) {
  out_.clear();
  AppendLinkFrame(
      out_,
      {LinkControl(config_.master, false, false, false, function), config_.remote, config_.local},
      {});
  send_(out_);
}

void LinkSession::SendPrimary(LinkFunction function) {
  out_.clear();
  AppendLinkFrame(
      out_,
      {LinkControl(config_.master, true, false, false, function), config_.remote, config_.local},
      {});
  send_(out_);
}

void LinkSession::SendFragment(std::span<const uint8_t> fragment) {
  out_.clear();
  AppendFragmentFrames(
      out_, fragment,
      {LinkControl(config_.master, true, false, false, LinkFunction::kUnconfirmedUserData),
       config_.remote, config_.local},
      &transport_seq_);
  send_(out_);
}

void LinkSession::OnTimer(uint64_t now) {
  if (failed_) return;
  if (keep_alive_deadline_ != kNever && now >= keep_alive_deadline_) {
    // A peer that does not answer the link holds the connection for nothing (an outstation
    // serves one master): the link is dead and its connection closes.
    loop_.Log(LogLevel::kWarning,
              fmt::format("link: no answer to the keep-alive within {} ms: connection closed",
                          config_.timeout_ms));
    keep_alive_deadline_ = kNever;
    failed_ = true;
    return;
  }
  if (keep_alive_deadline_ == kNever && config_.keep_alive_ms > 0 &&
      now >= last_rx_ + config_.keep_alive_ms) {
    SendPrimary(LinkFunction::kRequestLinkStatus);
    keep_alive_deadline_ = now + config_.timeout_ms;
    last_rx_ = now;
  }
}

uint64_t LinkSession::NextDeadline() const {
  if (keep_alive_deadline_ != kNever) return keep_alive_deadline_;
  return config_.keep_alive_ms > 0 ? last_rx_ + config_.keep_alive_ms : kNever;
}

}  // namespace dnp3::detail
