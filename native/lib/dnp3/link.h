// Link layer frames (FT3): the CRC, one frame's encoding and a stream parser.
//
//   05 64 LEN CTRL DEST(2) SRC(2) CRC(2) | up to 16 user octets CRC(2) | ...
//
// LEN counts CTRL, DEST, SRC and the user data (5..255), CRCs not included. Addresses are
// little-endian; every CRC is CRC-16/DNP, sent low octet first. Nothing here keeps global state;
// a LinkParser belongs to one connection and one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dnp3 {

// CRC-16/DNP (reflected polynomial 0x3D65, initial 0, final complement) of `data`.
uint16_t Crc16(std::span<const uint8_t> data);

inline constexpr size_t kLinkHeaderSize = 10;       // start octets to the header CRC
inline constexpr size_t kMaxLinkUserData = 250;     // LEN 255 less CTRL, DEST and SRC
inline constexpr size_t kMaxLinkFrameSize = 292;    // 10 + 250 + 16 block CRCs
inline constexpr uint16_t kMaxLinkAddress = 65519;  // higher addresses are reserved

// Control octet bits.
inline constexpr uint8_t kLinkDir = 0x80;  // sent by the master
inline constexpr uint8_t kLinkPrm = 0x40;  // primary (initiating) frame
inline constexpr uint8_t kLinkFcb = 0x20;  // frame count bit (primary)
inline constexpr uint8_t kLinkFcv = 0x10;  // frame count valid (primary)
inline constexpr uint8_t kLinkDfc = 0x10;  // data flow control (secondary)

// Function codes; the primary and the secondary ones share numbers.
enum class LinkFunction : uint8_t {
  // primary (PRM set)
  kResetLinkStates = 0,
  kTestLinkStates = 2,
  kConfirmedUserData = 3,
  kUnconfirmedUserData = 4,
  kRequestLinkStatus = 9,
  // secondary (PRM clear)
  kAck = 0,
  kNack = 1,
  kLinkStatus = 11,
  kNotSupported = 15,
};

struct LinkHeader {
  uint8_t control = 0;  // DIR, PRM, FCB, FCV/DFC and the function in the low four bits
  uint16_t destination = 0;
  uint16_t source = 0;

  bool dir() const { return (control & kLinkDir) != 0; }
  bool primary() const { return (control & kLinkPrm) != 0; }
  bool fcb() const { return (control & kLinkFcb) != 0; }
  bool fcv() const { return (control & kLinkFcv) != 0; }  // DFC on a secondary frame
  uint8_t function() const { return control & 0x0F; }

  friend bool operator==(const LinkHeader&, const LinkHeader&) = default;
};

// The control octet of a frame.
uint8_t LinkControl(bool dir, bool primary, bool fcb, bool fcv_or_dfc, LinkFunction function);

// The name of a frame's function ("UNCONFIRMED_USER_DATA", "LINK_STATUS"), by its PRM bit;
// "UNKNOWN" for a number without one.
std::string_view LinkFunctionName(bool primary, uint8_t function);

// Appends one frame with `user_data` (at most 250 octets; throws std::invalid_argument beyond).
void AppendLinkFrame(std::vector<uint8_t>& out, const LinkHeader& header,
                     std::span<const uint8_t> user_data);
std::vector<uint8_t> EncodeLinkFrame(const LinkHeader& header,
                                     std::span<const uint8_t> user_data = {});

struct LinkFrame {
  LinkHeader header;
  std::vector<uint8_t> user_data;
};

// Whether a frame is for this station from the expected peer: its destination is `local` and
// its source is `remote`. Frames that fail are dropped by the stacks.
inline bool LinkFrameIsFor(const LinkHeader& header, uint16_t local, uint16_t remote) {
  return header.destination == local && header.source == remote;
}

// Finds frames in a byte stream. Junk before a start pair is skipped; a header with a bad CRC
// or a LEN below 5 drops the start pair and the search goes on after it; a frame whose user
// data fails a block CRC is dropped whole. Memory is bounded by one frame.
class LinkParser {
 public:
  // Takes bytes as they arrive; frames found are queued for Next().
  void Feed(std::span<const uint8_t> bytes);
  // The next complete, valid frame, or nullopt.
  std::optional<LinkFrame> Next();

  // Counts since construction.
  uint64_t crc_errors() const { return crc_errors_; }
  uint64_t skipped_octets() const { return skipped_octets_; }
  uint64_t frames() const { return frames_; }

 private:
  std::optional<LinkFrame> TakeFrame();

  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first unread octet of buffer_
  uint64_t crc_errors_ = 0;
  uint64_t skipped_octets_ = 0;
  uint64_t frames_ = 0;
};

// The whole size of a frame from its LEN octet (CRCs included); 0 for a LEN below 5.
size_t LinkFrameSize(uint8_t len);

}  // namespace dnp3
