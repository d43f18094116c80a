// The walk import: "OID = TYPE: value" lines as a walk tool prints them, with the continuation
// lines of multi-line strings and hex dumps, made into the points of a simulated device.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "snmp/snmpfile/detail.h"

namespace snmp::snmpfile {
namespace detail {
namespace {

constexpr const char* kNotWalkLine = "not a walk line (expected \"OID = TYPE: value\")";
constexpr std::string_view kUptimeOID = "1.3.6.1.2.1.1.3.0";

// Matched as prefixes of what follows the equals sign. Such a record says that there is no value,
// so Finish drops it without reporting a problem.
constexpr std::array<std::string_view, 4> kEndOfView{"No Such Object", "No Such Instance",
                                                     "No more variables left", "End of MIB"};

constexpr std::array<std::string_view, 16> kTypeWords{
    "Hex-STRING", "STRING",     "INTEGER",    "Integer32",      "Gauge32",   "Counter32",
    "Counter64",  "Unsigned32", "UInteger32", "Timeticks",      "IpAddress", "OID",
    "Opaque",     "OPAQUE",     "BITS",       "Network Address"};

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string_view FirstWord(std::string_view v) {
  v = TrimSpace(v);
  return v.substr(0, v.find_first_of(" \t"));
}

// Fields split at white space, as Go's strings.Fields does for ASCII text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    const size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

void ReportLeftovers(const std::vector<TextLine>& more, size_t from, Collector& c) {
  for (size_t i = from; i < more.size(); ++i) {
    if (!IsBlank(more[i].text)) c.AddProblem(more[i].n, kNotWalkLine);
  }
}

// Reads bytes whose leading zero was left out: "0:1a:2b" becomes "00 1a 2b". One part alone is
// refused, so "1a" is left for NormalizeHex.
std::optional<std::string> ColonHex(std::string_view v) {
  std::vector<unsigned char> bytes;
  size_t parts = 0;
  while (true) {
    const size_t colon = v.find(':');
    const std::string_view part = v.substr(0, colon);
    if (part.empty() || part.size() > 2 || !std::all_of(part.begin(), part.end(), IsHex)) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(part), nullptr, 16)));
    ++parts;
    if (colon == std::string_view::npos) break;
    v.remove_prefix(colon + 1);
  }
  if (parts < 2) return std::nullopt;
  return HexBytes(bytes);
}

std::optional<unsigned> Field16(std::string_view s, unsigned max) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535 || v > max) return std::nullopt;
  return v;
}

// year-month-day,hour:minute:second.deci[,(+|-)hours:minutes] as DateAndTime bytes.
std::optional<std::string> DateAndTime(std::string_view v) {
  // Cuts the text at the next separator and reads the field before it.
  auto take = [&](char sep, unsigned max) -> std::optional<unsigned> {
    const size_t at = sep ? v.find(sep) : v.size();
    if (at == std::string_view::npos) return std::nullopt;
    auto f = Field16(v.substr(0, at), max);
    v.remove_prefix(sep ? at + 1 : at);
    return f;
  };
  // Each step runs only if the one before it succeeded, so a bad field ends the chain and the test
  // of second covers them all. For example, "2024-3-5,13:4:9.0,+1:0" gives 07 e8 03 05 0d 04 09 00
  // 2b 01 00; without the zone the result is the first eight bytes.
  const auto year = take('-', 65535);
  const auto month = year ? take('-', 12) : std::nullopt;
  const auto day = month ? take(',', 31) : std::nullopt;
  const auto hour = day ? take(':', 23) : std::nullopt;
  const auto minute = hour ? take(':', 59) : std::nullopt;
  const auto second = minute ? take('.', 60) : std::nullopt;
  if (!second) return std::nullopt;
  const size_t comma = v.find(',');
  const auto deci = Field16(v.substr(0, comma), 9);
  if (!deci) return std::nullopt;
  std::vector<unsigned char> bytes = {
      static_cast<unsigned char>(*year >> 8), static_cast<unsigned char>(*year & 0xFF),
      static_cast<unsigned char>(*month),     static_cast<unsigned char>(*day),
      static_cast<unsigned char>(*hour),      static_cast<unsigned char>(*minute),
      static_cast<unsigned char>(*second),    static_cast<unsigned char>(*deci)};
  if (comma != std::string_view::npos) {
    v.remove_prefix(comma + 1);
    if (v.empty() || (v.front() != '+' && v.front() != '-')) return std::nullopt;
    const char sign = v.front();
    v.remove_prefix(1);
    const auto oh = take(':', 13);
    const auto om = oh ? take(0, 59) : std::nullopt;
    if (!om) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(sign));
    bytes.push_back(static_cast<unsigned char>(*oh));
    bytes.push_back(static_cast<unsigned char>(*om));
  }
  return HexBytes(bytes);
}

// Tries to read a STRING as the bytes behind it when the library lists the object as octets with
// hex set. nullopt means that no such reading was found and the caller keeps the text; an empty
// string is a real, empty value.
std::optional<std::string> HintedOctets(const mib::Library& lib, const std::string& oid,
                                        std::string_view v) {
  const mib::LookupResult r = lib.Lookup(oid);
  if (!r.node || r.node->syntax != "octets" || !r.node->hex) return std::nullopt;
  v = TrimSpace(v);
  if (v.empty()) return std::string();
  // The colon form goes first because NormalizeHex refuses single digits such as the one in
  // "0:1a"; the date form is tried last.
  if (auto h = ColonHex(v)) return h;
  if (auto h = NormalizeHex(v)) return h;
  return DateAndTime(v);
}

// The index of the closing double quote of a string that opens at v[0], or npos. The scan
// starts at *from and leaves there where the next one goes on once more text is appended (past
// the text after a final backslash, which escapes what follows), so that a string growing line
// by line is scanned once.
size_t ClosingQuote(std::string_view v, size_t* from) {
  size_t i = std::max<size_t>(*from, 1);
  for (; i < v.size(); ++i) {
    if (v[i] == '\\') {
      // Jumps over the escaped character. With a backslash as the last of 5 bytes, i ends at 6, so
      // the byte appended next, at index 5, is skipped as escaped.
      ++i;
    } else if (v[i] == '"') {
      *from = i;
      return i;
    }
  }
  *from = i;
  return std::string_view::npos;
}

WalkResult StringValue(const mib::Library& lib, const std::string& oid, std::string_view v,
                       const std::vector<TextLine>& more, Collector& c) {
  // A value on one line may be bytes in a readable form, and if so it is stored as hex; a value of
  // several lines is taken as text.
  if (more.empty()) {
    if (auto h = HintedOctets(lib, oid, v)) return {"octets", *h, true, {}};
  }
  if (!v.empty() && v.front() == '"') {
    std::string text(v);
    size_t scanned = 1;
    size_t close = ClosingQuote(text, &scanned);
    size_t used = 0;
    // Line breaks inside the quotes belong to the value, so each is put back as one LF before the
    // next line is searched for the closing quote. Blank lines held in more count too.
    while (close == std::string::npos && used < more.size()) {
      text += '\n';
      text += more[used++].text;
      close = ClosingQuote(text, &scanned);
    }
    ReportLeftovers(more, used, c);
    if (close == std::string::npos) return {"", "", false, "STRING has no closing quote"};
    std::string out;
    for (size_t i = 1; i < close; ++i) {
      // Only an escaped quote or backslash loses its backslash: a\"b becomes a"b, while \t stays
      // two characters. The bound keeps the look-ahead inside the quotes.
      if (text[i] == '\\' && i + 1 < close && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
      out += text[i];
    }
    return {"octets", out, false, {}};
  }
  // Without quotes there is no end mark, so every continuation line becomes part of the value.
  std::string out(v);
  for (const auto& l : more) {
    out += '\n';
    out += l.text;
  }
  return {"octets", out, false, {}};
}

// Takes continuation lines for as long as each reads as hex pairs by itself, then reports the
// rest. A blank line between two hex lines counts as empty hex and is passed. A bad first line
// does not stop the loop but fails the final check.
WalkResult HexValue(std::string_view v, const std::vector<TextLine>& more, Collector& c) {
  std::string joined(v);
  size_t i = 0;
  for (; i < more.size(); ++i) {
    if (!NormalizeHex(TrimSpace(more[i].text))) break;
    // The space keeps the last digit of one line from pairing with the first digit of the next.
    joined += ' ';
    joined += more[i].text;
  }
  ReportLeftovers(more, i, c);
  if (auto h = NormalizeHex(TrimSpace(joined))) return {"octets", *h, true, {}};
  return {"", "", false, "Hex-STRING holds characters that are not hex pairs"};
}

WalkResult IntegerValue(const mib::Library& lib, const std::string& oid, std::string w) {
  const size_t open = w.rfind('(');
  // For "up(1)" open is 2 and the size is 5, so one character from index 3 is kept, "1". A
  // parenthesis at the very start does not count, so "(1)" is left as it is.
  if (w.find('(', 1) != std::string::npos && w.ends_with(')') && open != std::string::npos) {
    w = w.substr(open + 1, w.size() - open - 2);
  }
  if (auto n = ParseInteger(w)) return {"integer", *n, false, {}};
  if (auto n = EnumValue(lib, oid, w)) return {"integer", *n, false, {}};
  return {"", "", false,
          fmt::format("INTEGER \"{}\" is not a number from -2147483648 to 2147483647 nor a named "
                      "value of this object \u2014 load the MIB that defines it, or export the "
                      "walk with -On",
                      w)};
}

WalkResult UnsignedValue(const std::string& type, std::string_view w, int bits) {
  if (auto n = ParseUnsigned(w, bits)) return {type, *n, false, {}};
  return {"", "", false,
          fmt::format("{} \"{}\" is not a whole number from 0 to {}", type, w,
                      bits == 32 ? "4294967295" : "18446744073709551615")};
}

// A 64-bit value as BER content bytes, signed or unsigned.
std::vector<unsigned char> BerBytes(uint64_t v, bool is_signed) {
  std::vector<unsigned char> b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (i * 8)));
  size_t start = 0;
  if (is_signed) {
    // A leading 00 or ff may go only if the next byte still shows the same sign: 255 keeps two
    // bytes, 00 ff, while -1 shrinks to ff and -128 to 80. The last byte stays, so 0 gives 00.
    while (b.size() - start > 1 && ((b[start] == 0x00 && !(b[start + 1] & 0x80)) ||
                                    (b[start] == 0xFF && (b[start + 1] & 0x80)))) {
      ++start;
    }
  } else {
    while (b.size() - start > 1 && b[start] == 0x00 && !(b[start + 1] & 0x80)) ++start;
  }
  std::vector<unsigned char> out(b.begin() + static_cast<long>(start), b.end());
  // An unsigned value with its top bit set would read as negative without a 00 in front, so values
  // from 2^63 up take nine bytes.
  if (!is_signed && (out.front() & 0x80)) out.insert(out.begin(), 0x00);
  return out;
}

WalkResult OpaqueValue(std::string_view v) {
  v = TrimSpace(v);
  // A kind such as Float is told from plain hex by the colon with a blank behind it; "9F:78" has
  // no blank and goes to NormalizeHex.
  const size_t sep = v.find(": ");
  if (sep == std::string_view::npos) {
    if (auto h = NormalizeHex(v)) return {"opaque", *h, false, {}};
    return {"", "", false,
            fmt::format("Opaque \"{}\" is neither hex octets nor a Float/Double/Int64/UInt64 value",
                        v)};
  }
  const std::string kind(v.substr(0, sep));
  // Only the first field is used as the number. Text after it is ignored, and with no field the
  // number is empty and fails below.
  const auto words = Fields(v.substr(sep + 2));
  const std::string number = words.empty() ? "" : std::string(words.front());
  // Puts two type bytes and the length in front of the value. One length byte is enough, since the
  // contents built here run to nine bytes at most. "Float: 1.5" gives 9f 78 04 3f c0 00 00.
  auto wrap = [](unsigned char type, const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> all = {0x9F, type, static_cast<unsigned char>(bytes.size())};
    all.insert(all.end(), bytes.begin(), bytes.end());
    return WalkResult{"opaque", HexBytes(all), false, {}};
  };
  std::string_view num = number;
  if (kind == "Float" || kind == "Double") {
    std::string_view digits = num;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
      digits.remove_prefix(1);
    std::vector<unsigned char> bytes;
    bool ok = !digits.empty() && digits.front() != '+' && digits.front() != '-';
    if (ok && kind == "Float") {
      // Parsed straight into a float, so the text is rounded once and not first to a double.
      float f = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
      ok = ec == std::errc() && p == digits.data() + digits.size();
      const uint32_t bits = std::bit_cast<uint32_t>(negative ? -f : f);
      for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(bits >> (i * 8)));
    } else if (ok) {
      double d = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      ok = ec == std::errc() && p == digits.data() + digits.size();
      const uint64_t bits = std::bit_cast<uint64_t>(negative ? -d : d);
      for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(bits >> (i * 8)));
    }
    if (!ok) return {"", "", false, fmt::format("Opaque {} \"{}\" is not a number", kind, number)};
    return wrap(kind == "Float" ? 0x78 : 0x79, bytes);
  }
  if (kind == "Int64" || kind == "I64") {
    std::string_view s = num;
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      return {"", "", false,
              fmt::format("Opaque {} \"{}\" is not a 64-bit whole number", kind, number)};
    }
    return wrap(0x7A, BerBytes(static_cast<uint64_t>(n), true));
  }
  if (kind == "UInt64" || kind == "U64" || kind == "Counter64") {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || !IsDigit(num.front()) || ec != std::errc() || p != num.data() + num.size()) {
      return {"", "", false,
              fmt::format("Opaque {} \"{}\" is not a whole number from 0 to 18446744073709551615",
                          kind, number)};
    }
    return wrap(kind == "Counter64" ? 0x76 : 0x7B, BerBytes(n, false));
  }
  return {"", "", false,
          fmt::format("Opaque {} values are not supported \u2014 export the walk with -Ox for hex",
                      kind)};
}

// Turns the library's syntax into the type word a walk would have printed, so that a line without
// a type goes through the same branches as one with it. When the OID is unknown or its syntax has
// no word here, the result is nullopt and the record becomes a problem.
std::optional<std::string> GuessTag(const mib::Library& lib, const std::string& oid) {
  const mib::LookupResult r = lib.Lookup(oid);
  if (!r.node) return std::nullopt;
  static const std::map<std::string, std::string> kGuess = {
      {"octets", "STRING"},       {"integer", "INTEGER"},     {"oid", "OID"},
      {"ipaddress", "IpAddress"}, {"counter32", "Counter32"}, {"gauge32", "Gauge32"},
      {"timeticks", "Timeticks"}, {"counter64", "Counter64"}, {"opaque", "Opaque"}};
  auto it = kGuess.find(r.node->syntax);
  if (it == kGuess.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Decides whether a line begins a record. nullopt makes the line a continuation of the record
// before it or, ahead of the first record, no walk line at all. The first blank outside quotes
// settles the matter.
std::optional<Record> SplitRecord(std::string_view line) {
  if (line.empty() || !(line[0] == '.' || IsDigit(line[0]) || IsAsciiLetter(line[0]))) {
    return std::nullopt;
  }
  // An index may be printed in quotes with blanks inside, as in a::b."x y", so blanks between a
  // pair of quotes do not end the name.
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c != ' ' && c != '\t') continue;
    if (c != ' ' || i + 1 >= line.size() || line[i + 1] != '=') return std::nullopt;
    if (i + 2 < line.size() && line[i + 2] != ' ') return std::nullopt;
    const std::string_view name = line.substr(0, i);
    // A name needs a dot or a colon, so a line such as "total = 5" inside a multi-line string
    // stays part of that string.
    if (name.find_first_of(".:") == std::string_view::npos) return std::nullopt;
    // A line that ends right after the equals sign has i + 2 characters, and substr(i + 3) on it
    // would throw.
    return Record{name, i + 3 <= line.size() ? line.substr(i + 3) : std::string_view{}};
  }
  return std::nullopt;
}

// Finds the type word, then hands the value to the reader for that type. STRING and Hex-STRING
// deal with their continuation lines themselves; for the other types those lines are reported as
// problems.
WalkResult WalkValue(const mib::Library& lib, const std::string& oid, std::string_view rest,
                     const std::vector<TextLine>& more, Collector& c) {
  const std::string_view trimmed = TrimSpace(rest);
  if (trimmed.empty() || trimmed == "\"\"" || trimmed == "NULL") {
    ReportLeftovers(more, 0, c);
    if (trimmed == "NULL") return {"null", "", false, {}};
    return {"octets", "", false, {}};
  }
  std::string word;
  std::string_view value;
  for (std::string_view w : kTypeWords) {
    // The blank after the colon may be absent when the value is empty, so "STRING:" alone is
    // accepted as well.
    if (rest.size() == w.size() + 1 && rest.starts_with(w) && rest.back() == ':') {
      word = w;
      value = {};
      break;
    }
    if (rest.size() >= w.size() + 2 && rest.starts_with(w) && rest.substr(w.size(), 2) == ": ") {
      word = w;
      value = rest.substr(w.size() + 2);
      break;
    }
  }
  if (word.empty()) {
    auto guess = GuessTag(lib, oid);
    if (!guess) {
      ReportLeftovers(more, 0, c);
      return {"", "", false,
              "value has no type (expected \"TYPE: value\" as snmpwalk prints by default)"};
    }
    word = *guess;
    value = rest;
  }
  if (word == "STRING") return StringValue(lib, oid, value, more, c);
  if (word == "Hex-STRING") return HexValue(value, more, c);
  ReportLeftovers(more, 0, c);
  const std::string first(FirstWord(value));
  if (word == "INTEGER" || word == "Integer32") return IntegerValue(lib, oid, first);
  if (word == "Gauge32" || word == "Unsigned32" || word == "UInteger32") {
    return UnsignedValue("gauge32", first, 32);
  }
  if (word == "Counter32") return UnsignedValue("counter32", first, 32);
  if (word == "Counter64") return UnsignedValue("counter64", first, 64);
  if (word == "Timeticks") {
    // The count stands in parentheses before the readable time: "(100) 0:00:01.00" has "(100)" as
    // its first word, which is stripped to "100".
    std::string_view w = first;
    while (!w.empty() && (w.front() == '(' || w.front() == ')')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '(' || w.back() == ')')) w.remove_suffix(1);
    return UnsignedValue("timeticks", w, 32);
  }
  if (word == "IpAddress") {
    if (ParseIPv4(first)) return {"ipaddress", first, false, {}};
    return {"", "", false,
            fmt::format("IpAddress \"{}\" is not a dotted quad such as 10.0.0.1", first)};
  }
  if (word == "OID") {
    const std::string v(TrimSpace(value));
    const std::optional<std::string> resolved = lib.Resolve(v);
    if (std::string why = OIDLimitProblem(resolved, v); !why.empty()) {
      return {"", "", false, fmt::format("OID value {}: {}", v, why)};
    }
    if (resolved) return {"oid", *resolved, false, {}};
    return {"", "", false,
            fmt::format("OID value {}: unknown name \u2014 import the MIB that defines it, or "
                        "export the walk with -On",
                        v)};
  }
  if (word == "Opaque" || word == "OPAQUE") return OpaqueValue(value);
  if (word == "BITS") {
    std::string pairs;
    for (std::string_view f : Fields(value)) {
      // The pairs end at the first field that is not two hex digits, where names of bits may
      // follow: "C0 a(0) b(1)" gives "c0".
      if (f.size() != 2 || !IsHex(f[0]) || !IsHex(f[1])) break;
      pairs += (pairs.empty() ? "" : " ") + std::string(f);
    }
    // Dereferenced without a test because pairs holds whole hex pairs or nothing, and NormalizeHex
    // accepts both.
    return {"octets", *NormalizeHex(pairs), true, {}};
  }
  // Network Address
  auto h = NormalizeHex(first);
  // Four pairs and three spaces make 11 characters, and pair i starts at i * 3: "0a 00 00 01"
  // becomes 10.0.0.1.
  if (h && h->size() == 11) {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
      out += (i ? "." : "") + std::to_string(std::stoi(h->substr(i * 3, 2), nullptr, 16));
    }
    return {"ipaddress", out, false, {}};
  }
  return {"", "", false,
          fmt::format("Network Address \"{}\" is not four hex bytes such as 0A:00:00:01", first)};
}

}  // namespace detail

namespace {

// The most continuation lines one record takes: a value as long as an SNMP message can carry
// comes to a few thousand lines of a walk's hex dump.
constexpr size_t kMaxValueLines = 65536;

// The record being read with its continuation lines. A run of blank lines is kept as the stretch
// of text it covers and split into lines only when a line with text follows it: blank lines at
// the end of a record belong to no value, and a long run of them costs nothing.
struct Pending {
  int line = 0;
  detail::Record rec;
  std::vector<detail::TextLine> more;
  std::string_view blanks;  // from the first blank line of the run to the end of the last
  int blanks_line = 0;      // the first one's number
  bool overlong = false;    // more than kMaxValueLines continuation lines
};

// The run of blank lines of a record, split into its lines, then the line with text after it.
void AddContinuation(Pending& r, int n, std::string_view line) {
  // An overlong record takes no more lines, but it stays pending, so the lines after it are not
  // reported one by one.
  if (r.overlong) return;
  if (r.blanks_line != 0) {
    std::string_view run = r.blanks;
    int at = r.blanks_line;
    while (at < n) {
      if (r.more.size() >= kMaxValueLines) {
        r.overlong = true;
        return;
      }
      const size_t lf = run.find('\n');
      std::string_view one = run.substr(0, lf);
      while (!one.empty() && one.back() == '\r') one.remove_suffix(1);
      r.more.push_back({at++, one});
      run.remove_prefix(lf == std::string_view::npos ? run.size() : lf + 1);
    }
    r.blanks = {};
    r.blanks_line = 0;
  }
  if (r.more.size() >= kMaxValueLines) {
    r.overlong = true;
    return;
  }
  r.more.push_back({n, line});
}

void AddBlank(Pending& r, int n, std::string_view line) {
  if (r.blanks_line == 0) {
    r.blanks_line = n;
    r.blanks = line;
    return;
  }
  // Both views point into the same input text, so the distance between them gives a view over the
  // whole run, line feeds included.
  r.blanks = std::string_view(r.blanks.data(),
                              static_cast<size_t>(line.data() + line.size() - r.blanks.data()));
}

// Makes the record a point or a problem; false when the collector holds all the points it may.
bool Finish(const mib::Library& lib, Pending& r, detail::Collector& c) {
  std::string_view rest = r.rec.rest;
  if (std::any_of(detail::kEndOfView.begin(), detail::kEndOfView.end(),
                  [&](std::string_view e) { return rest.starts_with(e); })) {
    return true;
  }
  std::optional<std::string> oid;
  // This name is accepted without asking the library, so the uptime point is found with no MIB
  // loaded.
  if (r.rec.name == "DISMAN-EVENT-MIB::sysUpTimeInstance") {
    oid = std::string(detail::kUptimeOID);
  } else {
    oid = lib.Resolve(r.rec.name);
  }
  // Comes before the test for a missing OID, so a numeric name past a limit is reported with the
  // exact reason.
  if (std::string why = detail::OIDLimitProblem(oid, r.rec.name); !why.empty()) {
    c.AddProblem(r.line, fmt::format("{}: {}", r.rec.name, why));
    return true;
  }
  if (!oid) {
    c.AddProblem(r.line, fmt::format("{}: unknown name \u2014 import the MIB that defines it, "
                                     "or export the walk with -On",
                                     r.rec.name));
    return true;
  }
  if (r.overlong) {
    c.AddProblem(r.line, fmt::format("{}: the value goes on for more than {} lines", r.rec.name,
                                     kMaxValueLines));
    return true;
  }
  if (rest.starts_with("Wrong Type")) {
    // Such a line names the expected type before the real one: "Wrong Type (should be INTEGER):
    // STRING: x" is cut to "STRING: x".
    if (const size_t at = rest.find("): "); at != std::string_view::npos) {
      rest.remove_prefix(at + 3);
    }
  }
  detail::WalkResult v = detail::WalkValue(lib, *oid, rest, r.more, c);
  if (!v.problem.empty()) {
    c.AddProblem(r.line, fmt::format("{}: {}", r.rec.name, v.problem));
    return true;
  }
  model::Point p;
  p.oid = *oid;
  p.type = std::move(v.type);
  p.value = std::move(v.value);
  p.hex = v.hex;
  p.behaviour = *oid == detail::kUptimeOID ? "uptime" : "fixed";
  return c.Add(r.line, std::move(p));
}

}  // namespace

Import ParseWalk(std::string_view text, const mib::Library* given) {
  const mib::Library& lib = detail::LibraryOf(given);
  // A byte-order mark left in place would keep the first line from being taken as a record.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Each record is made into a point as soon as the next one begins: the reader holds one
  // record's lines at a time, and stops at the first point past the device's limit.
  std::optional<Pending> pending;
  detail::Collector c;
  int n = 0;
  while (true) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++n;
    if (auto rec = detail::SplitRecord(line)) {
      // Finish is false only when its point is past the limit; the loop then ends and the new
      // record is not read.
      if (pending && !Finish(lib, *pending, c)) break;
      // The same Pending is used again for the next record, so the fields below must all be reset.
      if (!pending) pending.emplace();
      pending->line = n;
      pending->rec = *rec;
      pending->more.clear();
      pending->blanks = {};
      pending->blanks_line = 0;
      pending->overlong = false;
    } else if (pending) {
      if (detail::TrimSpace(line).empty()) {
        AddBlank(*pending, n, line);
      } else {
        AddContinuation(*pending, n, line);
      }
    } else if (!detail::TrimSpace(line).empty()) {
      // Text ahead of the first record has nothing to continue.
      c.AddProblem(n, detail::kNotWalkLine);
    }
    // No next record comes to close the last one, so it is finished here. Text that ends in a line
    // feed gets here with one more, blank line.
    if (lf == std::string_view::npos) {
      if (pending) Finish(lib, *pending, c);
      break;
    }
    text.remove_prefix(lf + 1);
  }
  std::vector<model::Point> points = c.Sorted();
  // Also reached when the records were all skipped or faulty; the problems found so far go along
  // with the error.
  if (points.empty()) {
    throw ImportError(
        "no SNMP values found: expected snmpwalk lines such as \"SNMPv2-MIB::sysDescr.0 = STRING: "
        "text\" or \".1.3.6.1.2.1.1.1.0 = STRING: text\"",
        std::move(c.problems()));
  }
  return c.Take(std::move(points));
}

}  // namespace snmp::snmpfile
