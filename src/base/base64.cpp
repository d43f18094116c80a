#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr std::array<int8_t, 256> kTable = Table();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad = 0;   // the sextets of the group being read
  int filled = 0;      // sextets in it
  int pad = 0;         // "=" seen in it
  bool ended = false;  // a padded group closed the text
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return std::nullopt;
    if (c == '=') {
      // Padding only closes a group of two or three sextets.
      if (filled + pad < 2) return std::nullopt;
      ++pad;
    } else {
      int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return std::nullopt;
      quad = (quad << 6) | static_cast<uint32_t>(v);
      ++filled;
    }
    if (filled + pad < 4) continue;
    quad <<= 6 * pad;
    out.push_back(static_cast<char>(quad >> 16));
    if (pad < 2) out.push_back(static_cast<char>((quad >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(quad & 0xFF));
    ended = pad > 0;
    quad = 0;
    filled = pad = 0;
  }
  if (filled + pad != 0) return std::nullopt;
  return out;
}

}  // namespace base
