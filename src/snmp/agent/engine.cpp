#include "snmp/agent/engine.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "netio/error.h"
#include "snmp/proto/text.h"
#include "snmp/proto/value_text.h"

namespace snmp::agent {

using nlohmann::ordered_json;
using proto::PDU;

namespace {

constexpr size_t kMaxDatagram = kMaxMessageBytes;
constexpr size_t kReceiveBuffer = 65535;
constexpr int kLinesPerSecond = 20;

// The names of the error statuses in the request log.
std::string StatusName(int64_t status) {
  switch (status) {
    case 1:
      return "tooBig";
    case 2:
      return "noSuchName";
    case 3:
      return "badValue";
    case 4:
      return "readOnly";
    case 5:
      return "genErr";
    case 6:
      return "noAccess";
    case 7:
      return "wrongType";
    case 8:
      return "wrongLength";
    case 10:
      return "wrongValue";
    case 11:
      return "noCreation";
    case 16:
      return "authorizationError";
    case 17:
      return "notWritable";
    default:
      return fmt::format("error {}", status);
  }
}

// The points one SET changed, as the agent_written event lists them.
ordered_json WrittenPoints(const Store::Answer& answer) {
  ordered_json written = ordered_json::array();
  for (const Store::Entry* e : answer.written) {
    ordered_json p = ordered_json::object();
    p["hex"] = e->point.hex;
    p["oid"] = e->point.oid;
    p["type"] = e->point.type;
    p["value"] = e->point.value;
    written.push_back(std::move(p));
  }
  return written;
}

std::string ResultText(const PDU& answer) {
  if (answer.error_status == 0) return fmt::format("ok, {} values", answer.varbinds.size());
  return fmt::format("{} (item {})", StatusName(answer.error_status), answer.error_index);
}

// Two hex digits a byte, either case, no separators; false otherwise.
bool DecodeHexStrict(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return true;
}

// A UDP socket on ip:port for IPv4 only.
netio::UdpSocket Listen(const std::string& name, const std::string& ip, int64_t port) {
  netio::Endpoint local;
  try {
    local = netio::ParseEndpoint(ip, 0);
  } catch (const netio::Error&) {
  }
  if (local.family() != AF_INET) {
    throw std::runtime_error(name + ": " + proto::Quote(ip) + " is not an IPv4 address");
  }
  if (port < 1 || port > 65535) {
    throw std::runtime_error(
        name + ": " +
        fmt::format("Cannot open UDP port {} on {}: the port must be 1 to 65535", port, ip));
  }
  try {
    return netio::UdpSocket::Bind(local.WithPort(static_cast<uint16_t>(port)));
  } catch (const netio::Error& e) {
    throw std::runtime_error(name + ": " + BindProblem(ip, port, e.sys_errno(), e.what()));
  }
}

// The community answer as sent: halved while an oversized GETBULK answer has bindings to spare,
// else tooBig without bindings.
std::vector<uint8_t> FitCommunity(const proto::Message& request, PDU& answer) {
  for (;;) {
    std::vector<uint8_t> bytes = proto::EncodeCommunity(request.version, request.community, answer);
    if (bytes.size() <= kMaxDatagram) return bytes;
    if (request.pdu.type == proto::kGetBulkRequest && answer.varbinds.size() > 1) {
      answer.varbinds.resize(answer.varbinds.size() / 2);
      continue;
    }
    answer.error_status = 1;
    answer.error_index = 0;
    answer.varbinds.clear();
  }
}

}  // namespace

Instant SteadyNow() { return std::chrono::steady_clock::now(); }

ordered_json ToJson(const Result& r) {
  ordered_json out = ordered_json::object();
  out["target"] = r.target;
  out["ok"] = r.ok;
  out["text"] = r.text;
  return out;
}

ordered_json ToJson(const Started& s) {
  ordered_json out = ordered_json::object();
  out["id"] = s.id;
  out["ok"] = s.ok;
  if (!s.error.empty()) out["error"] = s.error;
  return out;
}

std::string BindProblem(const std::string& ip, int64_t port, int sys_errno,
                        const std::string& error) {
  switch (sys_errno) {
    case EACCES:
    case EPERM:
      return fmt::format(
          "This system does not allow port {} on {} (ports below 1024 need the right to bind "
          "them, see the README); choose another port such as {}.",
          port, ip, port + 1000);
    case EADDRINUSE:
      return fmt::format(
          "Port {} on {} is already in use. A system {} service or another SNMP program may hold "
          "it; choose another port such as {}.",
          port, ip, port == 162 ? "SNMP Trap" : "SNMP", port + 1000);
    case EADDRNOTAVAIL:
      return fmt::format(
          "{} is not an address of this PC. Use a 127.x.x.x address (this PC only) or an address "
          "of one of its network cards.",
          ip);
    default:
      return fmt::format("Cannot open UDP port {} on {}: {}", port, ip, error);
  }
}

bool Limiter::Allow(int64_t* held) {
  std::lock_guard lock(mu_);
  const Instant now = now_();
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    used_ = 0;
  }
  if (used_ >= kLinesPerSecond) {
    ++dropped_;
    return false;
  }
  ++used_;
  *held = dropped_;
  dropped_ = 0;
  return true;
}

Device::Device(int32_t boots, Clock now, Emit emit, const model::Device& cfg)
    : cfg_(cfg),
      now_(std::move(now)),
      emit_(std::move(emit)),
      boots_(boots),
      started_(now_()),
      log_(now_) {}

std::shared_ptr<Device> Device::Start(int32_t boots, Clock now, Emit emit,
                                      const model::Device& cfg) {
  std::shared_ptr<Device> d(new Device(boots, std::move(now), std::move(emit), cfg));
  if (!DecodeHexStrict(cfg.engine_id, &d->engine_id_) || d->engine_id_.size() < 5 ||
      d->engine_id_.size() > 32) {
    throw std::runtime_error(cfg.name + ": the engine ID must be 5 to 32 bytes of hex");
  }
  try {
    d->store_ = std::make_unique<Store>(cfg.points, d->started_);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(cfg.name + ": " + e.what());
  }
  proto::KeyCache cache;
  for (const model::User& u : cfg.users) {
    try {
      d->keys_[u.name] = cache.Localize(d->engine_id_, u.name, u.level, u.auth, u.auth_password,
                                        u.priv, u.priv_password);
    } catch (const std::exception& e) {
      throw std::runtime_error(cfg.name + ": " + e.what());
    }
    d->users_[u.name] = u;
  }
  d->main_ = std::make_unique<Loop>();
  d->main_->socket = Listen(cfg.name, cfg.ip, cfg.port);
  if (!cfg.local_ip.empty() && cfg.local_ip != cfg.ip) {
    d->local_ = std::make_unique<Loop>();
    d->local_->socket = Listen(cfg.name, cfg.local_ip, cfg.port);  // the main socket closes with d
    d->StartLoop(d->local_);
  }
  d->StartLoop(d->main_);
  return d;
}

void Device::StartLoop(std::unique_ptr<Loop>& loop) {
  Loop* l = loop.get();
  l->thread = std::thread([this, l] { Serve(*l); });
}

Device::~Device() { Close(); }

void Device::Close() {
  std::lock_guard lock(close_mu_);
  closing_ = true;
  // Wake and join before closing, so no receive runs on a closed descriptor.
  for (Loop* l : {main_.get(), local_.get()}) {
    if (l != nullptr) l->wake.Wake();
  }
  for (Loop* l : {main_.get(), local_.get()}) {
    if (l != nullptr && l->thread.joinable()) l->thread.join();
  }
  // Notifications still on their way send from these sockets; their answer waits see closing_
  // and end, and only then are the descriptors closed (a closed one could be reused meanwhile).
  {
    std::unique_lock lock(send_mu_);
    send_done_.wait(lock, [this] { return sending_ == 0; });
  }
  for (Loop* l : {main_.get(), local_.get()}) {
    if (l != nullptr) l->socket.Close();
  }
}

void Device::Serve(Loop& loop) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  netio::HandleSet set;
  set.Add(loop.socket.fd());
  while (!closing_) {
    if (set.WaitReady(std::chrono::nanoseconds(-1), &loop.wake) <= 0) continue;
    for (int burst = 0; burst < 64 && !closing_; ++burst) {
      netio::Endpoint from;
      const std::optional<size_t> got = loop.socket.ReceiveFrom(buffer, &from);
      if (!got) break;
      try {
        Handle(loop.socket, std::span<const uint8_t>(buffer.data(), *got), from);
      } catch (const std::exception& e) {
        // One bad datagram never ends the loop.
        Log(from.ToString(), "", "", 0, "", std::string("request not handled: ") + e.what());
      }
    }
  }
}

void Device::Log(const std::string& peer, const std::string& version, const std::string& op,
                 size_t count, const std::string& oid, const std::string& result) {
  int64_t held = 0;
  if (!log_.Allow(&held) || !emit_) return;
  ordered_json e = ordered_json::object();
  e["count"] = count;
  e["device"] = cfg_.id;
  e["event"] = "agent_request";
  e["held"] = held;
  e["oid"] = oid;
  e["op"] = op;
  e["peer"] = peer;
  e["result"] = result;
  e["version"] = version;
  emit_(std::move(e));
}

void Device::Handle(netio::UdpSocket& socket, std::span<const uint8_t> datagram,
                    const netio::Endpoint& from) {
  proto::Message m;
  try {
    m = proto::Decode(datagram);
  } catch (const proto::MalformedError&) {
    Log(from.ToString(), "", "", 0, "", "not a valid SNMP message");
    return;
  }
  // Answers to this agent's own informs and discoveries are never answered.
  if (m.pdu.type == proto::kResponse || m.pdu.type == proto::kReport) {
    return Deliver(std::move(m), from);
  }
  if (m.header && !m.header->encrypted.empty() && Awaiting(m)) return Deliver(std::move(m), from);
  if (m.version == 0 || m.version == 1) return HandleCommunity(socket, m, from);
  if (!cfg_.v3) {
    return Log(from.ToString(), "v3", proto::PDUName(m.pdu.type), 0, "",
               "ignored: SNMPv3 is off for this device");
  }
  HandleV3(socket, m, from);
}

namespace {

int LevelNumber(std::string_view level) {
  if (level == "authPriv") return 2;
  if (level == "authNoPriv") return 1;
  return 0;
}

}  // namespace

void Device::HandleV3(netio::UdpSocket& socket, proto::Message& m, const netio::Endpoint& from) {
  const proto::Header& h = *m.header;
  const std::string peer = from.ToString();
  if (h.security_model != 3) {
    return Log(peer, "v3", proto::PDUName(m.pdu.type), 0, "", "ignored: unknown security model");
  }
  if (h.engine_id.empty() || h.engine_id != engine_id_) {
    return Report(socket, m, from, nullptr, proto::kUsmStatsUnknownEngineIDs,
                  "engine ID discovery from " + from.Host());
  }
  proto::Keys keys;
  model::User user;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(h.user_name);
    if (it == users_.end()) {
      user.name.clear();
    } else {
      user = it->second;
      keys = keys_[h.user_name];
    }
  }
  // Names are 1 to 32 bytes, so an empty one is never a user.
  if (user.name.empty() || user.name != h.user_name) {
    return Report(socket, m, from, nullptr, proto::kUsmStatsUnknownUserNames,
                  "unknown user \"" + h.user_name + "\"");
  }
  const int asked = LevelNumber(h.Level());
  const int allowed = LevelNumber(user.level);
  if (asked > allowed) {
    return Report(socket, m, from, nullptr, proto::kUsmStatsUnsupportedSecLevels,
                  "user " + user.name + " does not allow " + h.Level());
  }
  try {
    proto::Unprotect(m, &keys);
  } catch (const proto::WrongDigestError&) {
    return Report(socket, m, from, nullptr, proto::kUsmStatsWrongDigests,
                  "wrong authentication password for user " + user.name);
  } catch (const std::exception&) {
    return Report(socket, m, from, nullptr, proto::kUsmStatsDecryptionErrors,
                  "wrong privacy password for user " + user.name);
  }
  if (h.flags & proto::kFlagAuth) {
    const auto [boots, time] = EngineClock();
    const int64_t drift = static_cast<int64_t>(h.time) - time;
    if (h.boots != boots || drift > 150 || drift < -150) {
      return Report(socket, m, from, &keys, proto::kUsmStatsNotInTimeWindows,
                    "time window sync with " + from.Host());
    }
  }
  const uint8_t t = m.pdu.type;
  if (t != proto::kGetRequest && t != proto::kGetNextRequest && t != proto::kSetRequest &&
      t != proto::kGetBulkRequest) {
    return;
  }
  const std::string op = proto::PDUName(t);
  const size_t count = m.pdu.varbinds.size();
  const std::string first_oid = count > 0 ? m.pdu.varbinds[0].name.String() : "";
  Store::Answer answer;
  ordered_json written = ordered_json::array();
  if (asked < allowed) {
    answer.pdu = m.pdu;
    answer.pdu.type = proto::kResponse;
    answer.pdu.error_status = 16;
    answer.pdu.error_index = 0;
  } else {
    std::lock_guard lock(mu_);
    answer = store_->Respond(3, true, now_(), m.pdu);
    written = WrittenPoints(answer);
  }
  std::optional<size_t> limit;
  if (h.max_size >= 484 && h.max_size <= 65506) limit = static_cast<size_t>(h.max_size);
  std::vector<uint8_t> bytes;
  try {
    bytes =
        EncodeV3(h, &keys, h.flags & (proto::kFlagAuth | proto::kFlagPriv), answer.pdu, t, limit);
  } catch (const std::exception& e) {
    return Log(peer, "v3", op, count, first_oid, std::string("answer not built: ") + e.what());
  }
  if (!socket.SendTo(bytes, from)) {
    Log(peer, "", "", 0, "", std::string("answer not sent: ") + std::strerror(errno));
  }
  Log(peer, "v3 " + user.name, op, count, first_oid, ResultText(answer.pdu));
  EmitWritten(peer, std::move(written));
}

void Device::Report(netio::UdpSocket& socket, const proto::Message& m, const netio::Endpoint& from,
                    const proto::Keys* keys, const proto::OID& counter, const std::string& text) {
  uint64_t value = 0;
  {
    std::lock_guard lock(mu_);
    value = ++stats_[counter.String()];
  }
  Log(from.ToString(), "v3", "report", 0, counter.String(), text);
  if (!(m.header->flags & proto::kFlagReportable)) return;
  PDU report;
  report.type = proto::kReport;
  report.request_id = m.header->encrypted.empty() ? m.pdu.request_id : 0;
  report.varbinds.push_back(
      {counter, proto::Value::Unsigned(proto::kCounter32, static_cast<uint32_t>(value))});
  try {
    const std::vector<uint8_t> bytes = EncodeV3(
        *m.header, keys, keys != nullptr ? proto::kFlagAuth : 0, report, m.pdu.type, std::nullopt);
    socket.SendTo(bytes, from);
  } catch (const std::exception&) {
    // A report that cannot be built is dropped.
  }
}

uint64_t Device::NextSalt() {
  std::lock_guard lock(mu_);
  return ++salt_;
}

int32_t Device::NextID() {
  std::lock_guard lock(mu_);
  return ++next_id_;
}

std::vector<uint8_t> Device::EncodeV3(const proto::Header& request, const proto::Keys* keys,
                                      uint8_t flags, PDU& answer, uint8_t request_type,
                                      std::optional<size_t> limit) {
  const auto [boots, time] = EngineClock();
  proto::Header h;
  h.msg_id = request.msg_id;
  h.max_size = 65507;
  h.flags = flags;
  h.engine_id = engine_id_;
  h.boots = boots;
  h.time = time;
  h.user_name = request.user_name;
  h.context_engine_id = engine_id_;
  h.context_name = request.context_name;
  const size_t max = limit.value_or(kMaxDatagram);
  for (;;) {
    std::vector<uint8_t> bytes = proto::EncodeV3(keys, NextSalt(), h, answer);
    if (bytes.size() <= max || (answer.error_status == 1 && answer.varbinds.empty())) {
      return bytes;
    }
    if (request_type == proto::kGetBulkRequest && answer.varbinds.size() > 1) {
      answer.varbinds.resize(answer.varbinds.size() / 2);
      continue;
    }
    answer.error_status = 1;
    answer.error_index = 0;
    answer.varbinds.clear();
  }
}

void Device::HandleCommunity(netio::UdpSocket& socket, const proto::Message& m,
                             const netio::Endpoint& from) {
  const std::string peer = from.ToString();
  const std::string vname = m.version == 0 ? "v1" : "v2c";
  const std::string op = proto::PDUName(m.pdu.type);
  const size_t count = m.pdu.varbinds.size();
  if ((m.version == 0 && !cfg_.v1) || (m.version == 1 && !cfg_.v2c)) {
    return Log(peer, vname, op, count, "", "ignored: " + vname + " is off for this device");
  }
  if (m.community.empty() ||
      (m.community != cfg_.read_community && m.community != cfg_.write_community)) {
    return Log(peer, vname, op, count, "", "ignored: wrong community");
  }
  if (m.version == 0 && m.pdu.type == proto::kGetBulkRequest) {
    return Log(peer, vname, op, count, "", "ignored: GETBULK needs v2c or v3");
  }
  const uint8_t t = m.pdu.type;
  if (t != proto::kGetRequest && t != proto::kGetNextRequest && t != proto::kSetRequest &&
      t != proto::kGetBulkRequest) {
    return;
  }
  const std::string first_oid = count > 0 ? m.pdu.varbinds[0].name.String() : "";
  Store::Answer answer;
  ordered_json written = ordered_json::array();
  {
    std::lock_guard lock(mu_);
    answer = store_->Respond(m.version, m.community == cfg_.write_community, now_(), m.pdu);
    written = WrittenPoints(answer);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = FitCommunity(m, answer.pdu);
  } catch (const std::exception& e) {
    return Log(peer, vname, op, count, first_oid, std::string("answer not built: ") + e.what());
  }
  if (!socket.SendTo(bytes, from)) {
    Log(peer, "", "", 0, "", std::string("answer not sent: ") + std::strerror(errno));
  }
  Log(peer, vname, op, count, first_oid, ResultText(answer.pdu));
  EmitWritten(peer, std::move(written));
}

void Device::EmitWritten(const std::string& peer, ordered_json points) {
  if (points.empty() || !emit_) return;
  ordered_json e = ordered_json::object();
  e["device"] = cfg_.id;
  e["event"] = "agent_written";
  e["peer"] = peer;
  e["points"] = std::move(points);
  emit_(std::move(e));
}

std::vector<model::Point> Device::Points() {
  std::lock_guard lock(mu_);
  return store_->Snapshot(now_());
}

model::Point Device::SetValue(const std::string& oid_text, const std::string& value, bool hex) {
  const proto::OID oid = proto::ParseOID(oid_text);
  std::lock_guard lock(mu_);
  Store::Entry* e = store_->Find(oid);
  if (e == nullptr) throw std::runtime_error(cfg_.name + " has no point " + oid_text);
  store_->Set(*e, now_(), proto::ParseValue(e->point.type, value, hex));
  return e->point;
}

std::pair<int32_t, int32_t> Device::EngineClock() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_() - started_).count();
  return {boots_, static_cast<int32_t>(seconds)};
}

Engine::Engine(Emit emit, Clock now) : emit_(std::move(emit)), now_(std::move(now)) {
  using namespace std::chrono;
  const auto since_2020 =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 1577836800;
  boots_ = static_cast<int32_t>(static_cast<uint32_t>(since_2020));
}

Engine::~Engine() { Stop(); }

Started Engine::StartLocked(const model::Device& device) {
  ++boots_;
  try {
    devices_[device.id] = Device::Start(boots_, now_, emit_, device);
    return {device.id, true, ""};
  } catch (const std::exception& e) {
    return {device.id, false, e.what()};
  }
}

std::vector<Started> Engine::Start(const std::vector<model::Device>& devices) {
  Stop();
  std::lock_guard lock(mu_);
  std::vector<Started> out;
  out.reserve(devices.size());
  for (const model::Device& d : devices) out.push_back(StartLocked(d));
  return out;
}

void Engine::Stop() {
  std::lock_guard lock(mu_);
  for (auto& [id, device] : devices_) device->Close();
  devices_.clear();
}

Started Engine::StartOne(const model::Device& device) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device.id); it != devices_.end()) {
    it->second->Close();
    devices_.erase(it);
  }
  return StartLocked(device);
}

void Engine::StopOne(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(id); it != devices_.end()) {
    it->second->Close();
    devices_.erase(it);
  }
}

std::shared_ptr<Device> Engine::Lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end())
    throw std::runtime_error("the device is not running; press Start first");
  return it->second;
}

std::vector<model::Point> Engine::Points(const std::string& id) { return Lookup(id)->Points(); }

model::Point Engine::SetValue(const std::string& id, const std::string& oid,
                              const std::string& value, bool hex) {
  return Lookup(id)->SetValue(oid, value, hex);
}

std::vector<Result> Engine::SendTrap(const std::string& id, const Trap& trap) {
  return Lookup(id)->SendTrap(trap.notification, trap.varbinds);
}

}  // namespace snmp::agent
