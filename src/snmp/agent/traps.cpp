// Notifications of a simulated device: traps and informs to its trap targets, with engine
// discovery of SNMPv3 receivers and the waits for their answers.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "netio/error.h"
#include "snmp/agent/engine.h"
#include "snmp/proto/text.h"
#include "snmp/proto/value_text.h"

namespace snmp::agent {
namespace {

using proto::OID;
using proto::PDU;

// Counts all sends of one message, the first included. Each has its own wait, so an unanswered
// exchange lasts about three times answer_wait_.
constexpr int kTries = 3;

const OID kSysUpTime{1, 3, 6, 1, 2, 1, 1, 3, 0};
const OID kSnmpTrapOID{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// Parent of the standard notifications, which TrapV1 maps to generic traps; also the enterprise
// sent when the store has no usable sysObjectID.
const OID kSnmpTraps{1, 3, 6, 1, 6, 3, 1, 1, 5};
const OID kSysObjectID{1, 3, 6, 1, 2, 1, 1, 2, 0};

// An unknown level gives no flags, which means neither authentication nor privacy.
uint8_t FlagsOf(const std::string& level) {
  if (level == "authPriv") return proto::kFlagAuth | proto::kFlagPriv;
  if (level == "authNoPriv") return proto::kFlagAuth;
  return 0;
}

// Works on a copy of the result, so the target text already filled in stays with the failure.
Result Failed(Result r, std::string text) {
  r.ok = false;
  r.text = std::move(text);
  return r;
}

}  // namespace

// Translates an SNMPv2 notification OID into the generic, specific and enterprise fields of an
// SNMPv1 trap.
PDU TrapV1(const OID& notification, const OID& enterprise, const std::array<uint8_t, 4>& agent,
           uint32_t uptime, std::vector<proto::VarBind> bindings) {
  PDU pdu;
  pdu.type = proto::kTrapV1;
  pdu.agent_addr = agent;
  pdu.timestamp = uptime;
  pdu.varbinds = std::move(bindings);
  const auto arcs = notification.arcs();
  // The standard notifications end in 1 to 6 and the generic traps run from 0 to 5, so an OID
  // ending in 5.3 becomes generic trap 2. Only here is the caller's enterprise used.
  if (arcs.size() == kSnmpTraps.size() + 1 && notification.HasPrefix(kSnmpTraps) &&
      arcs.back() >= 1 && arcs.back() <= 6) {
    pdu.generic_trap = arcs.back() - 1;
    pdu.specific_trap = 0;
    pdu.enterprise = enterprise;
    return pdu;
  }
  // Generic trap 6 means enterprise-specific: the last arc becomes the specific number and the
  // rest the enterprise. A zero just before the last arc is dropped too, so 1.3.6.1.3.5.0.7 gives
  // specific 7 and enterprise 1.3.6.1.3.5.
  pdu.generic_trap = 6;
  pdu.specific_trap = arcs.empty() ? 0 : arcs.back();
  // An OID without arcs is kept apart because subtracting 1 from a size of 0 would wrap.
  size_t keep = arcs.empty() ? 0 : arcs.size() - 1;
  if (arcs.size() >= 3 && arcs[arcs.size() - 2] == 0) --keep;
  pdu.enterprise = OID(arcs.subspan(0, keep));
  return pdu;
}

// Sends one notification to every target at once and blocks until all have finished; results stand
// in the order of the targets. OIDs and values are parsed before anything is sent, so one bad
// value throws and reaches no target. Trouble with a single target is reported in its Result
// instead.
std::vector<Result> Device::SendTrap(const std::string& notification_text,
                                     const std::vector<model::Point>& varbinds) {
  OID notification;
  try {
    notification = proto::ParseOID(notification_text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("notification: ") + e.what());
  }
  std::vector<proto::VarBind> bindings;
  for (const model::Point& p : varbinds) {
    try {
      bindings.push_back({proto::ParseOID(p.oid), proto::ParseValue(p.type, p.value, p.hex)});
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("value {}: {}", p.oid, e.what()));
    }
  }
  if (cfg_.traps.empty()) {
    throw std::runtime_error(cfg_.name + " has no trap targets; add one under Traps");
  }
  {
    // The stop flag is read and the running count raised under one lock, so stopping cannot slip
    // in between the two.
    std::lock_guard lock(send_mu_);
    if (closing_) throw std::runtime_error(cfg_.name + " is stopping");
    ++sending_;
  }
  // Lowers the count on every way out, exceptions included. It notifies with the lock still held,
  // so a waiter cannot go on before the notify call has returned.
  struct Done {
    Device& d;
    ~Done() {
      std::lock_guard lock(d.send_mu_);
      --d.sending_;
      d.send_done_.notify_all();
    }
  } done{*this};
  std::vector<Result> results(cfg_.traps.size());
  std::vector<std::thread> tasks;
  tasks.reserve(cfg_.traps.size());
  for (size_t i = 0; i < cfg_.traps.size(); ++i) {
    // The results were sized beforehand and each thread writes only its own element, so no lock is
    // needed. The captured references stay valid because the threads are joined before the
    // function returns.
    tasks.emplace_back([&, i] { results[i] = SendTo(cfg_.traps[i], notification, bindings); });
  }
  for (std::thread& t : tasks) t.join();
  return results;
}

// Checks the target, takes what it needs from the device under the lock, then builds and sends the
// message in the target's SNMP version.
Result Device::SendTo(const model::TrapTarget& target, const OID& notification,
                      const std::vector<proto::VarBind>& given) {
  Result r;
  r.target = fmt::format("{}:{} ({})", target.host, target.port, target.version);
  netio::Endpoint to;
  // A host that cannot be parsed leaves the endpoint as constructed, to be judged by the family
  // test that follows.
  try {
    to = netio::ParseEndpoint(target.host, 0);
  } catch (const netio::Error&) {
  }
  if (to.family() != AF_INET || target.host.find_first_of("[]") != std::string::npos) {
    return Failed(r, "the target address is not an IPv4 address");
  }
  if (target.port < 1 || target.port > 65535) return Failed(r, "the port must be 1 to 65535");
  to = to.WithPort(static_cast<uint16_t>(target.port));
  uint32_t uptime = 0;
  int32_t id = 0;
  OID enterprise = kSnmpTraps;
  {
    // One short lock covers the uptime, the ID and the enterprise, and is released before any
    // sending, because Exchange takes the same mutex.
    std::lock_guard lock(mu_);
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_() - store_->UptimeStart());
    // TimeTicks are hundredths of a second, so 2500 ms gives 250. The cast keeps the low 32 bits,
    // so the value wraps after about 497 days.
    uptime = static_cast<uint32_t>(since.count() / 10);
    // This number is the request ID, and in SNMPv3 also the message ID, by which Deliver finds the
    // waiting sender.
    id = ++next_id_;
    // The type is checked first because the OID field has meaning only for an object identifier.
    if (Store::Entry* e = store_->Find(kSysObjectID);
        e != nullptr && e->value.type == proto::kObjectIdentifier) {
      enterprise = e->value.oid;
    }
  }
  std::vector<proto::VarBind> bindings;
  bindings.reserve(given.size() + 2);
  // SNMPv2 notifications must begin with the uptime and then the notification OID; the caller's
  // bindings follow.
  bindings.push_back({kSysUpTime, proto::Value::Unsigned(proto::kTimeTicks, uptime)});
  bindings.push_back({kSnmpTrapOID, proto::Value::ObjectID(notification)});
  bindings.insert(bindings.end(), given.begin(), given.end());
  PDU pdu;
  pdu.type = target.inform ? proto::kInformRequest : proto::kTrapV2;
  pdu.request_id = id;
  pdu.varbinds = std::move(bindings);

  if (target.version == "v1") {
    if (target.inform) return Failed(r, "SNMPv1 has no informs; choose v2c or v3");
    std::array<uint8_t, 4> agent{};
    const netio::Endpoint self = netio::ParseEndpoint(cfg_.ip, 0);
    // The socket address is already in network byte order, so copying its four bytes gives the
    // address in its written order.
    std::memcpy(agent.data(), &reinterpret_cast<const sockaddr_in*>(self.addr())->sin_addr, 4);
    // An SNMPv1 trap has its own fields for uptime and trap number, so it gets the caller's
    // bindings without the two leading ones.
    const PDU v1 = TrapV1(notification, enterprise, agent, uptime, given);
    return Fire(r, to, [&] { return proto::EncodeCommunity(0, target.community, v1); });
  }
  if (target.version == "v2c") {
    if (!target.inform) {
      return Fire(r, to, [&] { return proto::EncodeCommunity(1, target.community, pdu); });
    }
    // Encoded once, outside the exchange, so an encoding failure is reported before anything is
    // sent, and repeats carry identical bytes.
    std::vector<uint8_t> bytes;
    try {
      bytes = proto::EncodeCommunity(1, target.community, pdu);
    } catch (const std::exception& e) {
      return Failed(r, e.what());
    }
    try {
      const proto::Message answer = Exchange(to, id, [&] { return bytes; });
      if (answer.pdu.type == proto::kReport && !answer.pdu.varbinds.empty()) {
        return Failed(r, "refused: " + proto::ReportText(answer.pdu.varbinds[0].name));
      }
    } catch (const std::exception& e) {
      return Failed(r, e.what());
    }
    r.ok = true;
    r.text = "acknowledged";
    return r;
  }
  if (target.version == "v3") return SendV3(r, target, to, std::move(pdu));
  return Failed(r, "choose v1, v2c or v3");
}

netio::UdpSocket& Device::SocketFor(const netio::Endpoint& to) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(to.addr());
  const bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  if (local_ && loopback) return local_->socket;
  return main_->socket;
}

// Sends once without waiting, so "sent" says only that the socket took the datagram. Encoding
// happens inside, which turns its exceptions into a failed result.
Result Device::Fire(Result r, const netio::Endpoint& to,
                    const std::function<std::vector<uint8_t>()>& encode) {
  std::vector<uint8_t> bytes;
  try {
    bytes = encode();
  } catch (const std::exception& e) {
    return Failed(r, e.what());
  }
  if (!SocketFor(to).SendTo(bytes, to)) {
    return Failed(r, std::string("not sent: ") + std::strerror(errno));
  }
  r.ok = true;
  r.text = "sent";
  return r;
}

// Sends a message and waits for the answer that Deliver puts into the slot, repeating when the
// wait runs out. Throws when sending fails, no answer comes or the device is closing.
proto::Message Device::Exchange(const netio::Endpoint& to, int32_t id,
                                const std::function<std::vector<uint8_t>()>& encode) {
  auto slot = std::make_shared<Slot>();
  slot->host = to.Host();
  {
    // Registered before the first send, so that even an immediate answer finds its slot.
    std::lock_guard lock(mu_);
    pending_[id] = slot;
  }
  // Removes the slot on return and on exceptions. The lock taken inside the loop is destroyed
  // before this object, so its destructor can take the same mutex without deadlock.
  struct Forget {
    Device* d;
    int32_t id;
    ~Forget() {
      std::lock_guard lock(d->mu_);
      d->pending_.erase(id);
    }
  } forget{this, id};
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Encoded afresh for each try, so an SNMPv3 repeat carries the current time and a new salt.
    const std::vector<uint8_t> bytes = encode();
    if (!SocketFor(to).SendTo(bytes, to)) {
      throw std::runtime_error(std::string("not sent: ") + std::strerror(errno));
    }
    // The deadline is on the device's clock; the wait checks it in short slices so that a test
    // clock is honoured too.
    const Instant deadline = now_() + answer_wait_;
    std::unique_lock lock(mu_);
    // The wait releases the mutex, which lets Deliver fill the slot. The slot stays registered
    // between tries, so a late answer to an earlier try still counts.
    while (!slot->answer && !closing_ && now_() < deadline) {
      answered_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (slot->answer) return std::move(*slot->answer);
    // A closing device makes no further tries and ends with the same error as an exhausted wait.
    if (closing_) break;
  }
  throw std::runtime_error(fmt::format("no answer after {} tries", kTries));
}

// Answers for messages with an SNMPv3 header only; the pending entry may be gone once the lock is
// released.
bool Device::Awaiting(const proto::Message& m) {
  if (!m.header) return false;
  std::lock_guard lock(mu_);
  return pending_.count(m.header->msg_id) > 0;
}

void Device::Deliver(proto::Message m, const netio::Endpoint& from) {
  // An SNMPv3 message is matched by its message ID, because its PDU may still be encrypted; the
  // others go by request ID.
  const int32_t id = m.header ? m.header->msg_id : m.pdu.request_id;
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // Only the target's own address may answer (its port may differ); a full slot drops the rest.
  if (it == pending_.end() || it->second->answer || from.family() != AF_INET ||
      from.Host() != it->second->host) {
    return;
  }
  it->second->answer = std::move(m);
  // All exchanges share one condition variable, so all are woken and each looks at its own slot.
  answered_.notify_all();
}

// Learns an SNMPv3 receiver's engine ID, boot count and time by sending an unprotected, reportable
// GET. These are needed before an inform can be protected, as keys are tied to the receiver's
// engine.
Device::Remote Device::Discover(const netio::Endpoint& to) {
  const int32_t id = NextID();
  PDU get;
  get.type = proto::kGetRequest;
  get.request_id = id;
  proto::Header h;
  h.msg_id = id;
  h.flags = proto::kFlagReportable;
  proto::Message answer;
  try {
    answer = Exchange(to, id, [&] { return proto::EncodeV3(nullptr, 0, h, get); });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("engine discovery: ") + e.what());
  }
  if (!answer.header || answer.header->engine_id.empty()) {
    throw std::runtime_error("engine discovery: the receiver sent no engine ID");
  }
  return {answer.header->engine_id, answer.header->boots, answer.header->time};
}

// For a trap this device is the authoritative engine, so its own keys and clock protect the
// message. For an inform the receiver is, so its engine is discovered first and the user's keys
// are derived for that engine.
Result Device::SendV3(Result r, const model::TrapTarget& target, const netio::Endpoint& to,
                      PDU pdu) {
  model::User user;
  proto::Keys own;
  {
    // User and keys are copied so that the lock is not held during the network waits.
    std::lock_guard lock(mu_);
    auto it = users_.find(target.user);
    if (it == users_.end()) {
      return Failed(r, fmt::format("the target uses user {}, which this device does not have",
                                   proto::Quote(target.user)));
    }
    user = it->second;
    own = keys_[target.user];
  }
  const uint8_t flags = FlagsOf(user.level);
  if (!target.inform) {
    return Fire(r, to, [&] {
      const auto [boots, time] = EngineClock();
      proto::Header h;
      h.msg_id = pdu.request_id;
      h.flags = flags;
      h.engine_id = engine_id_;
      h.boots = boots;
      h.time = time;
      h.user_name = user.name;
      h.context_engine_id = engine_id_;
      return proto::EncodeV3(&own, NextSalt(), h, pdu);
    });
  }
  try {
    Remote remote = Discover(to);
    proto::KeyCache cache;
    const proto::Keys keys = cache.Localize(remote.engine_id, user.name, user.level, user.auth,
                                            user.auth_password, user.priv, user.priv_password);
    // The second round is for a receiver that finds the first message outside its time window; its
    // report supplies the clock to use.
    for (int round = 0; round < 2; ++round) {
      const Instant t0 = now_();
      proto::Message answer = Exchange(to, pdu.request_id, [&] {
        // Advances the receiver's clock by the time passed in this round: with a time of 500, a
        // repeat sent 3 seconds later says 503.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_() - t0);
        proto::Header h;
        h.msg_id = pdu.request_id;
        h.flags = flags | proto::kFlagReportable;
        h.engine_id = remote.engine_id;
        h.boots = remote.boots;
        h.time = static_cast<int32_t>(remote.time + elapsed.count());
        h.user_name = user.name;
        // The security engine is the receiver's, but the context stays this device's, since the
        // data come from here.
        h.context_engine_id = engine_id_;
        return proto::EncodeV3(&keys, NextSalt(), h, pdu);
      });
      try {
        // Deliver compared only ID and address, so the protection is checked before the PDU is
        // read.
        proto::Unprotect(answer, &keys);
      } catch (const std::exception& e) {
        return Failed(r, std::string("the answer did not pass the security check: ") + e.what());
      }
      // The message ID found the answer; once opened it must be the response to this inform or
      // a report, so that no other PDU (the inform itself sent back, say) acknowledges it.
      const bool response =
          answer.pdu.type == proto::kResponse && answer.pdu.request_id == pdu.request_id;
      if (!response && answer.pdu.type != proto::kReport) {
        return Failed(r, "the answer does not match the inform");
      }
      if (response || answer.pdu.varbinds.empty()) {
        r.ok = true;
        r.text = "acknowledged";
        return r;
      }
      const OID& reported = answer.pdu.varbinds[0].name;
      if (reported != proto::kUsmStatsNotInTimeWindows) {
        return Failed(r, "refused: " + proto::ReportText(reported));
      }
      // Takes over the clock from the checked report. The encoder sees the PDU by reference, so
      // the next round uses the new ID, and late answers to the old one no longer match.
      remote.boots = answer.header->boots;
      remote.time = answer.header->time;
      pdu.request_id = NextID();
    }
  } catch (const std::exception& e) {
    return Failed(r, e.what());
  }
  // Reached only when both rounds ended in a time window report.
  return Failed(r, "the receiver's clock could not be matched");
}

}  // namespace snmp::agent
