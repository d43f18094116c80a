// RFC 1006 framing: each TPDU travels as a TPKT (version 3, a reserved octet and a 16-bit
// length that counts the 4-octet header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mms::iso {

inline constexpr size_t kTpktHeaderSize = 4;
inline constexpr size_t kMaxTpktSize = 65535;
// The shortest TPKT carries a 3-octet TPDU (a class 0 DT header).
inline constexpr size_t kMinTpktSize = kTpktHeaderSize + 3;

// Appends the header and the TPDU. Throws IsoError(kTooLarge) when the TPDU exceeds 65531.
void AppendTpkt(std::vector<uint8_t>& out, std::span<const uint8_t> tpdu);

// Cuts a received byte stream into TPDUs. Bounded: it holds at most one incomplete packet plus
// the bytes of the last Feed.
class TpktReader {
 public:
  // `max_packet` (at most 65535) limits the packets accepted from the peer.
  explicit TpktReader(size_t max_packet = kMaxTpktSize);

  // Adds received bytes. Throws IsoError(kUsage) when the previous bytes were not yet drained
  // with Next and the buffer would grow past two packets.
  void Feed(std::span<const uint8_t> bytes);
  // The next complete TPDU (header removed), or nullopt when more bytes are needed. Throws
  // IsoError(kMalformed) for a wrong version or a length below 7, and IsoError(kTooLarge) above
  // the limit; the stream cannot be resynchronised after either.
  std::optional<std::vector<uint8_t>> Next();

  // Bytes held that do not yet form a complete packet (after Next returned nullopt).
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  size_t max_packet_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

}  // namespace mms::iso
