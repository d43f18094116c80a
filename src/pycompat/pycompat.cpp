/*
 * Text conversions that follow Python's and Go's rules: integer parsing, quoted forms, strict
 * UTF-8 checks, trimming and form decoding. DecodeAt is the shared base of the strict side:
 * FirstUTF8Error walks a text with it to find bad runs, on which the decoding functions either
 * throw or call a replacement, while Repr and NumberText step through it directly. ParseInt
 * normalises its text, checks the syntax and then picks a machine or a big integer. TrimSpace and
 * GoQuote go through DecodeRune instead, and TrimIf has small sequence helpers of its own.
 */
#include "pycompat/pycompat.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "apperr/error.h"
#include "pycompat/utf8.h"

namespace pycompat {
namespace {

// Counted on the digits alone, without sign and underscores; exactly 4300 still pass.
constexpr size_t kMaxIntDigits = 4300;
// Counted in characters of the quoted form, not in bytes.
constexpr size_t kMaxReprInMessage = 200;
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

enum class Bad { kNone, kStartByte, kContinuation, kEndOfData };

const char* Reason(Bad bad) {
  switch (bad) {
    case Bad::kStartByte:
      return "invalid start byte";
    case Bad::kContinuation:
      return "invalid continuation byte";
    default:
      return "unexpected end of data";
  }
}

// One step of strict UTF-8 decoding at s[i]. Valid: bad is kNone, c the character and len its
// byte length. Invalid: len is the length of the bad run that starts at i.
struct Step {
  char32_t c;
  size_t len;
  Bad bad;
};

// i must lie inside s. Callers advance by len, which is at least 1 in every outcome, so their
// loops end.
Step DecodeAt(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1, Bad::kNone};
  // Refuses stray continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could begin just
  // overlong forms, and leads whose code points would pass U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return {0, 1, Bad::kStartByte};
  const size_t need = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  // The first continuation byte is narrower after some leads: that rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  switch (lead) {
    case 0xE0:
      lo = 0xA0;
      break;
    case 0xED:
      hi = 0x9F;
      break;
    case 0xF0:
      lo = 0x90;
      break;
    case 0xF4:
      hi = 0x8F;
      break;
    default:
      break;
  }
  // Keeps the lead's payload bits; each continuation byte then adds six. For E2 82 AC: 0x02, then
  // 0x82, then 0x20AC.
  char32_t c = lead & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
  for (size_t k = 1; k <= need; ++k) {
    // The bytes before the end were acceptable, so the whole remainder is one bad run.
    if (i + k >= s.size()) return {0, s.size() - i, Bad::kEndOfData};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The run stops before the offending byte, which may begin a character itself: in E2 41 the
    // run is one byte long and "A" is read next.
    if (b < lo || b > hi) return {0, k, Bad::kContinuation};
    c = (c << 6) | (b & 0x3F);
    // The narrowed range holds for the first continuation byte alone.
    lo = 0x80;
    hi = 0xBF;
  }
  return {c, need + 1, Bad::kNone};
}

// A half-open byte range: end is one past the last bad byte.
struct BadRun {
  size_t start;
  size_t end;
  Bad reason;
};

// The first bad byte run at or after from, or nullopt when the rest is valid.
std::optional<BadRun> FirstUTF8Error(std::string_view s, size_t from) {
  // `from` must be a character boundary, or the tail of a valid character would be reported as
  // bad.
  size_t i = from;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Step step = DecodeAt(s, i);
    if (step.bad != Bad::kNone) return BadRun{i, i + step.len, step.bad};
    i += step.len;
  }
  return std::nullopt;
}

std::string_view TrimBOM(std::string_view s) {
  // Removes one mark at most; a second one stays in the text.
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

// Appends '\\', the letter and value as `digits` lower-case hexadecimal digits.
void WriteHex(std::string& out, char letter, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  // Starts at the highest digit: 0xE9 with two digits shifts by 4 and then by 0, giving "e9".
  // Higher bits of value that do not fit are not written.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

struct ParsedDigits {
  bool negative = false;
  std::string digits;  // the digits alone, underscores removed
};

// Reads an ASCII integer text: white space, an optional sign, digits with single underscores
// between them, white space. nullopt when the text is not one.
std::optional<ParsedDigits> ParseASCIIInt(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && IsASCIISpace(static_cast<unsigned char>(s[i]))) ++i;
  ParsedDigits parsed;
  if (i < n && (s[i] == '+' || s[i] == '-')) parsed.negative = s[i++] == '-';
  bool after_underscore = true;  // also refuses an underscore before the first digit
  for (; i < n; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      parsed.digits += s[i];
      after_underscore = false;
    } else if (s[i] == '_') {
      // Two underscores in a row, or one before the first digit, end here; the check after the
      // loop catches one behind the last digit.
      if (after_underscore) return std::nullopt;
      after_underscore = true;
    } else {
      break;
    }
  }
  if (after_underscore || parsed.digits.empty()) return std::nullopt;
  while (i < n && IsASCIISpace(static_cast<unsigned char>(s[i]))) ++i;
  // Anything left after the trailing white space, such as the "x" of "12x", makes the text
  // invalid.
  if (i != n) return std::nullopt;
  return parsed;
}

// Quotes the caller's text as it came, not the normalised one, so the message shows what was
// really passed.
apperr::Error InvalidInt(std::string_view text, BadBytes bad) {
  return apperr::ValueError("invalid literal for int() with base 10: " +
                            TruncatedRepr(text, kMaxReprInMessage, bad));
}

}  // namespace

// Rewrites a number text in ASCII: decimal digits of any script become 0 to 9 and other white
// space a blank. ASCII characters pass unchecked, since the parser behind judges them; bad UTF-8
// or another non-ASCII character gives nullopt.
std::optional<std::string> NumberText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Step step = DecodeAt(text, i);
    if (step.bad != Bad::kNone) return std::nullopt;
    i += step.len;
    if (step.c <= 0x7F) {
      out += static_cast<char>(step.c);
    } else if (IsSpace(step.c)) {
      out += ' ';
    } else if (int d = DecimalValue(step.c); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return std::nullopt;
    }
  }
  // Trimming after the rewrite lets an ASCII test suffice, as wider spaces are blanks by now.
  size_t b = 0, e = out.size();
  while (b < e && IsASCIISpace(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && IsASCIISpace(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

pyjson::Value ParseInt(std::string_view text, BadBytes bad) {
  std::optional<std::string> plain = NumberText(text);
  std::optional<ParsedDigits> parsed;
  if (plain) parsed = ParseASCIIInt(*plain);
  if (!parsed) throw InvalidInt(text, bad);
  const std::string& digits = parsed->digits;
  // Checked before the conversion, whose cost grows faster than the number of digits.
  if (digits.size() > kMaxIntDigits) {
    throw apperr::ValueError(fmt::format(
        "Exceeds the limit ({} digits) for integer string conversion: value has {} digits",
        kMaxIntDigits, digits.size()));
  }
  // The largest 18-digit value, 10^18 - 1, is below the int64 limit of about 9.22 * 10^18, so
  // neither the loop nor the negation can overflow. Nineteen digits may not fit.
  if (digits.size() <= 18) {  // fits int64 with its sign
    int64_t v = 0;
    for (char d : digits) v = v * 10 + (d - '0');
    return parsed->negative ? -v : v;
  }
  pyjson::BigInt v(digits);
  if (parsed->negative) v = -v;
  return pyjson::Value::FromBigInt(std::move(v));
}

std::string Repr(std::string_view text, BadBytes bad) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen just when they save escaping: it's becomes "it's", but a text with
  // both kinds gets single quotes and an escaped single quote.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (size_t i = 0; i < text.size();) {
    Step step = DecodeAt(text, i);
    std::string_view bytes = text.substr(i, step.len);
    if (step.bad != Bad::kNone) {
      if (bad == BadBytes::kHex) {
        // Writes one byte and decodes afresh at the next, so every byte of a bad run ends up as
        // its own escape: a trailing E2 82 gives \xe2\x82.
        WriteHex(out, 'x', static_cast<unsigned char>(text[i]), 2);
        ++i;
        continue;
      }
      // Each byte of a bad run stands for one U+FFFD.
      step = {0xFFFD, 1, Bad::kNone};
      // Must replace the view as well, or the raw bad bytes would be copied into the output and
      // break its UTF-8.
      bytes = kReplacementChar;
    }
    i += step.len;
    const char32_t c = step.c;
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      WriteHex(out, 'x', c, 2);
    } else if (c < 0x7F || IsPrintable(c)) {
      out += bytes;
    } else if (c <= 0xFF) {
      WriteHex(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      WriteHex(out, 'u', c, 4);
    } else {
      WriteHex(out, 'U', c, 8);
    }
  }
  out += quote;
  return out;
}

// Keeps the first n characters of the quoted form. The opening quote counts, and a cut drops the
// closing one: abcd with n = 3 gives 'ab.
std::string TruncatedRepr(std::string_view text, size_t n, BadBytes bad) {
  std::string r = Repr(text, bad);
  // Repr's result is valid UTF-8: count lead bytes to find where character n starts.
  size_t chars = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    // chars is compared and raised on lead bytes alone, so the cut never falls inside a character.
    if ((static_cast<unsigned char>(r[i]) & 0xC0) != 0x80 && chars++ == n) {
      r.resize(i);
      break;
    }
  }
  return r;
}

// Returns the bytes unchanged when they are valid and throws on the first bad run otherwise.
std::string DecodeUTF8(std::string_view bytes) {
  std::optional<BadRun> bad = FirstUTF8Error(bytes, 0);
  if (!bad) return std::string(bytes);
  if (bad->end - bad->start == 1) {
    throw apperr::ValueError(fmt::format(
        "'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
        static_cast<unsigned char>(bytes[bad->start]), bad->start, Reason(bad->reason)));
  }
  // Positions are byte offsets from 0, and the last one is inclusive, hence end - 1.
  throw apperr::ValueError(fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}",
                                       bad->start, bad->end - 1, Reason(bad->reason)));
}

bool IsValidUTF8(std::string_view bytes) { return !FirstUTF8Error(bytes, 0); }

// The mark is removed before decoding, so positions in an error message count from behind it.
std::string DecodeUTF8Sig(std::string_view bytes) { return DecodeUTF8(TrimBOM(bytes)); }

std::string DecodeUTF8With(std::string_view bytes,
                           const std::function<std::string(std::string_view)>& replace) {
  std::string out;
  size_t pos = 0;
  while (std::optional<BadRun> bad = FirstUTF8Error(bytes, pos)) {
    out.append(bytes.substr(pos, bad->start - pos));
    // Called once per bad run, not per byte, and its result is appended without a check. A run is
    // never empty, so pos moves on each time.
    out += replace(bytes.substr(bad->start, bad->end - bad->start));
    pos = bad->end;
  }
  out.append(bytes.substr(pos));
  return out;
}

namespace {

// The code point of the well-formed UTF-8 sequence of `len` bytes at text[i], or U+FFFD.
char32_t SequenceAt(std::string_view text, size_t i, size_t len) {
  // A len of 0 comes from LeadLength on a continuation byte, which cannot begin a character.
  if (len == 0 || i + len > text.size()) return 0xFFFD;
  const auto b = static_cast<unsigned char>(text[i]);
  if (len == 1) return b < 0x80 ? b : 0xFFFD;
  // The mask follows from the length: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    const auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cont & 0x3F);
  }
  return c;
}

size_t LeadLength(unsigned char b) {
  return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
}

}  // namespace

// Returns a view into the caller's text. Malformed bytes and a real U+FFFD stop the trimming on
// either side, so they are kept.
std::string_view TrimIf(std::string_view text, bool (*is_space)(char32_t)) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t len = LeadLength(static_cast<unsigned char>(text[start]));
    const char32_t c = SequenceAt(text, start, len);
    if (c == 0xFFFD || !is_space(c)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    // Steps back over at most three continuation bytes to find the lead. For a trailing E3 80 80
    // it goes from the last byte to E3, whose length 3 ends exactly at `end`.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      begin--;
    }
    const size_t len = LeadLength(static_cast<unsigned char>(text[begin]));
    // The lead announces another length than the bytes found, so the tail is malformed and stays.
    if (begin + len != end) break;
    const char32_t c = SequenceAt(text, begin, len);
    if (c == 0xFFFD || !is_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string UnquotePlus(std::string_view text) {
  std::string plus(text);
  // Done before the escapes are decoded, so that a "+" written as %2B survives as a plus.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  if (plus.find('%') == std::string::npos) return plus;
  std::string bytes;
  bytes.reserve(plus.size());
  for (size_t i = 0; i < plus.size(); ++i) {
    // Both digits must be present and valid; otherwise the "%" is copied literally, as in "%4" or
    // "%zz".
    if (plus[i] == '%' && i + 2 < plus.size() && HexValue(plus[i + 1]) >= 0 &&
        HexValue(plus[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(plus[i + 1]) * 16 + HexValue(plus[i + 2])));
      i += 2;
    } else {
      bytes.push_back(plus[i]);
    }
  }
  // Validation waits until all bytes are collected, because one character may span several
  // escapes, as é does in %C3%A9. Bytes that form no valid UTF-8 are put back as upper-case
  // escapes: "%ff" gives "%FF".
  return DecodeUTF8With(bytes, [](std::string_view run) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : run) {
      auto b = static_cast<uint8_t>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  });
}

double TimeTime() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A whole second is divided as an integer and comes out exact. Otherwise present-day nanosecond
  // counts exceed 2^53 and are rounded on conversion to double.
  if (ns % 1'000'000'000 == 0) return static_cast<double>(ns / 1'000'000'000);
  return static_cast<double>(ns) / 1e9;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  size_t end = 0;  // one past the last character that is no white space
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (!IsSpace(r.cp)) {
      if (!seen) start = i;
      seen = true;
      // Moves with each character that is no white space, so inner spaces are kept and the
      // trailing ones fall off. One forward pass avoids decoding backwards.
      end = i + r.size;
    }
    i += r.size;
  }
  return seen ? s.substr(start, end - start) : std::string_view{};
}

std::string GoQuote(std::string_view text) {
  static constexpr std::pair<char32_t, char> kShortEscapes[] = {
      {'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
  std::string out = "\"";
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    const char32_t c = rune.cp;
    // A decoding failure has size 1, whereas a real U+FFFD takes three bytes and is handled as a
    // character below.
    if (c == 0xFFFD && rune.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == ' ' || IsPrintable(c)) {
      out.append(text.substr(0, rune.size));
    } else {
      const auto* short_form = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                            [c](const auto& e) { return e.first == c; });
      // The short forms go before the hexadecimal ones, which would also cover them: a newline
      // gives \n, while 0x01 has no letter and gives \x01.
      if (short_form != std::end(kShortEscapes)) {
        out += '\\';
        out += short_form->second;
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
      } else if (c < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(c));
      }
    }
    text.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

}  // namespace pycompat
