#include "dnp3/link.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace dnp3 {
namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA6BC) : static_cast<uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

// Eight tables, so that eight octets take one step: table k gives the effect of an octet
// followed by k zero octets.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeSlicedTables() {
  std::array<std::array<uint16_t, 256>, 8> tables{};
  tables[0] = MakeCrcTable();
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint16_t prev = tables[k - 1][i];
      tables[k][i] = static_cast<uint16_t>((prev >> 8) ^ tables[0][prev & 0xFF]);
    }
  }
  return tables;
}

constexpr auto kCrc = MakeSlicedTables();

inline uint16_t CrcOf(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint16_t x = static_cast<uint16_t>(crc ^ (data[i] | (data[i + 1] << 8)));
    crc = static_cast<uint16_t>(kCrc[7][x & 0xFF] ^ kCrc[6][x >> 8] ^ kCrc[5][data[i + 2]] ^
                                kCrc[4][data[i + 3]] ^ kCrc[3][data[i + 4]] ^ kCrc[2][data[i + 5]] ^
                                kCrc[1][data[i + 6]] ^ kCrc[0][data[i + 7]]);
  }
  for (; i < size; ++i) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc[0][(crc ^ data[i]) & 0xFF]);
  }
  return static_cast<uint16_t>(~crc);
}

inline bool CrcMatches(const uint8_t* data, size_t size) {
  const uint16_t crc = CrcOf(data, size);
  return data[size] == (crc & 0xFF) && data[size + 1] == (crc >> 8);
}

inline void PutCrc(uint8_t* at, uint16_t crc) {
  at[0] = static_cast<uint8_t>(crc & 0xFF);
  at[1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace

uint16_t Crc16(std::span<const uint8_t> data) { return CrcOf(data.data(), data.size()); }

uint8_t LinkControl(bool dir, bool primary, bool fcb, bool fcv_or_dfc, LinkFunction function) {
  return static_cast<uint8_t>((dir ? kLinkDir : 0) | (primary ? kLinkPrm : 0) |
                              (fcb ? kLinkFcb : 0) | (fcv_or_dfc ? kLinkFcv : 0) |
                              (static_cast<uint8_t>(function) & 0x0F));
}

std::string_view LinkFunctionName(bool primary, uint8_t function) {
  if (primary) {
    switch (function) {
      case 0:
        return "RESET_LINK_STATES";
      case 2:
        return "TEST_LINK_STATES";
      case 3:
        return "CONFIRMED_USER_DATA";
      case 4:
        return "UNCONFIRMED_USER_DATA";
      case 9:
        return "REQUEST_LINK_STATUS";
      default:
        return "UNKNOWN";
    }
  }
  switch (function) {
    case 0:
      return "ACK";
    case 1:
      return "NACK";
    case 11:
      return "LINK_STATUS";
    case 15:
      return "NOT_SUPPORTED";
    default:
      return "UNKNOWN";
  }
}

size_t LinkFrameSize(uint8_t len) {
  if (len < 5) return 0;
  const size_t user = len - 5u;
  return kLinkHeaderSize + user + 2 * ((user + 15) / 16);
}

void AppendLinkFrame(std::vector<uint8_t>& out, const LinkHeader& header,
                     std::span<const uint8_t> user_data) {
  if (user_data.size() > kMaxLinkUserData) {
    throw std::invalid_argument("a link frame carries at most 250 octets of user data");
  }
  const size_t at = out.size();
  out.resize(at + LinkFrameSize(static_cast<uint8_t>(5 + user_data.size())));
  uint8_t* p = out.data() + at;
  p[0] = 0x05;
  p[1] = 0x64;
  p[2] = static_cast<uint8_t>(5 + user_data.size());
  p[3] = header.control;
  p[4] = static_cast<uint8_t>(header.destination & 0xFF);
  p[5] = static_cast<uint8_t>(header.destination >> 8);
  p[6] = static_cast<uint8_t>(header.source & 0xFF);
  p[7] = static_cast<uint8_t>(header.source >> 8);
  PutCrc(p + 8, CrcOf(p, 8));
  p += kLinkHeaderSize;
  for (size_t offset = 0; offset < user_data.size(); offset += 16) {
    const size_t n = std::min<size_t>(16, user_data.size() - offset);
    std::copy_n(user_data.data() + offset, n, p);
    PutCrc(p + n, CrcOf(p, n));
    p += n + 2;
  }
}

std::vector<uint8_t> EncodeLinkFrame(const LinkHeader& header, std::span<const uint8_t> user_data) {
  std::vector<uint8_t> out;
  AppendLinkFrame(out, header, user_data);
  return out;
}

void LinkParser::Feed(std::span<const uint8_t> bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<LinkFrame> LinkParser::Next() {
  std::optional<LinkFrame> frame = TakeFrame();
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return frame;
}

std::optional<LinkFrame> LinkParser::TakeFrame() {
  while (true) {
    // Skip to the next start pair; a lone 0x05 at the end may begin one.
    size_t at = start_;
    while (at + 1 < buffer_.size() && !(buffer_[at] == 0x05 && buffer_[at + 1] == 0x64)) ++at;
    if (at + 1 >= buffer_.size() && at < buffer_.size() && buffer_[at] != 0x05) ++at;
    skipped_octets_ += at - start_;
    start_ = at;
    if (buffer_.size() - start_ < kLinkHeaderSize) return std::nullopt;

    const uint8_t* p = buffer_.data() + start_;
    if (!CrcMatches(p, 8) || p[2] < 5) {
      ++crc_errors_;
      skipped_octets_ += 2;
      start_ += 2;
      continue;
    }
    const size_t size = LinkFrameSize(p[2]);
    if (buffer_.size() - start_ < size) return std::nullopt;

    LinkFrame frame;
    frame.header.control = p[3];
    frame.header.destination = static_cast<uint16_t>(p[4] | (p[5] << 8));
    frame.header.source = static_cast<uint16_t>(p[6] | (p[7] << 8));
    const size_t user = p[2] - 5u;
    frame.user_data.resize(user);
    const uint8_t* block = p + kLinkHeaderSize;
    bool good = true;
    for (size_t offset = 0; offset < user; offset += 16) {
      const size_t n = std::min<size_t>(16, user - offset);
      if (!CrcMatches(block, n)) {
        good = false;
        break;
      }
      std::copy_n(block, n, frame.user_data.data() + offset);
      block += n + 2;
    }
    start_ += size;
    if (!good) {
      ++crc_errors_;
      skipped_octets_ += size;
      continue;
    }
    ++frames_;
    return frame;
  }
}

}  // namespace dnp3
