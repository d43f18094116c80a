#include "store/archive/decode.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "apperr/error.h"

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

ZipPtr OpenZip(std::string_view bytes) {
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

apperr::Error Invalid() { return apperr::New("Invalid project archive"); }

// The member's bytes, grown as they arrive (never reserved from the declared size, which a
// hostile archive chooses) and never beyond the declared size or the project limit plus one
// byte. Text that cannot begin an object is refused as soon as its first character is in, so
// that a bomb of zeros costs almost nothing.
std::string ReadMember(zip_t* z, const zip_stat_t& st) {
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) throw Invalid();
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, 0, 0));
  if (!f) throw Invalid();
  const uint64_t most = std::min<uint64_t>(st.size, static_cast<uint64_t>(MaxProjectBytes()));
  const uint64_t limit = most + 1;
  std::string out;
  bool object_checked = false;
  char buf[1 << 16];
  while (out.size() < limit) {
    const uint64_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
    const zip_int64_t n = zip_fread(f.get(), buf, want);
    if (n < 0) throw Invalid();
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!object_checked) {
      std::optional<bool> object = CanBeObject(out);
      if (object == false) throw Unsupported();
      object_checked = object.has_value();
    }
  }
  if (out.size() != st.size) throw Invalid();
  return out;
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

pyjson::Budget ProjectBudget() {
  const auto limit = static_cast<uint64_t>(MaxProjectBytes());
  return pyjson::Budget{limit / 4 + 1024, 4 * limit + pyjson::Budget::kFloorBytes, 1000};
}

pyjson::ObjectPtr Decode(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > MaxProjectBytes()) {
    throw apperr::New("Project archive exceeds 48 MB");
  }
  ZipPtr z = OpenZip(bytes);
  // Shorter than an end-of-directory record: libzip would take it for a new, empty archive.
  if (!z || bytes.size() < 22) throw Invalid();
  const char* name =
      zip_get_num_entries(z.get(), 0) == 1 ? zip_get_name(z.get(), 0, ZIP_FL_ENC_RAW) : nullptr;
  if (name == nullptr || std::string_view(name) != "project.json") {
    throw apperr::New("Expected a single project.json entry");
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_METHOD)) {
    throw Invalid();
  }
  if (st.size > static_cast<uint64_t>(kLegacyRecoveryLimit)) {
    throw apperr::New("Unpacked project exceeds the 1 GB legacy recovery limit");
  }
  // Refused before a byte is inflated; a member that holds more than it declares is cut at the
  // declared size plus one byte while it is read.
  if (st.size > static_cast<uint64_t>(MaxProjectBytes())) {
    throw apperr::New("Unpacked project exceeds the 48 MB project limit");
  }
  std::string member = ReadMember(z.get(), st);
  z.reset();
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
    throw Invalid();
  }
  if (!doc.IsObject()) throw Unsupported();
  return doc.AsObject();
}

std::optional<Checksum> SingleEntry(std::string_view bytes) {
  ZipPtr z = OpenZip(bytes);
  if (!z || zip_get_num_entries(z.get(), 0) != 1) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_CRC) ||
      !(st.valid & ZIP_STAT_SIZE)) {
    return std::nullopt;
  }
  return Checksum{st.crc, static_cast<int64_t>(st.size)};
}

std::optional<bool> TestZip(std::string_view bytes) {
  ZipPtr z = OpenZip(bytes);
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
