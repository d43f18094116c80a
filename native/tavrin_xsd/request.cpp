#include "tavrin_xsd/request.h"

#include <new>

namespace tavrin_xsd {
namespace {

// Values of unknown keys may nest this deep (the value itself is depth 1).
constexpr int kMaxDepth = 32;
// A version above this is refused before the next digit is taken.
constexpr int64_t kMaxVersionBeforeDigit = 100'000'000'000'000;

[[noreturn]] void Fail(const char* message) { throw RequestError(message); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view frame) : s_(frame) {}

  void ReadObject(ValidatorRequest& request) {
    SkipSpace();
    if (AtEnd() || s_[pos_] != '{') Fail("Request must be a JSON object");
    ++pos_;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == '}') return;
    for (;;) {
      SkipSpace();
      ReadString(key_);
      SkipSpace();
      if (AtEnd() || s_[pos_] != ':') Fail("Expected ':' in request");
      ++pos_;
      SkipSpace();
      ReadMember(request);
      SkipSpace();
      if (!AtEnd() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (!AtEnd() && s_[pos_] == '}') return;
      Fail("Malformed request");
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t Left() const { return s_.size() - pos_; }

  void SkipSpace() {
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  void ReadMember(ValidatorRequest& request) {
    if (key_ == "id") {
      request.id.clear();
      std::string value;
      ReadString(value);
      request.id = std::move(value);
    } else if (key_ == "op") {
      ReadOptional(request.op);
    } else if (key_ == "schema_path") {
      ReadOptional(request.schema_path);
    } else if (key_ == "source_path") {
      ReadOptional(request.source_path);
    } else if (key_ == "version") {
      request.version = ReadInteger();
    } else {
      SkipValue(1);
    }
  }

  // The earlier value is gone before the new one is read, so a faulty repeat leaves none.
  void ReadOptional(std::optional<std::string>& field) {
    field.reset();
    std::string value;
    ReadString(value);
    field = std::move(value);
  }

  int64_t ReadInteger() {
    bool negative = false;
    if (!AtEnd() && s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    int64_t value = 0;
    size_t digits = 0;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (value > kMaxVersionBeforeDigit) Fail("Number too large in request");
      value = value * 10 + (s_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0) Fail("Expected a number in request");
    if (!AtEnd() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      Fail("Expected an integer in request");
    }
    return negative ? -value : value;
  }

  // Reads a string literal into `out` (replacing its contents), cut at its first zero byte.
  void ReadString(std::string& out) {
    out.clear();
    if (AtEnd() || s_[pos_] != '"') Fail("Expected a string in request");
    ++pos_;
    for (;;) {
      // Copy the run up to the next quote or backslash in one go.
      size_t run = pos_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\') ++run;
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (AtEnd()) Fail("Unterminated string in request");
      if (s_[pos_] == '"') {
        ++pos_;
        break;
      }
      ++pos_;  // the backslash
      if (AtEnd()) Fail("Unterminated string in request");
      char c = s_[pos_++];
      switch (c) {
        case '"':
        case '/':
        case '\\':
          out += c;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          AppendUtf8(out, ReadUnicodeEscape());
          break;
        default:
          Fail("Invalid escape in request");
      }
    }
    size_t zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
  }

  // Four hexadecimal digits at the position; -1 when one is not a digit.
  int32_t Hex4(size_t at) const {
    int32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      int d = HexValue(s_[at + i]);
      if (d < 0) return -1;
      value = value * 16 + d;
    }
    return value;
  }

  // After "\u": the code point of the escape, joining a surrogate pair.
  uint32_t ReadUnicodeEscape() {
    if (Left() < 4) Fail("Truncated \\u escape in request");
    int32_t unit = Hex4(pos_);
    if (unit < 0) Fail("Invalid \\u escape in request");
    pos_ += 4;
    if (unit >= 0xDC00 && unit <= 0xDFFF) Fail("Unpaired surrogate in request");
    if (unit < 0xD800 || unit > 0xDBFF) return static_cast<uint32_t>(unit);
    if (Left() < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
      Fail("Unpaired surrogate in request");
    int32_t low = Hex4(pos_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) Fail("Unpaired surrogate in request");
    pos_ += 6;
    return static_cast<uint32_t>((unit - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000);
  }

  bool Next(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  void SkipValue(int depth) {
    SkipSpace();
    if (depth > kMaxDepth) Fail("Request nests too deeply");
    if (AtEnd()) Fail("Truncated request");
    char c = s_[pos_];
    if (c == '"') {
      ReadString(scratch_);
      return;
    }
    if (Next("true") || Next("null")) {
      pos_ += 4;
      return;
    }
    if (Next("false")) {
      pos_ += 5;
      return;
    }
    if (c != '[' && c != '{') {
      size_t start = pos_;
      while (!AtEnd() &&
             std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) {
        ++pos_;
      }
      if (pos_ == start) Fail("Malformed request");
      return;
    }
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    ++pos_;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == close) {
      ++pos_;
      return;
    }
    for (;;) {
      if (object) {
        SkipSpace();
        ReadString(scratch_);
        SkipSpace();
        if (AtEnd() || s_[pos_] != ':') Fail("Expected ':' in request");
        ++pos_;
      }
      SkipValue(depth + 1);
      SkipSpace();
      if (!AtEnd() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (!AtEnd() && s_[pos_] == close) {
        ++pos_;
        return;
      }
      Fail("Malformed request");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string key_;      // the current member's key
  std::string scratch_;  // strings that are checked and dropped
};

}  // namespace

void ReadRequest(std::string_view frame, ValidatorRequest& request) {
  try {
    Reader(frame).ReadObject(request);
  } catch (const std::bad_alloc&) {
    throw RequestError("Out of memory reading the request");
  }
}

}  // namespace tavrin_xsd
