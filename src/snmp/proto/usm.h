// The SNMPv3 user-based security model: user checks, password-to-key and key localisation,
// authentication (HMAC with MD5, SHA-1 and SHA-2) and privacy (DES-CBC, AES-CFB with 128, 192
// and 256-bit keys), and the texts of the usmStats reports.
//
// The cryptography runs on OpenSSL in a library context of this module's own with the default
// and legacy providers; DES needs the legacy one, and a "des" user fails Localize when it cannot
// be loaded. Every function is reentrant except those of a KeyCache (one task at a time).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/proto/ber.h"

namespace snmp::proto {

// A user's keys for one authoritative engine ID.
struct Keys {
  std::string level;
  std::string auth;      // empty for noAuthNoPriv
  std::string auth_key;  // localised, the digest length of the protocol
  std::string priv;      // empty unless authPriv
  std::string priv_key;  // the protocol's key length
};

// Empty when the user is usable, else the reason ("User %s: choose a security level", ...).
std::string CheckUser(std::string_view name, std::string_view level, std::string_view auth,
                      std::string_view auth_password, std::string_view priv,
                      std::string_view priv_password);

// Ku of RFC 3414 A.2 with the protocol's hash (1 MiB of the repeated password). The password
// must not be empty. Throws std::invalid_argument for an unknown protocol.
std::string PasswordToKey(std::string_view auth, std::string_view password);
// The digest of Ku, the engine ID and Ku again.
std::string LocalizeKey(std::string_view auth, std::string_view ku, std::string_view engine_id);

// Password-derived keys by protocol and password, so that the 1 MiB expansion runs once per
// pair. Not thread-safe; entries are never removed.
class KeyCache {
 public:
  // The user's keys for `engine_id`. Throws std::runtime_error with CheckUser's reason, or
  // "DES privacy needs the OpenSSL legacy provider, which is missing".
  Keys Localize(std::string_view engine_id, std::string_view name, std::string_view level,
                std::string_view auth, std::string_view auth_password, std::string_view priv,
                std::string_view priv_password);
  std::string Ku(std::string_view auth, std::string_view password);

 private:
  std::map<std::string, std::string, std::less<>> cache_;
};

// A complete SNMPv3 message of `header` (msg_id, max_size (0 means 65507), flags, engine_id,
// boots, time, user_name, context_engine_id, context_name) and the PDU, authenticated and
// encrypted as the flags ask. `keys` may be null without auth and priv flags; `salt` must change
// for every encrypted message. Throws EncodeError ("authentication needs the user's keys",
// "privacy needs the user's keys", encoding failures) or std::runtime_error from the cipher.
std::vector<uint8_t> EncodeV3(const Keys* keys, uint64_t salt, const Header& header,
                              const PDU& pdu);

// Verifies and, with privacy, decrypts a decoded v3 message in place (its PDU and context are
// filled and `encrypted` emptied). Throws WrongDigestError or DecryptionError.
void Unprotect(Message& message, const Keys* keys);

// The usmStats report OIDs.
extern const OID kUsmStatsUnsupportedSecLevels;
extern const OID kUsmStatsNotInTimeWindows;
extern const OID kUsmStatsUnknownUserNames;
extern const OID kUsmStatsUnknownEngineIDs;
extern const OID kUsmStatsWrongDigests;
extern const OID kUsmStatsDecryptionErrors;

// A sentence for a report OID; "the device reported OID" for any other.
std::string ReportText(const OID& oid);

// Whether DES privacy is available (the legacy provider loaded).
bool DESAvailable();

namespace detail {
// Extends a localised privacy key to the protocol's length (hash chaining, or password-to-key
// chaining for "aes192c" and "aes256c") and cuts it.
std::string ExtendKey(std::string_view auth, std::string_view priv, std::string key,
                      std::string_view engine_id);
// The truncated HMAC of the keys' protocol.
std::string Mac(const Keys& keys, std::span<const uint8_t> bytes);
// (privacy parameters, ciphertext).
std::pair<std::string, std::string> Encrypt(const Keys& keys, int32_t boots, int32_t time,
                                            std::string_view plaintext, uint64_t salt);
}  // namespace detail

}  // namespace snmp::proto
