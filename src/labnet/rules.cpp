#include "labnet/rules.h"

#include <arpa/inet.h>

#include <cctype>

namespace labnet {

std::optional<uint32_t> Wire(std::string_view text) {
  // glibc's inet_pton takes exactly four decimal parts and refuses leading zeros.
  // A NUL would end the text early for inet_pton: "192.168.216.8\0x" is no address.
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string Dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string ParseAddress(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  const std::optional<uint32_t> a = Wire(text);
  if (!a) throw Error(kErrAddress);
  const uint32_t first = *a >> 24;
  if (first == 0 || first == 127 || first >= 224 || (*a >> 16) == 0xA9FE) throw Error(kErrAddress);
  return Dotted(*a);
}

bool InNetwork(std::string_view address, std::string_view ip, int prefix) {
  const std::optional<uint32_t> a = Wire(address), n = Wire(ip);
  if (!a || !n || prefix < 1 || prefix > 32) return false;
  const uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (*a & mask) == (*n & mask);
}

bool IsGUID(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[i + 1];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace labnet
