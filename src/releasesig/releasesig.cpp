#include "releasesig/releasesig.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/hex.h"

namespace releasesig {
namespace {

constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 128> MakeAlphabet() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = kNotInAlphabet;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['-'] = t['+'] = 62;
  t['_'] = t['/'] = 63;
  return t;
}
constexpr std::array<int8_t, 128> kAlphabet = MakeAlphabet();

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

}  // namespace

std::string URLSafeB64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  int in_group = 0;  // data characters read of the current group of four
  int pads = 0;      // "=" counted since the last data character
  uint32_t prev = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) throw Error("string argument should contain only ASCII characters");
    if (b == '=') {
      if (in_group < 2) continue;
      if (++pads + in_group >= 4) return out;  // the group is closed; the rest is ignored
      continue;
    }
    const int8_t v = kAlphabet[b];
    if (v == kNotInAlphabet) continue;
    const auto bits = static_cast<uint32_t>(v);
    pads = 0;
    switch (in_group) {
      case 1:
        out += static_cast<char>((prev << 2) | (bits >> 4));
        break;
      case 2:
        out += static_cast<char>(((prev & 0x0F) << 4) | (bits >> 2));
        break;
      case 3:
        out += static_cast<char>(((prev & 0x03) << 6) | bits);
        break;
      default:
        break;
    }
    prev = bits;
    in_group = (in_group + 1) % 4;
  }
  if (in_group != 0) throw Error("Incorrect padding");
  return out;
}

std::string KeyID(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Only a broken crypto library gets here; the result must still be a key id.
    ERR_clear_error();
    throw std::runtime_error("SHA-256 unavailable");
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

bool CanonicalPoint(std::string_view key) {
  if (key.size() != kKeySize) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const bool sign = (k[31] & 0x80) != 0;
  // y = 2^255 - 19 - d for small d: little-endian 0xED - d, then 30 bytes 0xFF, then 0x7F.
  bool top_all_ones = (k[31] & 0x7F) == 0x7F;
  for (size_t i = 1; i < 31 && top_all_ones; ++i) top_all_ones = k[i] == 0xFF;
  if (top_all_ones && k[0] >= 0xED) return false;  // y >= p
  if (!sign) return true;
  // The two points with x = 0 (y = 1 and y = p - 1) must not carry the sign bit.
  if (top_all_ones && k[0] == 0xEC) return false;
  bool is_one = k[0] == 1 && (k[31] & 0x7F) == 0;
  for (size_t i = 1; i < 31 && is_one; ++i) is_one = k[i] == 0;
  return !is_one;
}

bool Verify(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != kKeySize || signature.size() != kSignatureSize || !CanonicalPoint(key)) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // A refused signature leaves entries in the thread's OpenSSL error queue; they mean nothing
  // to the next user of it.
  ERR_clear_error();
  return ok;
}


}  // namespace releasesig
