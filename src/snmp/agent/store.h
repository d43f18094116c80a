// A simulated agent's value store: its points in OID order with their behaviours, and the
// answers to GET, GETNEXT, GETBULK and SET requests (SNMPv1 rules for version 0, SNMPv2 rules
// for versions 1 and 3). No locks and no clock of its own: the caller holds the device's lock
// and passes the current instant.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "snmp/model/model.h"
#include "snmp/proto/ber.h"

namespace snmp::agent {

using Instant = std::chrono::steady_clock::time_point;

// The largest SNMP message a UDP datagram carries; a GETBULK answer is built no larger.
inline constexpr size_t kMaxMessageBytes = 65507;

class Store {
 public:
  struct Entry {
    proto::OID oid;
    model::Point point;  // as configured; type, value and hex follow writes
    proto::Value value;  // the base value
    Instant since;       // creation or last write; counters count from here
  };

  // Builds the store; throws std::runtime_error "point %s: %v" for an unreadable OID or value
  // and "point %s is listed twice" for a repeated OID.
  Store(const std::vector<model::Point>& points, Instant now);

  // The first entry strictly after `oid`, or null.
  const Entry* Next(const proto::OID& oid) const;
  // The entry of exactly `oid`, or null.
  Entry* Find(const proto::OID& oid);
  // noSuchInstance when an entry lies below the OID's parent, else noSuchObject.
  proto::Value Missing(const proto::OID& oid) const;
  // The entry's value at `now` with its behaviour applied.
  proto::Value Current(const Entry& entry, Instant now) const;
  // Writes a value: the new base value, its text form in the point, counters restart from now
  // and an uptime point moves the store's uptime origin.
  void Set(Entry& entry, Instant now, const proto::Value& value);
  // Every point in OID order with its current value.
  std::vector<model::Point> Snapshot(Instant now) const;

  struct Answer {
    proto::PDU pdu;                     // the Response
    std::vector<const Entry*> written;  // one per binding of a SET that wrote
  };
  // The answer to a GET, GETNEXT, GETBULK or SET. `version` 0 is SNMPv1. A GETBULK answer is
  // built only until its bindings pass kMaxMessageBytes, and is then cut to the length that
  // halving the whole answer would first reach below that: the caller's halving of an oversized
  // answer then ends where it would have ended with the whole one (one binding at least is
  // kept, so that one too big for any message is still answered tooBig). A GET or GETNEXT
  // answer becomes tooBig, without bindings, at the first binding that takes its bindings past
  // kMaxMessageBytes (v1's noSuchName is looked for first).
  Answer Respond(int64_t version, bool write_access, Instant now, const proto::PDU& request);

  size_t size() const { return entries_.size(); }
  // The instant uptime counts from (moved by writes to an uptime point).
  Instant UptimeStart() const { return started_; }

 private:
  const Entry* NextVisible(const proto::OID& oid, bool v1) const;
  proto::VarBind Successor(const proto::OID& oid, Instant now) const;
  void Get(int64_t version, Instant now, const proto::PDU& request, proto::PDU& answer) const;
  void GetNext(int64_t version, Instant now, const proto::PDU& request, proto::PDU& answer) const;
  void Bulk(Instant now, const proto::PDU& request, proto::PDU& answer) const;
  void SetRequest(int64_t version, bool write_access, Instant now, const proto::PDU& request,
                  Answer& answer);

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  Instant started_;
};

}  // namespace snmp::agent
