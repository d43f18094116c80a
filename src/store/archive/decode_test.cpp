#include "store/archive/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "apperr/error.h"
#include "base/test_peak.h"
#include "store/archive/test_zip.h"

namespace store::archive {
namespace {

using testing::Entry;
using testing::MakeZip;
using testing::Member;

std::string Distinct(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%07zu", i);
  return buf;
}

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
      {"only a folder entry", MakeZip({Entry().Name("notes/").Data("").Method(0)}), kSingle},
      {"capital P", MakeZip({Entry().Name("Project.json")}), kSingle},
      {"bzip2 method", MakeZip({Entry().Method(12)}),
       kInvalid + ": member 'project.json' is compressed with method 12 (bzip2), which the engine "
                  "does not read (only stored and deflate)"},
      {"declared size above the limit", MakeZip({Entry().Size(1'073'741'825u)}),
       "0 validation Unpacked project exceeds the 1 GB legacy recovery limit"},
      {"one byte more than declared", MakeZip({Entry().Data("{} ").Size(2)}),
       kInvalid + ": member 'project.json' unpacks to more than the 2 bytes it declares"},
      {"one byte less than declared", MakeZip({Entry().Size(3)}),
       kInvalid + ": member 'project.json' unpacks to 2 bytes, not the 3 it declares"},
      {"stored, one byte less", MakeZip({Entry().Method(0).Size(3)}),
       kInvalid + ": member 'project.json' differs from its entry in the archive's directory"},
      {"wrong CRC-32", MakeZip({Entry().Crc(1234)}),
       kInvalid + ": member 'project.json' fails its CRC-32 check"},
      {"stored, wrong CRC-32", MakeZip({Entry().Method(0).Crc(1234)}),
       kInvalid + ": member 'project.json' fails its CRC-32 check"},
      {"damaged deflate data", MakeZip({Entry()}).replace(42, 2, "\xff\xff"),
       kInvalid + ": member 'project.json' holds damaged compressed data"},
      {"cut archive", MakeZip({Entry()}).substr(0, 40), kInvalid},
      {"list", Member("[1, 2]"), "0 validation Unsupported project format"},
      {"text after the object", Member("{} x"),
       kInvalid + ": member 'project.json' cannot be read as JSON"},
      {"not JSON", Member("{\"a\": }"),
       kInvalid + ": member 'project.json' cannot be read as JSON"},
      {"bad UTF-8", Member("{\"a\": \"\xff\"}"),
       "1  'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFailure(c.archive), c.want) << c.what;
}

// Archives packed again by other tools: empty folder entries are passed over wherever they are,
// and a project inside one top folder opens as if the folder were not there; every other shape
// is refused as before. Folder entries still count toward the members a directory may hold.
TEST(Decode, FolderEntriesAndOneTopFolder) {
  const std::string kSingle = "0 validation Expected a single project.json entry";
  auto folder = [](std::string name) { return Entry().Name(std::move(name)).Data("").Method(0); };
  // The members a directory may hold, and room for the two folder entries an ordinary tool adds
  // (scl_sources/ and a top folder) to a project at the member bound.
  std::vector<Entry> at_the_bound = {Entry()};
  for (int i = 1; i < kMaxSourceFiles + 3; ++i) at_the_bound.push_back(folder(Distinct(i) + "/"));
  std::vector<Entry> past_the_bound = at_the_bound;
  past_the_bound.push_back(folder("last/"));
  // The folder room is for folder entries only: one SCL member past the bound is refused.
  std::vector<Entry> members_past = {Entry()};
  for (int i = 1; i < kMaxSourceFiles + 2; ++i) {
    members_past.push_back(Entry().Name("scl_sources/" + std::to_string(i)).Data("x"));
  }
  const std::string long_top(300, 'x');
  struct Case {
    const char* what;
    std::string archive;
    std::string want;  // "no error" when it opens
  };
  const Case cases[] = {
      {"a folder entry beside project.json", MakeZip({folder("notes/"), Entry()}), "no error"},
      {"inside a folder", MakeZip({Entry().Name("x/project.json")}), "no error"},
      {"inside a folder, with its folder entries",
       MakeZip({folder("x/"), folder("x/scl_sources/"), Entry().Name("x/project.json")}),
       "no error"},
      {"two folders down", MakeZip({Entry().Name("x/y/project.json")}), kSingle},
      {"inside a folder, a member beside it",
       MakeZip({Entry().Name("x/project.json"), Entry().Name("scl_sources/1")}), kSingle},
      {"inside a folder, a folder entry beside it",
       MakeZip({Entry().Name("x/project.json"), folder("y/")}), kSingle},
      {"project.json at the top and in a folder",
       MakeZip({Entry(), Entry().Name("x/project.json")}), kSingle},
      {"project.json twice in the top folder",
       MakeZip({Entry().Name("x/project.json"), Entry().Name("x/project.json")}), kSingle},
      {"a folder name that holds bytes", MakeZip({Entry(), Entry().Name("notes/").Data("x")}),
       kSingle},
      {"a folder entry within the member bound", MakeZip(at_the_bound), "no error"},
      {"a folder entry past the member bound", MakeZip(past_the_bound), kSingle},
      {"members past the bound within the folder room", MakeZip(members_past), kSingle},
      {"a top folder's name is shown escaped",
       MakeZip({Entry().Name("\x01\xff/project.json").Crc(1)}),
       "0 validation Invalid project archive: member '\\x01\\xff/project.json' fails its CRC-32 "
       "check"},
      {"a long top folder's name is shown cut short",
       MakeZip({Entry().Name(long_top + "/project.json").Crc(1)}),
       "0 validation Invalid project archive: member '" + long_top.substr(0, 120) +
           "'... fails its CRC-32 check"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFailure(c.archive), c.want) << c.what;
}

TEST(Decode, StoredAndDeflatedMembersOpen) {
  for (uint16_t method : {0, 8}) {
    auto doc = Decode(Member(" {\"a\": [1, 2.5, NaN], \"b\": {}}\n", method));
    EXPECT_EQ(pyjson::Dumps(doc), R"({"a": [1, 2.5, NaN], "b": {}})");
  }
}

// An archive may hold project.json and the SCL texts at their limits: 177 MiB in all. One byte
// more is refused before it is looked at as ZIP; at the limit it is looked at (and garbage is
// then no archive).
TEST(Decode, ArchiveLengthLimit) {
  EXPECT_EQ(MaxArchiveBytes(), kMaxArchiveBytes);
  EXPECT_EQ(kMaxArchiveBytes, 177 << 20);
  std::string garbage(static_cast<size_t>(kMaxArchiveBytes) + 1, 'x');
  EXPECT_EQ(DecodeFailure(garbage), "0 validation Project archive exceeds 177 MB");
  garbage.pop_back();
  EXPECT_EQ(DecodeFailure(garbage), "0 validation Invalid project archive");
  std::string().swap(garbage);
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
  // An object of the same kind is read to its end (and so found to be damaged).
  EXPECT_EQ(DecodeFailure(bomb("{\"a\": \"", 'x')),
            "0 validation Invalid project archive: member 'project.json' fails its CRC-32 check");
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
      {"deep nesting", Member(deep), kInvalid + ": member 'project.json' cannot be read as JSON"},
      // Declared sizes are checked before a byte is inflated, and the bytes while they are.
      {"declared past the limit", MakeZip({Entry().Data(zeros).Size(MaxProjectBytes() + 1)}),
       kLimit},
      {"declares less than it holds", MakeZip({Entry().Data(zeros).Size(1000)}),
       kInvalid + ": member 'project.json' unpacks to more than the 1000 bytes it declares"},
      {"declares more than it holds", MakeZip({Entry().Data("{\"a\": 1}").Size(MaxProjectBytes())}),
       kInvalid + ": member 'project.json' unpacks to 8 bytes, not the " +
           std::to_string(MaxProjectBytes()) + " it declares"},
      {"stored, declares less", MakeZip({Entry().Data(zeros).Method(0).Size(1000)}),
       kInvalid + ": member 'project.json' unpacks to more than the 1000 bytes it declares"},
  };
  for (const Case& c : cases) {
    std::string got;
    const base::testing::Outcome out = base::testing::InChild([&] {
      got = DecodeFailure(c.archive);
      if (got != c.want) std::fprintf(stderr, "%s: %s\n", c.what, got.c_str());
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

// ---- Directories judged before the ZIP reader indexes them -----------------------------------

using testing::Put16;
using testing::Put32;

void Put64(std::string& o, uint64_t v) {
  Put32(o, static_cast<uint32_t>(v));
  Put32(o, static_cast<uint32_t>(v >> 32));
}

// One directory entry of a stored member at offset 0, with a name and an extra field of that
// length.
void AddEntry(std::string& dir, std::string_view name, size_t extra) {
  Put32(dir, 0x02014B50);
  Put16(dir, 20);
  Put16(dir, 20);
  Put16(dir, 0);
  Put16(dir, 0);
  Put32(dir, 0);
  Put32(dir, 0);
  Put32(dir, 2);
  Put32(dir, 2);
  Put16(dir, static_cast<uint32_t>(name.size()));
  Put16(dir, static_cast<uint32_t>(extra));
  Put16(dir, 0);
  Put16(dir, 0);
  Put16(dir, 0);
  Put32(dir, 0);
  Put32(dir, 0);
  dir += name;
  // An extra field of unknown kind (0xCAFE) filling the length.
  if (extra >= 4) {
    Put16(dir, 0xCAFE);
    Put16(dir, static_cast<uint32_t>(extra - 4));
    dir.append(extra - 4, '\0');
  } else {
    dir.append(extra, '\0');
  }
}

void AddEnd(std::string& out, uint64_t entries, uint64_t size, uint64_t offset) {
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries & 0xFFFF));
  Put16(out, static_cast<uint32_t>(entries & 0xFFFF));
  Put32(out, static_cast<uint32_t>(size));
  Put32(out, static_cast<uint32_t>(offset));
  Put16(out, 0);
}

// A ZIP64 end record and its locator, then the plain end record that defers to them.
void AddEnd64(std::string& out, uint64_t entries, uint64_t size, uint64_t offset) {
  const uint64_t record = out.size();
  Put32(out, 0x06064B50);
  Put64(out, 44);
  Put16(out, 45);
  Put16(out, 45);
  Put32(out, 0);
  Put32(out, 0);
  Put64(out, entries);
  Put64(out, entries);
  Put64(out, size);
  Put64(out, offset);
  Put32(out, 0x07064B50);
  Put32(out, 0);
  Put64(out, record);
  Put32(out, 1);
  Put32(out, 0x06054B50);
  Put16(out, 0xFFFF);
  Put16(out, 0xFFFF);
  Put16(out, 0xFFFF);
  Put16(out, 0xFFFF);
  Put32(out, 0xFFFFFFFF);
  Put32(out, 0xFFFFFFFF);
  Put16(out, 0);
}

// The local header and data of a stored project.json "{}", which every entry points at.
std::string LocalProject() {
  std::string body;
  Put32(body, 0x04034B50);
  Put16(body, 20);
  Put16(body, 0);
  Put16(body, 0);
  Put32(body, 0);
  Put32(body, 0);
  Put32(body, 2);
  Put32(body, 2);
  Put16(body, 12);
  Put16(body, 0);
  return body + "project.json{}";
}

// `n` entries named by `name(i)` with extra fields of `extra` bytes: the directory alone.
std::string ManyEntries(size_t n, size_t extra, const std::function<std::string(size_t)>& name) {
  std::string dir;
  dir.reserve(n * (46 + name(0).size() + extra));
  for (size_t i = 0; i < n; ++i) AddEntry(dir, name(i), extra);
  return dir;
}

// Whatever the end records declare, the reader is given the archive only when they declare at
// most the members a project archive holds in a directory their entries fit: each hostile
// directory (about 45 MB, under the archive limit) is refused at a growth of a few MB, where
// the reader's index cost 243 to 423 MB.
TEST(Decode, DirectoriesAreJudgedBeforeTheyAreIndexed) {
  const std::string kInvalid = "0 validation Invalid project archive";
  const std::string kSingle = "0 validation Expected a single project.json entry";
  const std::string local = LocalProject();
  // An archive of the local member, the directory and end records of choice.
  auto archive = [&](const std::string& dir, const std::function<void(std::string&)>& ends) {
    std::string out;
    out.reserve(local.size() + dir.size() + 200);
    out = local;
    out += dir;
    ends(out);
    return out;
  };
  auto with_end = [&](const std::string& dir, uint64_t entries) {
    return archive(dir, [&](std::string& o) { AddEnd(o, entries, dir.size(), local.size()); });
  };
  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"many members of distinct names",
       [&] { return with_end(ManyEntries(800'000, 0, Distinct), 800'000); }, kSingle},
      {"many members, ZIP64 end record",
       [&] {
         const std::string dir = ManyEntries(800'000, 0, Distinct);
         return archive(dir,
                        [&](std::string& o) { AddEnd64(o, 800'000, dir.size(), local.size()); });
       },
       kSingle},
      {"many members all named project.json",
       [&] {
         return with_end(ManyEntries(849'705, 0, [](size_t) { return "project.json"; }), 849'705);
       },
       kSingle},
      {"an end record that counts one of many",
       [&] { return with_end(ManyEntries(800'000, 0, Distinct), 1); }, kInvalid},
      {"large extra fields, more members than a project holds",
       [&] { return with_end(ManyEntries(700, 65'535, Distinct), 700); }, kSingle},
      {"large extra fields within the member count",
       [&] { return with_end(ManyEntries(400, 65'535, Distinct), 400); }, kInvalid},
      {"a directory size past the record",
       [&] {
         const std::string dir = ManyEntries(1, 0, [](size_t) { return "project.json"; });
         return archive(dir, [&](std::string& o) { AddEnd(o, 1, 0xFFFFFF00u, local.size()); });
       },
       kInvalid},
      {"a directory offset past the end",
       [&] {
         const std::string dir = ManyEntries(1, 0, [](size_t) { return "project.json"; });
         return archive(dir, [&](std::string& o) { AddEnd(o, 1, dir.size(), 0x7FFFFFFFu); });
       },
       kInvalid},
      {"an honest end record after a hostile one",
       [&] {
         const std::string dir = ManyEntries(800'000, 0, Distinct);
         return archive(dir, [&](std::string& o) {
           AddEnd(o, 800'000, dir.size(), local.size());
           const size_t small = o.size();
           AddEntry(o, "project.json", 0);
           AddEnd(o, 1, o.size() - small, small);
         });
       },
       kSingle},
      {"ZIP64 record of 2^40 members",
       [&] {
         const std::string dir = ManyEntries(800'000, 0, Distinct);
         return archive(dir,
                        [&](std::string& o) { AddEnd64(o, 1ull << 40, dir.size(), local.size()); });
       },
       kSingle},
      {"ZIP64 record that counts one of many",
       [&] {
         const std::string dir = ManyEntries(800'000, 0, Distinct);
         return archive(dir, [&](std::string& o) { AddEnd64(o, 1, dir.size(), local.size()); });
       },
       kInvalid},
      {"two members named project.json",
       [&] {
         return MakeZip({Entry(), Entry()});
       },
       kSingle},
      {"an SCL member twice",
       [&] {
         return MakeZip({Entry(), Entry().Name("scl_sources/1"), Entry().Name("scl_sources/1")});
       },
       kSingle},
  };
  const long kMost = 8 * base::testing::kHeapFactor;
  for (const Case& c : cases) {
    const std::string bytes = c.make();
    ASSERT_LT(static_cast<int64_t>(bytes.size()), kMaxArchiveBytes) << c.what;
    std::string got;
    const base::testing::Outcome out = base::testing::InChild([&] {
      got = DecodeFailure(bytes);
      return got == c.want ? 'a' : 'b';
    });
    EXPECT_EQ(out.how, 'a') << c.what << " (expected " << c.want << ")";
    EXPECT_GE(out.grown_mib, 0) << c.what;
    EXPECT_LE(out.grown_mib, kMost) << c.what;
    std::printf("%s: archive %zu bytes, peak +%ld MiB\n", c.what, bytes.size(), out.grown_mib);
  }
}

// The SCL texts' members: each named by one table entry with its size and CRC-32, the table's
// texts put back as they were; an old archive holds its texts in the table and opens as before.
TEST(Decode, SclTextsComeBackFromTheirMembers) {
  auto crc_of = [](const std::string& text) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  };
  auto ref = [&](std::string member, const std::string& text) {
    return "{\"member\": \"" + member + "\", \"size\": " + std::to_string(text.size()) +
           ", \"crc32\": " + std::to_string(crc_of(text)) + "}";
  };
  const std::string scl = "<SCL>\xc3\xa9\n</SCL>";
  const std::string json =
      "{\"format\": 15, \"scl_sources\": {\"d1\": " + ref("scl_sources/1", scl) + "}}";
  const std::string want = "{\"format\": 15, \"scl_sources\": {\"d1\": \"<SCL>\\u00e9\\n</SCL>\"}}";
  struct Case {
    const char* what;
    std::string archive;
    std::string want;
  };
  const std::string kInvalid = "0 validation Invalid project archive";
  const Case cases[] = {
      {"a text in its member",
       MakeZip({Entry().Data(json), Entry().Name("scl_sources/1").Data(scl)}), want},
      {"stored member, before project.json",
       MakeZip({Entry().Name("scl_sources/1").Data(scl).Method(0), Entry().Data(json)}), want},
      {"old archive, the text in the table", Member(want), want},
      {"a member no entry names",
       MakeZip({Entry().Data(want), Entry().Name("scl_sources/1").Data(scl)}),
       kInvalid + ": member 'scl_sources/1' is named by no entry of project.json"},
      {"an entry naming no member", Member(json),
       kInvalid + ": member 'project.json' names 'scl_sources/1', which the archive does not hold"},
      {"two entries naming one member",
       MakeZip({Entry().Data("{\"scl_sources\": {\"a\": " + ref("scl_sources/1", scl) +
                             ", \"b\": " + ref("scl_sources/1", scl) + "}}"),
                Entry().Name("scl_sources/1").Data(scl)}),
       kInvalid + ": member 'project.json' names 'scl_sources/1' twice"},
      {"a size that differs",
       MakeZip({Entry().Data(json), Entry().Name("scl_sources/1").Data(scl + " ")}),
       kInvalid + ": member 'scl_sources/1' differs from the size and CRC-32 that project.json "
                  "records for it"},
      {"a member shorter than it declares",
       MakeZip({Entry().Data(json), Entry()
                                        .Name("scl_sources/1")
                                        .Data(scl.substr(1))
                                        .Size(static_cast<uint32_t>(scl.size()))
                                        .Crc(crc_of(scl))}),
       kInvalid + ": member 'scl_sources/1' fails its CRC-32 check"},
      {"an entry of other keys",
       MakeZip({Entry().Data("{\"scl_sources\": {\"a\": {\"member\": \"scl_sources/1\"}}}"),
                Entry().Name("scl_sources/1").Data(scl)}),
       kInvalid + ": member 'project.json' holds an scl_sources entry 'a' that is not exactly a "
                  "member's name, size and CRC-32"},
      {"a text in its member, all in one top folder",
       MakeZip({Entry().Name("p/").Data("").Method(0), Entry().Name("p/project.json").Data(json),
                Entry().Name("p/scl_sources/").Data("").Method(0),
                Entry().Name("p/scl_sources/1").Data(scl)}),
       want},
      {"a damaged text in one top folder",
       MakeZip({Entry().Name("p/project.json").Data(json),
                Entry().Name("p/scl_sources/1").Data(scl).Crc(crc_of(scl) ^ 1)}),
       kInvalid + ": member 'p/scl_sources/1' differs from the size and CRC-32 that project.json "
                  "records for it"},
      {"a member in a folder below",
       MakeZip({Entry().Data(json), Entry().Name("scl_sources/1/x").Data(scl)}),
       "0 validation Expected a single project.json entry"},
      {"SCL members whose declared sizes wrap around",
       MakeZip({Entry().Data(json), Entry().Name("scl_sources/1").Data(scl).Zip64Size(1ull << 63),
                Entry().Name("scl_sources/2").Data(scl).Zip64Size(1ull << 63)}),
       "0 validation Unpacked SCL files exceed the 128 MB project limit"},
      {"SCL members over their limit",
       MakeZip({Entry().Data(json), Entry()
                                        .Name("scl_sources/1")
                                        .Data(scl)
                                        .Size(static_cast<uint32_t>(kMaxSourceBytes) + 1)}),
       "0 validation Unpacked SCL files exceed the 128 MB project limit"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = pyjson::Dumps(Decode(c.archive));
    } catch (const apperr::Error& e) {
      got = std::to_string(static_cast<int>(e.kind())) + " " + e.code() + " " + e.message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(Decode, ProjectEntry) {
  const std::string a = MakeZip({Entry().Data("{\"x\": 1}")});
  const auto sum = ProjectEntry(a);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->length, 8);
  EXPECT_EQ(sum->crc, crc32(0, reinterpret_cast<const Bytef*>("{\"x\": 1}"), 8));
  // Beside the members of SCL texts, project.json's sum.
  const auto with_text = ProjectEntry(
      MakeZip({Entry().Name("scl_sources/1").Data("<SCL/>"), Entry().Data("{\"x\": 1}")}));
  ASSERT_TRUE(with_text.has_value());
  EXPECT_EQ(*with_text, *sum);
  // The members are found by the rule that opening follows: in one top folder, beside folder
  // entries, which the whole-archive test reads too.
  const std::string in_folder = MakeZip(
      {Entry().Name("p/").Data("").Method(0), Entry().Name("p/project.json").Data("{\"x\": 1}")});
  ASSERT_TRUE(ProjectEntry(in_folder).has_value());
  EXPECT_EQ(*ProjectEntry(in_folder), *sum);
  EXPECT_EQ(TestZip(in_folder), std::optional<bool>(true));
  EXPECT_FALSE(ProjectEntry(MakeZip({Entry(), Entry().Name("b")})).has_value());
  EXPECT_FALSE(ProjectEntry("not a zip").has_value());
}

}  // namespace
}  // namespace store::archive
