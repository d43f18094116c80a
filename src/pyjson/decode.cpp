// The parser: one JSON text, with NaN and infinities, exact big integers, and fixed failure
// texts that point at the byte where the fault was found.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "pyjson/internal.h"
#include "pyjson/measure.h"
#include "pyjson/value.h"

namespace pyjson {
namespace {

// What one heap allocation costs beyond the bytes asked for (the allocator's own header), and
// a shared list's or object's control block: the budget counts both.
constexpr uint64_t kAllocOverhead = 16;
constexpr uint64_t kSharedOverhead = 16 + kAllocOverhead;
// The strings the standard library keeps inside the string itself, without an allocation.
constexpr size_t kInlineChars = 15;
// The key index's slots per member of a large object, with room for its growth.
constexpr uint64_t kIndexBytesPerMember = 24;
// The longest integer literal read, as Python's own conversion limit: turning a longer one into
// a number (and back into text) costs time that grows with the square of its length.
constexpr size_t kMaxIntegerDigits = 4300;

// Bytes that end a plain run inside a string: '"', '\' and the control characters.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr auto kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of decimal digits from i, eight bytes a time while eight remain: numbers
// are most of a document's bytes, and a loop that tests byte by byte mispredicts its exit on
// every number.
size_t DigitsEnd(const char* p, size_t i, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Each byte less '0' is 0 to 9 for a digit; the sum below sets a byte's top bit for any
    // other value without carrying into the next byte.
    const uint64_t x = w ^ 0x3030303030303030;
    const uint64_t other = (((x & 0x7f7f7f7f7f7f7f7f) + 0x7676767676767676) | x) & kHigh;
    if (other != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(other)) / 8;
      } else {
        return i + static_cast<size_t>(std::countl_zero(other)) / 8;
      }
    }
    i += 8;
  }
  while (i < n && IsDigit(p[i])) ++i;
  return i;
}

// The exact value of a run of decimal digits, 18 at a time.
BigInt BigFromDigits(const char* p, const char* end, bool neg) {
  BigInt b = 0;
  auto head = static_cast<size_t>(end - p) % 18;
  if (head == 0) head = 18;
  while (p < end) {
    uint64_t chunk = 0;
    uint64_t scale = 1;
    for (const char* q = p + head; p < q; ++p) {
      chunk = chunk * 10 + static_cast<uint64_t>(*p - '0');
      scale *= 10;
    }
    b *= scale;
    b += chunk;
    head = 18;
  }
  if (neg) b = -b;
  return b;
}

class Parser {
 public:
  using Index = detail::ObjectAccess::Index;

  Parser(std::string_view data, const Budget& budget)
      : p_(data.data()), n_(data.size()), budget_(budget) {}

  Value Run() {
    SkipSpace();
    Value v = ReadValue(0);
    SkipSpace();
    if (pos_ < n_) Fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] static void Fail(const char* msg, size_t at) {
    throw Error(fmt::format("pyjson: {} at char {}", msg, at));
  }

  // Counts bytes about to be built for the text from at on (len bytes of it, when the bytes
  // are a copy of that text): past the budget, the decode stops at the byte where it passed.
  void Spend(uint64_t bytes, size_t at, size_t len = 0) {
    const uint64_t left = budget_.bytes - built_;
    if (bytes <= left) {
      built_ += bytes;
      return;
    }
    const size_t inside = static_cast<size_t>(std::min<uint64_t>(left, len));
    throw BudgetError(
        fmt::format("pyjson: Decode budget exceeded: more than {} bytes built at char {}",
                    budget_.bytes, at + inside));
  }

  // A string of len bytes made of the text from at on.
  void SpendString(size_t len, size_t at) {
    if (len > kInlineChars) Spend(len + 1 + kAllocOverhead, at, len);
  }

  // Room for need items in one of the parser's stacks, counted as it grows. Each growth
  // counts its whole new block: the blocks it leaves behind stay with the allocator, which keeps
  // them for the rest of the process more often than not (the stacks hold only the items of
  // the open lists and objects: little, for any real text).
  template <typename V>
  void StackRoom(V& stack, size_t need, size_t at) {
    if (need <= stack.capacity()) return;
    const size_t cap = std::max(need, stack.capacity() * 2);
    Spend(cap * sizeof(typename V::value_type) + kAllocOverhead, at);
    stack.reserve(cap);
  }

  // The end of the string whose text goes on at from: its closing quote, or the end of the
  // text. What an escaped string makes is never longer than its text.
  size_t StringEnd(size_t from) const {
    size_t j = from;
    while (j < n_) {
      const char c = p_[j];
      if (c == '"') return j;
      j += c == '\\' ? 2 : 1;
    }
    return n_;
  }

  // Room in the string scratch for the whole string whose text runs from at to end: one block,
  // counted whole when it grows, as a stack's.
  void ScratchRoom(size_t at, size_t end) {
    const size_t len = end - at;
    if (len <= scratch_.capacity()) return;
    Spend(len + 1 + kAllocOverhead, at, len);
    scratch_.reserve(len);
  }

  // The scanning loops work on a local copy of the position and store it once: the text is
  // read through a char pointer, which may alias the member, so a loop on pos_ itself would
  // write it back on every byte.
  void SkipSpace() {
    size_t i = pos_;
    while (i < n_) {
      char c = p_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i;
    }
    pos_ = i;
  }

  bool Word(std::string_view w) const {
    return n_ - pos_ >= w.size() && std::memcmp(p_ + pos_, w.data(), w.size()) == 0;
  }

  Value ReadValue(int depth) {
    if (depth > budget_.depth) Fail("maximum recursion depth exceeded", pos_);
    if (pos_ >= n_) Fail("Expecting value", pos_);
    if (++made_ > budget_.values) {
      throw BudgetError(fmt::format(
          "pyjson: Decode budget exceeded: more than {} values at char {}", budget_.values, pos_));
    }
    switch (p_[pos_]) {
      case '{':
        return ReadObject(depth);
      case '[':
        return ReadList(depth);
      case '"':
        return Value(ReadString());
      case 'n':
        if (Word("null")) {
          pos_ += 4;
          return Value();
        }
        break;
      case 't':
        if (Word("true")) {
          pos_ += 4;
          return Value(true);
        }
        break;
      case 'f':
        if (Word("false")) {
          pos_ += 5;
          return Value(false);
        }
        break;
      case 'N':
        if (Word("NaN")) {
          pos_ += 3;
          return Value(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (Word("Infinity")) {
          pos_ += 8;
          return Value(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (Word("-Infinity")) {
          pos_ += 9;
          return Value(-std::numeric_limits<double>::infinity());
        }
        return ReadNumber();
      default:
        if (IsDigit(p_[pos_])) return ReadNumber();
    }
    Fail("Expecting value", pos_);
  }

  Value ReadNumber() {
    const size_t s = pos_;
    size_t i = s;
    const bool neg = p_[i] == '-';
    if (neg) ++i;
    const size_t int_start = i;
    if (i < n_ && p_[i] == '0') {
      ++i;
    } else {
      i = DigitsEnd(p_, i, n_);
      if (i == int_start) Fail("Expecting value", s);
    }
    const size_t int_end = i;
    bool is_float = false;
    if (i + 1 < n_ && p_[i] == '.' && IsDigit(p_[i + 1])) {
      is_float = true;
      i = DigitsEnd(p_, i + 2, n_);
    }
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
      size_t q = i + 1;
      if (q < n_ && (p_[q] == '+' || p_[q] == '-')) ++q;
      const size_t digits = q;
      while (q < n_ && IsDigit(p_[q])) ++q;
      if (q > digits) {
        is_float = true;
        i = q;
      }
    }
    pos_ = i;
    if (!is_float) return IntegerValue(int_start, int_end, neg);
    return FloatValue(s);
  }

  Value IntegerValue(size_t int_start, size_t int_end, bool neg) {
    size_t ndigits = int_end - int_start;
    if (ndigits <= 18) {
      int64_t v = 0;
      for (size_t i = int_start; i < int_end; ++i) v = v * 10 + (p_[i] - '0');
      return Value(neg ? -v : v);
    }
    if (ndigits == 19) {
      uint64_t v = 0;
      for (size_t i = int_start; i < int_end; ++i) v = v * 10 + static_cast<uint64_t>(p_[i] - '0');
      // 19 digits never exceed 2^64, so v is exact here.
      constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
      if (!neg && v <= kLimit) return Value(static_cast<int64_t>(v));
      if (neg && v <= kLimit + 1) return Value(static_cast<int64_t>(0 - v));
    }
    if (ndigits > kMaxIntegerDigits) {
      throw Error(fmt::format(
          "pyjson: Exceeds the limit ({} digits) for integer string conversion: value has {} "
          "digits",
          kMaxIntegerDigits, ndigits));
    }
    // The digits' limbs (about 0.42 bytes a digit, with the room the conversion leaves), their
    // allocation and the shared box around them.
    Spend(sizeof(BigInt) + kSharedOverhead + kAllocOverhead + ndigits + 16, int_start);
    return Value::FromBigInt(BigFromDigits(p_ + int_start, p_ + int_end, neg));
  }

  Value FloatValue(size_t s) {
    double d = 0;
    auto r = std::from_chars(p_ + s, p_ + pos_, d, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == p_ + pos_) return Value(d);
    if (r.ec != std::errc::result_out_of_range || r.ptr != p_ + pos_) Fail("Invalid number", pos_);
    // Out of range: overflow when the first significant digit, once the exponent is applied,
    // sits at or above the units place; underflow otherwise.
    bool neg = p_[s] == '-';
    int64_t before_point = 0;  // mantissa digits before the point
    int64_t leading_zeros = 0;
    bool significant = false;
    bool after_point = false;
    size_t i = neg ? s + 1 : s;
    for (; i < pos_ && p_[i] != 'e' && p_[i] != 'E'; ++i) {
      if (p_[i] == '.') {
        after_point = true;
        continue;
      }
      if (!after_point) ++before_point;
      if (p_[i] != '0') significant = true;
      if (!significant) ++leading_zeros;
    }
    int64_t exp = 0;
    if (i < pos_) {
      size_t j = i + 1;
      bool exp_neg = p_[j] == '-';
      if (p_[j] == '+' || p_[j] == '-') ++j;
      for (; j < pos_; ++j) {
        if (exp < 1000000000) exp = exp * 10 + (p_[j] - '0');
      }
      if (exp_neg) exp = -exp;
    }
    double mag =
        before_point - 1 - leading_zeros + exp >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return Value(neg ? -mag : mag);
  }

  std::string ReadString() {
    size_t q = pos_;
    size_t i = pos_ + 1;
    auto u = reinterpret_cast<const unsigned char*>(p_);
    while (i < n_ && !kStringStop[u[i]]) ++i;
    if (i < n_ && p_[i] == '"') {
      SpendString(i - q - 1, q + 1);
      pos_ = i + 1;
      return std::string(p_ + q + 1, i - q - 1);
    }
    std::string& buf = scratch_;
    buf.clear();
    ScratchRoom(q + 1, std::min(StringEnd(i), n_));
    buf.assign(p_ + q + 1, i - q - 1);
    pos_ = i;
    for (;;) {
      if (pos_ >= n_) Fail("Unterminated string starting", q);
      char c = p_[pos_];
      if (c == '"') {
        SpendString(buf.size(), pos_);
        ++pos_;
        return std::string(buf);
      }
      if (static_cast<unsigned char>(c) < 0x20) Fail("Invalid control character", pos_);
      if (c == '\\') {
        ++pos_;
        if (pos_ >= n_) Fail("Unterminated string starting", q);
        char e = p_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            buf.push_back(e);
            break;
          case 'b':
            buf.push_back('\b');
            break;
          case 'f':
            buf.push_back('\f');
            break;
          case 'n':
            buf.push_back('\n');
            break;
          case 'r':
            buf.push_back('\r');
            break;
          case 't':
            buf.push_back('\t');
            break;
          case 'u':
            AppendUTF8(buf, UnicodeEscape());
            break;
          default:
            Fail("Invalid \\escape", pos_);
        }
        continue;
      }
      size_t end = pos_;
      while (end < n_ && !kStringStop[u[end]]) ++end;
      buf.append(p_ + pos_, end - pos_);
      pos_ = end;
    }
  }

  // Four hex digits at at, or -1.
  int32_t Hex4(size_t at) const {
    if (n_ - at < 4) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t h = kHexValue[static_cast<unsigned char>(p_[at + k])];
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  // pos_ is just past the 'u'; returns the code point, U+FFFD for a lone surrogate.
  uint32_t UnicodeEscape() {
    int32_t c = Hex4(pos_);
    if (c < 0) Fail("Invalid \\uXXXX escape", pos_);
    pos_ += 4;
    if (c >= 0xd800 && c <= 0xdbff) {
      if (n_ - pos_ >= 2 && p_[pos_] == '\\' && p_[pos_ + 1] == 'u') {
        int32_t low = Hex4(pos_ + 2);
        if (low >= 0xdc00 && low <= 0xdfff) {
          pos_ += 6;
          return 0x10000 + ((static_cast<uint32_t>(c) - 0xd800) << 10) +
                 (static_cast<uint32_t>(low) - 0xdc00);
        }
      }
      return 0xfffd;
    }
    if (c >= 0xdc00 && c <= 0xdfff) return 0xfffd;
    return static_cast<uint32_t>(c);
  }

  // After a list element or an object member: true past a ',' and the white space after it,
  // false past the closing bracket.
  bool MoreItems(char close) {
    SkipSpace();
    if (pos_ < n_) {
      char c = p_[pos_];
      if (c == ',') {
        ++pos_;
        SkipSpace();
        return true;
      }
      if (c == close) {
        ++pos_;
        return false;
      }
    }
    Fail("Expecting ',' delimiter", pos_);
  }

  Value ReadList(int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < n_ && p_[pos_] == ']') {
      Spend(sizeof(List) + kSharedOverhead, pos_);
      ++pos_;
      return Value(NewList());
    }
    size_t base = values_.size();
    do {
      Value item = ReadValue(depth + 1);
      StackRoom(values_, values_.size() + 1, pos_);
      values_.push_back(std::move(item));
    } while (MoreItems(']'));
    Spend(sizeof(List) + kSharedOverhead + (values_.size() - base) * sizeof(Value) + kAllocOverhead,
          pos_);
    auto list = std::make_shared<List>(std::make_move_iterator(values_.begin() + base),
                                       std::make_move_iterator(values_.end()));
    values_.erase(values_.begin() + static_cast<ptrdiff_t>(base), values_.end());
    return Value(std::move(list));
  }

  // Adds one member to the object whose members start at base in stack_. Once the object has
  // more than kIndexAfter members, seen indexes them (and becomes the object's own index).
  void Member(size_t base, Index& seen, std::string key, Value value) {
    ptrdiff_t found = -1;
    const uint64_t hash = seen ? Index::Hash(key) : 0;
    if (seen) {
      found = seen.Find(stack_.data() + base, key, hash);
    } else {
      for (size_t i = base; i < stack_.size(); ++i) {
        if (stack_[i].key == key) {
          found = static_cast<ptrdiff_t>(i - base);
          break;
        }
      }
    }
    if (found >= 0) {
      stack_[base + static_cast<size_t>(found)].value = std::move(value);
      return;
    }
    StackRoom(stack_, stack_.size() + 1, pos_);
    stack_.push_back(Object::Entry{std::move(key), std::move(value)});
    const size_t count = stack_.size() - base;
    if (count > Object::kIndexAfter) Spend(kIndexBytesPerMember, pos_);
    if (seen) {
      seen.Add(hash, count - 1, count);
    } else if (count > Object::kIndexAfter) {
      seen = Index::Of(stack_.data() + base, count);
    }
  }

  // On a failure the whole parser is dropped, so the member stack needs no cutting back then.
  Value ReadObject(int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < n_ && p_[pos_] == '}') {
      Spend(sizeof(Object) + kSharedOverhead, pos_);
      ++pos_;
      return Value(NewObject());
    }
    size_t base = stack_.size();
    Index seen;
    do {
      if (pos_ >= n_ || p_[pos_] != '"') {
        Fail("Expecting property name enclosed in double quotes", pos_);
      }
      std::string key = ReadString();
      SkipSpace();
      if (pos_ >= n_ || p_[pos_] != ':') Fail("Expecting ':' delimiter", pos_);
      ++pos_;
      SkipSpace();
      Value value = ReadValue(depth + 1);
      Member(base, seen, std::move(key), std::move(value));
    } while (MoreItems('}'));
    Spend(sizeof(Object) + kSharedOverhead + (stack_.size() - base) * sizeof(Object::Entry) +
              kAllocOverhead,
          pos_);
    std::vector<Object::Entry> entries(std::make_move_iterator(stack_.begin() + base),
                                       std::make_move_iterator(stack_.end()));
    stack_.erase(stack_.begin() + static_cast<ptrdiff_t>(base), stack_.end());
    return Value(detail::ObjectAccess::Adopt(std::move(entries), std::move(seen)));
  }

  const char* p_;
  size_t n_;
  size_t pos_ = 0;
  const Budget budget_;
  uint64_t built_ = 0;  // bytes counted against budget_.bytes
  uint64_t made_ = 0;   // values counted against budget_.values
  std::vector<Object::Entry> stack_;
  std::vector<Value> values_;
  std::string scratch_;
};

// ---- Measures: the parser's counts, from the value its text was written from ----------------

// The stack blocks a parser stack of items of `size` bytes is counted for when at most `peak`
// items are on it at once: it grows by doubling from one item (StackRoom).
uint64_t StackBlocks(uint64_t peak, uint64_t size) {
  uint64_t spent = 0;
  for (uint64_t cap = 1; peak > 0; cap *= 2) {
    spent += cap * size + kAllocOverhead;
    if (cap >= peak) break;
  }
  return spent;
}

// The scratch blocks counted for the escaped strings met, given those longer than all before
// them in order (ScratchRoom; the string grows to at least twice its capacity, from the
// characters it holds without an allocation).
uint64_t ScratchBlocks(const std::vector<uint64_t>& escaped) {
  uint64_t spent = 0;
  uint64_t cap = kInlineChars;
  for (uint64_t len : escaped) {
    if (len <= cap) continue;
    spent += len + 1 + kAllocOverhead;
    cap = std::max(len, 2 * cap);
  }
  return spent;
}

// What the parser builds for one string of the text AppendString writes for `text`: the length
// of the literal between its quotes when it holds an escape (the parser's scratch takes it
// whole), or 0; and the length of the string it makes.
struct StringCost {
  uint64_t escaped;
  uint64_t made;
};

StringCost CostOfString(std::string_view text) {
  auto u = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size() && u[i] >= 0x20 && u[i] < 0x7f && u[i] != '"' && u[i] != '\\') ++i;
  if (i == text.size()) return {0, text.size()};
  std::string literal;
  AppendString(literal, text);
  const std::string_view body = std::string_view(literal).substr(1, literal.size() - 2);
  uint64_t made = 0;
  for (size_t j = 0; j < body.size();) {
    if (body[j] != '\\') {
      ++made, ++j;
      continue;
    }
    if (body[j + 1] != 'u') {
      ++made, j += 2;
      continue;
    }
    auto hex4 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        v = (v << 4) | static_cast<uint32_t>(kHexValue[static_cast<unsigned char>(body[at + k])]);
      }
      return v;
    };
    const uint32_t c = hex4(j + 2);
    j += 6;
    if (c >= 0xd800 && c <= 0xdbff && j + 6 <= body.size() && body[j] == '\\' &&
        body[j + 1] == 'u') {
      const uint32_t low = hex4(j + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        made += 4, j += 6;
        continue;
      }
    }
    made += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;  // a lone surrogate makes U+FFFD
  }
  return {body.size(), made};
}

}  // namespace

struct MeasureParts {
  static Measure Scalar(uint64_t bytes) {
    Measure m;
    m.values_ = 1;
    m.bytes_ = bytes;
    return m;
  }
  // A string's own cost, as a value or as a key (which is no value).
  static void AddString(Measure& m, std::string_view text) {
    const StringCost c = CostOfString(text);
    if (c.made > kInlineChars) m.bytes_ += c.made + 1 + kAllocOverhead;
    if (c.escaped > 0 && (m.escaped_.empty() || c.escaped > m.escaped_.back())) {
      m.escaped_.push_back(c.escaped);
    }
  }
  static Measure Integer(const BigInt& b) {
    std::string digits = b.str();
    if (!digits.empty() && digits[0] == '-') digits.erase(0, 1);
    const size_t n = digits.size();
    // What IntegerValue keeps as a plain integer costs nothing.
    if (n <= 18) return Scalar(0);
    if (n == 19 && b <= BigInt(INT64_MAX) && b >= BigInt(INT64_MIN)) return Scalar(0);
    return Scalar(sizeof(BigInt) + kSharedOverhead + kAllocOverhead + n + 16);
  }
};

void Measure::AddPart(const Measure& part) {
  values_ += part.values_;
  bytes_ += part.bytes_;
  for (uint64_t len : part.escaped_) {
    if (escaped_.empty() || len > escaped_.back()) escaped_.push_back(len);
  }
}

uint64_t Measure::Bytes() const {
  return bytes_ + StackBlocks(items_peak_, sizeof(Value)) +
         StackBlocks(members_peak_, sizeof(Object::Entry)) + ScratchBlocks(escaped_);
}

bool Measure::Within(const Budget& budget) const {
  return values_ <= budget.values && Bytes() <= budget.bytes && depth_ <= budget.depth;
}

void ListMeasure::Add(const Measure& item) {
  // While item n is read, the n items before it are on the parser's item stack.
  m_.AddPart(item);
  m_.items_peak_ = std::max({m_.items_peak_, n_ + item.items_peak_, n_ + 1});
  m_.members_peak_ = std::max(m_.members_peak_, item.members_peak_);
  m_.depth_ = std::max(m_.depth_, item.depth_ + 1);
  ++n_;
}

Measure ListMeasure::Done() const {
  Measure m = m_;
  m.values_ += 1;
  m.bytes_ += sizeof(List) + kSharedOverhead + (n_ > 0 ? n_ * sizeof(Value) + kAllocOverhead : 0);
  return m;
}

void ObjectMeasure::Add(std::string_view key, const Measure& value) {
  MeasureParts::AddString(m_, key);
  m_.AddPart(value);
  m_.members_peak_ = std::max({m_.members_peak_, n_ + value.members_peak_, n_ + 1});
  m_.items_peak_ = std::max(m_.items_peak_, value.items_peak_);
  m_.depth_ = std::max(m_.depth_, value.depth_ + 1);
  ++n_;
  if (n_ > Object::kIndexAfter) m_.bytes_ += kIndexBytesPerMember;
}

Measure ObjectMeasure::Done() const {
  Measure m = m_;
  m.values_ += 1;
  m.bytes_ +=
      sizeof(Object) + kSharedOverhead + (n_ > 0 ? n_ * sizeof(Object::Entry) + kAllocOverhead : 0);
  return m;
}

Measure Measure::Of(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
      return MeasureParts::Scalar(0);
    case Kind::kBigInt:
      return MeasureParts::Integer(v.AsBigInt());
    case Kind::kString: {
      Measure m = MeasureParts::Scalar(0);
      MeasureParts::AddString(m, *v.GetString());
      return m;
    }
    case Kind::kList: {
      ListMeasure list;
      if (const LazyListPtr& lazy = v.LazyListOf()) {
        if (std::shared_ptr<const ListSource> source = lazy->Pending()) {
          const size_t n = source->Size();
          for (size_t i = 0; i < n; ++i) list.Add(Of(source->Item(i)));
          return list.Done();
        }
      }
      const List* l = v.GetList();
      if (l == nullptr) throw Error("pyjson: cannot encode pyjson::ListPtr(nullptr)");
      for (const Value& item : *l) list.Add(Of(item));
      return list.Done();
    }
    case Kind::kObject: {
      const Object* o = v.GetObject();
      if (o == nullptr) throw Error("pyjson: cannot encode pyjson::ObjectPtr(nullptr)");
      ObjectMeasure object;
      for (const Object::Entry& e : o->entries()) object.Add(e.key, Of(e.value));
      return object.Done();
    }
  }
  throw Error("pyjson: cannot encode pyjson::Value");
}

Value Decode(std::string_view data) { return Parser(data, Budget::ForInput(data.size())).Run(); }

Value Decode(std::string_view data, const Budget& budget) { return Parser(data, budget).Run(); }

std::string& AppendUTF8(std::string& dst, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xe0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xf0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 4;
  }
  dst.append(buf, n);
  return dst;
}

}  // namespace pyjson
