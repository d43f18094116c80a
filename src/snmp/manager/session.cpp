/*
 * Runs SNMP requests against one device and turns the answers into values and plain-language
 * problems. Session::Open checks the target, binds a socket and, for v3, learns the device's
 * engine; Get, Set and Walk then go through Request, which holds the session's lock while Exchange
 * sends, waits and retries, with ExchangeV3 adding security and clock correction. GetMany and Walk
 * keep what they gathered and report a failure as text, while Set and Open throw. Close wakes a
 * waiting exchange and closes the socket once it has left. A Poller repeats GetMany on its own
 * thread and passes on just what changed.
 */
#include "snmp/manager/session.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "netio/error.h"
#include "snmp/proto/text.h"
#include "snmp/proto/value_text.h"

namespace snmp::manager {
namespace {

using proto::OID;
using proto::PDU;
using proto::VarBind;
using Clock = std::chrono::steady_clock;

// No UDP payload is longer than this, so a datagram is never cut short. One buffer per session is
// enough because exchanges run one at a time under its lock.
constexpr size_t kReceiveBuffer = 65535;

struct Closed : std::runtime_error {
  Closed() : std::runtime_error("the session was closed") {}
};

// Numbers without a case, such as 9 and 15, still give a usable text: "error 9".
std::string StatusText(int64_t status) {
  switch (status) {
    case 1:
      return "the answer is too big";
    case 2:
      return "no such name";
    case 3:
      return "bad value";
    case 4:
      return "read-only";
    case 5:
      return "general error";
    case 6:
      return "no access";
    case 7:
      return "wrong type";
    case 8:
      return "wrong length";
    case 10:
      return "wrong value";
    case 11:
      return "the object does not exist";
    case 12:
      return "inconsistent value";
    case 13:
      return "resource unavailable";
    case 14:
      return "commit failed";
    case 16:
      return "not authorized";
    case 17:
      return "not writable";
    default:
      return fmt::format("error {}", status);
  }
}

uint8_t FlagsOf(const std::string& level) {
  if (level == "authPriv") return proto::kFlagAuth | proto::kFlagPriv;
  if (level == "authNoPriv") return proto::kFlagAuth;
  return 0;
}

PDU Get(uint8_t type, const std::vector<OID>& oids) {
  PDU pdu;
  pdu.type = type;
  for (const OID& o : oids) pdu.varbinds.push_back({o, proto::Value::Tag(proto::kNull)});
  return pdu;
}

nlohmann::json Point(const VarBind& b) {
  proto::ValueTriple t = proto::ValueText(b.value);
  nlohmann::json e = nlohmann::json::object();
  e["hex"] = t.hex;
  e["oid"] = b.name.String();
  e["type"] = std::move(t.type);
  e["value"] = std::move(t.text);
  return e;
}

// The OID goes through CutOID, so that a device cannot make the message itself huge.
std::string LongOID(const std::string& peer, const OID& oid) {
  return fmt::format("{} returned {}: the OID has more than {} arcs", peer, CutOID(oid), kMaxArcs);
}

// Why the bindings of a get or set answer cannot all be taken, or nothing: an OID past its arcs,
// or a binding for another object than the request's at its place (the answer names each
// requested object, in order, and nothing else). `taken` gets how many lead bindings can be.
std::string BindingProblem(const std::string& peer, const std::vector<VarBind>& answer,
                           const std::vector<OID>& asked, size_t& taken) {
  const std::string mismatch = peer + " sent an answer that does not match the request";
  // `taken` is both the loop index and the result: on any return it counts the leading bindings
  // that match. Asked for three objects and answered with the first two, the loop ends with 2, and
  // the size check then reports the mismatch.
  for (taken = 0; taken < answer.size(); ++taken) {
    const OID& name = answer[taken].name;
    // Checked before the name is compared, so an overlong OID is reported as such and not as a
    // mismatch.
    if (name.size() > kMaxArcs) return LongOID(peer, name);
    if (taken >= asked.size() || name != asked[taken]) return mismatch;
  }
  return answer.size() == asked.size() ? std::string() : mismatch;
}

}  // namespace

std::string CutOID(const OID& oid) {
  // The cut keeps one arc more than kMaxArcs, so an OID that is too long by a single arc is still
  // shown whole.
  if (oid.size() <= kMaxArcs + 1) return oid.String();
  return fmt::format("{}... ({} arcs)", OID(oid.arcs().first(kMaxArcs + 1)).String(), oid.size());
}

nlohmann::json Points(const std::vector<VarBind>& bindings) {
  nlohmann::json out = nlohmann::json::array();
  for (const VarBind& b : bindings) out.push_back(Point(b));
  return out;
}

std::string PointText(const VarBind& binding) {
  // The text nlohmann's dump gives for Point(binding), without building the object: the keys in
  // its order, and OID and type texts that need no escapes.
  const proto::ValueTriple t = proto::ValueText(binding.value);
  std::string out = t.hex ? R"({"hex":true,"oid":")" : R"({"hex":false,"oid":")";
  out += binding.name.String();
  out += R"(","type":")";
  out += t.type;
  out += R"(","value":)";
  // Only the value can hold arbitrary text, so it alone goes through the JSON writer. The
  // `replace` handler substitutes invalid UTF-8, where the default one would throw.
  out += nlohmann::json(t.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

std::string StatusError(const PDU& pdu) {
  if (pdu.error_status == 0) return "";
  const std::string text = StatusText(pdu.error_status);
  // The index counts from 1, and the device chooses it: 0 or a number past the bindings names no
  // object, and the text then goes without one.
  if (pdu.error_index >= 1 && static_cast<size_t>(pdu.error_index) <= pdu.varbinds.size()) {
    return fmt::format("the device refused {}: {}", CutOID(pdu.varbinds[pdu.error_index - 1].name),
                       text);
  }
  return "the device refused: " + text;
}

Session::Session(const model::Target& target) : target_(target) {}

std::shared_ptr<Session> Session::Open(const model::Target& target) {
  netio::Endpoint host;
  try {
    // A parse error is swallowed here so that the check below refuses it with the same message as
    // a wrong address family. Square brackets are refused there as well, even if the parser
    // accepts them.
    host = netio::ParseEndpoint(target.host, 0);
  } catch (const netio::Error&) {
  }
  if (host.family() != AF_INET || target.host.find_first_of("[]") != std::string::npos) {
    throw std::runtime_error(proto::Quote(target.host) +
                             " is not an IPv4 address such as 192.168.1.20");
  }
  if (target.port < 1 || target.port > 65535) {
    throw std::runtime_error("the port must be 1 to 65535");
  }
  if (target.version == "v1" || target.version == "v2c") {
    if (target.community.empty()) {
      throw std::runtime_error("type the community, for example public");
    }
  } else if (target.version == "v3") {
    const model::User& u = target.user;
    const std::string problem =
        proto::CheckUser(u.name, u.level, u.auth, u.auth_password, u.priv, u.priv_password);
    if (!problem.empty()) throw std::runtime_error(problem);
  } else {
    throw std::runtime_error("choose v1, v2c or v3");
  }
  std::shared_ptr<Session> s(new Session(target));
  try {
    s->conn_ = netio::UdpSocket::Bind(netio::Endpoint::AnyIPv4(0));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot open a UDP socket: ") + e.what());
  }
  s->peer_ = host.WithPort(static_cast<uint16_t>(target.port));
  s->peer_text_ = s->peer_.ToString();
  // 0 selects the default of 2000 ms; other values are raised to at least 200 ms, so 50 becomes
  // 200. This is the wait for one attempt, and `retries_` counts the attempts after the first.
  s->timeout_ = target.timeout_ms == 0
                    ? std::chrono::milliseconds(2000)
                    : std::chrono::milliseconds(std::max<int64_t>(target.timeout_ms, 200));
  s->retries_ = static_cast<int>(std::clamp<int64_t>(target.retries, 0, 1000));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The mask keeps the first ID below 2^30, which leaves about a billion increments before the
  // casts to int32_t would turn negative. Taking it from the clock makes it unlikely that sessions
  // opened one after the other use the same IDs.
  s->next_id_ = static_cast<uint32_t>(ns) & 0x3fffffff;
  s->buffer_.resize(kReceiveBuffer);
  if (target.version == "v3") {
    s->v3_ = true;
    // If Discover throws, this lock goes out of scope before `s` does, so the Close in the
    // session's destructor can take the mutex again without a deadlock.
    std::lock_guard lock(s->mu_);
    s->Discover();  // the socket closes with `s` on failure
  }
  return s;
}

Session::~Session() { Close(); }

void Session::Close() {
  // Set before the wake-up, so that an exchange that wakes finds the flag and leaves at once
  // instead of going back to wait.
  closed_ = true;
  wake_.Wake();
  // The lock waits for a woken exchange to leave, so the socket never closes under a receive.
  std::lock_guard lock(mu_);
  conn_.Close();
}

std::string Session::Describe() const {
  if (v3_) return fmt::format("{} (v3, user {})", peer_text_, target_.user.name);
  return fmt::format("{} ({}, community {})", peer_text_, target_.version,
                     proto::Quote(target_.community));
}

// Waits for a running exchange, which may replace the ID. It is empty for v1 and v2c, which never
// learn one.
std::string Session::EngineID() {
  std::lock_guard lock(mu_);
  return engine_id_;
}

// Returns the first message from the peer that `accept` takes. The caller must hold `mu_`, which
// guards the socket and the buffer. Each attempt sends the same bytes, so a late answer to the
// first one still satisfies the second. With 2000 ms and 2 retries it gives up after about 6 s. An
// exception thrown by `accept` ends the exchange without further attempts.
proto::Message Session::Exchange(const std::vector<uint8_t>& bytes,
                                 const std::function<bool(const proto::Message&)>& accept) {
  const std::string host = peer_.Host();
  netio::HandleSet set;
  set.Add(conn_.fd());
  for (int attempt = 0; attempt <= retries_; ++attempt) {
    if (closed_) throw Closed();
    if (!conn_.SendTo(bytes, peer_)) {
      throw std::runtime_error(
          fmt::format("cannot send to {}: {}", peer_text_, std::strerror(errno)));
    }
    // Fixed once per attempt, so datagrams that are skipped below do not lengthen the wait.
    const Clock::time_point deadline = Clock::now() + timeout_;
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const int ready = set.WaitReady(left, &wake_);
      if (closed_) throw Closed();
      if (ready <= 0) continue;
      // Empties the socket before it waits again, as several datagrams may be queued, stale
      // answers among them.
      for (;;) {
        netio::Endpoint from;
        const std::optional<size_t> got = conn_.ReceiveFrom(buffer_, &from);
        if (!got) break;
        // Only the host address is compared, so an answer from another port of the device is
        // taken.
        if (from.family() != AF_INET || from.Host() != host) continue;
        // Copied out, so that the message owns its bytes while the buffer is reused.
        const std::vector<uint8_t> datagram(buffer_.begin(),
                                            buffer_.begin() + static_cast<ptrdiff_t>(*got));
        proto::Message m;
        try {
          m = proto::Decode(datagram);
        } catch (const proto::MalformedError&) {
          continue;
        }
        if (accept(m)) return m;
      }
    }
  }
  throw std::runtime_error(fmt::format(
      "no answer from {}. Check the address, the port, {} and that SNMP is on in the device",
      Describe(), v3_ ? "the user name and passwords" : "the community"));
}

proto::Header Session::HeaderV3(int32_t msg_id, uint8_t flags) const {
  proto::Header h;
  h.msg_id = msg_id;
  h.max_size = 65507;
  h.flags = flags;
  h.engine_id = engine_id_;
  h.boots = boots_;
  // Carries the device's clock forward from when it was learned: 500 then and 12 s since give 512.
  // A steady clock is used, so setting the system time does not push messages out of the device's
  // window.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - learned_);
  h.time = static_cast<int32_t>(time_ + since.count());
  h.user_name = target_.user.name;
  h.context_engine_id = engine_id_;
  h.context_name = target_.context;
  return h;
}

// Sends an empty, unprotected request with no engine ID; the device's answer carries its engine
// ID, boots and time. Keys can be made only after that, as they are bound to the engine ID, so
// this must succeed before ExchangeV3 is used. The caller holds `mu_`.
void Session::Discover() {
  const auto id = static_cast<int32_t>(++next_id_);
  proto::Header h;
  h.msg_id = id;
  h.flags = proto::kFlagReportable;
  PDU get;
  get.type = proto::kGetRequest;
  get.request_id = id;
  const proto::Message answer =
      Exchange(proto::EncodeV3(nullptr, 0, h, get),
               [&](const proto::Message& m) { return m.header && m.header->msg_id == id; });
  if (answer.header->engine_id.empty()) {
    throw std::runtime_error(peer_text_ + " answered engine discovery without an engine ID");
  }
  engine_id_ = answer.header->engine_id;
  boots_ = answer.header->boots;
  time_ = answer.header->time;
  learned_ = Clock::now();
  const model::User& u = target_.user;
  keys_ = cache_.Localize(engine_id_, u.name, u.level, u.auth, u.auth_password, u.priv,
                          u.priv_password);
}

// Gives a request two rounds: the second is for a device whose clock or engine ID has changed
// since it was learned, for example by a restart. `pdu` is taken by reference because the second
// round needs a new request ID. The caller holds `mu_`.
proto::Message Session::ExchangeV3(PDU& pdu) {
  const model::User& u = target_.user;
  for (int round = 0; round < 2; ++round) {
    // A new salt for each protected message, the repeat included, so that no two are encrypted
    // with the same one.
    ++salt_;
    const proto::Header h = HeaderV3(pdu.request_id, FlagsOf(u.level) | proto::kFlagReportable);
    const int32_t id = pdu.request_id;
    proto::Message answer;
    // The message ID finds the answer; once opened it must be a report or the response to this
    // request, as a community answer must, so that no other PDU (our own request sent back, say)
    // is taken for it.
    Exchange(proto::EncodeV3(&keys_, salt_, h, pdu), [&](const proto::Message& m) {
      if (!m.header || m.header->msg_id != id) return false;
      answer = m;
      try {
        proto::Unprotect(answer, &keys_);
      } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format(
            "the answer from {} did not pass the security check ({}): check both passwords and "
            "protocols",
            peer_text_, e.what()));
      }
      return answer.pdu.type == proto::kReport ||
             (answer.pdu.type == proto::kResponse && answer.pdu.request_id == id);
    });
    if (answer.pdu.type != proto::kReport) return answer;
    if (answer.pdu.varbinds.empty()) throw std::runtime_error(peer_text_ + " sent an empty report");
    const OID& reported = answer.pdu.varbinds[0].name;
    // These two reports can be cured by adopting the device's values; others, such as an unknown
    // user, would be the same on a second try and end here.
    if (reported != proto::kUsmStatsNotInTimeWindows &&
        reported != proto::kUsmStatsUnknownEngineIDs) {
      throw std::runtime_error(
          fmt::format("{} refused user {}: {}", peer_text_, u.name, proto::ReportText(reported)));
    }
    // Keys localised to the old engine ID are useless for a new one, so both are replaced
    // together.
    if (!answer.header->engine_id.empty() && answer.header->engine_id != engine_id_) {
      engine_id_ = answer.header->engine_id;
      keys_ = cache_.Localize(engine_id_, u.name, u.level, u.auth, u.auth_password, u.priv,
                              u.priv_password);
    }
    boots_ = answer.header->boots;
    time_ = answer.header->time;
    learned_ = Clock::now();
    // The new ID keeps a late duplicate of this round's report from being taken for the answer to
    // the next round.
    pdu.request_id = static_cast<int32_t>(++next_id_);
  }
  throw std::runtime_error(
      fmt::format("the clock of {} could not be matched; try again", peer_text_));
}

PDU Session::Request(PDU pdu) {
  // Held for the whole exchange, retries included, so requests from several threads queue up and
  // never read each other's answers.
  std::lock_guard lock(mu_);
  pdu.request_id = static_cast<int32_t>(++next_id_);
  if (v3_) return ExchangeV3(pdu).pdu;
  const std::vector<uint8_t> bytes =
      proto::EncodeCommunity(target_.version == "v1" ? 0 : 1, target_.community, pdu);
  const int32_t id = pdu.request_id;
  return Exchange(bytes,
                  [&](const proto::Message& m) {
                    // A message with a header is v3 and cannot answer a community request. The
                    // type check refuses our own request sent back, which has the same ID.
                    return !m.header && m.pdu.type == proto::kResponse && m.pdu.request_id == id;
                  })
      .pdu;
}

// Asks in groups and returns the values in the order of `oids`. On a problem it stops and returns
// what came before it, so `values` may be shorter than `oids`. The lock is taken for each group
// separately, which lets other requests in between.
Gathered Session::GetMany(const std::vector<OID>& oids, size_t group) {
  Gathered out;
  group = std::max<size_t>(group, 1);
  for (size_t at = 0; at < oids.size(); at += group) {
    const std::vector<OID> part(
        oids.begin() + static_cast<ptrdiff_t>(at),
        oids.begin() + static_cast<ptrdiff_t>(std::min(at + group, oids.size())));
    PDU answer;
    try {
      answer = Request(Get(proto::kGetRequest, part));
    } catch (const std::exception& e) {
      out.problem = e.what();
      return out;
    }
    // Asks the same group again in smaller pieces, by recursion. Callers pass a size below the
    // group's, so this ends at single objects. Values that came before a problem are kept.
    auto split = [&](size_t size) {
      Gathered inner = GetMany(part, size);
      out.values.insert(out.values.end(), inner.values.begin(), inner.values.end());
      out.problem = inner.problem;
      return out.problem.empty();
    };
    if (answer.error_status == 0) {
      size_t taken = 0;
      out.problem = BindingProblem(peer_text_, answer.varbinds, part, taken);
      // Only the leading bindings that match the request are taken, even if later ones look
      // usable.
      out.values.insert(
          out.values.end(), std::make_move_iterator(answer.varbinds.begin()),
          std::make_move_iterator(answer.varbinds.begin() + static_cast<ptrdiff_t>(taken)));
      if (!out.problem.empty()) return out;
    } else if (answer.error_status == 1 && part.size() > 1) {
      if (!split(part.size() / 2)) return out;
    } else if (answer.error_status == 2 && part.size() == 1) {
      out.values.push_back({part[0], proto::Value::Tag(proto::kNoSuchObject)});
    } else if (answer.error_status == 2) {
      if (!split(1)) return out;
    } else {
      out.problem = StatusError(answer);
      return out;
    }
  }
  return out;
}

std::vector<VarBind> Session::Set(const std::vector<VarBind>& bindings) {
  PDU pdu;
  pdu.type = proto::kSetRequest;
  pdu.varbinds = bindings;
  const PDU answer = Request(std::move(pdu));
  const std::string problem = StatusError(answer);
  if (!problem.empty()) throw std::runtime_error(problem);
  std::vector<OID> asked;
  for (const VarBind& b : bindings) asked.push_back(b.name);
  size_t taken = 0;
  // A success status is not enough: the answer must name the objects that were set, in the same
  // order. The values in it are returned as the device sent them and not compared.
  const std::string refused = BindingProblem(peer_text_, answer.varbinds, asked, taken);
  if (!refused.empty()) throw std::runtime_error(refused);
  return answer.varbinds;
}

// Asks for what follows `current` until the device leaves `root`, has no more or sends something
// unusable. An empty `problem` means the walk reached its end; otherwise the values gathered so
// far are still returned.
Gathered Session::Walk(const OID& root, const std::function<void(size_t)>& progress,
                       WalkRoom room) {
  Gathered out;
  size_t text = 0;  // of the values' entries, with a comma between two
  OID current = root;
  int64_t repetitions = 25;
  const bool v1 = target_.version == "v1";
  for (;;) {
    PDU pdu = Get(v1 ? proto::kGetNextRequest : proto::kGetBulkRequest, {current});
    if (!v1) {
      // GetBulk uses the two error fields for other things: the first is the number of
      // non-repeaters, the second how many successors to return.
      pdu.error_status = 0;
      pdu.error_index = repetitions;
    }
    PDU answer;
    try {
      answer = Request(std::move(pdu));
    } catch (const std::exception& e) {
      out.problem = e.what();
      return out;
    }
    if (answer.error_status == 1 && repetitions > 1) {
      // Too big an answer halves the count, 25, 12, 6, 3, 1, and asks again from the same place.
      // It stays lowered for the rest of the walk.
      repetitions /= 2;
      continue;
    }
    // SNMPv1 has no end marker; this error is how a device says that nothing follows.
    if (answer.error_status == 2 && v1) return out;
    if (answer.error_status != 0) {
      out.problem = StatusError(answer);
      return out;
    }
    if (answer.varbinds.empty()) return out;
    bool moved = false;
    for (VarBind& b : answer.varbinds) {
      if (b.value.type == proto::kEndOfMibView) return out;
      if (b.name.size() < root.size() || !b.name.HasPrefix(root)) return out;
      if (b.name.size() > kMaxArcs) {
        out.problem = LongOID(peer_text_, b.name) + ", so the walk stopped";
        return out;
      }
      // Each name must be greater than the last one, the first one greater than the root. This is
      // what makes the walk finish: a device that repeats or goes back would otherwise keep it in
      // a loop.
      if (b.name.Compare(current) <= 0) {
        out.problem = fmt::format(
            "{} returned {} after {}: the device's OIDs are out of order, so the walk stopped",
            peer_text_, b.name.String(), current.String());
        return out;
      }
      if (b.value.type == proto::kNoSuchObject || b.value.type == proto::kNoSuchInstance) {
        continue;
      }
      if (out.values.size() >= room.values) {
        out.problem = model::ValueCapProblem();
        return out;
      }
      // A device can send values far bigger than their count suggests; the reply that carries
      // them must fit one frame, so the walk ends at that size as it does at the value count.
      text += PointText(b).size() + (out.values.empty() ? 0 : 1);
      if (text > room.text) {
        out.problem = model::TextCapProblem(out.values.size());
        return out;
      }
      current = b.name;
      out.values.push_back(std::move(b));
      moved = true;
    }
    // A response of nothing but exceptions would ask the same question forever.
    if (!moved) {
      out.problem = fmt::format("{} answered without moving past {}, so the walk stopped",
                                peer_text_, current.String());
      return out;
    }
    // Called once per response with the running total, after Request has released the lock.
    if (progress) progress(out.values.size());
  }
}

// The thread starts inside this constructor, and members are initialised in the order of their
// declaration, so what Run uses has to be declared before `task_`.
Poller::Poller(std::shared_ptr<Session> session, std::vector<OID> oids,
               std::chrono::milliseconds interval, Changed changed)
    : session_(std::move(session)),
      oids_(std::move(oids)),
      interval_(interval),
      changed_(std::move(changed)),
      task_([this](std::stop_token stop) { Run(stop); }) {}

Poller::~Poller() { Stop(); }

// Waits for the round in progress, including its timeouts. Must not be called from `changed_`,
// which runs on the very thread that is joined here. Later calls find nothing to join and return.
void Poller::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  tick_.notify_all();
  task_.join();
}

void Poller::Run(std::stop_token stop) {
  // The last type and text seen for each OID. Values absent from a failed round stay here, so
  // after a recovery those that did not change are not reported again.
  std::map<std::string, std::pair<std::string, std::string>> memo;
  std::string last_problem;
  Clock::time_point next = Clock::now();
  while (!stop.stop_requested()) {
    const Gathered round = session_->GetMany(oids_, 20);
    std::vector<VarBind> changed;
    for (const VarBind& b : round.values) {
      const proto::ValueTriple t = proto::ValueText(b.value);
      auto [it, fresh] = memo.try_emplace(b.name.String(), t.type, t.text);
      // In the first round everything is fresh, so the first call of `changed_` carries all values
      // that were read.
      if (fresh || it->second.first != t.type || it->second.second != t.text) {
        it->second = {t.type, t.text};
        changed.push_back(b);
      }
    }
    if (!changed.empty()) {
      changed_(Points(changed), round.problem);
      last_problem = round.problem;
    } else if (round.problem != last_problem) {
      changed_(nlohmann::json::array(), round.problem);
      last_problem = round.problem;
    }
    // Ticks that fell due during the round collapse into the next one.
    const Clock::time_point now = Clock::now();
    next += interval_;
    // Moves to the next tick of the original rhythm: with an interval of 1000 ms, `next` at 5000
    // and now at 7300, it is 7300 + (1000 - 300) = 8000. The interval must be above zero, as it is
    // a divisor here.
    if (next <= now) next = now + (interval_ - (now - next) % interval_);
    std::unique_lock lock(mu_);
    // The predicate is always false, so a notification or a spurious wake-up does not start a
    // round early; the wait ends at the tick or on a stop request.
    tick_.wait_until(lock, stop, next, [] { return false; });
  }
}

std::unique_ptr<Poller> StartPoller(std::shared_ptr<Session> session, std::vector<OID> oids,
                                    std::chrono::milliseconds interval, Changed changed) {
  return std::make_unique<Poller>(std::move(session), std::move(oids), interval,
                                  std::move(changed));
}

}  // namespace snmp::manager
