#include "mms/iso/tpkt.h"

#include <fmt/format.h>

#include <algorithm>

#include "mms/iso/error.h"

namespace mms::iso {

void AppendTpkt(std::vector<uint8_t>& out, std::span<const uint8_t> tpdu) {
  if (tpdu.size() > kMaxTpktSize - kTpktHeaderSize) {
    throw IsoError(IsoErrorKind::kTooLarge,
                   fmt::format("TPDU of {} octets does not fit a TPKT", tpdu.size()));
  }
  size_t len = tpdu.size() + kTpktHeaderSize;
  out.push_back(3);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), tpdu.begin(), tpdu.end());
}

TpktReader::TpktReader(size_t max_packet)
    : max_packet_(std::clamp(max_packet, kMinTpktSize, kMaxTpktSize)) {}

void TpktReader::Feed(std::span<const uint8_t> bytes) {
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  if (buffer_.size() > 2 * max_packet_) {
    throw IsoError(IsoErrorKind::kUsage, "TPKT reader fed without draining");
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> TpktReader::Next() {
  size_t avail = buffer_.size() - start_;
  if (avail < kTpktHeaderSize) return std::nullopt;
  const uint8_t* h = buffer_.data() + start_;
  if (h[0] != 3) {
    throw IsoError(IsoErrorKind::kMalformed, fmt::format("TPKT version {} is not 3", h[0]));
  }
  size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
  if (len < kMinTpktSize) {
    throw IsoError(IsoErrorKind::kMalformed, fmt::format("TPKT length {} is too short", len));
  }
  if (len > max_packet_) {
    throw IsoError(IsoErrorKind::kTooLarge,
                   fmt::format("TPKT length {} exceeds the limit of {}", len, max_packet_));
  }
  if (avail < len) return std::nullopt;
  std::vector<uint8_t> tpdu(h + kTpktHeaderSize, h + len);
  start_ += len;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return tpdu;
}

}  // namespace mms::iso
