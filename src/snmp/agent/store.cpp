#include "snmp/agent/store.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "snmp/proto/value_text.h"

namespace snmp::agent {

using proto::OID;
using proto::PDU;
using proto::Value;
using proto::VarBind;

namespace {

// SNMP error statuses.
constexpr int64_t kNoSuchName = 2;
constexpr int64_t kBadValue = 3;
constexpr int64_t kNoAccess = 6;
constexpr int64_t kWrongType = 7;
constexpr int64_t kWrongLength = 8;
constexpr int64_t kNoCreation = 11;
constexpr int64_t kNotWritable = 17;
constexpr int64_t kMaxRepetitions = 200;

bool IsUnsigned32(uint8_t t) {
  return t == proto::kCounter32 || t == proto::kGauge32 || t == proto::kTimeTicks;
}

int64_t WrapInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The counter increment of `rate` per second over `elapsed`, wrapped to 64 bits.
uint64_t Increment(double rate, std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  double inc = seconds * rate;
  if (!(inc > 0)) return 0;
  constexpr double k2to64 = 18446744073709551616.0;
  if (inc >= k2to64) inc = std::fmod(inc, k2to64);
  return static_cast<uint64_t>(inc);
}

// The bytes one binding takes in an encoded answer. A value that cannot be encoded counts as
// what was written of it; the caller's encoding of the answer reports it.
size_t EncodedSize(const VarBind& b) {
  asn1::Writer w;
  try {
    w.Constructed(proto::detail::TagOf(0x30), [&] {
      proto::detail::WriteOID(w, b.name);
      proto::detail::WriteValue(w, b.value);
    });
  } catch (const proto::EncodeError&) {
  }
  return w.size();
}

// The fewest bytes a binding takes: a sequence around a one-byte OID and a NULL.
constexpr size_t kMinBindingBytes = 7;
// No answer whose bindings alone take more than one message is ever sent.
constexpr size_t kMostBindings = kMaxMessageBytes / kMinBindingBytes + 1;

// Adds a binding to a GET or GETNEXT answer, counting its bytes: a request may name one long
// value thousands of times, and an answer whose bindings alone pass one message can only be
// tooBig, so it becomes that (without bindings) at the first binding that passes it and the
// rest is never made. False then.
bool AddWithin(PDU& answer, size_t& bytes, VarBind b) {
  bytes += EncodedSize(b);
  if (bytes > kMaxMessageBytes) {
    answer.error_status = 1;  // tooBig
    answer.error_index = 0;
    answer.varbinds.clear();
    return false;
  }
  answer.varbinds.push_back(std::move(b));
  return true;
}

void Fail(PDU& answer, const PDU& request, int64_t status, size_t position) {
  answer.error_status = status;
  answer.error_index = static_cast<int64_t>(position);
  answer.varbinds = request.varbinds;
}

}  // namespace

Store::Store(const std::vector<model::Point>& points, Instant now) : started_(now) {
  entries_.reserve(points.size());
  std::unordered_map<std::string, bool> seen;
  seen.reserve(points.size());
  for (const model::Point& p : points) {
    Entry e;
    try {
      e.oid = proto::ParseOID(p.oid);
      e.value = proto::ParseValue(p.type, p.value, p.hex);
    } catch (const proto::ParseError& err) {
      throw std::runtime_error("point " + p.oid + ": " + err.what());
    }
    std::string key = e.oid.String();
    if (!seen.emplace(key, true).second)
      throw std::runtime_error("point " + key + " is listed twice");
    e.point = p;
    e.since = now;
    entries_.push_back(std::move(e));
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.oid.Compare(b.oid) < 0; });
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].oid.String(), i);
}

const Store::Entry* Store::Next(const OID& oid) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), oid,
                             [](const OID& o, const Entry& e) { return o.Compare(e.oid) < 0; });
  return it == entries_.end() ? nullptr : &*it;
}

Store::Entry* Store::Find(const OID& oid) {
  auto it = index_.find(oid.String());
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Value Store::Missing(const OID& oid) const {
  if (oid.size() >= 2) {
    const OID parent(oid.arcs().first(oid.size() - 1));
    const Entry* e = Next(parent);
    if (e != nullptr && e->oid.HasPrefix(parent)) return Value::Tag(proto::kNoSuchInstance);
  }
  return Value::Tag(proto::kNoSuchObject);
}

Value Store::Current(const Entry& e, Instant now) const {
  Value v = e.value;
  if (e.point.behaviour == "uptime") {
    const auto cs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count() / 10);
    if (v.type == proto::kInteger) {
      // The configured number plus the centiseconds, wrapped like the 32-bit counters.
      v.integer = WrapInt32(static_cast<uint64_t>(v.integer) + cs);
    } else if (IsUnsigned32(v.type) || v.type == proto::kCounter64) {
      v.uint = (v.uint + cs) & 0xFFFFFFFFull;
    }
  } else if (e.point.behaviour == "counter") {
    const uint64_t inc = Increment(e.point.rate, now - e.since);
    if (v.type == proto::kInteger) {
      v.integer = WrapInt32(static_cast<uint64_t>(v.integer) + inc);
    } else if (IsUnsigned32(v.type)) {
      v.uint = (v.uint + inc) & 0xFFFFFFFFull;
    } else if (v.type == proto::kCounter64) {
      v.uint += inc;
    }
  }
  return v;
}

void Store::Set(Entry& e, Instant now, const Value& value) {
  e.value = value;
  e.since = now;
  const proto::ValueTriple t = proto::ValueText(value);
  if (!t.type.empty()) e.point.type = t.type;
  e.point.value = t.text;
  e.point.hex = t.hex;
  if (e.point.behaviour == "uptime") started_ = now;
}

std::vector<model::Point> Store::Snapshot(Instant now) const {
  std::vector<model::Point> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    model::Point p = e.point;
    const proto::ValueTriple t = proto::ValueText(Current(e, now));
    if (!t.type.empty()) p.type = t.type;
    p.value = t.text;
    p.hex = t.hex;
    out.push_back(std::move(p));
  }
  return out;
}

const Store::Entry* Store::NextVisible(const OID& oid, bool v1) const {
  const Entry* e = Next(oid);
  while (v1 && e != nullptr && e->value.type == proto::kCounter64) e = Next(e->oid);
  return e;
}

VarBind Store::Successor(const OID& oid, Instant now) const {
  const Entry* e = Next(oid);
  if (e == nullptr) return {oid, Value::Tag(proto::kEndOfMibView)};
  return {e->oid, Current(*e, now)};
}

void Store::Get(int64_t version, Instant now, const PDU& req, PDU& answer) const {
  // In v1 a name without a value fails the request whatever the answer's size: looked for first,
  // before anything is made.
  if (version == 0) {
    for (size_t i = 0; i < req.varbinds.size(); ++i) {
      auto it = index_.find(req.varbinds[i].name.String());
      if (it == index_.end() || entries_[it->second].value.type == proto::kCounter64) {
        return Fail(answer, req, kNoSuchName, i + 1);
      }
    }
  }
  answer.varbinds.reserve(req.varbinds.size());
  size_t bytes = 0;
  for (const VarBind& asked : req.varbinds) {
    const OID& oid = asked.name;
    auto it = index_.find(oid.String());
    Value v = it == index_.end() ? Missing(oid) : Current(entries_[it->second], now);
    if (!AddWithin(answer, bytes, {oid, std::move(v)})) return;
  }
}

void Store::GetNext(int64_t version, Instant now, const PDU& req, PDU& answer) const {
  const bool v1 = version == 0;
  if (v1) {
    for (size_t i = 0; i < req.varbinds.size(); ++i) {
      if (NextVisible(req.varbinds[i].name, true) == nullptr) {
        return Fail(answer, req, kNoSuchName, i + 1);
      }
    }
  }
  answer.varbinds.reserve(req.varbinds.size());
  size_t bytes = 0;
  for (const VarBind& asked : req.varbinds) {
    const Entry* e = NextVisible(asked.name, v1);
    if (!AddWithin(answer, bytes,
                   e != nullptr ? VarBind{e->oid, Current(*e, now)}
                                : VarBind{asked.name, Value::Tag(proto::kEndOfMibView)})) {
      return;
    }
  }
}

void Store::Bulk(Instant now, const PDU& req, PDU& answer) const {
  const auto count = static_cast<int64_t>(req.varbinds.size());
  const auto n = static_cast<size_t>(std::clamp<int64_t>(req.error_status, 0, count));
  const int64_t m = std::clamp<int64_t>(req.error_index, 0, kMaxRepetitions);
  std::vector<OID> cursors;
  for (size_t i = n; i < req.varbinds.size(); ++i) cursors.push_back(req.varbinds[i].name);
  // The whole answer's length, known without building it: repetitions go on until every
  // repeater has passed the last entry, and that repetition is the last.
  size_t repetitions = 0;
  if (!cursors.empty()) {
    size_t longest = 0;  // the most entries after any repeater's OID
    for (const OID& cursor : cursors) {
      const Entry* e = Next(cursor);
      if (e != nullptr) longest = std::max(longest, entries_.size() - (e - entries_.data()));
    }
    repetitions = std::min(static_cast<size_t>(m), longest + 1);
  }
  const size_t total = n + cursors.size() * repetitions;
  // Thousands of repeaters times many repetitions would build far more than any message holds,
  // only for the caller to halve it away. Building stops at the binding that takes the bindings
  // past one message: the whole answer and every halving of it at least that long are too big,
  // so the answer is cut where halving the whole would first come below it, and the caller's
  // halving goes on from there with the same result.
  answer.varbinds.reserve(std::min(total, kMostBindings));
  size_t bytes = 0;
  auto add = [&](VarBind b) {
    bytes += EncodedSize(b);
    answer.varbinds.push_back(std::move(b));
    if (bytes <= kMaxMessageBytes) return true;
    size_t keep = total;
    while (keep >= answer.varbinds.size() && keep > 1) keep /= 2;
    answer.varbinds.resize(keep);
    return false;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!add(Successor(req.varbinds[i].name, now))) return;
  }
  for (size_t r = 0; r < repetitions; ++r) {
    for (OID& cursor : cursors) {
      VarBind b = Successor(cursor, now);
      if (b.value.type != proto::kEndOfMibView) cursor = b.name;
      if (!add(std::move(b))) return;
    }
  }
}

void Store::SetRequest(int64_t version, bool write_access, Instant now, const PDU& req,
                       Answer& answer) {
  const bool v1 = version == 0;
  std::vector<Entry*> targets;
  targets.reserve(req.varbinds.size());
  for (size_t i = 0; i < req.varbinds.size(); ++i) {
    const VarBind& b = req.varbinds[i];
    int64_t status = 0;
    Entry* e = nullptr;
    if (!write_access) {
      status = v1 ? kNoSuchName : kNoAccess;
    } else if ((e = Find(b.name)) == nullptr) {
      status = v1 ? kNoSuchName : kNoCreation;
    } else if (!e->point.writable) {
      status = v1 ? kNoSuchName : kNotWritable;
    } else if (b.value.type != e->value.type) {
      status = v1 ? kBadValue : kWrongType;
    } else if (b.value.type == proto::kIpAddress && b.value.bytes.size() != 4) {
      status = v1 ? kBadValue : kWrongLength;
    }
    if (status != 0) return Fail(answer.pdu, req, status, i + 1);
    targets.push_back(e);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    Set(*targets[i], now, req.varbinds[i].value);
    answer.written.push_back(targets[i]);
  }
  answer.pdu.varbinds = req.varbinds;
}

Store::Answer Store::Respond(int64_t version, bool write_access, Instant now, const PDU& req) {
  Answer a;
  a.pdu.type = proto::kResponse;
  a.pdu.request_id = req.request_id;
  switch (req.type) {
    case proto::kGetRequest:
      Get(version, now, req, a.pdu);
      break;
    case proto::kGetNextRequest:
      GetNext(version, now, req, a.pdu);
      break;
    case proto::kGetBulkRequest:
      Bulk(now, req, a.pdu);
      break;
    case proto::kSetRequest:
      SetRequest(version, write_access, now, req, a);
      break;
    default:
      a.pdu.varbinds = req.varbinds;
      break;
  }
  return a;
}

}  // namespace snmp::agent
