/*
 * Converts the stored SNMP section to typed records and back, and checks devices before use.
 * Reading turns a document value into standard JSON, binds that strictly to a record, and then
 * lays the usable fields over a full set of defaults. Writing goes through ordered JSON to
 * document values, with large devices converted one point at a time. The device check runs its
 * parts in a fixed order and stops at the first failure, leaving the size of the start request to
 * the end. No state is kept between calls.
 */
#include "snmp/service/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/hex.h"
#include "base/megabytes.h"
#include "base/random.h"
#include "snmp/profiles/profiles.h"
#include "snmp/proto/errors.h"
#include "snmp/proto/oid.h"
#include "snmp/proto/text.h"
#include "snmp/proto/usm.h"
#include "snmp/proto/value_text.h"
#include "tools/worker/worker.h"

#ifndef TRV_SNMP_DEFAULT_AUTH_PASSWORD
#error "TRV_SNMP_DEFAULT_AUTH_PASSWORD comes from the build settings"
#endif

namespace snmp::service {

using nlohmann::json;
using nlohmann::ordered_json;
namespace binder = model::binder;

// The level authPriv calls for both protocols and both passwords, so all six fields are filled.
// They are the same six that CheckUsers hands to proto::CheckUser.
model::User DefaultUser() {
  model::User u;
  u.name = "trevalinor";
  u.level = "authPriv";
  u.auth = "sha256";
  u.auth_password = TRV_SNMP_DEFAULT_AUTH_PASSWORD;
  u.priv = "aes128";
  u.priv_password = TRV_SNMP_DEFAULT_PRIV_PASSWORD;
  return u;
}

std::string DefaultWriteCommunity() { return TRV_SNMP_DEFAULT_WRITE_COMMUNITY; }

// The 10 fixed digits and 16 random ones make 26, or 13 bytes, which is within the 10 to 64 digits
// CheckDevice accepts.
std::string NewEngineID() { return "8000000005" + base::HexLower(base::RandomBytes(8)); }

namespace {

// The user is filled in besides the community, so a switch of the version to v3 finds a complete
// user already there.
model::Target DefaultTarget() {
  model::Target t;
  t.host = "127.60.0.1";
  t.port = 161;
  t.version = "v2c";
  t.community = "public";
  t.user = DefaultUser();
  return t;
}

}  // namespace

bool IsIPv4(const std::string& text) {
  in_addr a{};
  // inet_pton returns 1 only for four decimal numbers with dots, so an empty text and short forms
  // such as "10.1" fail.
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

namespace {

std::string Trimmed(const std::string& text) { return std::string(proto::TrimSpace(text)); }

// Characters (code points) of a UTF-8 text.
size_t Characters(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continue a character.
  // The two bytes C3 A9 of one accented letter thus count once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The member of an object, or nullptr.
const json* Member(const json& j, const char* key) {
  // A null pointer means either no object or no such key. A key that holds null gives a pointer to
  // that null, so callers must still check the kind. The pointer refers into j and is good only
  // while j lives unchanged.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

template <typename T>
ordered_json List(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null, which
  // LoadSection would take for a missing list.
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(model::ToJson(item));
  return out;
}

void CheckUsers(const std::string& name, const model::Device& d) {
  // Only v3 needs a user, but users that are listed get checked below even when v3 is off.
  if (d.v3 && d.users.empty()) throw CheckError(name + ": add a v3 user, or turn v3 off");
  std::set<std::string> seen;
  for (const auto& u : d.users) {
    std::string problem =
        proto::CheckUser(u.name, u.level, u.auth, u.auth_password, u.priv, u.priv_password);
    if (!problem.empty()) throw CheckError(name + ": " + problem);
  }
  // Doubled names are looked for only after every user has passed its own check, so a bad password
  // is reported before a duplicate. Names must be unique because trap targets and
  // KeepStoredPasswords find users by name.
  for (const auto& u : d.users) {
    if (!seen.insert(u.name).second)
      throw CheckError(name + ": user " + u.name + " is listed twice");
  }
}

void CheckTraps(const std::string& name, const model::Device& d) {
  for (const auto& t : d.traps) {
    if (!IsIPv4(t.host)) {
      throw CheckError(
          fmt::format("{}: trap target {} is not an IPv4 address", name, proto::Quote(t.host)));
    }
    if (t.port < 1 || t.port > 65535) {
      throw CheckError(name + ": the trap port must be 1 to 65535 (usually 162)");
    }
    // A v3 target goes by its user and a v1 or v2c target by its community. Only the field that
    // the version uses is checked; the other may hold anything.
    if (t.version == "v3") {
      bool known = false;
      for (const auto& u : d.users) known = known || u.name == t.user;
      if (!known) {
        throw CheckError(
            fmt::format("{}: the trap target {} uses user {}, which the device does "
                        "not have",
                        name, t.host, proto::Quote(t.user)));
      }
    } else if (t.version == "v1" || t.version == "v2c") {
      if (t.inform && t.version == "v1") {
        throw CheckError(
            fmt::format("{}: SNMPv1 has no informs; choose v2c or v3 for {}", name, t.host));
      }
      if (t.community.empty()) {
        throw CheckError(fmt::format("{}: the trap target {} needs a community", name, t.host));
      }
    } else {
      throw CheckError(
          fmt::format("{}: choose v1, v2c or v3 for the trap target {}", name, t.host));
    }
  }
}

// Compared with Characters, not with bytes: 120 letters of two bytes each take 240 bytes and still
// pass.
constexpr size_t kMaxLabel = 120;

}  // namespace

void CheckPoints(const std::string& name, const std::vector<model::Point>& points) {
  if (points.size() > model::kMaxDevicePoints) {
    throw CheckError(fmt::format("{} has {} points; at most {} are allowed", name, points.size(),
                                 model::kMaxDevicePoints));
  }
  std::set<std::string> seen;
  for (const auto& p : points) {
    std::string oid;
    try {
      // The set holds the parsed OID written back as text, not p.oid, so two spellings that parse
      // to the same OID count as a duplicate.
      oid = proto::ParseOID(p.oid).String();
    } catch (const proto::ParseError& e) {
      throw CheckError(fmt::format("{}: {}", name, e.what()));
    }
    if (!seen.insert(oid).second)
      throw CheckError(fmt::format("{}: OID {} is listed twice", name, oid));
    try {
      // The parsed value is dropped; the call is made only for the error it throws on text that
      // does not suit the type. That error becomes a CheckError naming the device and the OID.
      proto::ParseValue(p.type, p.value, p.hex);
    } catch (const proto::ParseError& e) {
      throw CheckError(fmt::format("{}: OID {}: {}", name, oid, e.what()));
    }
    // An empty behaviour is accepted as well as the three names.
    if (!p.behaviour.empty() && p.behaviour != "fixed" && p.behaviour != "uptime" &&
        p.behaviour != "counter") {
      throw CheckError(
          fmt::format("{}: OID {}: unknown behaviour {}", name, oid, proto::Quote(p.behaviour)));
    }
    if (Characters(p.label) > kMaxLabel) {
      throw CheckError(
          fmt::format("{}: OID {}: the label must be at most {} characters", name, oid, kMaxLabel));
    }
    // Written as a negated range so that NaN is refused too: it fails both comparisons, and a test
    // for below 0 or above 1e12 would let it through.
    if (!(p.rate >= 0 && p.rate <= 1e12)) {
      throw CheckError(
          fmt::format("{}: OID {}: the rate must be 0 to 1000000000000 per second", name, oid));
    }
  }
}

namespace {

// Walks the tree by recursion and keeps the order of object keys, so the document value has its
// keys in the order in which the ToJson functions set them.
pyjson::Value Convert(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null:
      return {};
    case ordered_json::value_t::boolean:
      return j.get<bool>();
    case ordered_json::value_t::number_integer:
      return j.get<int64_t>();
    case ordered_json::value_t::number_unsigned:
      return j.get<uint64_t>();
    case ordered_json::value_t::number_float: {
      // An integral float reads back as an integer, as standard JSON text would.
      const double d = j.get<double>();
      // The bound lies just under 2^63, about 9.223e18, beyond which the cast to int64_t would be
      // undefined. So 2.0 becomes the integer 2, while 2.5 and 1e19 stay floats.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case ordered_json::value_t::string:
      return j.get_ref<const std::string&>();
    case ordered_json::value_t::array: {
      auto list = pyjson::NewList();
      list->reserve(j.size());
      for (const auto& item : j) list->push_back(Convert(item));
      return list;
    }
    case ordered_json::value_t::object: {
      std::vector<pyjson::Object::Entry> entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) entries.push_back({it.key(), Convert(*it)});
      return pyjson::Object::FromEntries(std::move(entries));
    }
    // Left for the binary and discarded kinds, which parsed JSON text does not produce.
    default:
      throw std::invalid_argument("cannot convert a binary JSON value");
  }
}

// The way back from Convert, but into plain json, which sorts object keys by name; the order of
// the entries is lost here.
json ToStandard(const pyjson::Value& v) {
  switch (v.kind()) {
    case pyjson::Kind::kNull:
      return nullptr;
    case pyjson::Kind::kBool:
      return v.AsBool();
    case pyjson::Kind::kInt:
      return v.AsInt();
    case pyjson::Kind::kBigInt: {
      const pyjson::BigInt& b = v.AsBigInt();
      // Integers from 0 to 18446744073709551615 stay exact as unsigned numbers. Anything outside
      // becomes a double and may lose its low digits.
      if (b >= 0 && b <= std::numeric_limits<uint64_t>::max()) return b.convert_to<uint64_t>();
      return b.convert_to<double>();
    }
    case pyjson::Kind::kFloat: {
      const double d = v.AsFloat();
      // JSON has no form for NaN or infinity, and the library would write them as null, so they
      // are refused here and not lost without notice.
      if (!std::isfinite(d))
        throw std::invalid_argument("Out of range float values are not JSON compliant");
      return d;
    }
    case pyjson::Kind::kString:
      return v.AsString();
    case pyjson::Kind::kList: {
      json out = json::array();
      for (const auto& item : *v.AsList()) out.push_back(ToStandard(item));
      return out;
    }
    case pyjson::Kind::kObject: {
      json out = json::object();
      for (const auto& e : v.AsObject()->entries()) out[e.key] = ToStandard(e.value);
      return out;
    }
  }
  // Reached only by a kind that has no case above.
  return nullptr;
}

model::User ReadUser(const json& j, const std::string& where) {
  return model::UserFromJson(j, where);
}

// The strict reading of a whole section (every key optional, kinds checked).
Config ReadConfig(const json& j) {
  // The path grows with the nesting, so an error names its exact place, such as
  // config.reader.trap_users[1].
  const std::string where = "config";
  binder::RequireObject(j, where);
  Config c;
  c.role = binder::Text(j, "role", where);
  c.auto_start = binder::Boolean(j, "auto_start", where);
  const json& devices = binder::List(j, "devices", where);
  for (size_t i = 0; i < devices.size(); ++i) {
    c.devices.push_back(model::DeviceFromJson(devices[i], fmt::format("config.devices[{}]", i)));
  }
  const json* r = Member(j, "reader");
  // With no reader, or a null one, the Reader keeps its empty and zero members, which LoadSection
  // takes as not given.
  if (r != nullptr && !r->is_null()) {
    const std::string rw = "config.reader";
    binder::RequireObject(*r, rw);
    const json* target = Member(*r, "target");
    // A missing target is passed on as JSON null, which leaves it to TargetFromJson to decide what
    // that means.
    c.reader.target = model::TargetFromJson(target ? *target : json(), rw + ".target");
    c.reader.every_ms = binder::Integer(*r, "every_ms", rw);
    const json& watched = binder::List(*r, "watched", rw);
    for (size_t i = 0; i < watched.size(); ++i) {
      // Checked by hand because get would throw the JSON library's own error, without the path and
      // index.
      if (!watched[i].is_string()) {
        throw model::DecodeError(fmt::format("{}.watched[{}]: want a string, got {}", rw, i,
                                             binder::KindName(watched[i])));
      }
      c.reader.watched.push_back(watched[i].get<std::string>());
    }
    c.reader.trap_ip = binder::Text(*r, "trap_ip", rw);
    c.reader.trap_port = binder::Integer(*r, "trap_port", rw);
    const json& users = binder::List(*r, "trap_users", rw);
    for (size_t i = 0; i < users.size(); ++i) {
      c.reader.trap_users.push_back(ReadUser(users[i], fmt::format("{}.trap_users[{}]", rw, i)));
    }
    c.reader.traps_on = binder::Boolean(*r, "traps_on", rw);
    c.reader.engine_id = binder::Text(*r, "engine_id", rw);
  }
  return c;
}

}  // namespace

// Fields not set here keep their member defaults: no devices, nothing watched, and both auto-start
// and traps off.
Config DefaultConfig() {
  Config c;
  c.role = "simulate";
  c.reader.target = DefaultTarget();
  c.reader.every_ms = 1000;
  c.reader.trap_ip = "127.0.0.1";
  c.reader.trap_port = 162;
  c.reader.trap_users = {DefaultUser()};
  c.reader.engine_id = NewEngineID();
  return c;
}

Loaded LoadSection(const pyjson::ObjectPtr& section) {
  // The defaults are in place before anything is read, so both early returns below hand back a
  // usable config.
  Loaded out{DefaultConfig(), std::nullopt};
  if (!section) return out;
  json j;
  Config stored;
  try {
    j = PyToJson(pyjson::Value(section));
    stored = ReadConfig(j);
  } catch (const std::exception& e) {
    // Nothing from the section has reached out.config yet, so a failure leaves the defaults whole
    // and never a mix with half-read fields. A caller that ignores this text sees only defaults.
    out.unreadable = e.what();
    return out;
  }
  Config& c = out.config;
  // Any other role, the empty one included, leaves the default "simulate".
  if (stored.role == "read") c.role = "read";
  c.auto_start = stored.auto_start;
  if (const json* d = Member(j, "devices"); d && d->is_array())
    c.devices = std::move(stored.devices);
  const json* r = Member(j, "reader");
  // The record cannot tell a missing list from an empty one, so the raw JSON is asked. A stored []
  // for trap_users means no users, while a missing key keeps the built-in user.
  auto is_list = [&](const char* key) {
    const json* v = r ? Member(*r, key) : nullptr;
    return v && v->is_array();
  };
  Reader& s = stored.reader;
  // The host decides for the whole target, so stored and default fields of a target are never
  // mixed.
  if (!s.target.host.empty()) c.reader.target = s.target;
  if (s.every_ms > 0) c.reader.every_ms = s.every_ms;
  if (is_list("watched")) c.reader.watched = s.watched;
  if (!s.trap_ip.empty()) {
    c.reader.trap_ip = s.trap_ip;
    c.reader.trap_port = s.trap_port;
  }
  if (is_list("trap_users")) c.reader.trap_users = s.trap_users;
  c.reader.traps_on = s.traps_on;
  // Ten hex digits are 5 bytes, the same minimum CheckDevice sets for devices. A shorter ID leaves
  // the one DefaultConfig has just made, which is a new one on every load.
  if (s.engine_id.size() >= 10) c.reader.engine_id = s.engine_id;
  return out;
}

// The index holds only until the list changes, and if an id occurs twice the first device is
// found.
size_t Config::FindDevice(const std::string& id) const {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].id == id) return i;
  }
  throw std::invalid_argument("there is no SNMP device " + proto::Quote(id));
}

namespace {

// The section's form with an empty device list.
ordered_json WithoutDevices(const Config& c) {
  ordered_json out = ordered_json::object();
  out["role"] = c.role;
  out["auto_start"] = c.auto_start;
  // The empty list holds the key's place: ToJson later assigns over it, which keeps devices ahead
  // of reader in the output.
  out["devices"] = ordered_json::array();
  out["reader"] = ToJson(c.reader);
  return out;
}

}  // namespace

pyjson::ObjectPtr Config::Section() const {
  // Device by device: a large device is never held as both trees at once.
  pyjson::ObjectPtr out = ToObject(WithoutDevices(*this));
  auto list = pyjson::NewList();
  list->reserve(devices.size());
  for (const model::Device& d : devices) list->push_back(DeviceToPy(d));
  // Replaces the empty list that WithoutDevices put there.
  out->Set("devices", list);
  return out;
}

model::Device NewDevice(const std::string& profile, const std::vector<model::Device>& existing) {
  std::set<std::string> ids, names, addresses;
  for (const auto& d : existing) {
    ids.insert(d.id);
    names.insert(d.name);
    addresses.insert(fmt::format("{}:{}", d.ip, d.port));
  }
  model::Device d;
  // Takes the lowest free number, so with snmp1 and snmp3 in use the new device becomes snmp2. The
  // name and address loops below search in the same way.
  for (int n = 1;; ++n) {
    d.id = fmt::format("snmp{}", n);
    if (!ids.count(d.id)) break;
  }
  std::string label = profiles::Label(profile);
  // A profile without a label borrows the label of "empty" for the device's name; d.profile still
  // keeps the profile as it was given.
  if (label.empty()) label = profiles::Label("empty");
  for (int n = 1;; ++n) {
    d.name = fmt::format("{} {}", label, n);
    if (!names.count(d.name)) break;
  }
  for (uint32_t a = 0x7F3C0001u;; ++a) {
    d.ip = fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    if (!addresses.count(d.ip + ":161")) break;
  }
  d.profile = profile;
  d.port = 161;
  d.v1 = d.v2c = d.v3 = true;
  d.read_community = "public";
  d.write_community = DefaultWriteCommunity();
  d.users = {DefaultUser()};
  d.engine_id = NewEngineID();
  // Same address and port as the trap receiver in DefaultConfig, so traps of a new device go where
  // the default reader listens.
  model::TrapTarget t;
  t.host = "127.0.0.1";
  t.port = 162;
  t.version = "v2c";
  t.community = "public";
  d.traps = {t};
  // Needs d.name, so it must come after the name is chosen. If the profile yields no points, the
  // list stays empty.
  if (auto points = profiles::Points(profile, d.name)) d.points = std::move(*points);
  return d;
}

void CheckDevice(const std::vector<model::Device>& all, const model::Device& d) {
  // The trimmed name starts the messages below, so its length is checked first. That one message
  // has no name in front, as there may be none.
  const std::string name = Trimmed(d.name);
  const size_t length = Characters(name);
  if (length < 1 || length > 60) throw CheckError("Give the device a name of 1 to 60 characters");
  if (!IsIPv4(d.ip)) {
    throw CheckError(
        fmt::format("{}: {} is not an IPv4 address such as 127.60.0.1", name, proto::Quote(d.ip)));
  }
  if (d.port < 1 || d.port > 65535) {
    throw CheckError(name + ": the port must be 1 to 65535 (SNMP uses 161)");
  }
  for (const auto& other : all) {
    // The device may itself be in the list under its id, so it is skipped there. A clash needs
    // both address and port: two devices may share an IP on different ports.
    if (other.id != d.id && other.ip == d.ip && other.port == d.port) {
      throw CheckError(
          fmt::format("{}: {} already uses {} port {}; give each device its own address", name,
                      other.name, d.ip, d.port));
    }
  }
  if (!d.v1 && !d.v2c && !d.v3) throw CheckError(name + ": turn on at least one SNMP version");
  if ((d.v1 || d.v2c) && d.read_community.empty()) {
    throw CheckError(name + ": v1 and v2c need a read community, for example public");
  }
  CheckUsers(name, d);
  const std::string& id = d.engine_id;
  // The size counts hex digits, two to a byte, so 5 to 32 bytes are an even 10 to 64 digits.
  if (id.size() % 2 != 0 || id.size() < 10 || id.size() > 64 ||
      id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw CheckError(name + ": the engine ID must be 5 to 32 bytes written in hex");
  }
  // Comes after CheckUsers, as v3 trap targets are looked up among the device's users.
  CheckTraps(name, d);
  CheckPoints(name, d.points);
  // Stays last because it writes every point out as JSON; CheckPoints has by then limited how many
  // there are.
  CheckFits(d);
}

namespace {

// What a start request carries besides the device (version, id, op) and what a start on the
// lab network adds to it (the device's local address), with room to spare.
constexpr size_t kStartRoom = 1024;

}  // namespace

size_t StartRequestBytes(const model::Device& device) {
  // Point by point, so that the count never builds the trees of the whole device: the device
  // with an empty list, then each point's text and the comma before it.
  std::string text;
  size_t points = 0;
  for (const model::Point& p : device.points) {
    text.clear();
    pyjson::AppendValue(text, ToPy(model::ToJson(p)), pyjson::kStyleCompact);
    points += text.size() + 1;
  }
  text.clear();
  pyjson::AppendValue(text, ToPy(model::ToJsonWithoutPoints(device)), pyjson::kStyleCompact);
  // Each point was counted with a comma, but n points need only n - 1. Two points of 50 and 60
  // bytes add 51 + 61 - 1 = 111. The test for 0 keeps the unsigned subtraction from wrapping round
  // on an empty list.
  return text.size() + (points > 0 ? points - 1 : 0) + kStartRoom;
}

pyjson::Value DeviceToPy(const model::Device& device) {
  pyjson::Value out = ToPy(model::ToJsonWithoutPoints(device));
  auto points = pyjson::NewList();
  points->reserve(device.points.size());
  for (const model::Point& p : device.points) points->push_back(ToPy(model::ToJson(p)));
  out.AsObject()->Set("points", points);
  return out;
}

// Must agree with the overload for the record, so both use the compact style and add the same
// room. A change to one needs the same change in the other.
size_t StartRequestBytes(const pyjson::Value& device) {
  std::string text;
  pyjson::AppendValue(text, device, pyjson::kStyleCompact);
  return text.size() + kStartRoom;
}

size_t MaxStartRequestBytes() { return tools::worker::kMaxFrame; }

void CheckFits(const model::Device& d) { CheckFits(d.name, StartRequestBytes(d)); }

void CheckFits(const std::string& name, size_t bytes) {
  // The size passed in already includes kStartRoom, and a request of exactly the limit still fits.
  if (bytes <= MaxStartRequestBytes()) return;
  throw CheckError(fmt::format(
      "{} is too large for the SNMP engine: its points and settings come to {} MB as the "
      "engine gets them, and one device may come to at most {} MB; remove points or shorten "
      "long values, or split the points over several devices",
      Trimmed(name), base::Megabytes(static_cast<int64_t>(bytes)),
      base::Megabytes(static_cast<int64_t>(MaxStartRequestBytes() - kStartRoom))));
}

// Each password is filled in on its own, so a user may change one and leave the other blank. A
// renamed user matches nobody in the stored list and keeps its blanks.
void KeepStoredPasswords(model::User& user, const std::vector<model::User>& stored) {
  for (const auto& s : stored) {
    if (s.name != user.name) continue;
    if (user.auth_password.empty()) user.auth_password = s.auth_password;
    if (user.priv_password.empty()) user.priv_password = s.priv_password;
    return;
  }
}

void KeepStoredPasswords(model::Device& device, const model::Device& stored) {
  // Users are matched by name and not by position, so adding, removing or reordering them does not
  // mix up passwords.
  for (auto& u : device.users) KeepStoredPasswords(u, stored.users);
}

namespace {

// Empty is the mark that KeepStoredPasswords looks for, so a record blanked here can be completed
// again from the stored one.
void Blank(model::User& u) {
  u.auth_password.clear();
  u.priv_password.clear();
}

}  // namespace

// Works on its own copy, so the caller's record keeps its passwords.
model::Device WithoutPasswords(model::Device device) {
  for (auto& u : device.users) Blank(u);
  return device;
}

Config WithoutPasswords(Config config) {
  // The device is moved in and the result assigned back, so its points are not copied again. Users
  // sit in three places of a config, the devices, the reader's target and its trap users, and a
  // new place would have to be blanked here as well.
  for (auto& d : config.devices) d = WithoutPasswords(std::move(d));
  Blank(config.reader.target.user);
  for (auto& u : config.reader.trap_users) Blank(u);
  return config;
}

// The key names must match those ReadConfig looks up, or a saved setting would not be found on
// loading.
ordered_json ToJson(const Reader& r) {
  ordered_json out = ordered_json::object();
  out["target"] = model::ToJson(r.target);
  out["every_ms"] = r.every_ms;
  out["watched"] = r.watched;
  out["trap_ip"] = r.trap_ip;
  out["trap_port"] = r.trap_port;
  out["trap_users"] = List(r.trap_users);
  out["traps_on"] = r.traps_on;
  out["engine_id"] = r.engine_id;
  return out;
}

ordered_json ToJson(const Config& c) {
  ordered_json out = WithoutDevices(c);
  // Builds all devices with their points in a single tree; Section goes device by device instead.
  out["devices"] = List(c.devices);
  return out;
}

pyjson::Value ToPy(const ordered_json& value) { return Convert(value); }

pyjson::ObjectPtr ToObject(const ordered_json& value) {
  // Checked before converting, so AsObject is called only on a value that holds an object.
  if (!value.is_object()) throw std::invalid_argument("expected an object");
  return Convert(value).AsObject();
}

json PyToJson(const pyjson::Value& value) { return ToStandard(value); }

// Unlike LoadSection, this fills in no defaults and lets errors reach the caller.
Config ConfigFromPy(const pyjson::Value& value) { return ReadConfig(PyToJson(value)); }

model::Device DeviceFromPy(const pyjson::Value& value) {
  return model::DeviceFromJson(PyToJson(value));
}

std::vector<model::Point> PointsFromPy(const pyjson::Value& value) {
  const json j = PyToJson(value);
  // Null counts as an empty list; any other kind that is not a list is refused by name.
  if (!j.is_array() && !j.is_null()) {
    throw model::DecodeError(std::string("points: want a list, got ") + binder::KindName(j));
  }
  std::vector<model::Point> out;
  if (j.is_null()) return out;
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i)
    out.push_back(model::PointFromJson(j[i], fmt::format("points[{}]", i)));
  return out;
}

}  // namespace snmp::service
