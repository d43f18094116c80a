// OID texts: validity, order and instance arcs.
#include <optional>

#include "snmp/mib/detail.h"

namespace snmp::mib {
namespace detail {
namespace {

// The digits of a decimal text without leading zeros, or nullopt when it is no unsigned 64-bit
// number. Digit texts of equal length then order as numbers do byte by byte.
std::optional<std::string_view> U64Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Any text under 20 digits fits, and at exactly 20 digits byte order equals numeric order, so
  // "18446744073709551616" is refused without being converted.
  if (s.size() > 20 || (s.size() == 20 && s > "18446744073709551615")) return std::nullopt;
  return s;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// With leading zeros gone, the longer digit text is the larger number: "2" sorts before "10",
// which plain byte order would reverse, and "010" equals "10". If either side is no number, both
// original texts are compared as bytes.
int CompareArc(std::string_view a, std::string_view b) {
  auto x = U64Digits(a);
  auto y = U64Digits(b);
  if (x && y) {
    if (x->size() != y->size()) return x->size() < y->size() ? -1 : 1;
    return Sign(x->compare(*y));
  }
  return Sign(a.compare(b));
}

}  // namespace

std::string_view DropDot(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

bool NumericArc(std::string_view text) {
  // The length limit counts leading zeros too, so the eleven characters "00000000001" are refused
  // although their value is 1.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text.size() < 10 || text <= "4294967295";
}

bool NumericOID(std::string_view text) {
  while (true) {
    const size_t dot = text.find('.');
    // An empty piece fails NumericArc, which rules out "", "1..3" and a trailing dot.
    if (!NumericArc(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool InstanceArcs(std::string_view suffix, std::string* out) {
  std::string arcs;
  auto add = [&](unsigned v) {
    if (!arcs.empty()) arcs += '.';
    arcs += std::to_string(v);
  };
  while (!suffix.empty()) {
    const char q = suffix.front();
    if (q == '"' || q == '\'') {
      const size_t close = suffix.find(q, 1);
      if (close == std::string_view::npos) return false;
      const std::string_view bytes = suffix.substr(1, close - 1);
      if (q == '"') add(static_cast<unsigned>(bytes.size()));
      // Reading the bytes as unsigned char keeps those above 127 in the range 128 to 255.
      for (unsigned char b : bytes) add(b);
      suffix.remove_prefix(close + 1);
      if (suffix.empty()) break;
      if (suffix.front() != '.') return false;
      suffix.remove_prefix(1);
      if (suffix.empty()) return false;  // a trailing "." leaves an empty arc
      continue;
    }
    const size_t dot = suffix.find('.');
    const std::string_view part = suffix.substr(0, dot);
    if (!NumericArc(part)) return false;
    if (!arcs.empty()) arcs += '.';
    arcs += part;
    if (dot == std::string_view::npos) break;
    suffix.remove_prefix(dot + 1);
    if (suffix.empty()) return false;
  }
  *out = std::move(arcs);
  return true;
}

}  // namespace detail

int CompareOID(std::string_view a, std::string_view b) {
  a = detail::DropDot(a);
  b = detail::DropDot(b);
  size_t ia = 0, ib = 0;
  bool more_a = true, more_b = true;
  while (more_a && more_b) {
    const size_t da = a.find('.', ia);
    const size_t db = b.find('.', ib);
    const std::string_view x = a.substr(ia, da == std::string_view::npos ? da : da - ia);
    const std::string_view y = b.substr(ib, db == std::string_view::npos ? db : db - ib);
    if (int c = detail::CompareArc(x, y)) return c;
    more_a = da != std::string_view::npos;
    more_b = db != std::string_view::npos;
    // On the last arc this wraps to 0, which does no harm because the loop ends before the index
    // is used again.
    ia = da + 1;
    ib = db + 1;
  }
  if (more_a) return 1;
  if (more_b) return -1;
  return 0;
}

bool ValidOID(std::string_view text) {
  text = detail::DropDot(text);
  // NumericOID alone accepts a single arc such as "1", so the dot is required separately.
  return text.find('.') != std::string_view::npos && detail::NumericOID(text);
}

}  // namespace snmp::mib
