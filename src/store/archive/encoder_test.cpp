#include "store/archive/encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>

#include "apperr/error.h"
#include "platform/test_util.h"
#include "store/archive/decode.h"

namespace store::archive {
namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The member text of an archive made by the encoder, inflated independently of libzip.
std::string Inflate(const std::string& archive) {
  const uint32_t c = Le32(archive, 18);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(Le32(archive, 22), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + 42));
  z.avail_in = c;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_out, 0u);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

// Runs a shell command on the archive written to a file; its exit status.
int CheckWith(const std::string& command, const std::string& archive) {
  platform::testing::TempFolder dir;
  const std::string path = dir / "p.trevalinor";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(archive.data(), 1, archive.size(), f);
  std::fclose(f);
  return std::system((command + " '" + path + "' >/dev/null 2>&1").c_str());
}

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

ObjectPtr SampleDocument() {
  auto ied = NewObject();
  ied->Set("id", "00112233445566778899aabbccddeeff")
      .Set("name", "IED\xc3\xa9 1")
      .Set("deep", NewList({Value(NewObject()), Value(NewList({Value(NewList({1, 2}))}))}))
      .Set("big", Value::FromBigInt(pyjson::BigInt("123456789012345678901234567890")))
      .Set("f", 1e308)
      .Set("tiny", 1.5e-05)
      .Set("empty", NewList());
  auto sources = NewObject();
  sources->Set("s1", "<SCL>\n\t\"a\"</SCL>").Set("s2", "<SCL/>");
  auto doc = NewObject();
  doc->Set("format", 15)
      .Set("name", "Substation \xe2\x9a\xa1")
      .Set("ieds", NewList({Value(ied)}))
      .Set("flag", true)
      .Set("none", nullptr)
      .Set("scl_sources", sources)
      .Set("after", NewObject());
  return doc;
}

TEST(Encoder, EmptyDocument) {
  Encoder enc;
  const std::string a = enc.Encode(pyjson::Object());
  EXPECT_EQ(a.size(), Le32(a, 18) + 122);
  EXPECT_EQ(Inflate(a), "{}");
  EXPECT_EQ(Le32(a, 14), crc32(0, reinterpret_cast<const Bytef*>("{}"), 2));
  // The compressed data ends with the empty final stored block.
  EXPECT_EQ(a.substr(42 + Le32(a, 18) - 5, 5), std::string("\x01\x00\x00\xFF\xFF", 5));
}

TEST(Encoder, TextIsTheSpacedFormAndRoundTrips) {
  Encoder enc;
  const ObjectPtr doc = SampleDocument();
  const std::string a = enc.Encode(*doc);
  const std::string text = Inflate(a);
  EXPECT_EQ(text, pyjson::Dumps(doc));
  EXPECT_EQ(Le32(a, 14), crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  EXPECT_EQ(Le32(a, 22), text.size());
  // Local header and central directory agree; the directory is where the end record says.
  const uint32_t c = Le32(a, 18);
  EXPECT_EQ(Le32(a, 42 + c), 0x02014B50u);
  EXPECT_EQ(Le32(a, 42 + c + 16), Le32(a, 14));
  EXPECT_EQ(Le32(a, 100 + c + 16), 42 + c);
  // Decoding gives a document whose spaced text is exactly the archive's text.
  EXPECT_EQ(pyjson::Dumps(Decode(a)), text);
  EXPECT_EQ(enc.Dumps(doc->Get("ieds").value()), pyjson::Dumps(doc->Get("ieds").value()));
  EXPECT_EQ(enc.Sum(*doc), (Checksum{Le32(a, 14), static_cast<int64_t>(text.size())}));
}

TEST(Encoder, ArchivesPassIndependentZipChecks) {
  Encoder enc;
  const std::string a = enc.Encode(*SampleDocument());
  if (Have("python3")) {
    EXPECT_EQ(CheckWith("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                        "assert z.testzip() is None; assert z.namelist() == ['project.json']\"",
                        a),
              0);
  }
  if (Have("unzip")) {
    EXPECT_EQ(CheckWith("unzip -t", a), 0);
  } else {
    GTEST_SKIP() << "unzip is not installed";
  }
}

TEST(Encoder, SameDocumentGivesSameMemberBytes) {
  base::FakeClock clock;
  Encoder enc(&clock);
  const ObjectPtr doc = SampleDocument();
  const std::string a = enc.Encode(*doc);
  clock.Advance(std::chrono::hours(30));
  const std::string b = enc.Encode(*doc);
  ASSERT_EQ(a.size(), b.size());
  // Only the DOS time and date differ (offsets 10-13 and 12-15 of the directory header).
  const uint32_t c = Le32(a, 18);
  EXPECT_EQ(a.substr(14, 28 + c), b.substr(14, 28 + c));
  EXPECT_NE(a.substr(10, 4), b.substr(10, 4));
}

TEST(Encoder, DosTimeOfTheClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-02-29 13:45:59 UTC.
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1709214359)));
  Encoder enc(&clock);
  const std::string a = enc.Encode(pyjson::Object());
  EXPECT_EQ(Le16(a, 12), (2024 - 1980) * 512 + 2 * 32 + 29);
  EXPECT_EQ(Le16(a, 10), 13 * 2048 + 45 * 32 + 59 / 2);
}

// Documents that share and replace parts, over many generations (the memo sweeps every eighth):
// every text must stay that of the document as it is now.
TEST(Encoder, MemoFollowsReplacedPartsAcrossGenerations) {
  Encoder enc;
  ObjectPtr doc = SampleDocument();
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    auto next = NewObject();
    for (const auto& e : doc->entries()) next->Set(e.key, e.value);
    switch (rng() % 4) {
      case 0: {  // a new IED list sharing the old IED objects, plus one
        auto ieds = NewList(*doc->Get("ieds")->AsList());
        auto ied = NewObject();
        ied->Set("name", "n" + std::to_string(round)).Set("data", NewList({round, round * 0.5}));
        ieds->push_back(ied);
        next->Set("ieds", ieds);
        break;
      }
      case 1: {  // one SCL source changed, one added
        auto table = NewObject();
        for (const auto& e : doc->Get("scl_sources")->AsObject()->entries()) {
          table->Set(e.key, e.value);
        }
        table->Set("s1", "<SCL r=\"" + std::to_string(round) + "\"/>");
        table->Set("s" + std::to_string(round + 10), "x");
        next->Set("scl_sources", table);
        break;
      }
      case 2:
        next->Set("name", "round " + std::to_string(round));
        break;
      default:
        next->Delete("after");
        next->Set("after", NewObject());
    }
    doc = next;
    const std::string a = enc.Encode(*doc);
    ASSERT_EQ(Inflate(a), pyjson::Dumps(doc)) << "round " << round;
  }
}

TEST(Encoder, SclSourcesThatAreNotATableAreAnOrdinaryValue) {
  Encoder enc;
  for (Value table : {Value(NewObject()), Value(NewList({1})), Value(3)}) {
    auto doc = NewObject();
    doc->Set("a", 1).Set("scl_sources", table).Set("b", "x");
    if (table.IsObject()) table.GetObject()->Set("bad", 5);  // before the encoder sees it
    EXPECT_EQ(Inflate(enc.Encode(*doc)), pyjson::Dumps(doc));
  }
  auto doc = NewObject();
  doc->Set("scl_sources", NewObject()).Set("b", 1);
  EXPECT_EQ(Inflate(enc.Encode(*doc)), R"({"scl_sources": {}, "b": 1})");
}

TEST(Encoder, LargeSegmentsCompressInChunks) {
  base::FakeClock clock;
  Encoder enc(&clock);
  std::mt19937 rng(1);
  for (size_t raw_len : {size_t{1'048'576}, size_t{1'048'577}, size_t{3'500'000}}) {
    // The source segment is the text's JSON literal: two quotes around the letters.
    std::string text(raw_len - 2, 'a');
    for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);
    auto sources = NewObject();
    sources->Set("big", text);
    auto doc = NewObject();
    doc->Set("scl_sources", sources);
    const std::string a = enc.Encode(*doc);
    EXPECT_TRUE(Inflate(a) == pyjson::Dumps(doc)) << raw_len;
    // Encoding again reuses the compressed segment, whose raw text was released.
    EXPECT_TRUE(enc.Encode(*doc) == a) << raw_len;
  }
}

TEST(Encoder, CombineCRCMatchesZlib) {
  std::mt19937 rng(3);
  EXPECT_EQ(CombineCRC(0, 0x12345678, 99), 0x12345678u);
  for (int i = 0; i < 50; ++i) {
    const uint32_t a = rng(), b = rng();
    const int64_t len = i == 0 ? 0 : static_cast<int64_t>(rng() % 5'000'000'000ull);
    EXPECT_EQ(CombineCRC(a, b, len), crc32_combine64(a, b, len)) << len;
  }
}

TEST(Encoder, NonFiniteFloatsAreRefusedAtAnyDepth) {
  Encoder enc;
  struct Case {
    double f;
    const char* word;
  };
  for (const Case& c : {Case{NAN, "nan"}, Case{INFINITY, "inf"}, Case{-INFINITY, "-inf"}}) {
    auto deep = NewObject();
    deep->Set("x", NewList({Value(NewList({Value(NewList({Value(NewObject())}))})), Value(c.f)}));
    auto doc = NewObject();
    doc->Set("ieds", NewList({Value(NewObject()), Value(deep)}));
    try {
      enc.Encode(*doc);
      FAIL() << c.word;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_EQ(e.message(),
                std::string("Out of range float values are not JSON compliant: ") + c.word);
    }
    EXPECT_THROW(enc.Dumps(Value(c.f)), apperr::Error);
  }
}

// Items {"ref": "s<i>", "v": <value>} of a lazy list, with a float value of choice for item 1.
class Items : public pyjson::ListSource {
 public:
  Items(size_t n, double f) : n_(n), f_(f) {}
  size_t Size() const override { return n_; }
  Value Item(size_t i) const override {
    auto o = NewObject();
    o->Set("ref", "s" + std::to_string(i)).Set("v", i == 1 ? Value(f_) : Value(int64_t(i)));
    return Value(o);
  }

 private:
  size_t n_;
  double f_;
};

// An IED's lazy signal list is written as its plain list would be, at the memo's depths and
// below them, without making its items; a non-finite float in it is refused all the same.
TEST(Encoder, LazyListsAreWrittenWithoutMakingThem) {
  Encoder enc;
  for (size_t n : {size_t{0}, size_t{3}}) {
    auto lazy = std::make_shared<pyjson::LazyList>(std::make_shared<Items>(n, 2.5));
    auto ied = NewObject();
    ied->Set("name", "P1").Set("signals", Value::Lazy(lazy));
    auto deep = NewObject();
    deep->Set("below", NewList({Value(NewList({Value(Value::Lazy(lazy))}))}));
    auto doc = NewObject();
    doc->Set("ieds", NewList({Value(ied)})).Set("deep", deep);
    const std::string text = Inflate(enc.Encode(*doc));
    EXPECT_NE(lazy->Pending(), nullptr);
    EXPECT_EQ(Inflate(enc.Encode(*doc)), text);
    (void)lazy->Items();
    EXPECT_EQ(text, pyjson::Dumps(doc));
    EXPECT_EQ(Inflate(enc.Encode(*doc)), text);
  }
  auto ied = NewObject();
  ied->Set("signals",
           Value::Lazy(std::make_shared<pyjson::LazyList>(std::make_shared<Items>(3, NAN))));
  auto doc = NewObject();
  doc->Set("ieds", NewList({Value(ied)}));
  EXPECT_THROW(enc.Encode(*doc), apperr::Error);
}

TEST(Encoder, SaveLimitCountsTheTextLength) {
  Encoder enc;
  auto doc = NewObject();
  doc->Set("k", std::string(100, 'x'));
  const int64_t len = static_cast<int64_t>(pyjson::Dumps(doc).size());
  SetMaxProjectBytes(len);
  EXPECT_NO_THROW(enc.Encode(*doc));
  SetMaxProjectBytes(len - 1);
  try {
    enc.Sum(*doc);
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    EXPECT_STREQ(e.what(), "Engineering project exceeds the 48 MB save limit; nothing was written");
  }
  SetMaxProjectBytes(kMaxProjectBytes);
}

TEST(Encoder, ManyTopLevelKeys) {
  base::FakeClock clock;
  Encoder enc(&clock);
  auto doc = NewObject();
  for (int i = 0; i < 200; ++i) doc->Set("k" + std::to_string(i), NewList({i}));
  const std::string a = enc.Encode(*doc);
  EXPECT_EQ(Inflate(a), pyjson::Dumps(doc));
  EXPECT_TRUE(enc.Encode(*doc) == a);
}

TEST(Encoder, ValueOutsideTheModelFails) {
  Encoder enc;
  auto doc = NewObject();
  doc->Set("x", pyjson::ObjectPtr());
  EXPECT_THROW(enc.Encode(*doc), pyjson::Error);
}

}  // namespace
}  // namespace store::archive
