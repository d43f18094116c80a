/*
 * Receives SNMP traps and informs on one IPv4 UDP port and hands each to a callback as a JSON
 * event. Listen checks its input, binds the socket and starts a single thread, on which Serve
 * drains the socket into Handle. Handle describes community messages itself and passes those with
 * a v3 header to HandleV3, which finds the user, gets keys and removes the protection before
 * anything is described. Informs are answered from the same socket, v3 ones under this receiver's
 * own engine ID, boots and time. Once the thread runs, mu_ guards the users, the key cache and the
 * salt.
 */
#include "snmp/manager/receiver.h"

#include <fmt/format.h>

#include "netio/error.h"
#include "snmp/agent/engine.h"
#include "snmp/manager/session.h"
#include "snmp/proto/text.h"
#include "snmp/proto/value_text.h"

namespace snmp::manager {
namespace {

using nlohmann::json;
using proto::OID;
using proto::PDU;
using Clock = std::chrono::steady_clock;

const OID kSysUpTime{1, 3, 6, 1, 2, 1, 1, 3, 0};
const OID kSnmpTrapOID{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const OID kSnmpTraps{1, 3, 6, 1, 6, 3, 1, 1, 5};
constexpr size_t kReceiveBuffer = 65535;

// Two digits for each byte, zero-padded, so different engine IDs never give the same cache key.
// The unsigned type keeps a byte such as 0x80 from being formatted as a negative number.
std::string LowerHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A name past kMaxArcs arcs is no SNMP OID: the trap is shown as not decodable, with the name
// cut, and keeps what came before it.
std::string LongName(const json& event, const OID& oid) {
  return fmt::format("{} sent {}: the OID has more than {} arcs, so the trap is not decodable",
                     event.value("from", std::string()), CutOID(oid), kMaxArcs);
}

// The notification OID's text; a long one makes the trap's problem.
void SetNotification(const OID& oid, json& event) {
  event["notification"] = CutOID(oid);
  // The first problem stays. LongName reads event["from"], so that must be set before any
  // describing starts.
  if (oid.size() > kMaxArcs && !event.contains("problem")) event["problem"] = LongName(event, oid);
}

// The trap's varbinds as value entries, as many as an entry keeps (model::kMaxTrapVarbinds and
// model::kMaxTrapText), with the count of the others in "left_out". The first name past
// kMaxArcs arcs ends them with the trap's problem.
void SetVarbinds(const std::vector<proto::VarBind>& binds, json& event) {
  json kept = json::array();
  size_t text = 0;
  for (const proto::VarBind& b : binds) {
    if (b.name.size() > kMaxArcs) {
      if (!event.contains("problem")) event["problem"] = LongName(event, b.name);
      break;
    }
    if (kept.size() == model::kMaxTrapVarbinds) break;
    const size_t size = PointText(b).size() + 1;
    // text never exceeds the limit, so the subtraction cannot wrap below zero. Stopping here
    // instead of skipping keeps the entries an unbroken run from the start, even if a later
    // binding would fit.
    if (size > model::kMaxTrapText - text) break;
    text += size;
    kept.push_back(Points({b})[0]);
  }
  // With a problem set, the count is omitted. Otherwise 3 kept of 10 gives TrapLeftOut(7, 10).
  if (kept.size() < binds.size() && !event.contains("problem")) {
    event["left_out"] = model::TrapLeftOut(binds.size() - kept.size(), binds.size());
  }
  event["varbinds"] = std::move(kept);
}

// Gives a v1 trap the notification OID it would have in v2c. Generic 2 becomes
// 1.3.6.1.6.3.1.1.5.3, since the generic numbers start at 0 and the OIDs at 1. Any value outside 0
// to 5 uses the enterprise: 1.3.6.1.4.1.99 with specific 7 becomes 1.3.6.1.4.1.99.0.7.
void DescribeV1(const PDU& pdu, json& event) {
  event["kind"] = "trap";
  OID notification;
  if (pdu.generic_trap >= 0 && pdu.generic_trap <= 5) {
    notification = kSnmpTraps;
    notification.push_back(static_cast<uint32_t>(pdu.generic_trap + 1));
  } else {
    notification = pdu.enterprise;
    notification.push_back(0);
    notification.push_back(static_cast<uint32_t>(pdu.specific_trap));
  }
  SetNotification(notification, event);
  event["uptime"] = pdu.timestamp;
  event["agent"] = fmt::format("{}.{}.{}.{}", pdu.agent_addr[0], pdu.agent_addr[1],
                               pdu.agent_addr[2], pdu.agent_addr[3]);
  SetVarbinds(pdu.varbinds, event);
}

// Uptime and notification are picked out by name at any position, and the last one wins if
// repeated. A kSnmpTrapOID binding whose value is not an OID stays among the ordinary varbinds.
void Describe(const PDU& pdu, json& event) {
  event["kind"] = pdu.type == proto::kInformRequest ? "inform" : "trap";
  std::vector<proto::VarBind> rest;
  for (const proto::VarBind& b : pdu.varbinds) {
    if (b.name == kSysUpTime) {
      event["uptime"] = b.value.uint;
    } else if (b.name == kSnmpTrapOID && b.value.type == proto::kObjectIdentifier) {
      SetNotification(b.value.oid, event);
    } else {
      rest.push_back(b);
    }
  }
  SetVarbinds(rest, event);
}

}  // namespace

std::unique_ptr<Receiver> Receiver::Listen(const std::string& ip, int64_t port,
                                           const std::vector<model::User>& users,
                                           const std::string& engine_id, EmitEvent emit) {
  netio::Endpoint local;
  try {
    local = netio::ParseEndpoint(ip, 0);
  } catch (const netio::Error&) {
  }
  // A failed parse is not reported above; it leaves the default endpoint, which this test has to
  // refuse. Brackets are refused even where the parser accepts them.
  if (local.family() != AF_INET || ip.find_first_of("[]") != std::string::npos) {
    throw std::runtime_error(proto::Quote(ip) + " is not an IPv4 address");
  }
  std::unique_ptr<Receiver> r(new Receiver());
  r->started_ = Clock::now();
  using namespace std::chrono;
  // Boots must grow between runs, and taking seconds since the start of 2020 does this without
  // stored state while the wall clock moves forward: a start at 1577836900 gives 100. Engine time
  // uses the steady clock, so clock changes do not shift it.
  const auto since_2020 =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 1577836800;
  r->boots_ = static_cast<int32_t>(static_cast<uint32_t>(since_2020));
  r->engine_id_ = engine_id;
  r->emit_ = std::move(emit);
  for (const model::User& u : users) {
    const std::string problem =
        proto::CheckUser(u.name, u.level, u.auth, u.auth_password, u.priv, u.priv_password);
    if (!problem.empty()) throw std::runtime_error(problem);
    r->users_[u.name] = u;
  }
  // Checked before the cast to uint16_t, which would turn 65536 into 0 and let the system choose.
  if (port < 0 || port > 65535) {  // 0 lets the system choose
    throw std::runtime_error(
        fmt::format("Cannot open UDP port {} on {}: the port must be 1 to 65535", port, ip));
  }
  try {
    r->conn_ = netio::UdpSocket::Bind(local.WithPort(static_cast<uint16_t>(port)));
  } catch (const netio::Error& e) {
    throw std::runtime_error(agent::BindProblem(ip, port, e.sys_errno(), e.what()));
  }
  r->conn_.SetBuffers(4 << 20);
  Receiver* self = r.get();
  // Started last, because Serve uses the fields set above. The raw pointer stays valid since the
  // destructor joins the thread.
  r->task_ = std::thread([self] { self->Serve(); });
  return r;
}

Receiver::~Receiver() { Close(); }

void Receiver::Close() {
  // The flag is set before the wake-up, or the thread could check it too early and wait again. The
  // socket closes only after the join because Serve still uses it. The joinable test allows a
  // second call, and a receiver whose Listen threw before the thread began.
  closing_ = true;
  wake_.Wake();
  if (task_.joinable()) task_.join();
  conn_.Close();
}

size_t Receiver::key_sets() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

int32_t Receiver::EngineTime() const {
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
}

void Receiver::Serve() {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  netio::HandleSet set;
  set.Add(conn_.fd());
  while (!closing_) {
    if (set.WaitReady(std::chrono::nanoseconds(-1), &wake_) <= 0) continue;
    // At most 256 datagrams are read before the next wait; an empty read ends the burst sooner.
    for (int burst = 0; burst < 256 && !closing_; ++burst) {
      netio::Endpoint from;
      const std::optional<size_t> got = conn_.ReceiveFrom(buffer, &from);
      if (!got) break;
      const std::vector<uint8_t> datagram(buffer.begin(),
                                          buffer.begin() + static_cast<ptrdiff_t>(*got));
      try {
        Handle(datagram, from);
      } catch (const std::exception&) {
        // One datagram never ends the receiver.
      }
    }
  }
}

void Receiver::Handle(std::span<const uint8_t> datagram, const netio::Endpoint& from) {
  json event = json::object();
  event["event"] = "trap";
  event["from"] = from.ToString();
  proto::Message m;
  try {
    m = proto::Decode(datagram);
  } catch (const proto::MalformedError&) {
    event["problem"] = "not a valid SNMP message";
    return emit_(std::move(event));
  }
  if (m.header) {
    HandleV3(m, from, event);
    return;
  }
  event["version"] = m.version == 0 ? "v1" : "v2c";
  event["community"] = m.community;
  if (m.pdu.type == proto::kTrapV1) {
    DescribeV1(m.pdu, event);
  } else if (m.pdu.type == proto::kInformRequest || m.pdu.type == proto::kTrapV2) {
    Describe(m.pdu, event);
    if (m.pdu.type == proto::kInformRequest) {
      // The response repeats the inform's request ID and varbinds. It is sent before the event is
      // emitted, and a failed send does not lose the event.
      PDU response = m.pdu;
      response.type = proto::kResponse;
      response.error_status = 0;
      response.error_index = 0;
      try {
        conn_.SendTo(proto::EncodeCommunity(m.version, m.community, response), from);
      } catch (const std::exception&) {
      }
    }
  } else {
    // Other PDU types, such as a Get, bring neither an answer nor an event.
    return;
  }
  emit_(std::move(event));
}

void Receiver::HandleV3(proto::Message& m, const netio::Endpoint& from, json& event) {
  const proto::Header& h = *m.header;
  event["version"] = "v3";
  event["user"] = h.user_name;
  const bool ours = h.engine_id == engine_id_;
  // Engine discovery: an empty engine ID, or a foreign one in a reportable, unauthenticated
  // message without a user name. It gets a report and no event.
  if (h.engine_id.empty() || (!ours && (h.flags & proto::kFlagReportable) &&
                              !(h.flags & proto::kFlagAuth) && h.user_name.empty())) {
    return AnswerReport(m, from, proto::kUsmStatsUnknownEngineIDs, nullptr);
  }
  model::User user;
  bool known = false;
  {
    // The user is copied out so that the lock is released before KeysFor, which takes mu_ itself.
    std::lock_guard lock(mu_);
    auto it = users_.find(h.user_name);
    if (it != users_.end()) {
      user = it->second;
      known = true;
    }
  }
  if (!known) {
    event["problem"] =
        "unknown user " + h.user_name + ": add it under Traps to accept its messages";
    emit_(std::move(event));
    // Only a message sent to this engine gets the report; under a foreign engine ID just the event
    // is made.
    if (ours) AnswerReport(m, from, proto::kUsmStatsUnknownUserNames, nullptr);
    return;
  }
  // Keys are bound to the engine ID in the message: the sender's own for a trap, this receiver's
  // for an inform it accepts.
  const std::optional<proto::Keys> keys = KeysFor(h.engine_id, user);
  bool passed = keys.has_value();
  if (passed) {
    try {
      proto::Unprotect(m, &*keys);
    } catch (const std::exception&) {
      passed = false;
    }
  }
  if (!passed) {
    event["problem"] = "the message did not pass the security check for user " + user.name +
                       ": check the passwords and protocols";
    return emit_(std::move(event));
  }
  if (m.pdu.type == proto::kInformRequest) {
    if (!ours) return;
    if (h.flags & proto::kFlagAuth) {
      // At engine time 1000, header times 850 to 1150 pass and 1151 gets the report, with no
      // event. The 64-bit difference cannot overflow for extreme header times.
      const int64_t drift = static_cast<int64_t>(h.time) - EngineTime();
      if (h.boots != boots_ || drift > 150 || drift < -150) {
        return AnswerReport(m, from, proto::kUsmStatsNotInTimeWindows, &*keys);
      }
    }
    Describe(m.pdu, event);
    PDU response = m.pdu;
    response.type = proto::kResponse;
    response.error_status = 0;
    response.error_index = 0;
    Answer(m, from, h.flags & (proto::kFlagAuth | proto::kFlagPriv), response, &*keys);
    return emit_(std::move(event));
  }
  if (m.pdu.type == proto::kTrapV2) {
    Describe(m.pdu, event);
    emit_(std::move(event));
  }
}

// Returns the user's keys for one engine, newest use first in lru_. A failed derivation caches
// nothing, and HandleV3 reports it like a failed security check.
std::optional<proto::Keys> Receiver::KeysFor(const std::string& engine_id,
                                             const model::User& user) {
  const std::string key = LowerHex(engine_id) + "/" + user.name;
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) {
    // splice moves the node without invalidating the iterator stored in the key set.
    lru_.splice(lru_.begin(), lru_, it->second.use);
    return it->second.keys;
  }
  proto::Keys keys;
  try {
    keys = cache_.Localize(engine_id, user.name, user.level, user.auth, user.auth_password,
                           user.priv, user.priv_password);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (keys_.size() >= kMaxKeySets) {
    // The map entry goes first, as its key is read from the list node that pop_back destroys.
    // Evicting before the insert keeps the cache within kMaxKeySets.
    keys_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(key);
  keys_[key] = KeySet{keys, lru_.begin()};
  return keys;
}

void Receiver::AnswerReport(const proto::Message& m, const netio::Endpoint& from, const OID& oid,
                            const proto::Keys* keys) {
  if (!(m.header->flags & proto::kFlagReportable)) return;
  PDU report;
  report.type = proto::kReport;
  report.request_id = m.pdu.request_id;
  report.varbinds.push_back({oid, proto::Value::Unsigned(proto::kCounter32, 1)});
  // With keys the report is authenticated but not encrypted, even for a user with privacy; without
  // keys it goes out plain.
  Answer(m, from, keys != nullptr ? proto::kFlagAuth : 0, report, keys);
}

void Receiver::Answer(const proto::Message& m, const netio::Endpoint& from, uint8_t flags,
                      const PDU& pdu, const proto::Keys* keys) {
  uint64_t salt = 0;
  {
    std::lock_guard lock(mu_);
    // Incremented under the lock, so each answer gets its own salt.
    salt = ++salt_;
  }
  proto::Header h;
  h.msg_id = m.header->msg_id;
  h.flags = flags;
  h.engine_id = engine_id_;
  h.boots = boots_;
  h.time = EngineTime();
  h.user_name = m.header->user_name;
  h.context_engine_id = m.header->context_engine_id;
  h.context_name = m.header->context_name;
  try {
    conn_.SendTo(proto::EncodeV3(keys, salt, h, pdu), from);
  } catch (const std::exception&) {
  }
}

}  // namespace snmp::manager
