// Object identifiers: arcs of unsigned 32-bit numbers with their dotted text and order.
#pragma once

#include <boost/container/small_vector.hpp>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snmp::proto {

// The arcs of most OIDs are held inline, so that decoding a binding does not allocate.
class OID {
 public:
  using Arcs = boost::container::small_vector<uint32_t, 16>;

  OID() = default;
  OID(std::initializer_list<uint32_t> arcs) : arcs_(arcs) {}
  explicit OID(std::span<const uint32_t> arcs) : arcs_(arcs.begin(), arcs.end()) {}
  explicit OID(Arcs arcs) : arcs_(std::move(arcs)) {}

  // The arcs joined by "." with no leading dot; empty for an empty OID.
  std::string String() const;
  // -1, 0 or 1: arc by arc as unsigned numbers; a proper prefix sorts first.
  int Compare(const OID& other) const;
  // Whether every arc of `prefix` equals this OID's arc at the same place (the empty OID is a
  // prefix of every OID).
  bool HasPrefix(const OID& prefix) const;

  std::span<const uint32_t> arcs() const { return {arcs_.data(), arcs_.size()}; }
  // For decoders that fill an OID in place.
  Arcs& mutable_arcs() { return arcs_; }
  size_t size() const { return arcs_.size(); }
  bool empty() const { return arcs_.empty(); }
  uint32_t operator[](size_t i) const { return arcs_[i]; }
  void push_back(uint32_t arc) { arcs_.push_back(arc); }

  friend bool operator==(const OID&, const OID&) = default;
  friend bool operator<(const OID& a, const OID& b) { return a.Compare(b) < 0; }

 private:
  Arcs arcs_;
};

// The OID of a dotted decimal text: white space around it and one leading "." are dropped.
// Throws ParseError "empty OID", "%q is not a numeric OID" or "%q is not a valid OID" (at least
// two arcs, the first 0 to 2, the second below 40 under 0 and 1).
OID ParseOID(std::string_view text);

}  // namespace snmp::proto
