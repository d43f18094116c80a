#include "store/archive/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "apperr/error.h"
#include "base/test_peak.h"
#include "store/archive/test_zip.h"

namespace store::archive {
namespace {

using testing::Entry;
using testing::MakeZip;
using testing::Member;

// The message of the apperr::Error that Decode throws, with its kind and code.
std::string DecodeFailure(const std::string& archive) {
  try {
    Decode(archive);
  } catch (const apperr::Error& e) {
    return std::to_string(static_cast<int>(e.kind())) + " " + e.code() + " " + e.message();
  }
  return "no error";
}

TEST(Decode, DamagedArchives) {
  const std::string kInvalid = "0 validation Invalid project archive";
  const std::string kSingle = "0 validation Expected a single project.json entry";
  struct Case {
    const char* what;
    std::string archive;
    std::string want;
  };
  const Case cases[] = {
      {"not a zip", "{\"a\": 1}", kInvalid},
      {"empty input", "", kInvalid},
      {"no entry", MakeZip({}), kSingle},
      {"with a folder entry", MakeZip({Entry(), Entry().Name("notes/").Data("").Method(0)}),
       kSingle},
      {"capital P", MakeZip({Entry().Name("Project.json")}), kSingle},
      {"inside a folder", MakeZip({Entry().Name("x/project.json")}), kSingle},
      {"bzip2 method", MakeZip({Entry().Method(12)}), kInvalid},
      {"declared size above the limit", MakeZip({Entry().Size(1'073'741'825u)}),
       "0 validation Unpacked project exceeds the 1 GB legacy recovery limit"},
      {"one byte more than declared", MakeZip({Entry().Data("{} ").Size(2)}), kInvalid},
      {"one byte less than declared", MakeZip({Entry().Size(3)}), kInvalid},
      {"stored, one byte less", MakeZip({Entry().Method(0).Size(3)}), kInvalid},
      {"wrong CRC-32", MakeZip({Entry().Crc(1234)}), kInvalid},
      {"stored, wrong CRC-32", MakeZip({Entry().Method(0).Crc(1234)}), kInvalid},
      {"cut archive", MakeZip({Entry()}).substr(0, 40), kInvalid},
      {"list", Member("[1, 2]"), "0 validation Unsupported project format"},
      {"text after the object", Member("{} x"), kInvalid},
      {"not JSON", Member("{\"a\": }"), kInvalid},
      {"bad UTF-8", Member("{\"a\": \"\xff\"}"),
       "1  'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFailure(c.archive), c.want) << c.what;
}

TEST(Decode, StoredAndDeflatedMembersOpen) {
  for (uint16_t method : {0, 8}) {
    auto doc = Decode(Member(" {\"a\": [1, 2.5, NaN], \"b\": {}}\n", method));
    EXPECT_EQ(pyjson::Dumps(doc), R"({"a": [1, 2.5, NaN], "b": {}})");
  }
}

TEST(Decode, ArchiveLengthLimit) {
  const std::string a = Member("{}");
  SetMaxProjectBytes(static_cast<int64_t>(a.size()));
  EXPECT_NO_THROW(Decode(a));
  SetMaxProjectBytes(static_cast<int64_t>(a.size()) - 1);
  EXPECT_EQ(DecodeFailure(a), "0 validation Project archive exceeds 48 MB");
  // Refused before it is looked at as ZIP: garbage of the same length gives the same answer.
  EXPECT_EQ(DecodeFailure(std::string(a.size(), 'x')),
            "0 validation Project archive exceeds 48 MB");
  SetMaxProjectBytes(kMaxProjectBytes);
}

std::string Utf16Le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string DecodeTextOrError(const std::string& bytes) {
  try {
    return DecodeText(bytes);
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return "error: " + e.message();
  }
}

TEST(Decode, TextEncodings) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  };
  const std::string bom16le = "\xFF\xFE";
  const Case cases[] = {
      {"utf-16-le with mark", bom16le + Utf16Le(u"{\"a\":\"\u00e9\"}"), "{\"a\":\"\xc3\xa9\"}"},
      {"utf-16-le without mark", Utf16Le(u"{\"a\":1}"), "{\"a\":1}"},
      {"utf-16-be with mark", std::string("\xFE\xFF\x00{\x00}", 6), "{}"},
      {"utf-16-be without mark", std::string("\x00{\x00 \x00}", 6), "{ }"},
      {"utf-32-be with mark", std::string("\x00\x00\xFE\xFF\x00\x00\x00{\x00\x00\x00}", 12), "{}"},
      {"utf-32-le with mark", std::string("\xFF\xFE\x00\x00{\x00\x00\x00}\x00\x00\x00", 12), "{}"},
      {"utf-32-le without mark", std::string("{\x00\x00\x00}\x00\x00\x00", 8), "{}"},
      {"utf-32-be without mark", std::string("\x00\x00\x00{\x00\x00\x00}", 8), "{}"},
      {"two bytes, utf-16-be", std::string("\x00{", 2), "{"},
      {"two bytes, utf-16-le", std::string("{\x00", 2), "{"},
      {"utf-16 pair", bom16le + Utf16Le(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"utf-16 lone surrogate",
       bom16le + Utf16Le(u"a") + std::string("\x00\xD8", 2) + Utf16Le(u"b"),
       "a\xEF\xBF\xBD"
       "b"},
      {"utf-16 truncated", bom16le + Utf16Le(u"{ }") + "A",
       "error: 'utf-16' codec can't decode byte 0x41 in position 8: truncated data"},
      {"utf-32 out of range", std::string("\x00\x00\xFE\xFF\x00\x11\x00\x00", 8),
       "error: 'utf-32' codec can't decode bytes in position 4-7: code point not in "
       "range(0x110000)"},
      {"utf-32 surrogate", std::string("\x00\x00\xFE\xFF\x00\x00\xD8\x00", 8), "\xEF\xBF\xBD"},
      {"utf-8 mark", "\xEF\xBB\xBF{}", "{}"},
      {"utf-8 mark then 80", "\xEF\xBB\xBF\x80{}",
       "error: 'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
      {"cut three-byte character", "{}\xE4\xB8",
       "error: 'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
      {"lone lead byte at the end", "{}\xE4",
       "error: 'utf-8' codec can't decode byte 0xe4 in position 2: unexpected end of data"},
      {"bad continuation", "ab\xE4\xB8x",
       "error: 'utf-8' codec can't decode bytes in position 2-3: invalid continuation byte"},
      {"encoded surrogate",
       "a\xED\xA0\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut encoded surrogate", "a\xED\xA0",
       "error: 'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
      {"ED then low byte", "a\xED\x9F\xBF", "a\xED\x9F\xBF"},
      {"overlong", "\xC0\xAF",
       "error: 'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "error: 'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"three bytes", "{ }", "{ }"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTextOrError(c.bytes), c.want) << c.what;
}

// A bomb (a small archive that claims and inflates to the project limit) whose text cannot be a
// project is refused once its first character is in, without inflating the rest: here the members
// hold far less than they declare, which a full read would report as a damaged archive instead.
TEST(Decode, BombsAreRefusedAtTheirFirstCharacter) {
  const size_t kInflated = 16 << 20;
  auto bomb = [&](std::string prefix, char fill) {
    std::string data = std::move(prefix);
    data.resize(kInflated, fill);
    return MakeZip({Entry().Data(std::move(data)).Size(kMaxProjectBytes).Crc(0)});
  };
  const std::string kUnsupported = "0 validation Unsupported project format";
  struct Case {
    const char* what;
    std::string archive;
  };
  const Case cases[] = {
      {"ASCII zeros", bomb("", '0')},
      {"zero bytes", bomb("", '\0')},
      {"white space, then a list", bomb(" \r\n\t[", '0')},
      {"UTF-8 mark, then a text", bomb("\xEF\xBB\xBF  \"", 'a')},
      {"UTF-16 mark, spaces, then a digit", bomb(Utf16Le(u"\uFEFF  1"), '\0')},
      {"UTF-32 without a mark", bomb(std::string("\x20\0\0\0\x5B\0\0\0", 8), '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFailure(c.archive), kUnsupported) << c.what;
  // An object of the same kind is read to its end (and so found to be shorter than declared).
  EXPECT_EQ(DecodeFailure(bomb("{\"a\": \"", 'x')), "0 validation Invalid project archive");
  // A real project in UTF-16 still opens.
  EXPECT_NO_THROW(Decode(Member(Utf16Le(u"\uFEFF \n{\"a\": 1}"))));
}

// A project text of about `bytes` whose top-level key "junk" (unknown to any reader) holds a
// list of `item`s.
std::string UnderUnknownKey(std::string_view item, size_t bytes) {
  std::string s = "{\"format\": 15, \"name\": \"x\", \"junk\": [";
  s.reserve(bytes + item.size() + 8);
  while (s.size() + item.size() + 3 < bytes) {
    s += item;
    s += ',';
  }
  s += item;
  return s + "]}";
}

// The archives a hostile sender would choose, each at the project limit: what opening one
// answers, and that its peak growth (measured in a child) stays under 300 MB while the decode
// stops at its budget (see QuarterLimit). The text sits just under the limit, so that only the
// budget can stop it.
TEST(Decode, HostileProjectsStopAtTheBudget) {
  std::optional<testing::QuarterLimit> quarter(std::in_place);
  constexpr long kMostMiB = testing::QuarterLimit::kMostMiB;
  const size_t kText = static_cast<size_t>(MaxProjectBytes()) - 4096;
  const pyjson::Budget budget = ProjectBudget();
  const std::string kBudget = "0 validation Project data exceeds the " +
                              std::to_string(budget.bytes >> 20) +
                              " MB that opening a project may build";
  const std::string kInvalid = "0 validation Invalid project archive";
  const std::string kLimit = "0 validation Unpacked project exceeds the 48 MB project limit";
  std::string deep = "{\"junk\": " + std::string(1001, '[') + std::string(1001, ']') + "}";
  std::string long_string = "{\"junk\": \"" + std::string(kText - 20, 's') + "\"}";
  std::string escapes = "{\"junk\": \"";
  while (escapes.size() < kText - 20) escapes += "\\u00e9\\ud83d\\ude00";
  escapes += "\"}";
  const std::string zeros = UnderUnknownKey("0", kText);
  struct Case {
    const char* what;
    std::string archive;
    std::string want;
  };
  const Case cases[] = {
      {"zeros", Member(zeros), kBudget},
      {"small objects", Member(UnderUnknownKey("{\"a\":0}", kText)), kBudget},
      {"nested arrays", Member(UnderUnknownKey("[[[0]],[]]", kText)), kBudget},
      {"big integers", Member(UnderUnknownKey(std::string(40, '7'), kText)), kBudget},
      {"floats", Member(UnderUnknownKey("1e5", kText)), kBudget},
      {"long string", Member(long_string), "no error"},
      {"escapes", Member(escapes), "no error"},
      // UTF-16 of characters that take three bytes in UTF-8: the text grows by half.
      {"UTF-16 of wide characters",
       Member(Utf16Le(u"\uFEFF{\"junk\": \"" + std::u16string(kText / 2 - 16, u'\u4e2d') + u"\"}")),
       "no error"},
      {"deep nesting", Member(deep), kInvalid},
      // Declared sizes are checked before a byte is inflated, and the bytes while they are.
      {"declared past the limit", MakeZip({Entry().Data(zeros).Size(MaxProjectBytes() + 1)}),
       kLimit},
      {"declares less than it holds", MakeZip({Entry().Data(zeros).Size(1000)}), kInvalid},
      {"declares more than it holds", MakeZip({Entry().Data("{\"a\": 1}").Size(MaxProjectBytes())}),
       kInvalid},
      {"stored, declares less", MakeZip({Entry().Data(zeros).Method(0).Size(1000)}), kInvalid},
  };
  for (const Case& c : cases) {
    std::string got;
    const base::testing::Outcome out = base::testing::InChild([&] {
      got = DecodeFailure(c.archive);
      return got == c.want ? 'a' : 'b';
    });
    EXPECT_EQ(out.how, 'a') << c.what << " (expected " << c.want << ")";
    EXPECT_GE(out.grown_mib, 0) << c.what;
    EXPECT_LE(out.grown_mib, kMostMiB) << c.what;
    std::printf("%s: archive %zu bytes, peak +%ld MiB\n", c.what, c.archive.size(), out.grown_mib);
  }
  quarter.reset();
  // At the full limit the budget is four bytes for each byte of it.
  EXPECT_EQ(ProjectBudget().bytes, 4 * static_cast<uint64_t>(kMaxProjectBytes) + (64 << 10));
}

TEST(Decode, SingleEntry) {
  const std::string a = MakeZip({Entry().Data("{\"x\": 1}")});
  const auto sum = SingleEntry(a);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->length, 8);
  EXPECT_EQ(sum->crc, crc32(0, reinterpret_cast<const Bytef*>("{\"x\": 1}"), 8));
  EXPECT_FALSE(SingleEntry(MakeZip({Entry(), Entry().Name("b")})).has_value());
  EXPECT_FALSE(SingleEntry("not a zip").has_value());
}

}  // namespace
}  // namespace store::archive
