// Helpers for checking a signed release record: the forgiving URL-safe Base64 decoder, key ids,
// Ed25519 verification that accepts one encoding per public key, the truth rule of JSON values,
// and UncaughtError. All are pure functions, safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace releasesig {

// A decoding failure; what() is the whole fixed text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of a value rule while reading the release answer or the update state. what() is
// Reason(): a missing key's name in single quotes ("'version'") or a fixed text.
class UncaughtError : public std::runtime_error {
 public:
  explicit UncaughtError(std::string reason)
      : std::runtime_error(reason), reason_(std::move(reason)) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// Decodes Base64 in either alphabet ("-" or "+" for 62, "_" or "/" for 63), skipping bytes
// outside it, and stopping at the "=" that closes a group. Throws Error "string argument should
// contain only ASCII characters" for a byte of 128 or more, and "Incorrect padding" when the
// text ends inside an unclosed group.
std::string URLSafeB64Decode(std::string_view text);

// The first 8 lower-case hexadecimal digits of the SHA-256 of the key bytes.
std::string KeyID(std::string_view key);

// Whether the 32-byte key is the one accepted encoding of its point: y below 2^255 - 19, and no
// sign bit on the two points with x = 0. False for any other length.
bool CanonicalPoint(std::string_view key);

// Pure Ed25519 (RFC 8032, no context, no pre-hash) of signature over message. False, without
// trying the signature, unless the key has 32 bytes, the signature 64 and CanonicalPoint holds;
// false for a key that is no curve point. Never throws.
bool Verify(std::string_view key, std::string_view message, std::string_view signature);

// null, false, 0, 0.0, "", [] and {} are false; everything else (NaN included) is true.
using pyjson::Truthy;

}  // namespace releasesig
