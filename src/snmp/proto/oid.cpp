/*
 * Writes OIDs as dotted text, compares them arc by arc as numbers, and parses text by first
 * collecting 32-bit arcs and then checking the limits on the first two once all are read.
 */
#include "snmp/proto/oid.h"

#include <algorithm>

#include "snmp/proto/errors.h"
#include "snmp/proto/text.h"

namespace snmp::proto {

std::string OID::String() const {
  std::string out;
  out.reserve(arcs_.size() * 4);
  for (size_t i = 0; i < arcs_.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(arcs_[i]);
  }
  return out;
}

int OID::Compare(const OID& other) const {
  const size_t n = std::min(arcs_.size(), other.arcs_.size());
  for (size_t i = 0; i < n; ++i) {
    if (arcs_[i] != other.arcs_[i]) return arcs_[i] < other.arcs_[i] ? -1 : 1;
  }
  if (arcs_.size() == other.arcs_.size()) return 0;
  return arcs_.size() < other.arcs_.size() ? -1 : 1;
}

bool OID::HasPrefix(const OID& prefix) const {
  // The length check must come first, because std::equal reads as many arcs from this OID as the
  // prefix has.
  if (prefix.arcs_.size() > arcs_.size()) return false;
  return std::equal(prefix.arcs_.begin(), prefix.arcs_.end(), arcs_.begin());
}

OID ParseOID(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  if (s.empty()) throw ParseError("empty OID");
  OID::Arcs arcs;
  size_t pos = 0;
  for (;;) {
    const size_t dot = s.find('.', pos);
    const std::string_view part = s.substr(pos, dot == std::string_view::npos ? s.npos : dot - pos);
    uint64_t v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Tested after each digit, so v never exceeds 42949672959 and the 64-bit sum cannot wrap,
      // however long the text is.
      if (v > 0xFFFFFFFFu) {
        ok = false;
        break;
      }
    }
    if (!ok) throw ParseError(Quote(s) + " is not a numeric OID");
    arcs.push_back(static_cast<uint32_t>(v));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The first two arcs are encoded as one number, 40 * first + second, so 1.40 would come out the
  // same as 2.0.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    throw ParseError(Quote(s) + " is not a valid OID");
  }
  return OID(std::move(arcs));
}

}  // namespace snmp::proto
