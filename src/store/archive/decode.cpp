#include "store/archive/decode.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "apperr/error.h"
#include "pycompat/pycompat.h"

namespace store::archive {
namespace {

// ---- Text encodings --------------------------------------------------------------------------

[[noreturn]] void DecodeError(const char* encoding, std::string_view bytes, size_t first,
                              size_t last, size_t base, const char* reason) {
  if (first == last) {
    throw apperr::ValueError(fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}",
                                         encoding, static_cast<unsigned char>(bytes[first]),
                                         first - base, reason));
  }
  throw apperr::ValueError(fmt::format("'{}' codec can't decode bytes in position {}-{}: {}",
                                       encoding, first - base, last - base, reason));
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  pyjson::AppendUTF8(out, cp);
}

// Checks UTF-8 from `start` (positions count from `base`); gives the text with each encoded
// surrogate replaced by U+FFFD, or nullopt when the text from `start` is the same.
std::optional<std::string> Utf8Changed(std::string_view b, size_t start, size_t base,
                                       const char* name) {
  const size_t n = b.size();
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  std::string out;
  bool replaced = false;
  size_t i = start;
  while (i < n) {
    const unsigned char c = u(i);
    if (c < 0x80) {
      if (replaced) out += static_cast<char>(c);
      ++i;
      continue;
    }
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2, lo = 0xA0;
    } else if (c == 0xED) {
      // An encoded surrogate (ED A0-BF 80-BF) is read as U+FFFD.
      if (i + 1 < n && u(i + 1) >= 0xA0 && u(i + 1) <= 0xBF) {
        if (i + 2 < n && u(i + 2) >= 0x80 && u(i + 2) <= 0xBF) {
          if (!replaced) out.assign(b.substr(start, i - start)), replaced = true;
          out += "\xEF\xBF\xBD";
          i += 3;
          continue;
        }
        DecodeError(name, b, i, i, base, "invalid continuation byte");
      }
      more = 2, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      more = 2;
    } else if (c == 0xF0) {
      more = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      DecodeError(name, b, i, i, base, "invalid start byte");
    }
    for (int k = 1; k <= more; ++k) {
      if (i + k >= n) DecodeError(name, b, i, n - 1, base, "unexpected end of data");
      const unsigned char cc = u(i + k);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) DecodeError(name, b, i, i + k - 1, base, "invalid continuation byte");
    }
    if (replaced) out.append(b.substr(i, more + 1));
    i += more + 1;
  }
  if (!replaced) return std::nullopt;
  return out;
}

std::string DecodeWide(std::string_view b, size_t start, int unit, bool big, const char* name) {
  const size_t n = b.size();
  auto read = [&](size_t i) -> uint32_t {
    uint32_t v = 0;
    for (int k = 0; k < unit; ++k) {
      const uint32_t byte = static_cast<unsigned char>(b[i + (big ? k : unit - 1 - k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  // Room for the longest text the units can make, at once: a unit of UTF-16 makes at most three
  // bytes, one of UTF-32 four. A text that grew as it was made would leave each block it
  // outgrew with the allocator (pages of the block that the text never reaches are never
  // touched).
  std::string out;
  out.reserve((n - start) / static_cast<size_t>(unit) * (unit == 2 ? 3 : 4));
  size_t i = start;
  while (i < n) {
    if (n - i < static_cast<size_t>(unit)) DecodeError(name, b, i, n - 1, 0, "truncated data");
    uint32_t cp = read(i);
    i += static_cast<size_t>(unit);
    if (unit == 2) {
      if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 2) {
        const uint32_t lo = read(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + (cp - 0xD800) * 1024 + (lo - 0xDC00);
          i += 2;
        }
      }
    } else if (cp > 0x10FFFF) {
      DecodeError(name, b, i - 4, i - 1, 0, "code point not in range(0x110000)");
    }
    AppendUTF8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// How the member's text is encoded, from its first bytes (see DecodeText).
struct Encoding {
  int unit;  // 1, 2 or 4 bytes
  bool big;
  size_t skip;  // the byte-order mark
  const char* name;
};

Encoding Detect(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  const size_t n = b.size();
  if (n >= 4 && u(0) == 0 && u(1) == 0 && u(2) == 0xFE && u(3) == 0xFF)
    return {4, true, 4, "utf-32"};
  if (n >= 4 && u(0) == 0xFF && u(1) == 0xFE && u(2) == 0 && u(3) == 0) {
    return {4, false, 4, "utf-32"};
  }
  if (n >= 2 && u(0) == 0xFE && u(1) == 0xFF) return {2, true, 2, "utf-16"};
  if (n >= 2 && u(0) == 0xFF && u(1) == 0xFE) return {2, false, 2, "utf-16"};
  if (n >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return {1, false, 3, "utf-8"};
  if (n >= 4) {
    if (u(0) == 0 && u(1) != 0) return {2, true, 0, "utf-16-be"};
    if (u(0) == 0 && u(1) == 0) return {4, true, 0, "utf-32-be"};
    if (u(1) == 0 && (u(2) != 0 || u(3) != 0)) return {2, false, 0, "utf-16-le"};
    if (u(1) == 0) return {4, false, 0, "utf-32-le"};
  } else if (n == 2) {
    if (u(0) == 0) return {2, true, 0, "utf-16-be"};
    if (u(1) == 0) return {2, false, 0, "utf-16-le"};
  }
  return {1, false, 0, "utf-8"};
}

// Whether the text that begins with these bytes can be a JSON object: false as soon as its
// first character after white space is another one, nullopt while that is not yet known.
std::optional<bool> CanBeObject(std::string_view b) {
  // Four bytes decide the encoding (a shorter member is left to the full decoding).
  if (b.size() < 4) return std::nullopt;
  const Encoding e = Detect(b);
  const size_t unit = static_cast<size_t>(e.unit);
  for (size_t i = e.skip; i + unit <= b.size(); i += unit) {
    uint32_t v = 0;
    for (size_t k = 0; k < unit; ++k) {
      v = (v << 8) | static_cast<unsigned char>(b[i + (e.big ? k : unit - 1 - k)]);
    }
    if (v == ' ' || v == '\t' || v == '\n' || v == '\r') continue;
    return v == '{';
  }
  return std::nullopt;
}

apperr::Error Unsupported() { return apperr::New("Unsupported project format"); }

// ---- ZIP -------------------------------------------------------------------------------------

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

apperr::Error Invalid() { return apperr::New("Invalid project archive"); }
apperr::Error NotSingle() { return apperr::New("Expected a single project.json entry"); }

// A member's name as a message shows it: quoted, escaped, and cut short (a hostile archive
// chooses its names).
std::string Shown(std::string_view name) {
  constexpr size_t kMostBytes = 120;
  if (name.size() <= kMostBytes) return pycompat::Repr(name, pycompat::BadBytes::kHex);
  size_t cut = kMostBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return pycompat::Repr(name.substr(0, cut), pycompat::BadBytes::kHex) + "...";
}

// The refusal of an archive one member of which is at fault: which one, and why.
apperr::Error Invalid(std::string_view member, std::string_view why) {
  return apperr::New(fmt::format("Invalid project archive: member {} {}", Shown(member), why));
}

// The member's name as the archive holds it.
std::string_view RawName(zip_t* z, zip_uint64_t index) {
  const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
  return raw == nullptr ? std::string_view("?") : std::string_view(raw);
}

apperr::Error Invalid(zip_t* z, zip_uint64_t index, std::string_view why) {
  return Invalid(RawName(z, index), why);
}

// Why the ZIP reader could not open or read a member to its end.
std::string ReadFailure(const zip_error_t* err) {
  switch (zip_error_code_zip(err)) {
    case ZIP_ER_CRC:
      return "fails its CRC-32 check";
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_ZLIB:
      return "holds damaged compressed data";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return "is encrypted, which the engine does not read";
    case ZIP_ER_INCONS:
      return "differs from its entry in the archive's directory";
    case ZIP_ER_EOF:
      return "is cut short";
    default: {
      zip_error_t copy;
      zip_error_init_with_code(&copy, zip_error_code_zip(err));
      std::string text = fmt::format("cannot be read ({})", zip_error_strerror(&copy));
      zip_error_fini(&copy);
      return text;
    }
  }
}

// The usual names of the compression methods other writers use.
std::string MethodName(zip_int32_t method) {
  switch (method) {
    case 1:
      return "method 1 (shrink)";
    case 6:
      return "method 6 (implode)";
    case 9:
      return "method 9 (Deflate64)";
    case 12:
      return "method 12 (bzip2)";
    case 14:
      return "method 14 (LZMA)";
    case 93:
      return "method 93 (Zstandard)";
    case 95:
      return "method 95 (xz)";
    case 98:
      return "method 98 (PPMd)";
    case 99:
      return "method 99 (AES encryption)";
    default:
      return fmt::format("method {}", method);
  }
}

// ---- The end records, judged before the ZIP reader sees the archive ---------------------------

// The reader indexes every directory entry that an end record declares, and as many more as the
// directory's declared size holds, before anything can be asked of it: a directory of a million
// entries, or of entries with 64 KiB extra fields, costs hundreds of MB. So the end records are
// read here from the bytes, and an archive is handed on only when every end record the reader
// could take declares at most the members a project archive holds (project.json and one per SCL
// text) and a directory no longer than such members' entries take.
constexpr uint64_t kMaxMembers = 1 + static_cast<uint64_t>(kMaxSourceFiles);
// Ordinary tools that pack an unpacked project again add folder entries: scl_sources/ and, when
// the folder itself is packed, its top folder. A project at the member bound packed so must still
// open, so the directory has room for those two; they are passed over, and the members proper
// stay within kMaxMembers (ListMembers).
constexpr uint64_t kFolderRoom = 2;
// A directory entry: 46 bytes, its name (ours are at most 24 bytes; 256 leaves other writers
// room), and its extra fields and comment (none of ours; 1 KiB for other writers' time stamps
// and the like).
constexpr uint64_t kEntryFixedBytes = 46;
constexpr uint64_t kMaxEntryBytes = kEntryFixedBytes + 256 + 1024;
constexpr size_t kEndBytes = 22;
constexpr size_t kLocatorBytes = 20;
constexpr size_t kEnd64Bytes = 56;
// The reader looks for end records in the last 64 KiB (the longest comment), the record and the
// ZIP64 locator before it.
constexpr size_t kTailBytes = 65535 + kEndBytes + kLocatorBytes;

uint64_t Le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool Signature(std::string_view b, size_t at, uint32_t sig) {
  return at + 4 <= b.size() && Le(b, at, 4) == sig;
}

// What one end record declares, when the reader could build a directory from it.
struct Declared {
  uint64_t entries;
  uint64_t size;
  uint64_t offset;
  uint64_t end;  // where the directory must end by: the record (or the ZIP64 record)
};

std::optional<Declared> EndRecord(std::string_view b, size_t at) {
  if (at >= kLocatorBytes && Signature(b, at - kLocatorBytes, 0x07064B50)) {
    // With a ZIP64 locator the reader takes the ZIP64 record it points to, and nothing of this
    // one. Every such record counts, whatever its disk numbers say.
    const uint64_t record = Le(b, at - kLocatorBytes + 8, 8);
    if (record > b.size() || b.size() - record < kEnd64Bytes ||
        record + kEnd64Bytes > at - kLocatorBytes || !Signature(b, record, 0x06064B50)) {
      return std::nullopt;
    }
    return Declared{std::max(Le(b, record + 24, 8), Le(b, record + 32, 8)), Le(b, record + 40, 8),
                    Le(b, record + 48, 8), record};
  }
  // The reader refuses a record of another disk, or whose counts differ, before it reserves
  // anything; and one whose directory runs past it.
  if (Le(b, at + 4, 4) != 0 || Le(b, at + 8, 2) != Le(b, at + 10, 2)) return std::nullopt;
  return Declared{Le(b, at + 10, 2), Le(b, at + 12, 4), Le(b, at + 16, 4), at};
}

void JudgeDirectory(std::string_view b) {
  if (b.size() < kEndBytes) throw Invalid();
  const size_t first = b.size() > kTailBytes ? b.size() - kTailBytes : 0;
  bool any = false;
  for (size_t at = first; at + kEndBytes <= b.size(); ++at) {
    if (b[at] != 'P' || !Signature(b, at, 0x06054B50)) continue;
    const std::optional<Declared> d = EndRecord(b, at);
    if (!d) continue;
    // A directory that overlaps its record or lies outside the archive is never read.
    if (d->offset > d->end || d->size > d->end - d->offset) continue;
    any = true;
    if (d->entries == 0 || d->entries > kMaxMembers + kFolderRoom) throw NotSingle();
    if (d->size > d->entries * kMaxEntryBytes || d->size < d->entries * kEntryFixedBytes) {
      throw Invalid();
    }
  }
  if (!any) throw Invalid();
}

ZipPtr OpenJudged(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return nullptr;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (z == nullptr) {
    zip_source_free(src);
    return nullptr;
  }
  return ZipPtr(z);
}

// The archive opened by the ZIP reader once its end records are judged; null when it is no ZIP
// file the reader takes. Throws the judgement's refusal.
ZipPtr OpenZip(std::string_view bytes) {
  JudgeDirectory(bytes);
  return OpenJudged(bytes);
}

// OpenZip without the refusal's text: null for any archive that is not a project archive's
// shape.
ZipPtr OpenZipQuietly(std::string_view bytes) {
  try {
    return OpenZip(bytes);
  } catch (const apperr::Error&) {
    return nullptr;
  }
}

// The member's bytes, read through a limit of the declared size plus one byte (which the caller
// has bounded). project.json is grown as it arrives (never reserved from the declared size, which
// a hostile archive chooses), and text that cannot begin an object is refused as soon as its
// first character is in, so that a bomb of zeros costs almost nothing. An SCL text is reserved at
// its declared size, whose pages only the bytes really unpacked touch, so that it costs its size
// and no copies made as it grows.
std::string ReadMember(zip_t* z, zip_uint64_t index, const zip_stat_t& st, bool project) {
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    throw Invalid(z, index,
                  "is compressed with " + MethodName(st.comp_method) +
                      ", which the engine does not read (only stored and deflate)");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) throw Invalid(z, index, ReadFailure(zip_get_error(z)));
  const uint64_t limit = st.size + 1;
  std::string out;
  if (!project) out.reserve(static_cast<size_t>(st.size));
  bool object_checked = !project;
  char buf[1 << 16];
  while (out.size() < limit) {
    const uint64_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
    const zip_int64_t n = zip_fread(f.get(), buf, want);
    if (n < 0) throw Invalid(z, index, ReadFailure(zip_file_get_error(f.get())));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!object_checked) {
      std::optional<bool> object = CanBeObject(out);
      if (object == false) throw Unsupported();
      object_checked = object.has_value();
    }
  }
  if (out.size() > st.size) {
    throw Invalid(z, index, fmt::format("unpacks to more than the {} bytes it declares", st.size));
  }
  if (out.size() < st.size) {
    throw Invalid(z, index,
                  fmt::format("unpacks to {} bytes, not the {} it declares", out.size(), st.size));
  }
  return out;
}

zip_stat_t Stat(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_CRC)) {
    throw Invalid(z, index, "has no size, method or CRC-32 in the archive's directory");
  }
  return st;
}

// The members of a project archive: project.json, and the SCL texts' members by their names
// within the project ("scl_sources/1"). An archive packed again by other tools may hold empty
// folder entries ("scl_sources/"), which are passed over (they still count toward the members a
// directory may hold, see JudgeDirectory), and may hold the whole project inside one top folder
// ("proj/project.json", as a folder zipped whole gives), which is read as if it were not there.
// Anything else (another name, a name twice, no project.json) is refused as it always was.
struct Members {
  zip_uint64_t project = 0;
  std::map<std::string, zip_uint64_t, std::less<>> sources;
};

// An empty folder entry: a name ending in '/' and nothing in it.
bool IsFolder(zip_t* z, zip_uint64_t index, std::string_view name) {
  if (!name.ends_with('/')) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  return zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
         st.size == 0;
}

Members ListMembers(zip_t* z) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  struct Named {
    std::string_view name;
    zip_uint64_t index;
    bool folder;
  };
  std::vector<Named> all;
  all.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw NotSingle();
    all.push_back({raw, index, IsFolder(z, index, raw)});
  }
  // The top folder: the first member's first folder, when project.json is not at the top and
  // every member (folder entries too) lies within it.
  size_t top = 0;
  const bool at_top =
      std::any_of(all.begin(), all.end(), [](const Named& m) { return m.name == "project.json"; });
  if (!at_top && !all.empty()) {
    const size_t slash = all.front().name.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      const std::string_view folder = all.front().name.substr(0, slash + 1);
      if (std::all_of(all.begin(), all.end(),
                      [&](const Named& m) { return m.name.starts_with(folder); })) {
        top = folder.size();
      }
    }
  }
  Members m;
  bool found = false;
  constexpr std::string_view kPrefix = "scl_sources/";
  for (const Named& member : all) {
    if (member.folder) continue;
    const std::string_view name = member.name.substr(top);
    if (name == "project.json") {
      if (found) throw NotSingle();
      found = true;
      m.project = member.index;
    } else if (name.starts_with(kPrefix) && name.size() > kPrefix.size() &&
               name.find('/', kPrefix.size()) == std::string_view::npos) {
      if (!m.sources.emplace(std::string(name), member.index).second) throw NotSingle();
    } else {
      throw NotSingle();
    }
  }
  if (!found || m.sources.size() > kMaxMembers - 1) throw NotSingle();
  return m;
}

// A table entry that names a member: exactly {"member": name, "size": n, "crc32": c}; an
// object with "member" and anything else is a damaged archive.
struct Reference {
  std::string member;
  uint64_t size;
  uint32_t crc;
};

std::optional<Reference> ReferenceOf(const pyjson::Value& v, std::string_view project,
                                     std::string_view key) {
  const pyjson::Object* o = v.GetObject();
  // Anything else is left to the reader of the table, which refuses it as it always did.
  if (o == nullptr || !o->Has("member")) return std::nullopt;
  const pyjson::Value* member = o->Find("member");
  const pyjson::Value* size = o->Find("size");
  const pyjson::Value* crc = o->Find("crc32");
  if (o->Len() != 3 || member == nullptr || !member->IsString() || size == nullptr ||
      !size->IsInt() || size->AsInt() < 0 || crc == nullptr || !crc->IsInt() || crc->AsInt() < 0 ||
      crc->AsInt() > 0xFFFFFFFF) {
    throw Invalid(project, "holds an scl_sources entry " + Shown(key) +
                               " that is not exactly a member's name, size and CRC-32");
  }
  return Reference{member->AsString(), static_cast<uint64_t>(size->AsInt()),
                   static_cast<uint32_t>(crc->AsInt())};
}

// Puts each SCL text of the table back from its member. Every member but project.json must be
// named by exactly one entry, with its size and CRC-32.
void ResolveSources(zip_t* z, const Members& m, pyjson::Object& doc) {
  const std::string_view project = RawName(z, m.project);
  const pyjson::Value* table_value = doc.Find("scl_sources");
  pyjson::Object* table = table_value ? table_value->GetObject() : nullptr;
  std::set<std::string_view> used;
  if (table != nullptr) {
    for (size_t i = 0; i < table->Len(); ++i) {
      const pyjson::Object::Entry& e = table->entries()[i];
      const std::optional<Reference> ref = ReferenceOf(e.value, project, e.key);
      if (!ref) continue;
      auto it = m.sources.find(ref->member);
      if (it == m.sources.end()) {
        throw Invalid(project, "names " + Shown(ref->member) + ", which the archive does not hold");
      }
      if (!used.insert(it->first).second) {
        throw Invalid(project, "names " + Shown(ref->member) + " twice");
      }
      const zip_stat_t st = Stat(z, it->second);
      if (st.size != ref->size || st.crc != ref->crc) {
        throw Invalid(z, it->second,
                      "differs from the size and CRC-32 that project.json records for it");
      }
      table->Set(e.key, pyjson::Value::Shared(std::make_shared<const std::string>(
                            ReadMember(z, it->second, st, false))));
    }
  }
  for (const auto& [name, index] : m.sources) {
    if (!used.contains(name)) throw Invalid(z, index, "is named by no entry of project.json");
  }
}

}  // namespace

std::string DecodeText(std::string_view b) {
  const Encoding e = Detect(b);
  if (e.unit == 1) {
    std::optional<std::string> changed = Utf8Changed(b, e.skip, e.skip, e.name);
    return changed ? std::move(*changed) : std::string(b.substr(e.skip));
  }
  return DecodeWide(b, e.skip, e.unit, e.big, e.name);
}

namespace {

// DecodeText of the member's bytes, which UTF-8 text becomes without a copy.
std::string TakeText(std::string&& b) {
  const Encoding e = Detect(b);
  if (e.unit != 1) return DecodeText(b);
  std::optional<std::string> changed = Utf8Changed(b, e.skip, e.skip, e.name);
  if (changed) return std::move(*changed);
  b.erase(0, e.skip);
  return std::move(b);
}

}  // namespace

pyjson::ObjectPtr Decode(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > MaxArchiveBytes()) {
    throw apperr::New("Project archive exceeds " + std::to_string(kMaxArchiveBytes >> 20) + " MB");
  }
  ZipPtr z = OpenZip(bytes);
  if (!z) throw Invalid();
  const Members members = ListMembers(z.get());
  const zip_stat_t st = Stat(z.get(), members.project);
  if (st.size > static_cast<uint64_t>(kLegacyRecoveryLimit)) {
    throw apperr::New("Unpacked project exceeds the 1 GB legacy recovery limit");
  }
  // Refused before a byte is inflated; a member that holds more than it declares is cut at the
  // declared size plus one byte while it is read.
  if (st.size > static_cast<uint64_t>(MaxProjectBytes())) {
    throw apperr::New("Unpacked project exceeds the 48 MB project limit");
  }
  // Each size is bounded before it is added, so that no sum of declared sizes wraps around.
  const auto most = static_cast<uint64_t>(MaxSourceBytes());
  uint64_t sources = 0;
  for (const auto& [name, index] : members.sources) {
    sources += std::min(Stat(z.get(), index).size, most + 1);
    sources = std::min(sources, most + 1);
  }
  if (!SourcesFit(static_cast<int64_t>(sources))) {
    throw apperr::New("Unpacked SCL files exceed the " + std::to_string(kMaxSourceBytes >> 20) +
                      " MB project limit");
  }
  std::string member = ReadMember(z.get(), members.project, st, true);
  std::string text = TakeText(std::move(member));
  std::string().swap(member);
  pyjson::Value doc;
  const pyjson::Budget budget = ProjectBudget();
  try {
    doc = pyjson::Decode(text, budget);
  } catch (const pyjson::BudgetError&) {
    throw apperr::New(fmt::format("Project data exceeds the {} MB that opening a project may build",
                                  budget.bytes >> 20));
  } catch (const pyjson::Error&) {
    // The parser's own words are kept back.
    throw Invalid(z.get(), members.project, "cannot be read as JSON");
  }
  std::string().swap(text);
  if (!doc.IsObject()) throw Unsupported();
  ResolveSources(z.get(), members, *doc.AsObject());
  return doc.AsObject();
}

std::optional<Checksum> ProjectEntry(std::string_view bytes) {
  ZipPtr z = OpenZipQuietly(bytes);
  if (!z) return std::nullopt;
  try {
    const zip_stat_t st = Stat(z.get(), ListMembers(z.get()).project);
    return Checksum{st.crc, static_cast<int64_t>(st.size)};
  } catch (const apperr::Error&) {
    return std::nullopt;
  }
}

std::optional<bool> TestZip(std::string_view bytes) {
  ZipPtr z = OpenZipQuietly(bytes);
  if (!z) return std::nullopt;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  char buf[1 << 15];
  for (zip_int64_t i = 0; i < n; ++i) {
    std::unique_ptr<zip_file_t, ZipFileCloser> f(
        zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!f) return false;
    zip_int64_t got = 0;
    while ((got = zip_fread(f.get(), buf, sizeof buf)) > 0) {
    }
    if (got != 0 || zip_fclose(f.release()) != 0) return false;
  }
  return true;
}

}  // namespace store::archive
