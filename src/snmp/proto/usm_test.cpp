/*
 * Exercises key derivation, user checks and the v3 message path against fixed vectors and against
 * each other. Message tests follow one route: a KeyCache turns passwords into Keys, EncodeV3
 * builds bytes from a sample header and PDU, Decode parses them, and Unprotect verifies and
 * decrypts the result in place. The failure cases change a single input of that route, so the
 * exception type or text shows which stage refused. Inputs, salts included, are fixed, which makes
 * runs repeatable. Checks that use DES in messages or direct encryption are skipped when the
 * provider is absent.
 */
#include "snmp/proto/usm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "snmp/proto/value_text.h"

namespace snmp::proto {
namespace {

using namespace std::string_literals;

// Strips the blanks FormatHex puts between bytes, so results compare with the unbroken hex
// literals in the vector table.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (char c : FormatHex(bytes)) {
    if (c != ' ') out += c;
  }
  return out;
}

TEST(SnmpUsm, KeyVectors) {
  // RFC 3414 A.3.1 and A.3.2 for md5 and sha; the SHA-2 rows were computed from the same
  // construction with an independent hash implementation.
  const std::string engine = "\0\0\0\0\0\0\0\0\0\0\0\x02"s;
  struct Case {
    const char* auth;
    const char* ku;
    const char* kul;
  } cases[] = {
      {"md5", "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {"sha", "9fb5cc0381497b3793528939ff788d5d79145211",
       "6695febc9288e36282235fc7151f128497b38f3f"},
      {"sha224", "282a5867ee9aac639ad59df9572c7d3ac0fbc13a905b6df07dbbf00b",
       "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674"},
      {"sha256", "ab51014d1e077f6017df2b12bee5f5aa72993177e9bb569c4dff5a4ca0b4afac",
       "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
      {"sha384",
       "e06eccdf2c68a06ed034723c9c26e0db3b669e1e2efed49150b55377a2e98f383c86fb836857444654b287c93f"
       "51ff64",
       "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f0455a53689a3937eea07319a633d2"
       "ccba78"},
      {"sha512",
       "7e4396de5aadc77be853819b98c9406265b3a9c37cc3176569847a4e4f6fba63dd3a73d04924d31a63f95a601f"
       "9385af6be4ed1b37f87d040f7c6ed6f8d38a91",
       "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099ad1ea87a8db096714d9788bd54"
       "4047c9021e4229ce27e4c0a69250adfcffbb0b"},
  };
  // The computed Ku is the input of the localisation step, so a wrong Ku makes both expectations
  // of a row fail; a failure of the second alone points at LocalizeKey.
  for (const Case& c : cases) {
    const std::string ku = PasswordToKey(c.auth, "maplesyrup");
    EXPECT_EQ(Hex(ku), c.ku) << c.auth;
    EXPECT_EQ(Hex(LocalizeKey(c.auth, ku, engine)), c.kul) << c.auth;
  }
}

// SHA-1 yields 20 bytes where AES-256 needs 32, so 12 must be derived; SHA-512 yields 64 where DES
// takes 16, so the rest is cut.
TEST(SnmpUsm, PrivacyKeysAreExtendedOrCut) {
  // The s suffix keeps the embedded zero bytes; a plain C string would end after the first byte.
  const std::string engine = "\x80\0\0\0\x01\x02\x03"s;
  KeyCache cache;
  const std::string kul = LocalizeKey("sha", PasswordToKey("sha", "privpass1"), engine);
  Keys k = cache.Localize(engine, "u", "authPriv", "sha", "authpass1", "aes256", "privpass1");
  ASSERT_EQ(k.priv_key.size(), 32u);
  // Extension appends to the localised key and leaves its first 20 bytes as they were.
  EXPECT_EQ(k.priv_key.substr(0, 20), kul);
  // Hash chaining: the SHA-1 digest of the 20-byte key gives the last 12 bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(kul.data(), kul.size(), digest, &digest_len, EVP_sha1(), nullptr);
  EXPECT_EQ(k.priv_key.substr(20), std::string(reinterpret_cast<char*>(digest), 12));

  // The "c" variant differs in the tail alone: the localised key serves as a password, is expanded
  // and localised again, and the first 12 bytes of that result are appended.
  k = cache.Localize(engine, "u", "authPriv", "sha", "authpass1", "aes256c", "privpass1");
  EXPECT_EQ(k.priv_key.substr(20),
            LocalizeKey("sha", PasswordToKey("sha", kul), engine).substr(0, 12));

  k = cache.Localize(engine, "u", "authPriv", "sha512", "authpass1", "des", "privpass1");
  EXPECT_EQ(k.priv_key,
            LocalizeKey("sha512", PasswordToKey("sha512", "privpass1"), engine).substr(0, 16));
  EXPECT_EQ(k.auth_key.size(), 64u);

  k = cache.Localize(engine, "u", "noAuthNoPriv", "", "", "", "");
  EXPECT_TRUE(k.auth.empty() && k.auth_key.empty() && k.priv_key.empty());
  // An empty name is refused even at the level that needs no passwords, and Localize turns the
  // reason from CheckUser into an exception.
  EXPECT_THROW(cache.Localize(engine, "", "noAuthNoPriv", "", "", "", ""), std::runtime_error);
}

TEST(SnmpUsm, CheckUserTable) {
  // One character past the limit of 32.
  const std::string long_name(33, 'n');
  // An empty want means the user is accepted. Levels and protocol names match exactly: "AuthPriv",
  // "sha1" and "aes" are refused. Fields the level does not use are ignored, so "bogus" passes as
  // privacy protocol under authNoPriv.
  struct Case {
    std::string name, level, auth, auth_pw, priv, priv_pw, want;
  } cases[] = {
      {long_name, "authNoPriv", "md5", "12345678", "", "",
       "A v3 user needs a name of 1 to 32 characters"},
      {"", "noAuthNoPriv", "", "", "", "", "A v3 user needs a name of 1 to 32 characters"},
      {"u", "AuthPriv", "md5", "12345678", "des", "12345678", "User u: choose a security level"},
      {"u", "noAuthNoPriv", "", "", "", "", ""},
      {"u", "authNoPriv", "md5", "1234567", "", "",
       "User u: the authentication password needs at least 8 characters"},
      {"u", "authNoPriv", "sha1", "12345678", "", "", "User u: choose an authentication protocol"},
      {"u", "authNoPriv", "md5", "12345678", "bogus", "", ""},
      {"u", "authPriv", "sha", "12345678", "aes", "12345678", "User u: choose a privacy protocol"},
      {"u", "authPriv", "sha", "12345678", "aes128", "short",
       "User u: the privacy password needs at least 8 characters"},
      {"u", "authPriv", "sha512", "12345678", "aes256c", "12345678", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckUser(c.name, c.level, c.auth, c.auth_pw, c.priv, c.priv_pw), c.want) << c.level;
  }
}

// Builds the same PDU on each call, so a test can encode one copy and compare the decoded varbinds
// with another.
PDU SamplePDU() {
  PDU pdu;
  pdu.type = kGetRequest;
  pdu.request_id = 77;
  pdu.varbinds = {{OID{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Octets("name")}};
  return pdu;
}

// The engine ID must equal the one the keys were localised for, which is why the round-trip test
// reads it from here. The maximum size is left unset so that the encoder's default is tested.
Header SampleHeader(uint8_t flags) {
  Header h;
  h.msg_id = 9;
  h.flags = flags;
  h.engine_id = "\x80\0\0\0\x04xyz"s;
  h.boots = 3;
  h.time = 1234;
  h.user_name = "u";
  h.context_name = "ctx";
  return h;
}

TEST(SnmpUsm, EveryAuthAndPrivPairRoundTrips) {
  const char* auths[] = {"md5", "sha", "sha224", "sha256", "sha384", "sha512"};
  const char* privs[] = {"", "des", "aes128", "aes192", "aes256", "aes192c", "aes256c"};
  // Bytes of the HMAC that travel in the message after truncation, by protocol; SHA-256, for
  // example, sends 24 of its 32.
  const std::map<std::string, size_t> mac_lengths = {
      {"md5", 12}, {"sha", 12}, {"sha224", 16}, {"sha256", 24}, {"sha384", 32}, {"sha512", 48}};
  // Sharing one cache across the loops avoids repeating the costly expansion of the same password
  // for each privacy protocol.
  KeyCache cache;
  const Header base = SampleHeader(0);
  // Incremented for each message, since EncodeV3 requires a fresh salt whenever it encrypts.
  uint64_t salt = 1;
  for (const char* auth : auths) {
    for (const char* priv : privs) {
      if (std::string(priv) == "des" && !DESAvailable()) continue;
      SCOPED_TRACE(std::string(auth) + "/" + priv);
      const bool with_priv = *priv != '\0';
      const std::string level = with_priv ? "authPriv" : "authNoPriv";
      const Keys keys =
          cache.Localize(base.engine_id, "u", level, auth, "authpass1", priv, "privpass1");
      // EncodeV3 goes by these flags and not by the level in the keys, so both have to be derived
      // from the same condition.
      const Header h = SampleHeader(kFlagReportable | kFlagAuth | (with_priv ? kFlagPriv : 0));
      const std::vector<uint8_t> bytes = EncodeV3(&keys, salt++, h, SamplePDU());

      Message m = Decode(bytes);
      EXPECT_EQ(m.header->Level(), level);
      EXPECT_EQ(m.header->user_name, "u");
      EXPECT_EQ(m.header->auth_params.size(), mac_lengths.at(auth));
      Unprotect(m, &keys);
      EXPECT_TRUE(m.header->encrypted.empty());
      EXPECT_EQ(m.header->context_name, "ctx");
      EXPECT_EQ(m.pdu.request_id, 77);
      EXPECT_EQ(m.pdu.varbinds, SamplePDU().varbinds);

      // Decoded afresh because Unprotect has already changed the first message.
      Message wrong_auth = Decode(bytes);
      const Keys bad_auth =
          cache.Localize(base.engine_id, "u", level, auth, "otherpass", priv, "privpass1");
      EXPECT_THROW(Unprotect(wrong_auth, &bad_auth), WrongDigestError);
      EXPECT_THROW(Unprotect(wrong_auth, nullptr), WrongDigestError);
      if (with_priv) {
        // The authentication password is the right one here, so the digest matches and the failure
        // comes from the decryption stage.
        Message wrong_priv = Decode(bytes);
        const Keys bad_priv =
            cache.Localize(base.engine_id, "u", level, auth, "authpass1", priv, "otherpass");
        EXPECT_THROW(Unprotect(wrong_priv, &bad_priv), DecryptionError);
      }
    }
  }
}

TEST(SnmpUsm, EncodeAndUnprotectEdges) {
  // Without keys and with the reportable flag only: empty security parameters.
  Message m = Decode(EncodeV3(nullptr, 0, SampleHeader(kFlagReportable), SamplePDU()));
  EXPECT_TRUE(m.header->auth_params.empty());
  EXPECT_TRUE(m.header->priv_params.empty());
  EXPECT_EQ(m.header->max_size, 65507);
  EXPECT_EQ(m.header->security_model, 3);
  EXPECT_EQ(m.pdu.request_id, 77);
  // With neither flag set, null keys are accepted; an exception here would fail the test.
  Unprotect(m, nullptr);

  // A try block rather than EXPECT_THROW, because the message text is checked too; ADD_FAILURE
  // catches the case where nothing is thrown.
  try {
    EncodeV3(nullptr, 0, SampleHeader(kFlagAuth), SamplePDU());
    ADD_FAILURE();
  } catch (const EncodeError& e) {
    EXPECT_STREQ(e.what(), "authentication needs the user's keys");
  }
  KeyCache cache;
  const Keys auth_only = cache.Localize("engine", "u", "authNoPriv", "sha", "authpass1", "", "");
  // The keys are not null and satisfy authentication, so the refusal comes from the missing
  // privacy key.
  try {
    EncodeV3(&auth_only, 0, SampleHeader(kFlagAuth | kFlagPriv), SamplePDU());
    ADD_FAILURE();
  } catch (const EncodeError& e) {
    EXPECT_STREQ(e.what(), "privacy needs the user's keys");
  }

  // A MAC of the wrong length fails before any hashing; a flipped byte fails the digest.
  std::vector<uint8_t> bytes = EncodeV3(&auth_only, 0, SampleHeader(kFlagAuth), SamplePDU());
  m = Decode(bytes);
  // SHA-1 sends 12 bytes, so 16 is a length the protocol cannot produce.
  m.header->auth_params.resize(16);
  EXPECT_THROW(Unprotect(m, &auth_only), WrongDigestError);
  // The last byte is the final letter of the unencrypted value "name". Flipping its low bit turns
  // "e" into "d", which still decodes, so the digest is what exposes the change.
  bytes.back() ^= 1;
  m = Decode(bytes);
  EXPECT_THROW(Unprotect(m, &auth_only), WrongDigestError);

  // Cipher text lengths: DES pads to 8, AES keeps the length.
  const std::string plain(20, 'p');
  if (DESAvailable()) {
    const Keys des =
        cache.Localize("engine", "u", "authPriv", "md5", "authpass1", "des", "privpass1");
    // 20 bytes round up to three 8-byte blocks, hence 24.
    EXPECT_EQ(detail::Encrypt(des, 1, 2, plain, 5).second.size(), 24u);
  }
  const Keys aes =
      cache.Localize("engine", "u", "authPriv", "md5", "authpass1", "aes128", "privpass1");
  // The salt has eight distinct non-zero bytes, so the expected parameters prove its big-endian
  // order and the literal is not cut short at a zero byte.
  const auto [params, cipher] = detail::Encrypt(aes, 1, 2, plain, 0x0102030405060708ull);
  EXPECT_EQ(cipher.size(), 20u);
  EXPECT_EQ(params, "\x01\x02\x03\x04\x05\x06\x07\x08");
}

// One known OID gives its sentence; the other is outside the known reports and must appear in the
// fallback text in dotted form.
TEST(SnmpUsm, ReportTexts) {
  EXPECT_EQ(ReportText(kUsmStatsNotInTimeWindows),
            "the device clock did not match (retrying fixes this)");
  EXPECT_EQ(ReportText(ParseOID("1.3.6.1.6.3.15.1.1.7.0")),
            "the device reported 1.3.6.1.6.3.15.1.1.7.0");
}

}  // namespace
}  // namespace snmp::proto
