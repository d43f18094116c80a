/*
 * Converts SNMP values to and from the text that people read and type. One table ties type names
 * to BER tags: ParseValue looks up the tag, trims the text and parses it by type, while ValueText
 * goes the other way and adds a flag telling whether its text is hex. For octets that flag
 * corresponds to the hex argument of ParseValue. Bad input ends in a ParseError that quotes it;
 * the internal digit and address parsers return false instead and leave the wording to their
 * caller.
 */
#include "snmp/proto/value_text.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "snmp/proto/text.h"

namespace snmp::proto {
namespace {

struct TypeName {
  std::string_view name;
  uint8_t tag;
};
// Searched in both directions, so names and tags must each stay unique. A new type also needs a
// case in ParseValue, or its text is dropped and a null value results.
constexpr std::array<TypeName, 10> kTypeTags = {{
    {"integer", kInteger},
    {"octets", kOctetString},
    {"oid", kObjectIdentifier},
    {"ipaddress", kIpAddress},
    {"counter32", kCounter32},
    {"gauge32", kGauge32},
    {"timeticks", kTimeTicks},
    {"counter64", kCounter64},
    {"opaque", kOpaque},
    {"null", kNull},
}};

std::string_view NameOf(uint8_t tag) {
  for (const TypeName& t : kTypeTags) {
    if (t.tag == tag) return t.name;
  }
  return "null";
}

// Decimal digits only, at most `max`; false otherwise.
bool ParseDigits(std::string_view s, uint64_t max, uint64_t* out) {
  // Without this check an empty string would pass as 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests the limit before multiplying, so v cannot overflow even when max is the largest 64-bit
    // number. With max 255 and v 25, digit 5 gives 250 / 10 = 25 and passes; digit 6 gives 249 /
    // 10 = 24 and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Requires exactly four decimal parts and writes the four bytes to out only on success.
bool ParseIPv4(std::string_view s, std::string* out) {
  std::string bytes;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = s.find('.', pos);
    // The first three parts must end in a dot and the fourth must not, which refuses both "1.2.3"
    // and "1.2.3.4.5".
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    const std::string_view part = s.substr(pos, i < 3 ? dot - pos : s.npos);
    uint64_t v;
    // Leading zeros are refused, so "010" cannot be taken for either 10 or octal 8.
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0') || !ParseDigits(part, 255, &v)) {
      return false;
    }
    bytes += static_cast<char>(v);
    pos = dot + 1;
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace

// Returns 0 for an unknown name, which is no tag in the table; names are matched with case.
uint8_t TypeTag(std::string_view type) {
  for (const TypeName& t : kTypeTags) {
    if (t.name == type) return t.tag;
  }
  return 0;
}

Value ParseValue(std::string_view type, std::string_view raw, bool hex) {
  const uint8_t tag = TypeTag(type);
  if (tag == 0) throw ParseError("unknown type " + Quote(type));
  // Trimming applies to octets as well; a value that must keep outer blanks can be given as hex,
  // such as 20 61.
  const std::string_view text = TrimSpace(raw);
  switch (tag) {
    case kInteger: {
      std::string_view digits = text;
      bool negative = false;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
      }
      uint64_t v;
      // The negative range reaches one further, so "-2147483648" is accepted and "2147483648" is
      // not. A sign with no digits fails as empty.
      if (!ParseDigits(digits, negative ? 2147483648ull : 2147483647ull, &v)) {
        throw ParseError(Quote(text) + " is not a whole number from -2147483648 to 2147483647");
      }
      return Value::Integer(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    }
    case kOctetString:
      return Value::Octets(hex ? ParseHex(text) : std::string(text));
    case kOpaque:
      return Value::Octets(ParseHex(text), kOpaque);
    case kObjectIdentifier:
      return Value::ObjectID(ParseOID(text));
    case kIpAddress: {
      std::string bytes;
      if (!ParseIPv4(text, &bytes)) {
        throw ParseError(Quote(text) + " is not an IPv4 address such as 192.168.1.10");
      }
      return Value::Octets(std::move(bytes), kIpAddress);
    }
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kCounter64: {
      const uint64_t max = tag == kCounter64 ? ~uint64_t{0} : 0xFFFFFFFFull;
      uint64_t v;
      if (!ParseDigits(text, max, &v)) {
        throw ParseError(fmt::format("{} is not a whole number from 0 to {}", Quote(text), max));
      }
      return Value::Unsigned(tag, v);
    }
    // Of the table's types just null arrives here, and any text given with it is ignored.
    default:
      return Value::Tag(kNull);
  }
}

ValueTriple ValueText(const Value& v) {
  switch (v.type) {
    case kInteger:
      return {"integer", std::to_string(v.integer), false};
    case kOctetString:
      // Empty octets are not Printable, so they come out as empty hex text, which ParseHex turns
      // back into empty octets.
      if (Printable(v.bytes)) return {"octets", v.bytes, false};
      return {"octets", FormatHex(v.bytes), true};
    case kObjectIdentifier:
      return {"oid", v.oid.String(), false};
    case kIpAddress:
      if (v.bytes.size() == 4) {
        // Read as unsigned, since a plain char may be signed and 192 would then print as -64.
        const auto* b = reinterpret_cast<const uint8_t*>(v.bytes.data());
        return {"ipaddress", fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]), false};
      }
      return {"ipaddress", FormatHex(v.bytes), true};
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kCounter64:
      return {std::string(NameOf(v.type)), std::to_string(v.uint), false};
    case kOpaque:
      return {"opaque", FormatHex(v.bytes), true};
    // The three exception values have an empty type name, which TypeTag does not know, so their
    // text cannot be parsed back into a value.
    case kNoSuchObject:
      return {"", "No such object", false};
    case kNoSuchInstance:
      return {"", "No such instance", false};
    case kEndOfMibView:
      return {"", "End of MIB view", false};
    default:
      return {"null", "", false};
  }
}

std::string ParseHex(std::string_view given) {
  std::string lower(TrimSpace(given));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = lower;
  // Lowercasing came first, so a "0X" prefix is removed too.
  if (s.substr(0, 2) == "0x") s.remove_prefix(2);
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    // Separators vanish before digits are paired, so "00:1a", "00-1a" and "001a" give the same two
    // bytes.
    if (c == ' ' || c == ':' || c == '-' || c == '\n' || c == '\r' || c == '\t') continue;
    digits += c;
  }
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  // An odd digit count is refused; no digits at all is valid and gives an empty string.
  bool ok = digits.size() % 2 == 0;
  for (size_t i = 0; ok && i < digits.size(); i += 2) {
    const int hi = nibble(digits[i]);
    const int lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      ok = false;
      break;
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  if (!ok) throw ParseError(Quote(given) + " is not hex bytes such as 00 1a ff");
  return out;
}

std::string FormatHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // Without the unsigned cast, a byte of 0x80 or above could be negative and index outside
    // kDigits.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Decides whether octets are shown as text or as hex.
bool Printable(std::string_view bytes) {
  if (bytes.empty()) return false;
  // One trailing zero byte is tolerated, as in C strings; a second one or one further inside fails
  // the control character check.
  if (bytes.back() == '\0') bytes.remove_suffix(1);
  if (!ValidUTF8(bytes)) return false;
  for (unsigned char c : bytes) {
    // Multi-byte characters are all U+0080 or above; only single bytes need checking.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

}  // namespace snmp::proto
