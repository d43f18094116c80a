// The three text forms: one line, pure ASCII, floats in their shortest exact form.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pyjson/internal.h"
#include "pyjson/value.h"

namespace pyjson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for the bytes that AppendString writes as they are: printable ASCII except '"' and '\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void AppendU16(std::string& dst, uint32_t u) {
  char buf[6] = {
      '\\', 'u', kHex[(u >> 12) & 0xf], kHex[(u >> 8) & 0xf], kHex[(u >> 4) & 0xf], kHex[u & 0xf]};
  dst.append(buf, 6);
}

// The \u escape of one character; characters above U+FFFF as a surrogate pair.
void AppendEscape(std::string& dst, uint32_t c) {
  if (c <= 0xffff) {
    AppendU16(dst, c);
    return;
  }
  AppendU16(dst, 0xd800 + ((c - 0x10000) >> 10));
  AppendU16(dst, 0xdc00 + (c & 0x3ff));
}

// Decodes one UTF-8 sequence at p (p < end, *p >= 0x80). Returns its length and sets *cp, or
// returns 0 when the byte does not begin a valid sequence.
size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  unsigned char b0 = p[0];
  auto avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xc0) == 0x80; };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (avail < 2 || !cont(p[1])) return 0;
    *cp = ((b0 & 0x1fu) << 6) | (p[1] & 0x3fu);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (avail < 3) return 0;
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return 0;
    *cp = ((b0 & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (avail < 4) return 0;
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return 0;
    *cp = ((b0 & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu);
    return 4;
  }
  return 0;
}

template <typename I>
void AppendInt(std::string& dst, I i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  dst.append(buf, r.ptr);
}

// Names the offending C++ type in the failure text: a null list or object pointer is the only
// value a Value can hold that the model does not know.
[[noreturn]] void CannotEncode(const char* type) {
  throw Error(fmt::format("pyjson: cannot encode {}", type));
}

std::string& AppendList(std::string& dst, const List& items, const Style& style) {
  dst.push_back('[');
  bool first = true;
  for (const Value& item : items) {
    if (!first) dst.append(style.item_sep);
    first = false;
    AppendValue(dst, item, style);
  }
  dst.push_back(']');
  return dst;
}

}  // namespace

std::string& AppendString(std::string& dst, std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  dst.reserve(dst.size() + text.size() + 2);
  dst.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlain[*p]) ++p;
    if (p != run) dst.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    switch (c) {
      case '"':
        dst.append("\\\"", 2);
        break;
      case '\\':
        dst.append("\\\\", 2);
        break;
      case '\b':
        dst.append("\\b", 2);
        break;
      case '\t':
        dst.append("\\t", 2);
        break;
      case '\n':
        dst.append("\\n", 2);
        break;
      case '\f':
        dst.append("\\f", 2);
        break;
      case '\r':
        dst.append("\\r", 2);
        break;
      default:
        if (c < 0x80) {
          AppendU16(dst, c);
        } else {
          uint32_t cp = 0;
          size_t len = DecodeUtf8(p, end, &cp);
          if (len == 0) {
            AppendU16(dst, 0xfffd);
          } else {
            AppendEscape(dst, cp);
            p += len - 1;
          }
        }
    }
    ++p;
  }
  dst.push_back('"');
  return dst;
}

std::string& AppendFloat(std::string& dst, double f) {
  if (std::isnan(f)) return dst.append("NaN");
  if (std::isinf(f)) return dst.append(f > 0 ? "Infinity" : "-Infinity");
  char buf[32];
  // The shortest round-trip digits in exponent form, e.g. "-1.2345e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
  if (exp < -4 || exp > 15) return dst.append(p, end);
  if (*p == '-') {
    dst.push_back('-');
    ++p;
  }
  // The significant digits without the point.
  char digits[20];
  size_t n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  if (exp < 0) {
    dst.append("0.", 2);
    dst.append(static_cast<size_t>(-exp - 1), '0');
    dst.append(digits, n);
  } else if (n <= static_cast<size_t>(exp) + 1) {
    dst.append(digits, n);
    dst.append(static_cast<size_t>(exp) + 1 - n, '0');
    dst.append(".0", 2);
  } else {
    dst.append(digits, static_cast<size_t>(exp) + 1);
    dst.push_back('.');
    dst.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
  return dst;
}

std::string Repr(double f) {
  std::string s;
  AppendFloat(s, f);
  return s;
}

std::string& AppendValue(std::string& dst, const Value& v, const Style& style) {
  switch (v.kind()) {
    case Kind::kNull:
      return dst.append("null", 4);
    case Kind::kBool:
      return v.AsBool() ? dst.append("true", 4) : dst.append("false", 5);
    case Kind::kInt:
      AppendInt(dst, v.AsInt());
      return dst;
    case Kind::kBigInt:
      return dst.append(v.AsBigInt().str());
    case Kind::kFloat:
      return AppendFloat(dst, v.AsFloat());
    case Kind::kString:
      return AppendString(dst, v.AsString());
    case Kind::kList: {
      const List* l = v.GetList();
      if (!l) CannotEncode("pyjson::ListPtr(nullptr)");
      return AppendList(dst, *l, style);
    }
    case Kind::kObject: {
      const Object* o = v.GetObject();
      if (!o) CannotEncode("pyjson::ObjectPtr(nullptr)");
      return detail::AppendObject(dst, *o, style);
    }
  }
  CannotEncode("pyjson::Value");
}

namespace detail {

std::string& AppendObject(std::string& dst, const Object& o, const Style& style) {
  const auto& entries = o.entries();
  auto write = [&](const Object::Entry& e, bool first) {
    if (!first) dst.append(style.item_sep);
    AppendString(dst, e.key);
    dst.append(style.key_sep);
    AppendValue(dst, e.value, style);
  };
  dst.push_back('{');
  if (style.sort_keys && entries.size() > 1) {
    std::vector<const Object::Entry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back(&e);
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    std::sort(sorted.begin(), sorted.end(),
              [](const Object::Entry* a, const Object::Entry* b) { return a->key < b->key; });
    for (size_t i = 0; i < sorted.size(); ++i) write(*sorted[i], i == 0);
  } else {
    for (size_t i = 0; i < entries.size(); ++i) write(entries[i], i == 0);
  }
  dst.push_back('}');
  return dst;
}

}  // namespace detail

std::string EncodeWith(const Value& v, const Style& style) {
  std::string out;
  AppendValue(out, v, style);
  if (style.final_line) out.push_back('\n');
  return out;
}

}  // namespace pyjson
