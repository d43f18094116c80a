// The three text forms: one line, pure ASCII, floats in their shortest exact form.
#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// Appends to a string through raw pointers: room is made ahead (the string grows with
// zero bytes), and the destructor cuts the string back to what was written, also when an
// encoding failure unwinds through it. The room made ahead starts small and doubles with each
// growth, so a small append to a large buffer stays cheap and a large text grows in few steps.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), len_(s.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(len_); }

  // Room for n more bytes; returns where they go. Commit the end of what was written.
  char* Room(size_t n) {
    if (s_.size() - len_ < n) Grow(n);
    return s_.data() + len_;
  }
  void Commit(char* end) { len_ = static_cast<size_t>(end - s_.data()); }

  void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  void Put(std::string_view v) {
    std::memcpy(Room(v.size()), v.data(), v.size());
    len_ += v.size();
  }
  // For the separators and words: a few bytes, copied without a call.
  void PutShort(std::string_view v) {
    char* o = Room(v.size());
    for (char c : v) *o++ = c;
    len_ += v.size();
  }

 private:
  static constexpr size_t kMaxAhead = size_t{1} << 20;

  [[gnu::noinline]] void Grow(size_t n) {
    s_.resize(len_ + n + ahead_);
    ahead_ = std::min(ahead_ * 2, kMaxAhead);
  }

  std::string& s_;
  size_t len_;
  size_t ahead_ = 256;
};

char* PutU16(char* o, uint32_t u) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHex[(u >> 12) & 0xf];
  o[3] = kHex[(u >> 8) & 0xf];
  o[4] = kHex[(u >> 4) & 0xf];
  o[5] = kHex[u & 0xf];
  return o + 6;
}

// The \u escape of one character; characters above U+FFFF as a surrogate pair.
char* PutEscape(char* o, uint32_t c) {
  if (c <= 0xffff) return PutU16(o, c);
  o = PutU16(o, 0xd800 + ((c - 0x10000) >> 10));
  return PutU16(o, 0xdc00 + (c & 0x3ff));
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

// Input is handled in blocks so that the room made ahead stays small: a byte never takes
// more than 6 output bytes, a sequence of up to 4 bytes at a block's end at most 12.
constexpr size_t kBlock = 4096;

void PutString(Out& out, std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  out.Put('"');
  while (p < end) {
    const unsigned char* stop = p + std::min<size_t>(kBlock, static_cast<size_t>(end - p));
    char* o = out.Room(static_cast<size_t>(stop - p) * 6 + 16);
    while (p < stop) {
      unsigned char c = *p;
      if (kPlain[c]) {
        *o++ = static_cast<char>(c);
        ++p;
        continue;
      }
      char e = 0;
      switch (c) {
        case '"':
          e = '"';
          break;
        case '\\':
          e = '\\';
          break;
        case '\b':
          e = 'b';
          break;
        case '\t':
          e = 't';
          break;
        case '\n':
          e = 'n';
          break;
        case '\f':
          e = 'f';
          break;
        case '\r':
          e = 'r';
          break;
      }
      if (e) {
        o[0] = '\\';
        o[1] = e;
        o += 2;
        ++p;
      } else if (c < 0x80) {
        o = PutU16(o, c);
        ++p;
      } else {
        uint32_t cp = 0;
        size_t len = DecodeUtf8(p, end, &cp);
        if (len == 0) {
          o = PutU16(o, 0xfffd);
          ++p;
        } else {
          o = PutEscape(o, cp);
          p += len;
        }
      }
    }
    out.Commit(o);
  }
  out.Put('"');
}

// "00" to "99", for writing two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void Put2(char* o, uint32_t x) { std::memcpy(o, kDigitPairs.data() + 2 * x, 2); }

// Exactly 8 digits of x < 10^8, leading zeros included; the halves are independent work.
void Put8(char* o, uint32_t x) {
  uint32_t a = x / 10000;
  uint32_t b = x % 10000;
  Put2(o, a / 100);
  Put2(o + 2, a % 100);
  Put2(o + 4, b / 100);
  Put2(o + 6, b % 100);
}

// The digits of x < 10^8 without leading zeros.
char* PutUpTo8(char* o, uint32_t x) {
  int n = x < 10         ? 1
          : x < 100      ? 2
          : x < 1000     ? 3
          : x < 10000    ? 4
          : x < 100000   ? 5
          : x < 1000000  ? 6
          : x < 10000000 ? 7
                         : 8;
  char* end = o + n;
  char* p = end;
  while (x >= 100) {
    p -= 2;
    Put2(p, x % 100);
    x /= 100;
  }
  if (x >= 10) {
    Put2(p - 2, x);
  } else {
    p[-1] = static_cast<char>('0' + x);
  }
  return end;
}

// The decimal digits of v (up to 20); returns the end.
char* PutDigits(char* o, uint64_t v) {
  if (v < 100000000) return PutUpTo8(o, static_cast<uint32_t>(v));
  uint64_t hi = v / 100000000;
  auto lo = static_cast<uint32_t>(v % 100000000);
  if (hi < 100000000) {
    o = PutUpTo8(o, static_cast<uint32_t>(hi));
  } else {
    o = PutUpTo8(o, static_cast<uint32_t>(hi / 100000000));
    Put8(o, static_cast<uint32_t>(hi % 100000000));
    o += 8;
  }
  Put8(o, lo);
  return o + 8;
}

char* PutInt(char* o, int64_t i) {
  auto u = static_cast<uint64_t>(i);
  if (i < 0) {
    *o++ = '-';
    u = 0 - u;
  }
  return PutDigits(o, u);
}

void PutFloat(Out& out, double f) {
  if (std::isnan(f)) return out.Put("NaN");
  if (std::isinf(f)) return out.Put(f > 0 ? "Infinity" : "-Infinity");
  char* o = out.Room(32);
  if (std::signbit(f)) *o++ = '-';
  if (f == 0) {
    std::memcpy(o, "0.0", 3);
    return out.Commit(o + 3);
  }
  detail::Decimal d = detail::ShortestDecimal(f);
  char digits[20];
  auto n = static_cast<int>(PutDigits(digits, d.digits) - digits);
  int exp = d.exponent + n - 1;  // the exponent in d.ddd form
  if (exp < -4 || exp > 15) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a >= 100) *o++ = static_cast<char>('0' + a / 100);
    *o++ = static_cast<char>('0' + a / 10 % 10);
    *o++ = static_cast<char>('0' + a % 10);
  } else if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int k = -exp - 1; k > 0; --k) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
  } else if (n <= exp + 1) {
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
    for (int k = n; k <= exp; ++k) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else {
    std::memcpy(o, digits, static_cast<size_t>(exp + 1));
    o += exp + 1;
    *o++ = '.';
    std::memcpy(o, digits + exp + 1, static_cast<size_t>(n - exp - 1));
    o += n - exp - 1;
  }
  out.Commit(o);
}

// Names the offending C++ type in the failure text: a null list or object pointer is the only
// value a Value can hold that the model does not know.
[[noreturn]] void CannotEncode(const char* type) {
  throw Error(fmt::format("pyjson: cannot encode {}", type));
}

// One encoding run: the style with its separators measured once.
class Writer {
 public:
  Writer(Out& out, const Style& style)
      : out_(out), sort_(style.sort_keys), item_sep_(style.item_sep), key_sep_(style.key_sep) {}

  void WriteValue(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        return out_.PutShort("null");
      case Kind::kBool:
        return out_.PutShort(v.AsBool() ? std::string_view("true") : std::string_view("false"));
      case Kind::kInt: {
        char* o = out_.Room(24);
        out_.Commit(PutInt(o, *v.GetInt()));
        return;
      }
      case Kind::kBigInt:
        return out_.Put(v.AsBigInt().str());
      case Kind::kFloat:
        return PutFloat(out_, *v.GetFloat());
      case Kind::kString:
        return PutString(out_, *v.GetString());
      case Kind::kList: {
        if (const LazyListPtr& lazy = v.LazyListOf()) {
          if (std::shared_ptr<const ListSource> source = lazy->Pending()) {
            return WriteSource(*source);
          }
        }
        const List* l = v.GetList();
        if (!l) CannotEncode("pyjson::ListPtr(nullptr)");
        return WriteList(*l);
      }
      case Kind::kObject: {
        const Object* o = v.GetObject();
        if (!o) CannotEncode("pyjson::ObjectPtr(nullptr)");
        return WriteObject(*o);
      }
    }
    CannotEncode("pyjson::Value");
  }

  void WriteList(const List& items) {
    out_.Put('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_.PutShort(item_sep_);
      WriteValue(items[i]);
    }
    out_.Put(']');
  }

  // A lazy list not yet made, written item by item from its source as its list would be.
  void WriteSource(const ListSource& source) {
    out_.Put('[');
    const size_t n = source.Size();
    for (size_t i = 0; i < n; ++i) {
      if (i) out_.PutShort(item_sep_);
      WriteValue(source.Item(i));
    }
    out_.Put(']');
  }

  void WriteObject(const Object& o) {
    const auto& entries = o.entries();
    out_.Put('{');
    if (sort_ && entries.size() > 1 && !KeysInOrder(entries)) {
      // Small objects sort on the stack; the object itself is never reordered.
      constexpr size_t kSmall = 32;
      std::array<const Object::Entry*, kSmall> small;
      std::vector<const Object::Entry*> large;
      const Object::Entry** sorted = small.data();
      if (entries.size() > kSmall) {
        large.resize(entries.size());
        sorted = large.data();
      }
      for (size_t i = 0; i < entries.size(); ++i) sorted[i] = &entries[i];
      // std::string compares through char_traits<char>, which orders bytes as unsigned char.
      std::sort(sorted, sorted + entries.size(),
                [](const auto* a, const auto* b) { return a->key < b->key; });
      for (size_t i = 0; i < entries.size(); ++i) Member(*sorted[i], i == 0);
    } else {
      for (size_t i = 0; i < entries.size(); ++i) Member(entries[i], i == 0);
    }
    out_.Put('}');
  }

 private:
  static bool KeysInOrder(const std::vector<Object::Entry>& entries) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!(entries[i - 1].key < entries[i].key)) return false;
    }
    return true;
  }

  void Member(const Object::Entry& e, bool first) {
    if (!first) out_.PutShort(item_sep_);
    PutString(out_, e.key);
    out_.PutShort(key_sep_);
    WriteValue(e.value);
  }

  Out& out_;
  bool sort_;
  std::string_view item_sep_;
  std::string_view key_sep_;
};

}  // namespace

std::string& AppendString(std::string& dst, std::string_view text) {
  Out out(dst);
  PutString(out, text);
  return dst;
}

std::string& AppendFloat(std::string& dst, double f) {
  Out out(dst);
  PutFloat(out, f);
  return dst;
}

std::string Repr(double f) {
  std::string s;
  AppendFloat(s, f);
  return s;
}

std::string& AppendValue(std::string& dst, const Value& v, const Style& style) {
  Out out(dst);
  Writer(out, style).WriteValue(v);
  return dst;
}

namespace detail {

std::string& AppendObject(std::string& dst, const Object& o, const Style& style) {
  Out out(dst);
  Writer(out, style).WriteObject(o);
  return dst;
}

}  // namespace detail

std::string EncodeWith(const Value& v, const Style& style) {
  std::string text;
  AppendValue(text, v, style);
  if (style.final_line) text.push_back('\n');
  return text;
}

}  // namespace pyjson
