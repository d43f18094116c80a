#include "store/archive/encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <utility>
#include <vector>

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

// Every member of an archive as its name and inflated text, read from the central directory that
// the end record at the archive's end names, independently of libzip.
std::vector<std::pair<std::string, std::string>> Members(const std::string& archive) {
  const size_t end = archive.size() - 22;
  EXPECT_EQ(Le32(archive, end), 0x06054B50u);
  const size_t count = Le16(archive, end + 10);
  size_t at = Le32(archive, end + 16);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(Le32(archive, at), 0x02014B50u);
    const uint32_t c = Le32(archive, at + 20), length = Le32(archive, at + 24);
    const size_t name_len = Le16(archive, at + 28);
    const size_t local = Le32(archive, at + 42);
    std::string name = archive.substr(at + 46, name_len);
    EXPECT_EQ(archive.substr(local + 30, name_len), name);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string text(length, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + local + 30 + name_len));
    z.avail_in = c;
    z.next_out = reinterpret_cast<Bytef*>(text.data());
    z.avail_out = static_cast<uInt>(text.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << name;
    EXPECT_EQ(z.avail_out, 0u) << name;
    inflateEnd(&z);
    EXPECT_EQ(Le32(archive, at + 16),
              crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())))
        << name;
    out.emplace_back(std::move(name), std::move(text));
    at += 46 + name_len + Le16(archive, at + 30) + Le16(archive, at + 32);
  }
  return out;
}

// The text of project.json for a document: each SCL text of a table of texts replaced by the
// entry that names its member.
std::string StoredText(const ObjectPtr& doc) {
  const Value* table = doc->Find("scl_sources");
  const pyjson::Object* o = table ? table->GetObject() : nullptr;
  bool texts = o != nullptr;
  for (size_t i = 0; texts && i < o->Len(); ++i) texts = o->entries()[i].value.IsString();
  if (!texts) return pyjson::Dumps(doc);
  auto refs = NewObject();
  size_t n = 0;
  for (const auto& e : o->entries()) {
    const std::string& t = e.value.AsString();
    auto ref = NewObject();
    ref->Set("member", "scl_sources/" + std::to_string(++n))
        .Set("size", static_cast<int64_t>(t.size()))
        .Set("crc32",
             static_cast<int64_t>(crc32(0, reinterpret_cast<const Bytef*>(t.data()), t.size())));
    refs->Set(e.key, ref);
  }
  auto out = NewObject();
  for (const auto& e : doc->entries())
    out->Set(e.key, e.key == "scl_sources" ? Value(refs) : e.value);
  return pyjson::Dumps(out);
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
  EXPECT_EQ(text, StoredText(doc));
  EXPECT_EQ(Le32(a, 14), crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  EXPECT_EQ(Le32(a, 22), text.size());
  // Each SCL text is a member of its own, holding the text as it is.
  const auto members = Members(a);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0], std::make_pair(std::string("project.json"), text));
  EXPECT_EQ(members[1],
            std::make_pair(std::string("scl_sources/1"), std::string("<SCL>\n\t\"a\"</SCL>")));
  EXPECT_EQ(members[2], std::make_pair(std::string("scl_sources/2"), std::string("<SCL/>")));
  // Decoding gives the document back, its texts in its table.
  EXPECT_EQ(pyjson::Dumps(Decode(a)), pyjson::Dumps(doc));
  EXPECT_EQ(enc.Dumps(doc->Get("ieds").value()), pyjson::Dumps(doc->Get("ieds").value()));
  EXPECT_EQ(enc.Sum(*doc), (Checksum{Le32(a, 14), static_cast<int64_t>(text.size())}));
}

TEST(Encoder, ArchivesPassIndependentZipChecks) {
  Encoder enc;
  const std::string a = enc.Encode(*SampleDocument());
  if (Have("python3")) {
    EXPECT_EQ(CheckWith("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                        "assert z.testzip() is None; assert z.namelist() == ['project.json', "
                        "'scl_sources/1', 'scl_sources/2']\"",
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
    ASSERT_EQ(Inflate(a), StoredText(doc)) << "round " << round;
    ASSERT_EQ(pyjson::Dumps(Decode(a)), pyjson::Dumps(doc)) << "round " << round;
  }
}

// A section the document let go is not kept alive by the encoder: replacing an SNMP device's
// points, say, must give the old ones back at the next save, not some saves later.
TEST(Encoder, ASectionLetGoIsNotKeptByTheMemo) {
  Encoder enc;
  auto points = NewList();
  for (int i = 0; i < 100; ++i) {
    auto point = NewObject();
    point->Set("oid", "1.3.6." + std::to_string(i)).Set("tags", NewList({i, "t"}));
    points->push_back(point);
  }
  auto section = NewObject();
  section->Set("devices", NewList({Value(NewObject())})).Set("points", points);
  std::weak_ptr<pyjson::Object> old_section = section;
  std::weak_ptr<pyjson::Object> old_point = points->front().AsObject();
  ObjectPtr doc = SampleDocument();
  doc->Set("snmp", section);
  // Held by another document as well (an undo step, say): still the memo's to reuse.
  ObjectPtr kept = NewObject();
  kept->Set("snmp", section);
  section.reset();
  points.reset();
  enc.Encode(*doc);

  ObjectPtr next = NewObject();
  for (const auto& e : doc->entries()) next->Set(e.key, e.value);
  next->Set("snmp", NewObject());
  doc = next;
  const std::string a = enc.Encode(*doc);
  EXPECT_FALSE(old_section.expired());
  kept.reset();
  const std::string b = enc.Encode(*doc);
  EXPECT_TRUE(old_section.expired());
  EXPECT_TRUE(old_point.expired());
  EXPECT_EQ(Inflate(a), Inflate(b));
  EXPECT_EQ(Inflate(b), StoredText(doc));
}

// Each new version of a station brings an SCL text under a new id. A version the documents
// have let go is let go by the encoder at its next save, while a text an undo step still holds
// stays ready: the encoder never keeps more versions than the documents do.
TEST(Encoder, AnSclTextLetGoIsNotKeptByTheEncoder) {
  Encoder enc;
  ObjectPtr undo_step;  // a document of the history, holding the version before the current one
  std::vector<std::weak_ptr<const std::string>> texts;
  for (int version = 1; version <= 50; ++version) {
    auto text = std::make_shared<const std::string>("<SCL version='" + std::to_string(version) +
                                                    "'/>" + std::string(1000, 'x'));
    texts.push_back(text);
    auto table = NewObject();
    table->Set("v" + std::to_string(version), Value::Shared(text));
    ObjectPtr doc = NewObject();
    doc->Set("name", "station").Set("scl_sources", table);
    text.reset();
    const std::string archive = enc.Encode(*doc);
    EXPECT_EQ(Members(archive).at(1).second, *texts.back().lock());
    size_t held = 0;
    for (const auto& t : texts) held += t.expired() ? 0 : 1;
    // This version and the undo step's; the one before that went at this save.
    EXPECT_EQ(held, version == 1 ? 1u : 2u) << version;
    undo_step = doc;
  }
  undo_step.reset();
  enc.Encode(*SampleDocument());
  for (const auto& t : texts) EXPECT_TRUE(t.expired());
}

TEST(Encoder, SclSourcesThatAreNotATableAreAnOrdinaryValue) {
  Encoder enc;
  for (Value table : {Value(NewObject()), Value(NewList({1})), Value(3)}) {
    auto doc = NewObject();
    doc->Set("a", 1).Set("scl_sources", table).Set("b", "x");
    if (table.IsObject()) table.GetObject()->Set("bad", 5);  // before the encoder sees it
    const std::string a = enc.Encode(*doc);
    EXPECT_EQ(Inflate(a), pyjson::Dumps(doc));
    EXPECT_EQ(Members(a).size(), 1u);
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
    // The source segment is the text itself.
    std::string text(raw_len, 'a');
    for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);
    auto sources = NewObject();
    sources->Set("big", text);
    auto doc = NewObject();
    doc->Set("scl_sources", sources);
    const std::string a = enc.Encode(*doc);
    const auto members = Members(a);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(members[1].second == text) << raw_len;
    // Encoding again reuses the compressed segment, whose raw text was released.
    EXPECT_TRUE(enc.Encode(*doc) == a) << raw_len;
  }
}

// An edit of one member of a large section deflates that member and the short texts around it,
// not the section; and an encoder that saw every step writes the bytes a fresh one writes.
TEST(Encoder, AnEditOfALargeSectionDeflatesWhatChanged) {
  auto device = [](const std::string& name, int points, const std::string& value) {
    auto list = NewList();
    for (int i = 0; i < points; ++i) {
      auto point = NewObject();
      point->Set("oid", "1.3.6.1.4.1.9.2." + std::to_string(i))
          .Set("value", i == points / 2 ? value : "value " + std::to_string(i));
      list->push_back(point);
    }
    auto d = NewObject();
    d->Set("name", name).Set("points", list);
    return d;
  };
  const auto size_of = [](const ObjectPtr& d) {
    return static_cast<int64_t>(pyjson::Dumps(d).size());
  };
  auto devices = NewList();
  for (int i = 0; i < 3; ++i) devices->push_back(device("d" + std::to_string(i), 3000, "v"));
  ASSERT_GT(size_of(devices->at(0).AsObject()), 100'000);
  base::FakeClock clock;
  Encoder enc(&clock);
  ObjectPtr doc = SampleDocument();
  auto with_devices = [&](pyjson::ListPtr list) {
    auto snmp = NewObject();
    snmp->Set("devices", std::move(list)).Set("poll_s", 5);
    auto next = NewObject();
    for (const auto& e : doc->entries()) next->Set(e.key, e.value);
    next->Set("snmp", snmp);
    doc = next;
  };
  with_devices(std::move(devices));
  enc.Encode(*doc);

  constexpr int64_t kGlue = 4096;  // the texts between members, the other sections' keys
  struct Step {
    const char* edit;
    std::function<int64_t(pyjson::List&)> apply;  // gives the text it adds or changes
  };
  const std::vector<Step> steps = {
      {"change one member",
       [&](pyjson::List& l) {
         l[1] = device("d1", 3000, "edited");
         return size_of(l[1].AsObject());
       }},
      {"add one",
       [&](pyjson::List& l) {
         l.push_back(device("d3", 4000, "v"));
         return size_of(l.back().AsObject());
       }},
      {"remove one",
       [&](pyjson::List& l) {
         l.erase(l.begin());
         return int64_t{0};
       }},
      {"reorder",
       [&](pyjson::List& l) {
         std::reverse(l.begin(), l.end());
         return int64_t{0};
       }},
      {"shrink one below the cut",
       [&](pyjson::List& l) {
         l[0] = device("small", 3, "v");
         return size_of(l[0].AsObject());
       }},
      {"change a small section",
       [&](pyjson::List&) {
         doc->Set("name", "renamed");
         return int64_t{0};
       }},
  };
  for (const Step& step : steps) {
    std::weak_ptr<pyjson::Object> first =
        doc->Get("snmp")->AsObject()->Get("devices")->AsList()->front().AsObject();
    auto list = NewList(*doc->Get("snmp")->AsObject()->Get("devices")->AsList());
    const int64_t changed = step.apply(*list);
    with_devices(list);
    const int64_t before = enc.DeflatedBytes();
    const std::string a = enc.Encode(*doc);
    EXPECT_LE(enc.DeflatedBytes() - before, changed + kGlue) << step.edit;
    EXPECT_EQ(Inflate(a), StoredText(doc)) << step.edit;
    Encoder fresh(&clock);
    EXPECT_TRUE(fresh.Encode(*doc) == a) << step.edit;
    EXPECT_EQ(enc.Sum(*doc), fresh.Sum(*doc)) << step.edit;
    // A member the document let go is given back at this save.
    if (step.edit == std::string("remove one")) {
      EXPECT_TRUE(first.expired());
    }
    if (Have("unzip")) {
      EXPECT_EQ(CheckWith("unzip -tq", a), 0) << step.edit;
      platform::testing::TempFolder dir;
      const std::string path = dir / "p.zip";
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(a.data(), 1, a.size(), f);
      std::fclose(f);
      std::string unpacked;
      if (FILE* p = popen(("unzip -p '" + path + "' project.json").c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) unpacked.append(buf, n);
        pclose(p);
      }
      EXPECT_TRUE(unpacked == StoredText(doc)) << step.edit;
    }
  }
  EXPECT_EQ(pyjson::Dumps(Decode(enc.Encode(*doc))), pyjson::Dumps(doc));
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

// What opening a project may build is judged where it is saved, by the decoder's own counts:
// for each of the densest shapes (many small values under one section), the largest document the
// encoder takes opens, and one item more is refused with the size text; an encoder whose memo
// already holds the items judges as a fresh one does. At a lowered limit (the budget follows).
TEST(Encoder, WhatOpeningCouldNotBuildIsRefusedAtTheSave) {
  constexpr int64_t kLimit = 256 << 10;
  const struct {
    const char* name;
    std::function<Value(size_t)> item;  // item i of the section's list
    bool object;                        // the items are the members of an object
  } shapes[] = {
      {"small numbers", [](size_t) { return Value(0); }, false},
      {"empty objects", [](size_t) { return Value(NewObject()); }, false},
      {"empty lists", [](size_t) { return Value(NewList()); }, false},
      {"labels", [](size_t i) { return Value("L" + std::to_string(i)); }, true},
      {"points",
       [](size_t i) {
         auto p = NewObject();
         p->Set("oid", "1.3.6." + std::to_string(i)).Set("type", "integer").Set("value", "1");
         return Value(p);
       },
       false},
      {"escaped texts", [](size_t i) { return Value("\u00e9t\u00e9 " + std::to_string(i)); },
       false},
  };
  SetMaxProjectBytes(kLimit);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<Value> items;
    auto doc_of = [&](size_t n) {
      while (items.size() < n) items.push_back(shape.item(items.size()));
      auto doc = NewObject();
      doc->Set("id", "p");
      if (shape.object) {
        auto section = NewObject();
        for (size_t i = 0; i < n; ++i) section->Set("single:" + std::to_string(i), items[i]);
        doc->Set("section", section);
      } else {
        doc->Set("section", NewList(pyjson::List(items.begin(), items.begin() + n)));
      }
      return doc;
    };
    Encoder enc;
    auto takes = [&](Encoder& e, size_t n) {
      try {
        e.Sum(*doc_of(n));
        return std::string();
      } catch (const apperr::Error& err) {
        EXPECT_EQ(err.code(), "validation");
        return err.message();
      }
    };
    size_t lo = 0, hi = static_cast<size_t>(kLimit);  // takes lo, refuses hi
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (takes(enc, mid).empty() ? lo : hi) = mid;
    }
    Encoder fresh;
    EXPECT_EQ(takes(fresh, lo), "");
    const std::string refusal = takes(fresh, hi);
    EXPECT_EQ(takes(enc, hi), refusal);
    EXPECT_TRUE(refusal == BuildLimitMessage() ||
                refusal == "Engineering project exceeds the 48 MB save limit; nothing was written")
        << refusal;
    EXPECT_NO_THROW(Decode(fresh.Encode(*doc_of(lo))));
    std::printf("%s: %zu items, %lld bytes of text; %s\n", shape.name, lo,
                static_cast<long long>(fresh.Sum(*doc_of(lo)).length), refusal.c_str());
  }
  // Nested deeper than the decode reads.
  auto nested = [](int depth) {
    Value v(0);
    for (int i = 0; i < depth; ++i) v = Value(NewList({v}));
    auto doc = NewObject();
    doc->Set("section", v);
    return doc;
  };
  Encoder enc;
  EXPECT_NO_THROW(Decode(enc.Encode(*nested(999))));
  try {
    enc.Sum(*nested(1000));
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(),
              "Engineering project nests deeper than 1000 levels; nothing was written");
  }
  SetMaxProjectBytes(kMaxProjectBytes);
}

// The SCL texts are held to a limit of their own, apart from project.json's: a table of texts
// far beyond the project limit saves while project.json stays under it.
TEST(Encoder, SclTextsHaveALimitOfTheirOwn) {
  auto doc_of = [](std::vector<size_t> sizes) {
    auto table = NewObject();
    for (size_t i = 0; i < sizes.size(); ++i) {
      table->Set("s" + std::to_string(i), std::string(sizes[i], static_cast<char>('a' + i % 26)));
    }
    auto doc = NewObject();
    doc->Set("name", "x").Set("scl_sources", table);
    return doc;
  };
  const std::string kOver = "0 validation " + SourceLimitMessage(20'001);
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    std::string want;
  };
  const Case cases[] = {
      {"one text at the limit", {20'000}, "ok"},
      {"one text a byte over", {20'001}, kOver},
      {"two texts at the limit together", {12'000, 8'000}, "ok"},
      {"two texts a byte over together", {12'000, 8'001}, kOver},
      {"the most texts a project holds", std::vector<size_t>(kMaxSourceFiles, 1), "ok"},
      {"one text more", std::vector<size_t>(kMaxSourceFiles + 1, 1),
       "0 validation " + SourceLimitMessage(kMaxSourceFiles + 1)},
  };
  SetMaxSourceBytes(20'000);
  SetMaxProjectBytes(4'096 + 100 * (kMaxSourceFiles + 1));
  for (const Case& c : cases) {
    Encoder enc;
    const ObjectPtr doc = doc_of(c.sizes);
    std::string got = "ok";
    try {
      const std::string a = enc.Encode(*doc);
      EXPECT_EQ(pyjson::Dumps(Decode(a)), pyjson::Dumps(doc)) << c.what;
      EXPECT_EQ(Members(a).size(), c.sizes.size() + 1) << c.what;
    } catch (const apperr::Error& e) {
      got = std::to_string(static_cast<int>(e.kind())) + " " + e.code() + " " + e.message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  SetMaxSourceBytes(kMaxSourceBytes);
  SetMaxProjectBytes(kMaxProjectBytes);
  // The sizes are counted in the MB the limit is written in: one byte past 128 MiB.
  EXPECT_EQ(SourceLimitMessage(134'217'729),
            "The project's SCL files come to 128.1 MB; a project holds at most 128 MB of SCL "
            "files; nothing was written");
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
