#include "releasesig/releasesig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace releasesig {
namespace {

using pyjson::Value;

TEST(TruthyTest, Table) {
  auto list_of_false = pyjson::NewList({Value(false)});
  auto full_object = pyjson::NewObject();
  full_object->Set("a", nullptr);
  struct Case {
    const char* name;
    Value value;
    bool want;
  };
  const Case cases[] = {
      {"null", Value(), false},
      {"false", Value(false), false},
      {"true", Value(true), true},
      {"0", Value(0), false},
      {"-1", Value(-1), true},
      {"big", Value::FromBigInt(pyjson::BigInt(1) << 80), true},
      {"0.0", Value(0.0), false},
      {"-0.0", Value(-0.0), false},
      {"NaN", Value(std::nan("")), true},
      {"empty text", Value(""), false},
      {"text", Value("0"), true},
      {"empty list", Value(pyjson::NewList()), false},
      {"list of false", Value(list_of_false), true},
      {"empty object", Value(pyjson::NewObject()), false},
      {"object", Value(full_object), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Truthy(c.value), c.want) << c.name;
}

// A result or the error text.
std::string Decode(std::string_view text) {
  try {
    return URLSafeB64Decode(text);
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(URLSafeB64DecodeTest, Table) {
  const std::string padding = "error: Incorrect padding";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YQ", padding},
      {"YQ=", padding},
      {"Y", padding},
      {"YWJjZ", padding},
      {"Y===", padding},  // "=" before the second character is skipped
      {"YQ==ignored!", "a"},
      {"YQ==\xff", "a"},  // nothing after the closing "=" is read
      {"Y Q\n=!=", "a"},  // bytes outside the alphabet are skipped
      {"=Y=Q==", "a"},
      {"YQ=Z=", "a\x06"},  // a data character resets the "=" count
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YR==", "a"},  // left-over low bits are dropped
      {"\xc3\xa9YQ==", "error: string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.in), c.want) << c.in;
}

TEST(URLSafeB64DecodeTest, UnpaddedSignatureNeedsPadding) {
  std::string raw(64, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 37 + 250);
  unsigned char std_text[100];
  const int n = EVP_EncodeBlock(std_text, reinterpret_cast<const unsigned char*>(raw.data()), 64);
  std::string text(reinterpret_cast<char*>(std_text), static_cast<size_t>(n));
  ASSERT_EQ(text.substr(86), "==");
  text.resize(86);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(Decode(text), "error: Incorrect padding");
  EXPECT_EQ(Decode(text + "=="), raw);
}

TEST(KeyIDTest, FirstEightHexDigitsOfSHA256) {
  EXPECT_EQ(KeyID(""), "e3b0c442");
  EXPECT_EQ(KeyID("abc"), "ba7816bf");
}

// A 32-byte little-endian encoding: low byte, 30 middle bytes, high byte.
std::string Encoding(unsigned char low, unsigned char middle, unsigned char high) {
  std::string k(32, static_cast<char>(middle));
  k[0] = static_cast<char>(low);
  k[31] = static_cast<char>(high);
  return k;
}

TEST(CanonicalPointTest, Table) {
  struct Case {
    const char* name;
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {"y = p", Encoding(0xED, 0xFF, 0x7F), false},
      {"y = p, sign", Encoding(0xED, 0xFF, 0xFF), false},
      {"y = p + 1", Encoding(0xEE, 0xFF, 0x7F), false},
      {"y = 2^255 - 1", Encoding(0xFF, 0xFF, 0x7F), false},
      {"y = p - 1", Encoding(0xEC, 0xFF, 0x7F), true},
      {"y = p - 1, sign", Encoding(0xEC, 0xFF, 0xFF), false},
      {"y = p - 2, sign", Encoding(0xEB, 0xFF, 0xFF), true},
      {"y = 1", Encoding(0x01, 0x00, 0x00), true},
      {"y = 1, sign", Encoding(0x01, 0x00, 0x80), false},
      {"y = 0, sign", Encoding(0x00, 0x00, 0x80), true},
      {"y = 2^248 + 1, sign", Encoding(0x01, 0x00, 0x81), true},
      {"31 bytes", std::string(31, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPoint(c.key), c.want) << c.name;
}

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::string public_key;

  static KeyPair Generate() {
    KeyPair kp;
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EXPECT_NE(raw, nullptr);
    kp.key.reset(raw);
    size_t len = 32;
    kp.public_key.resize(len);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(
                  raw, reinterpret_cast<unsigned char*>(kp.public_key.data()), &len),
              1);
    EXPECT_EQ(len, 32u);
    return kp;
  }

  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    std::string sig(64, '\0');
    size_t len = sig.size();
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EXPECT_EQ(len, 64u);
    return sig;
  }
};

std::string Flip(std::string s, size_t byte) {
  s[byte] = static_cast<char>(s[byte] ^ 0x01);
  return s;
}

TEST(VerifyTest, GoodAndBadSignatures) {
  const KeyPair kp = KeyPair::Generate();
  const KeyPair other = KeyPair::Generate();
  const std::string message = R"({"version":"1.2.3"})";
  const std::string sig = kp.Sign(message);
  EXPECT_TRUE(Verify(kp.public_key, message, sig));
  EXPECT_TRUE(Verify(kp.public_key, "", kp.Sign("")));
  EXPECT_FALSE(Verify(kp.public_key, Flip(message, 3), sig));
  EXPECT_FALSE(Verify(kp.public_key, message, Flip(sig, 0)));
  EXPECT_FALSE(Verify(kp.public_key, message, Flip(sig, 63)));
  EXPECT_FALSE(Verify(other.public_key, message, sig));
  EXPECT_FALSE(Verify(kp.public_key.substr(0, 31), message, sig));
  EXPECT_FALSE(Verify(kp.public_key + "x", message, sig));
  EXPECT_FALSE(Verify(kp.public_key, message, sig + "x"));
  EXPECT_FALSE(Verify(kp.public_key, message, sig.substr(0, 63)));
}

// With the neutral point as key, (R = neutral, S = 0) is a valid signature of every message.
// Only its canonical encoding may pass: the same point with the sign bit set, or with y + p,
// is refused before the signature is looked at.
TEST(VerifyTest, OnlyTheCanonicalEncodingOfAKeyIsAccepted) {
  const std::string neutral = Encoding(0x01, 0x00, 0x00);
  const std::string sig = neutral + std::string(32, '\0');
  EXPECT_TRUE(Verify(neutral, "any message", sig));
  EXPECT_FALSE(Verify(Encoding(0x01, 0x00, 0x80), "any message", sig));
  EXPECT_FALSE(Verify(Encoding(0xEE, 0xFF, 0x7F), "any message", sig));
}

TEST(VerifyTest, KeyThatIsNoCurvePointFails) {
  // y = 2 has no x on the curve: x^2 = (y^2 - 1) / (d y^2 + 1) is not a square.
  const std::string key = Encoding(0x02, 0x00, 0x00);
  ASSERT_TRUE(CanonicalPoint(key));
  EXPECT_FALSE(Verify(key, "m", std::string(64, '\0')));
}

TEST(UncaughtErrorTest, TextIsReason) {
  try {
    throw UncaughtError("'version'");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "'version'");
    EXPECT_EQ(dynamic_cast<const UncaughtError&>(e).Reason(), "'version'");
  }
}

}  // namespace
}  // namespace releasesig
