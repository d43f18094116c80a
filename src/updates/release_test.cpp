/*
 * Checks the release rules with tables of inputs and expected outcomes, going from version texts
 * and addresses to cleaned records and signed answers. Clean and Outcome turn results and
 * exceptions into plain strings, so that a table can name a refusal beside a success. The table of
 * record refusals starts each case from a good record and changes one key, which ties the outcome
 * to that key. The signature tests need the openssl program and are skipped without it.
 */
#include "updates/release.h"

#include <gtest/gtest.h>

#include <string>

#include "releasesig/releasesig.h"
#include "updates/test_signer.h"

namespace updates {
namespace {

using pyjson::Value;
using testing::GoodRecord;
using testing::Signer;

// The part lengths lie on both sides of the four-digit limit: 0123 gives 123, 01234 is refused
// although its value would fit.
TEST(VersionTest, PatternAndNumbers) {
  struct Case {
    std::string text;
    bool valid;
    int major, minor, patch;
  };
  const Case cases[] = {
      {"1.4.0", true, 1, 4, 0},
      {"1.4.0\n", true, 1, 4, 0},
      {"1.4.0\n\n", false, 0, 0, 0},
      {"01234.1.1", false, 0, 0, 0},
      {"0123.1.1", true, 123, 1, 1},
      {"1.4", false, 0, 0, 0},
      {"1.4.0+rc1", true, 1, 4, 0},
      {"1.4.0+rc_1", false, 0, 0, 0},
      {"1.4.0+", false, 0, 0, 0},
      {"\xd9\xa1.\xd9\xa2.\xd9\xa3", true, 1, 2, 3},  // Arabic-Indic digits
      {" 1.4.0", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Version v = Parse(Value(c.text));
    EXPECT_EQ(v.valid, c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(v.major, c.major) << c.text;
      EXPECT_EQ(v.minor, c.minor) << c.text;
      EXPECT_EQ(v.patch, c.patch) << c.text;
    }
  }
  // Values that are not text split by truthiness: 0 and an empty list are no version, while 7
  // throws.
  EXPECT_FALSE(Parse(Value(0)).valid);
  EXPECT_FALSE(Parse(Value(pyjson::NewList())).valid);
  EXPECT_THROW(Parse(Value(7)), releasesig::UncaughtError);
}

TEST(VersionTest, IsNewer) {
  // The parts are compared as numbers; as texts, 1.10.0 would sort before 1.9.9.
  EXPECT_TRUE(IsNewer(Value("1.10.0"), Value("1.9.9")));
  EXPECT_FALSE(IsNewer(Value("1.9.9"), Value("1.10.0")));
  // A + suffix does not take part in the order, so neither side is newer, whichever way round they
  // are given.
  EXPECT_FALSE(IsNewer(Value("1.2.3"), Value("1.2.3+b7")));
  EXPECT_FALSE(IsNewer(Value("1.2.3+b7"), Value("1.2.3")));
  EXPECT_TRUE(IsNewer(Value("2.0.0"), Value("1.99.99")));
  EXPECT_FALSE(IsNewer(Value("9.9.9"), Value("dev-build")));
  try {
    IsNewer(Value(true), Value("1.0.0"));
    FAIL();
  } catch (const releasesig::UncaughtError& e) {
    EXPECT_EQ(e.Reason(), "expected string or bytes-like object");
  }
}

// Rows that pass show what is tolerated: letter case, leading control bytes, tabs and line feeds
// inside, and a port that is empty or zero. Rows that fail show a wrong scheme, port, user or
// host, a look-alike separator or a missing part.
TEST(SafeURLTest, Table) {
  struct Case {
    std::string url;
    bool safe;
  };
  const Case cases[] = {
      {"https://trevalinor.app/r", true},
      {"HTTPS://WWW.Trevalinor.APP/r?x#y", true},
      {"  \x01https://download.trevalinor.app/a", true},
      {"ht\ttps://trev\nalinor.app/", true},
      {"https://trevalinor.app:0/", true},
      {"https://trevalinor.app:00/", true},
      {"https://trevalinor.app:/", true},
      {"https://trevalinor.app:443/", false},
      {"https://trevalinor.app:0x/", false},
      {"http://trevalinor.app/", false},
      {"https://user@trevalinor.app/", false},
      {"https://:pw@trevalinor.app/", true},
      {"https://evil.test@trevalinor.app@evil.test/", false},
      {"https://[::1]/", false},
      {"https://evil.test/", false},
      {"https://trevalinor.app.evil.test/", false},
      {"https://tr\xc3\xa9valinor.app/", false},
      {"https://trevalinor.app\xef\xbc\x8f@evil.test/", false},  // U+FF0F
      {"https://trevalinor.app\xe2\x84\x80/", false},            // U+2100
      {"//trevalinor.app/", false},
      {"https:trevalinor.app/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeURL(Value(c.url)), c.safe) << c.url;
  EXPECT_FALSE(SafeURL(Value(1)));
  EXPECT_FALSE(SafeURL(Value()));
}

pyjson::ObjectPtr Record(const std::string& text) { return pyjson::Decode(text).AsObject(); }

std::string Clean(const pyjson::ObjectPtr& record) {
  try {
    // Compact text holds the keys in their order, so comparing it checks order and values
    // together. Exceptions other than Refused are let through and fail the test.
    return pyjson::Compact(CleanRecord(Value(record)));
  } catch (const Refused&) {
    return "refused";
  }
}

TEST(CleanRecordTest, KeepsKnownKeysInOrderAndStripsNotes) {
  auto r = Record(GoodRecord());
  r->Set("portable", nullptr);
  EXPECT_EQ(Clean(r),
            R"({"version":"1.4.0","date":"2026-12-01","min_version":"","notes":"Faster start",)"
            R"("page":"https://trevalinor.app/releases/1.4.0","installer":{"url":)"
            R"("https://download.trevalinor.app/t-1.4.0.msi","sha256":")" +
                std::string(64, 'a') + R"("},"portable":null})");
}

TEST(CleanRecordTest, Refusals) {
  const std::string digest(64, 'b');
  auto entry = [&](const std::string& url, const std::string& sha) {
    auto o = pyjson::NewObject();
    // The size key is extra; Download must ignore it, and the accepted portable row relies on
    // that.
    o->Set("url", url).Set("sha256", sha).Set("size", 1);
    return Value(o);
  };
  struct Case {
    const char* name;
    const char* key;
    Value value;
    bool refused;
  };
  const Case cases[] = {
      {"version with +", "version", Value("1.4.0+rc1"), true},
      {"version two numbers", "version", Value("1.4"), true},
      {"version not text", "version", Value(5), true},
      {"min_version with +", "min_version", Value("1.3.0+rc1"), false},
      {"min_version false", "min_version", Value(false), false},
      {"min_version bad", "min_version", Value("soon"), true},
      {"min_version number", "min_version", Value(3), true},
      {"date with line feed", "date", Value("2026-12-01\n"), false},
      {"date month 2x", "date", Value("2026-22-01"), true},
      {"notes 600", "notes", Value(std::string(600, 'n')), false},
      {"notes 600 code points", "notes",
       Value(std::string(300, 'n') +
             [] {
               std::string s;
               // The letter takes two bytes, so the text has 600 code points in 900 bytes; a limit
               // on bytes would refuse it.
               for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
               return s;
             }()),
       false},
      {"notes 601", "notes", Value(std::string(601, 'n')), true},
      {"notes null", "notes", Value(), true},
      {"page http", "page", Value("http://trevalinor.app/"), true},
      {"installer upper-case digest", "installer",
       entry("https://trevalinor.app/a", std::string(64, 'A')), true},
      {"installer bad url", "installer", entry("https://evil.test/a", digest), true},
      {"installer null", "installer", Value(), true},
      {"portable good", "portable", entry("https://trevalinor.app/p", digest + "\n"), false},
      {"portable false", "portable", Value(false), true},
  };
  for (const auto& c : cases) {
    auto r = Record(GoodRecord());
    r->Set(c.key, c.value);
    EXPECT_EQ(Clean(r) == "refused", c.refused) << c.name;
  }
  // A missing key is a different case from a null one: the installer is refused either way, but
  // notes may be absent and not null.
  auto no_installer = Record(GoodRecord());
  no_installer->Delete("installer");
  EXPECT_EQ(Clean(no_installer), "refused");
  auto no_notes = Record(GoodRecord());
  no_notes->Delete("notes");
  EXPECT_NE(Clean(no_notes), "refused");
  EXPECT_THROW(CleanRecord(Value(1)), Refused);
}

// Holds three trusted signers and one stranger whose key is left out of keys, so that a
// well-formed signature can still be untrusted.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl program";
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    keys = {{a.id(), a.public_key()}, {b.id(), b.public_key()}, {c.id(), c.public_key()}};
  }
  // Folds the three ways Verify can end into one text: the version of an accepted record, refused,
  // or the reason of an UncaughtError.
  std::string Outcome(std::string_view body, const Keys& with) {
    try {
      return Verify(with, body)->Find("version")->AsString();
    } catch (const Refused&) {
      return "refused";
    } catch (const releasesig::UncaughtError& e) {
      return e.Reason();
    }
  }
  Signer a, b, c, stranger;
  Keys keys;
};

// A kid that names a trusted key limits the check to that key, so an answer signed by a under the
// id of b is refused, while an unknown or numeric kid falls back to trying the keys in turn. A
// byte order mark is accepted before the body but not inside the signed payload.
TEST_F(VerifyTest, SignaturesAndKeyIds) {
  const std::string payload = GoodRecord();
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"kid of the signer", b.Answer(payload, Value(b.id())), "1.4.0"},
      {"no kid", c.Answer(payload), "1.4.0"},
      {"unknown kid tries every key", a.Answer(payload, Value("ffffffff")), "1.4.0"},
      {"numeric kid", a.Answer(payload, Value(5)), "1.4.0"},
      {"kid of another trusted key", a.Answer(payload, Value(b.id())), "refused"},
      {"kid list", a.Answer(payload, Value(pyjson::NewList({Value(a.id())}))), "refused"},
      {"padded signature", a.Answer(payload, Value(), true), "1.4.0"},
      {"untrusted signer", stranger.Answer(payload), "refused"},
      {"BOM before the body", "\xef\xbb\xbf" + a.Answer(payload), "1.4.0"},
      {"BOM in the payload", a.Answer("\xef\xbb\xbf" + payload), "refused"},
      {"payload not JSON", a.Answer("{"), "refused"},
      {"payload a bad record", a.Answer(GoodRecord("1.4.0+rc1")), "refused"},
      {"not JSON", "{", "refused"},
      {"not an object", "[1]", "release answer is not an object"},
      {"signature not text", R"({"payload": "{}", "signature": 1})", "refused"},
  };
  for (const auto& x : cases) EXPECT_EQ(Outcome(x.body, keys), x.want) << x.name;
}

TEST_F(VerifyTest, SignatureTextFormsAndSize) {
  const std::string payload = GoodRecord();
  auto o = pyjson::Decode(a.Answer(payload)).AsObject();
  const std::string sig = o->Find("signature")->AsString();
  auto with_sig = [&](const std::string& s) {
    auto copy = pyjson::Object::FromEntries(o->entries());
    copy->Set("signature", s);
    return pyjson::Compact(copy);
  };
  // Four whitespace characters leave the remainder by four as it was, so the padding added is the
  // same, and the decoder must skip them.
  EXPECT_EQ(Outcome(with_sig(sig.substr(0, 10) + "  \n\n" + sig.substr(10)), keys), "1.4.0");
  // 86 data characters: one left over a multiple of four once padded to 88 - cut to 85.
  EXPECT_EQ(Outcome(with_sig(sig.substr(0, 85)), keys), "refused");
  EXPECT_EQ(Outcome(a.Answer(payload), {}), "refused");

  // The limit counts the whole body.
  std::string body = a.Answer(payload);
  // The spaces go after the opening brace, where JSON allows them, and bring the body to exactly
  // 16384 bytes, which is still accepted.
  body.insert(1, std::string(kMaxAnswerBytes - body.size(), ' '));
  EXPECT_EQ(Outcome(body, keys), "1.4.0");
  // One byte more, 16385, crosses the limit.
  body.insert(1, " ");
  EXPECT_EQ(Outcome(body, keys), "refused");
}

}  // namespace
}  // namespace updates
