// The session cookie's signature and encoding, and the cookie header reader.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "httpapi/body.h"
#include "httpapi/inflate.h"
#include "httpapi/server.h"

namespace httpapi {

namespace {

// Fixed across runs and builds: cookies signed under another label are refused.
constexpr std::string_view kDerivationLabel = "tavrin-session";
static_assert(kDerivationLabel.size() == 14);
constexpr size_t kMaxInflated = 1 << 20;

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool EqualAllBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool ValidCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return 0x20 < b && b < 0x7F && c != '"' && c != ';' && c != '\\';
}

bool ValidCookieNameByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace detail {

std::string Base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const Request& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = Trim(part.substr(0, eq));
      std::string_view val =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (key.empty() || !std::all_of(key.begin(), key.end(), ValidCookieNameByte) || key != name) {
        continue;
      }
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      if (!std::all_of(val.begin(), val.end(), ValidCookieValueByte)) continue;
      return std::string(val);
    }
  }
  return std::nullopt;
}

}  // namespace detail

Signer::Signer(std::string_view secret) : key_(HmacSha1(secret, kDerivationLabel)) {}

std::string Signer::Signature(std::string_view text) const {
  return detail::Base64URLEncode(HmacSha1(key_, text));
}

std::string Signer::Dumps(const pyjson::ObjectPtr& object, int64_t unix_seconds) const {
  std::string payload = detail::Base64URLEncode(pyjson::Compact(object));
  std::string stamp_bytes;
  for (auto t = static_cast<uint64_t>(unix_seconds); t != 0; t >>= 8) {
    stamp_bytes.insert(stamp_bytes.begin(), static_cast<char>(t & 0xFF));
  }
  std::string value = payload + "." + detail::Base64URLEncode(stamp_bytes);
  return value + "." + Signature(value);
}

pyjson::ObjectPtr Signer::Loads(std::string_view text, int64_t now) const {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view value = text.substr(0, dot);
  if (!EqualAllBytes(text.substr(dot + 1), Signature(value))) return nullptr;

  size_t dot2 = value.rfind('.');
  if (dot2 == std::string_view::npos) return nullptr;
  auto stamp_bytes = detail::Base64URLDecode(value.substr(dot2 + 1));
  if (!stamp_bytes || stamp_bytes->size() > 8) return nullptr;
  uint64_t stamp = 0;
  for (char c : *stamp_bytes) stamp = stamp << 8 | static_cast<unsigned char>(c);
  if (now < 0 || stamp > static_cast<uint64_t>(now)) return nullptr;
  if (static_cast<uint64_t>(now) - stamp > static_cast<uint64_t>(kSessionMaxAgeSeconds)) {
    return nullptr;
  }

  std::string_view payload = value.substr(0, dot2);
  bool compressed = !payload.empty() && payload.front() == '.';
  if (compressed) payload.remove_prefix(1);
  auto bytes = detail::Base64URLDecode(payload);
  if (!bytes) return nullptr;
  if (compressed) {
    try {
      bytes = detail::Inflate(*bytes, kMaxInflated);
    } catch (const detail::InflateError&) {
      return nullptr;
    }
  }
  try {
    pyjson::Value v = pyjson::Decode(*bytes);
    return v.IsObject() ? v.AsObject() : nullptr;
  } catch (const pyjson::Error&) {
    return nullptr;
  }
}

}  // namespace httpapi
