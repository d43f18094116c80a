// The value rules shared by the points CSV and the walk import, and the collector of points.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pycompat/unicode.h"
#include "pycompat/utf8.h"
#include "snmp/snmpfile/detail.h"

namespace snmp::snmpfile::detail {
namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The empty library is a static, so the returned reference stays valid after the call, and callers
// can look names up without testing for null.
const mib::Library& LibraryOf(const mib::Library* lib) {
  if (lib) return *lib;
  static const mib::Library kEmpty;
  return kEmpty;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::vector<std::string>& PointTypes() {
  static const std::vector<std::string> kTypes = {"integer",   "octets",  "oid",       "ipaddress",
                                                  "counter32", "gauge32", "timeticks", "counter64",
                                                  "opaque",    "null"};
  return kTypes;
}

// Returns false only for a new OID once the limit is reached. The repeat test comes first, so a
// repeated OID still replaces its earlier point in a full collector and takes no extra place.
// index_ maps the OID text to its position in points_.
bool Collector::Add(int line, model::Point point) {
  if (auto it = index_.find(point.oid); it != index_.end()) {
    AddProblem(line, fmt::format("{} appears more than once; the later value is kept", point.oid));
    points_[it->second] = std::move(point);
    return true;
  }
  if (points_.size() >= model::kMaxDevicePoints) {
    full_ = true;
    return false;
  }
  index_.emplace(point.oid, points_.size());
  points_.push_back(std::move(point));
  return true;
}

void Collector::AddProblem(int line, std::string text) {
  if (problems_.size() >= kMaxProblems) {
    ++left_out_;
    return;
  }
  problems_.push_back({line, mib::Shortened(std::move(text), kMaxProblemText)});
}

// The points are handed in by the caller because Sorted moves them out of the collector; the
// problems and the counts are taken from the collector itself.
Import Collector::Take(std::vector<model::Point> points) {
  Import out{std::move(points), std::move(problems_), left_out_, full_};
  problems_.clear();
  left_out_ = 0;
  return out;
}

namespace {

// The arcs of a dotted OID as numbers; false when one is no unsigned 64-bit number.
bool NumericArcs(std::string_view oid, std::vector<uint64_t>* arcs) {
  if (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  while (true) {
    const size_t dot = oid.find('.');
    const std::string_view arc = oid.substr(0, dot);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), v);
    // Requiring p to be at the end rejects an arc with trailing characters such as 3x; an empty
    // arc, as in 1..3, fails too.
    if (arc.empty() || ec != std::errc() || p != arc.data() + arc.size()) return false;
    arcs->push_back(v);
    if (dot == std::string_view::npos) return true;
    oid.remove_prefix(dot + 1);
  }
}

}  // namespace

// An empty result means that no limit is broken, not that the OID is valid: names, empty arcs and
// other malformed text pass here and are left to the caller. The resolved OID is checked when
// there is one, otherwise the text as given.
std::string OIDLimitProblem(const std::optional<std::string>& resolved, std::string_view text) {
  constexpr size_t kMaxArcs = 128;  // SNMP's limit on sub-identifiers
  std::string_view oid = resolved ? std::string_view(*resolved) : TrimSpace(text);
  if (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  if (oid.empty() || oid.find_first_not_of("0123456789.") != std::string_view::npos) return "";
  for (size_t arcs = 1;; ++arcs) {
    // The test runs before an arc is read, so 128 arcs pass and the start of a 129th gives the
    // message.
    if (arcs > kMaxArcs) return fmt::format("the OID has more than {} arcs", kMaxArcs);
    const size_t dot = oid.find('.');
    const std::string_view arc = oid.substr(0, dot);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), v);
    // Both ways of being too large are caught: 4294967296 fits 64 bits and fails the comparison,
    // while a number of 30 digits overflows the parse itself.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > 0xFFFFFFFFu)) {
      return fmt::format("the OID arc {} is above 4294967295", arc);
    }
    if (dot == std::string_view::npos) return "";
    oid.remove_prefix(dot + 1);
  }
}

std::vector<model::Point> Collector::Sorted() {
  // Numeric keys once per point give the order of CompareOID without reparsing the texts at
  // every comparison; any other OID text falls back to CompareOID itself.
  std::vector<std::vector<uint64_t>> keys(points_.size());
  bool numeric = true;
  for (size_t i = 0; i < points_.size() && numeric; ++i) {
    numeric = NumericArcs(points_[i].oid, &keys[i]);
  }
  std::vector<size_t> order(points_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return numeric ? keys[a] < keys[b] : mib::CompareOID(points_[a].oid, points_[b].oid) < 0;
  });
  std::vector<model::Point> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(points_[i]));
  points_.clear();
  // index_ holds positions in points_, so the two must be emptied together.
  index_.clear();
  return out;
}

std::optional<bool> ParseBool(std::string_view text) {
  const std::string t = AsciiLower(TrimSpace(text));
  if (t.empty() || t == "0" || t == "no" || t == "false") return false;
  if (t == "1" || t == "yes" || t == "true") return true;
  return std::nullopt;
}

std::optional<double> ParseRate(std::string_view text) {
  if (text.empty()) return 0.0;
  std::string_view s = text;
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // The sign is taken off by hand because from_chars accepts no plus. It does accept a minus, so
  // without this test "--5" would be read as 5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reads "inf" and "nan" as numbers, and isfinite turns them away.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

std::optional<std::string> ParseUnsigned(std::string_view text, int bits) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!IsDigits(text)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (bits == 32 && v > 0xFFFFFFFFULL) return std::nullopt;
  return std::to_string(v);
}

std::optional<std::string> ParseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!IsDigits(text)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // The magnitude is tested without its sign, so 2147483648 is accepted only after a minus.
  if (negative ? v > 2147483648ULL : v > 2147483647ULL) return std::nullopt;
  // Testing v as well drops the sign of zero, so "-0" becomes "0".
  return negative && v ? "-" + std::to_string(v) : std::to_string(v);
}

std::optional<std::string> ParseIPv4(std::string_view text) {
  std::string_view rest = text;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = rest.find('.');
    // The first three parts need a dot behind them and the fourth must have none, so 10.0.1 and
    // 10.0.0.1.5 both fail here.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view p = rest.substr(0, dot);
    // At most three digits keep stoi in range. Leading zeros, as in 010, are refused, so the text
    // can be returned unchanged as the plain form.
    if (!IsDigits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    if (std::stoi(std::string(p)) > 255) return std::nullopt;
    rest = part < 3 ? rest.substr(dot + 1) : std::string_view{};
  }
  return std::string(text);
}

std::optional<std::string> EnumValue(const mib::Library& lib, const std::string& oid,
                                     std::string_view label) {
  const mib::LookupResult r = lib.Lookup(oid);
  if (!r.node) return std::nullopt;
  for (const auto& [number, name] : r.node->enums) {
    if (name == label) return std::to_string(number);
  }
  return std::nullopt;
}

// Gives lower-case pairs with one space between them: "0A1b-FF" becomes "0a 1b ff". Empty text
// gives an empty string and not a failure; the walk import relies on that for blank lines in a hex
// dump and for empty BITS.
std::optional<std::string> NormalizeHex(std::string_view text) {
  std::string out;
  size_t digits = 0;
  for (char c : text) {
    if (HexDigit(c) >= 0) {
      if (digits % 2 == 0 && digits) out += ' ';
      out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      ++digits;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == ':') {
      // A separator inside a pair is refused, so "0 1a" fails and is not regrouped into other
      // bytes.
      if (digits % 2) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (digits % 2) return std::nullopt;
  return out;
}

std::string HexBytes(const std::vector<unsigned char>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// The result holds either the value in its stored form or a problem text. A type with no branch of
// its own, octets among them, reaches the hex test at the end.
Checked CheckValue(const mib::Library& lib, const std::string& oid, const std::string& type,
                   std::string_view cell, bool hex) {
  const std::string v(TrimSpace(cell));
  if (type == "oid") {
    if (mib::ValidOID(v)) return {std::string(v.front() == '.' ? v.substr(1) : v), {}};
    if (auto resolved = lib.Resolve(v)) return {*resolved, {}};
    return {{},
            fmt::format("oid value \"{}\" is not a dotted number such as 1.3.6.1.4.1.99999 or a "
                        "known name",
                        v)};
  }
  if (type == "null") {
    if (v.empty()) return {};
    return {{}, "a null point has no value; leave the value empty"};
  }
  if (type == "opaque") {
    if (auto h = NormalizeHex(v)) return {*h, {}};
    return {{}, fmt::format("opaque \"{}\" is not hex pairs such as \"9f 78 04 3f c0 00 00\"", v)};
  }
  if (type == "integer") {
    if (auto n = ParseInteger(v)) return {*n, {}};
    if (auto n = EnumValue(lib, oid, v)) return {*n, {}};
    return {{},
            fmt::format("integer \"{}\" is not a number from -2147483648 to 2147483647 or a named "
                        "value of this object",
                        v)};
  }
  if (type == "counter32" || type == "gauge32" || type == "timeticks") {
    if (auto n = ParseUnsigned(v, 32)) return {*n, {}};
    return {{}, fmt::format("{} \"{}\" is not a whole number from 0 to 4294967295", type, v)};
  }
  if (type == "counter64") {
    if (auto n = ParseUnsigned(v, 64)) return {*n, {}};
    return {
        {},
        fmt::format("counter64 \"{}\" is not a whole number from 0 to 18446744073709551615", v)};
  }
  if (type == "ipaddress") {
    if (ParseIPv4(v)) return {v, {}};
    return {{}, fmt::format("ipaddress \"{}\" is not a dotted quad such as 10.0.0.1", v)};
  }
  if (hex) {
    if (auto h = NormalizeHex(v)) return {*h, {}};
    return {{}, fmt::format("hex value \"{}\" is not hex pairs such as \"00 1a ff\"", v)};
  }
  // The cell is returned untrimmed, since blanks at its ends can be part of a text value.
  return {std::string(cell), {}};
}

}  // namespace snmp::snmpfile::detail
