/*
 * Protects SNMPv3 messages with OpenSSL: it derives keys from passwords, writes v3 messages, and
 * verifies and decrypts received ones. A password is stretched into a key, bound to one engine ID
 * and, for privacy, fitted to the cipher's length; the resulting Keys serve both directions.
 * EncodeV3 encrypts the scoped PDU before it computes the digest, so Unprotect checks the digest
 * before it decrypts. The digest covers the whole message with its own field zeroed, so both sides
 * must blank the same bytes. The OpenSSL algorithms are fetched once and shared by all calls.
 */
#include "snmp/proto/usm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace snmp::proto {
namespace {

struct AuthSpec {
  std::string_view name;
  const char* digest;  // OpenSSL's name
  size_t key_len;
  // How many leading bytes of the HMAC go into a message: SHA-256 yields 32, of which 24 are sent.
  size_t mac_len;
};
constexpr std::array<AuthSpec, 6> kAuthSpecs = {{
    {"md5", "MD5", 16, 12},
    {"sha", "SHA1", 20, 12},
    {"sha224", "SHA2-224", 28, 16},
    {"sha256", "SHA2-256", 32, 24},
    {"sha384", "SHA2-384", 48, 32},
    {"sha512", "SHA2-512", 64, 48},
}};

struct PrivSpec {
  std::string_view name;
  // Bytes of localized key that ExtendKey must deliver. DES takes 16 because the first 8 are the
  // cipher key and the last 8 the pre-IV.
  size_t key_len;
};
// The names ending in c have the same lengths as their plain forms and differ in how ExtendKey
// lengthens a key that is too short.
constexpr std::array<PrivSpec, 6> kPrivKeyLengths = {{
    {"des", 16},
    {"aes128", 16},
    {"aes192", 24},
    {"aes256", 32},
    {"aes192c", 24},
    {"aes256c", 32},
}};

const AuthSpec* FindAuth(std::string_view name) {
  for (const AuthSpec& s : kAuthSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}
const PrivSpec* FindPriv(std::string_view name) {
  for (const PrivSpec& s : kPrivKeyLengths) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The library context with its fetched algorithms, made once and kept for the process.
struct Crypto {
  // A context of its own, so that loading the legacy provider does not change the process-wide
  // default one.
  OSSL_LIB_CTX* ctx = nullptr;
  std::array<EVP_MD*, kAuthSpecs.size()> md{};
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* des_cbc = nullptr;
  EVP_CIPHER* aes_cfb[3] = {};  // 128, 192, 256

  // The providers must be loaded before the fetches, which search among them. A digest or cipher
  // that cannot be fetched stays null and is reported when it is used: Md and Cipher throw, and
  // DESAvailable returns false.
  Crypto() {
    ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER_load(ctx, "legacy");  // may be missing: DES then stays unavailable
    for (size_t i = 0; i < kAuthSpecs.size(); ++i) {
      md[i] = EVP_MD_fetch(ctx, kAuthSpecs[i].digest, nullptr);
    }
    hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    des_cbc = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    aes_cfb[0] = EVP_CIPHER_fetch(ctx, "AES-128-CFB", nullptr);
    aes_cfb[1] = EVP_CIPHER_fetch(ctx, "AES-192-CFB", nullptr);
    aes_cfb[2] = EVP_CIPHER_fetch(ctx, "AES-256-CFB", nullptr);
  }
  const EVP_MD* Md(const AuthSpec& spec) const {
    // The index is worked out from the address, so `spec` must be the element of kAuthSpecs
    // itself, as FindAuth and AuthOf hand it out, and never a copy.
    const EVP_MD* m = md[static_cast<size_t>(&spec - kAuthSpecs.data())];
    if (m == nullptr)
      throw std::runtime_error("digest " + std::string(spec.digest) + " unavailable");
    return m;
  }
};

const Crypto& C() {
  // Built on the first call, and only once even if several threads arrive together.
  static const Crypto crypto;
  return crypto;
}

const AuthSpec& AuthOf(std::string_view name) {
  const AuthSpec* spec = FindAuth(name);
  if (spec == nullptr)
    throw std::invalid_argument("unknown authentication protocol " + std::string(name));
  return *spec;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The digest over the parts in order.
std::string Digest(const AuthSpec& spec, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), C().Md(spec), nullptr) != 1) {
    throw std::runtime_error("digest cannot start");
  }
  // Feeding the parts in turn gives the digest of their concatenation without building that
  // string.
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Runs the cipher over `in` in one pass; padding off.
std::string Cipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                   std::string_view in, bool encrypt) {
  if (cipher == nullptr) throw std::runtime_error("cipher unavailable");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, k, v, encrypt ? 1 : 0, nullptr) != 1) {
    throw std::runtime_error("cipher cannot start");
  }
  // With padding off, a block cipher in CBC mode fails at the final step unless the input is a
  // whole number of blocks, so the DES callers see to that. CFB takes input of any length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Leaves room for a block beyond the input; the string is cut to the bytes really written at the
  // end.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    throw std::runtime_error("cipher failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

const EVP_CIPHER* AesFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return C().aes_cfb[0];
    case 24:
      return C().aes_cfb[1];
    case 32:
      return C().aes_cfb[2];
    default:
      throw std::runtime_error("invalid AES key size " + std::to_string(key_len));
  }
}

void PutBE32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// DES' IV: the pre-IV (last 8 bytes of the key) XOR the privacy parameters.
std::string DesIV(const std::string& key, std::string_view params) {
  // Needs at least 16 bytes of key and 8 of params. Decrypt checks both, while Encrypt checks the
  // key and builds the params itself.
  std::string iv = key.substr(8, 8);
  for (size_t i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ params[i]);
  return iv;
}

// Boots, time and the 8 parameter bytes make 4 + 4 + 8 = 16 bytes, one AES block. Both ends must
// use the boots and time carried in the message, or the first block decrypts wrongly.
std::string AesIV(int32_t boots, int32_t time, std::string_view params) {
  std::string iv;
  PutBE32(iv, static_cast<uint32_t>(boots));
  PutBE32(iv, static_cast<uint32_t>(time));
  iv += params;
  return iv;
}

std::string Decrypt(const Keys& keys, const Header& h) {
  if (h.priv_params.size() != 8) throw DecryptionError();
  try {
    if (keys.priv == "des") {
      // CBC ciphertext comes in whole 8-byte blocks; AES runs in CFB mode and needs no such test.
      if (h.encrypted.empty() || h.encrypted.size() % 8 != 0 || keys.priv_key.size() < 16) {
        throw DecryptionError();
      }
      return Cipher(C().des_cbc, keys.priv_key.substr(0, 8), DesIV(keys.priv_key, h.priv_params),
                    h.encrypted, false);
    }
    return Cipher(AesFor(keys.priv_key.size()), keys.priv_key,
                  AesIV(h.boots, h.time, h.priv_params), h.encrypted, false);
  } catch (const DecryptionError&) {
    throw;
  } catch (const std::exception&) {
    // A bad key size, an unavailable cipher or a failed run all surface as the one error type that
    // callers of Unprotect expect for privacy.
    throw DecryptionError();
  }
}

void Verify(const Keys& keys, const Header& h) {
  const AuthSpec* spec = FindAuth(keys.auth);
  // The field must have the protocol's exact length and lie inside the raw message, since the fill
  // below writes at that offset.
  if (spec == nullptr || h.auth_params.size() != spec->mac_len ||
      h.auth_offset + spec->mac_len > h.raw.size()) {
    throw WrongDigestError();
  }
  std::vector<uint8_t> copy = h.raw;
  // The sender computed the digest with this field zeroed. The blanking is done on a copy, so
  // h.raw stays as received.
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(h.auth_offset), spec->mac_len, 0);
  const std::string mac = detail::Mac(keys, copy);
  // CRYPTO_memcmp takes the same time wherever the first difference lies. Mac returns at most
  // mac_len bytes, the size auth_params was just checked to have.
  if (CRYPTO_memcmp(mac.data(), h.auth_params.data(), mac.size()) != 0) throw WrongDigestError();
}

OID Report(uint32_t n) { return OID{1, 3, 6, 1, 6, 3, 15, 1, 1, n, 0}; }

}  // namespace

// These are built during static initialization, so static initializers in other files must not
// rely on them.
const OID kUsmStatsUnsupportedSecLevels = Report(1);
const OID kUsmStatsNotInTimeWindows = Report(2);
const OID kUsmStatsUnknownUserNames = Report(3);
const OID kUsmStatsUnknownEngineIDs = Report(4);
const OID kUsmStatsWrongDigests = Report(5);
const OID kUsmStatsDecryptionErrors = Report(6);

bool DESAvailable() { return C().des_cbc != nullptr; }

// Returns the first problem as a sentence for the user, or an empty string when there is none.
// Only what the level needs is looked at: noAuthNoPriv ignores protocols and passwords, and
// authNoPriv ignores the privacy pair.
std::string CheckUser(std::string_view name, std::string_view level, std::string_view auth,
                      std::string_view auth_password, std::string_view priv,
                      std::string_view priv_password) {
  if (name.empty() || name.size() > 32) return "A v3 user needs a name of 1 to 32 characters";
  const std::string user(name);
  if (level != "noAuthNoPriv" && level != "authNoPriv" && level != "authPriv") {
    return "User " + user + ": choose a security level";
  }
  if (level == "noAuthNoPriv") return {};
  if (FindAuth(auth) == nullptr) return "User " + user + ": choose an authentication protocol";
  if (auth_password.size() < 8) {
    return "User " + user + ": the authentication password needs at least 8 characters";
  }
  if (level == "authPriv") {
    if (FindPriv(priv) == nullptr) return "User " + user + ": choose a privacy protocol";
    if (priv_password.size() < 8) {
      return "User " + user + ": the privacy password needs at least 8 characters";
    }
  }
  return {};
}

std::string PasswordToKey(std::string_view auth, std::string_view password) {
  const AuthSpec& spec = AuthOf(auth);
  // An empty password would add nothing to the stream, and the loop below would never end.
  if (password.empty()) throw std::invalid_argument("empty password");
  // The password is repeated to exactly this many bytes, with the last copy cut short: 9
  // characters fit 116508 times, and the remaining 4 bytes are the password's first 4.
  constexpr size_t kTotal = 1048576;
  std::string stream;
  stream.reserve(kTotal);
  while (stream.size() < kTotal) stream.append(password.substr(0, kTotal - stream.size()));
  return Digest(spec, {stream});
}

// Digests the key, the engine ID and the key again, so one password gives a different key for each
// engine.
std::string LocalizeKey(std::string_view auth, std::string_view ku, std::string_view engine_id) {
  return Digest(AuthOf(auth), {ku, engine_id, ku});
}

std::string KeyCache::Ku(std::string_view auth, std::string_view password) {
  std::string key(auth);
  // The NUL marks where the protocol name ends, so two different pairs cannot run together into
  // the same cache key.
  key += '\0';
  key += password;
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  // The costly step, a digest over a megabyte. The result does not depend on the engine ID, so one
  // entry serves every device with this password.
  std::string ku = PasswordToKey(auth, password);
  cache_.emplace(std::move(key), ku);
  return ku;
}

Keys KeyCache::Localize(std::string_view engine_id, std::string_view name, std::string_view level,
                        std::string_view auth, std::string_view auth_password,
                        std::string_view priv, std::string_view priv_password) {
  if (std::string reason = CheckUser(name, level, auth, auth_password, priv, priv_password);
      !reason.empty()) {
    throw std::runtime_error(reason);
  }
  Keys keys;
  keys.level = std::string(level);
  // The protocol names stay empty here, and that is what EncodeV3 and Unprotect test to see
  // whether keys are present.
  if (level == "noAuthNoPriv") return keys;
  keys.auth = std::string(auth);
  keys.auth_key = LocalizeKey(auth, Ku(auth, auth_password), engine_id);
  if (level == "authPriv") {
    // Tested while the keys are made, so that the user gets this sentence and not a cipher failure
    // at the first message.
    if (priv == "des" && !DESAvailable()) {
      throw std::runtime_error("DES privacy needs the OpenSSL legacy provider, which is missing");
    }
    keys.priv = std::string(priv);
    // The privacy password goes through the authentication protocol's digest too, so changing that
    // protocol changes both keys.
    keys.priv_key = detail::ExtendKey(
        auth, priv, LocalizeKey(auth, Ku(auth, priv_password), engine_id), engine_id);
  }
  return keys;
}

namespace detail {

// Fits a localized key to the cipher. With SHA-1 and aes256, 20 bytes are too few for 32: the
// plain form appends the digest of the key so far, giving 40, and cuts that to 32. The chained
// form appends 20 bytes made by treating the key so far as a password and localizing it. A key
// that is already long enough is only cut, as from 64 bytes to 16 for aes128 with SHA-512.
std::string ExtendKey(std::string_view auth, std::string_view priv, std::string key,
                      std::string_view engine_id) {
  const PrivSpec* spec = FindPriv(priv);
  const size_t n = spec ? spec->key_len : 16;
  const bool chained = priv == "aes192c" || priv == "aes256c";
  while (key.size() < n) {
    key += chained ? LocalizeKey(auth, PasswordToKey(auth, key), engine_id)
                   : Digest(AuthOf(auth), {key});
  }
  key.resize(n);
  return key;
}

std::string Mac(const Keys& keys, std::span<const uint8_t> bytes) {
  const AuthSpec& spec = AuthOf(keys.auth);
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(C().hmac));
  // Tells the generic HMAC which digest to run on. The const_cast only satisfies the parameter's
  // type.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(spec.digest), 0),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(keys.auth_key.data()),
                           keys.auth_key.size(), params) != 1) {
    throw std::runtime_error("HMAC cannot start");
  }
  EVP_MAC_update(ctx.get(), bytes.data(), bytes.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_MAC_final(ctx.get(), out, &len, sizeof out);
  // Cut to the length that is sent, so Verify and EncodeV3 can use the result as it is.
  return std::string(reinterpret_cast<char*>(out), std::min(len, spec.mac_len));
}

// Returns the privacy parameters to send and the ciphertext. The salt has to differ between
// messages under one key, or the IV can repeat.
std::pair<std::string, std::string> Encrypt(const Keys& keys, int32_t boots, int32_t time,
                                            std::string_view plaintext, uint64_t salt) {
  std::string params;
  if (keys.priv == "des") {
    PutBE32(params, static_cast<uint32_t>(boots));
    // Only the low 32 bits of the salt are used for DES, so salts that differ just in the upper
    // half give the same parameters.
    PutBE32(params, static_cast<uint32_t>(salt));
    if (keys.priv_key.size() < 16) throw std::runtime_error("DES needs a 16-byte privacy key");
    std::string padded(plaintext);
    // Rounds up to whole blocks: 17 bytes become 24, and 16 stay 16. The zeros follow the scoped
    // PDU, whose own BER length tells where it ends.
    padded.resize((padded.size() + 7) / 8 * 8, '\0');
    return {params, Cipher(C().des_cbc, keys.priv_key.substr(0, 8), DesIV(keys.priv_key, params),
                           padded, true)};
  }
  PutBE32(params, static_cast<uint32_t>(salt >> 32));
  PutBE32(params, static_cast<uint32_t>(salt));
  return {params, Cipher(AesFor(keys.priv_key.size()), keys.priv_key, AesIV(boots, time, params),
                         plaintext, true)};
}

}  // namespace detail

std::vector<uint8_t> EncodeV3(const Keys* keys, uint64_t salt, const Header& h, const PDU& pdu) {
  const bool auth = h.flags & kFlagAuth;
  const bool priv = h.flags & kFlagPriv;
  // Both key checks come before any work because the code below dereferences `keys` whenever a
  // flag is set.
  if (auth && (keys == nullptr || keys->auth.empty())) {
    throw EncodeError("authentication needs the user's keys");
  }
  if (priv && (keys == nullptr || keys->priv.empty())) {
    throw EncodeError("privacy needs the user's keys");
  }
  using detail::AsBytes;
  using detail::TagOf;
  asn1::Writer scoped;
  {
    const std::vector<uint8_t> pdu_bytes = EncodePDU(pdu);
    scoped.Constructed(TagOf(0x30), [&] {
      scoped.Primitive(TagOf(kOctetString), AsBytes(h.context_engine_id));
      scoped.Primitive(TagOf(kOctetString), AsBytes(h.context_name));
      scoped.Raw(pdu_bytes);
    });
  }
  std::string priv_params;
  std::string ciphertext;
  if (priv) {
    // The scoped PDU is encrypted as a whole element, tag and length included, so the decrypted
    // bytes can be decoded on their own.
    std::tie(priv_params, ciphertext) =
        detail::Encrypt(*keys, h.boots, h.time, detail::AsText(scoped.bytes()), salt);
  }
  // Zeros of the final length hold the digest's place, so that all lengths are settled before it
  // is computed.
  const std::string auth_params(auth ? AuthOf(keys->auth).mac_len : 0, '\0');
  // Written separately because the security parameters travel as an encoded sequence wrapped
  // inside an octet string.
  asn1::Writer usm;
  usm.Constructed(TagOf(0x30), [&] {
    usm.Primitive(TagOf(kOctetString), AsBytes(h.engine_id));
    detail::WriteInt(usm, kInteger, h.boots);
    detail::WriteInt(usm, kInteger, h.time);
    usm.Primitive(TagOf(kOctetString), AsBytes(h.user_name));
    usm.Primitive(TagOf(kOctetString), AsBytes(auth_params));
    usm.Primitive(TagOf(kOctetString), AsBytes(priv_params));
  });
  asn1::Writer w;
  w.Constructed(TagOf(0x30), [&] {
    detail::WriteInt(w, kInteger, 3);
    w.Constructed(TagOf(0x30), [&] {
      detail::WriteInt(w, kInteger, h.msg_id);
      // A max_size of 0 means the caller set none, and 65507 is sent instead.
      detail::WriteInt(w, kInteger, h.max_size == 0 ? 65507 : h.max_size);
      w.Primitive(TagOf(kOctetString), std::span<const uint8_t>(&h.flags, 1));
      detail::WriteInt(w, kInteger, 3);
    });
    w.Primitive(TagOf(kOctetString), usm.bytes());
    if (priv) {
      w.Primitive(TagOf(kOctetString), AsBytes(ciphertext));
    } else {
      w.Raw(scoped.bytes());
    }
  });
  std::vector<uint8_t> out = w.Take();
  if (auth) {
    // Decoding the finished message finds where the digest field landed. The digest must be
    // computed while that field is still zero; it has the same length, so copying it in moves
    // nothing.
    const Message back = Decode(out);
    const size_t at = back.header->auth_offset;
    const std::string mac = detail::Mac(*keys, out);
    std::copy(mac.begin(), mac.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

void Unprotect(Message& m, const Keys* keys) {
  // Messages without a v3 header have nothing to check or decrypt and are left as they are.
  if (!m.header) return;
  Header& h = *m.header;
  // The digest covers the encrypted bytes, so it is checked before they are decrypted, and a
  // forged or damaged message stops here.
  if (h.flags & kFlagAuth) {
    if (keys == nullptr || keys->auth.empty()) throw WrongDigestError();
    Verify(*keys, h);
  }
  if (!(h.flags & kFlagPriv)) return;
  if (keys == nullptr || keys->priv.empty()) throw DecryptionError();
  const std::string plain = Decrypt(*keys, h);
  try {
    detail::Reader r(detail::AsBytes(plain));
    // Reads the decrypted scoped PDU into m, which Decode could not do while it was encrypted.
    detail::DecodeScoped(r, m);
  } catch (const MalformedError&) {
    // The cipher itself does not notice a wrong key and just yields garbage, so text that does not
    // parse is reported as a decryption error and not as a malformed packet.
    throw DecryptionError();
  }
  // Cleared only after the contents were read, so the ciphertext is still there if a step above
  // throws.
  h.encrypted.clear();
}

// The comparison is exact, final 0 included; any other OID is shown to the user in dotted form.
std::string ReportText(const OID& oid) {
  if (oid == kUsmStatsUnsupportedSecLevels) {
    return "the device does not allow this security level for the user";
  }
  if (oid == kUsmStatsNotInTimeWindows)
    return "the device clock did not match (retrying fixes this)";
  if (oid == kUsmStatsUnknownUserNames) return "the device does not know this user name";
  if (oid == kUsmStatsUnknownEngineIDs) return "the engine ID was not known yet";
  if (oid == kUsmStatsWrongDigests) return "wrong authentication password or protocol";
  if (oid == kUsmStatsDecryptionErrors) return "wrong privacy password or protocol";
  return "the device reported " + oid.String();
}

}  // namespace snmp::proto
