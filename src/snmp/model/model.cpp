/*
 * Converts the SNMP records to and from JSON, and measures and words the read limits. Each
 * FromJson reader first checks that it has an object or null, then pulls its fields through the
 * binder readers, which share Member for lookup and WrongKind for errors. Nested lists go through
 * ReadList, which extends the path so that an error names the exact entry. The ToJson writers go
 * the other way, and the order of their statements is the key order of the output. Reading checks
 * JSON kinds and the 64-bit integer range only; port numbers or level names pass through as they
 * are.
 */
#include "snmp/model/model.h"

#include <limits>

namespace snmp::model {

using nlohmann::json;
using nlohmann::ordered_json;

namespace binder {
namespace {

// Built on first use and kept for the whole run, so Member can hand out a reference to it.
const json& kNull() {
  static const json null;
  return null;
}

// The member `key`, or null when absent.
const json& Member(const json& j, const char* key) {
  // The result refers into `j` or to the shared null, so use it only while `j` lives. Giving null
  // for an absent key lets the readers handle both cases with one test.
  if (j.is_null()) return kNull();
  auto it = j.find(key);
  return it == j.end() ? kNull() : *it;
}

// Builds texts such as `device.v1: want a boolean, got integer`. The readers go straight on to a
// typed get after this call, so it must not return.
[[noreturn]] void WrongKind(const json& v, const char* key, const std::string& where,
                            const char* want) {
  throw DecodeError(where + "." + key + ": want " + want + ", got " + KindName(v));
}

}  // namespace

const char* KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    // The parser stores non-negative whole numbers as unsigned and negative ones as signed; both
    // get the same word.
    case json::value_t::number_unsigned:
      return "integer";
    // Also covers 161.0 and 1e3, which the parser stores as floating point although their value is
    // whole.
    case json::value_t::number_float:
      return "number with a fraction";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "other value";
  }
}

// Has to run before any field is read: looking up a key in an array or a number finds nothing
// rather than failing, so without this check `[]` would read as a record with all fields empty.
void RequireObject(const json& j, const std::string& where) {
  if (!j.is_null() && !j.is_object()) {
    throw DecodeError(where + ": want an object, got " + std::string(KindName(j)));
  }
}

std::string Text(const json& j, const char* key, const std::string& where) {
  const json& v = Member(j, key);
  if (v.is_null()) return {};
  if (!v.is_string()) WrongKind(v, key, where, "a string");
  return v.get_ref<const std::string&>();
}

int64_t Integer(const json& j, const char* key, const std::string& where) {
  const json& v = Member(j, key);
  if (v.is_null()) return 0;
  // The unsigned case goes first because is_number_integer() is also true for unsigned values, and
  // a plain get would then turn 18446744073709551615 into -1. The largest value accepted is
  // 9223372036854775807.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DecodeError(where + "." + key + ": " + v.dump() + " does not fit a 64-bit integer");
    }
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) WrongKind(v, key, where, "an integer");
  return v.get<int64_t>();
}

double Float(const json& j, const char* key, const std::string& where) {
  const json& v = Member(j, key);
  if (v.is_null()) return 0;
  // Whole numbers pass too: 2 reads as 2.0.
  if (!v.is_number()) WrongKind(v, key, where, "a number");
  return v.get<double>();
}

bool Boolean(const json& j, const char* key, const std::string& where) {
  const json& v = Member(j, key);
  if (v.is_null()) return false;
  if (!v.is_boolean()) WrongKind(v, key, where, "a boolean");
  return v.get<bool>();
}

const json& List(const json& j, const char* key, const std::string& where) {
  // Static because a reference is returned, which must outlive the call when there is no list to
  // refer to.
  static const json empty = json::array();
  const json& v = Member(j, key);
  if (v.is_null()) return empty;
  if (!v.is_array()) WrongKind(v, key, where, "an array");
  return v;
}

}  // namespace binder

namespace {

using namespace binder;

// A value is dropped only when it equals what the readers give for a missing key, so omission
// loses nothing. The argument type picks the overload: a string literal as the value would choose
// the bool version, and a plain int would be ambiguous.
void PutIf(ordered_json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
void PutIf(ordered_json& out, const char* key, bool v) {
  if (v) out[key] = v;
}
void PutIf(ordered_json& out, const char* key, int64_t v) {
  if (v != 0) out[key] = v;
}
void PutIf(ordered_json& out, const char* key, double v) {
  if (v != 0) out[key] = v;
}

// Each entry is read under its own path: a bad rate in the first point of `device` is reported as
// `device.points[0].rate`. A null entry becomes an empty record and keeps its position; the first
// bad entry throws and the whole list is lost.
template <typename T, typename Read>
std::vector<T> ReadList(const json& j, const char* key, const std::string& where, Read read) {
  const json& list = List(j, key, where);
  std::vector<T> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back(read(list[i], where + "." + key + "[" + std::to_string(i) + "]"));
  }
  return out;
}

template <typename T>
ordered_json WriteList(const std::vector<T>& items) {
  ordered_json list = ordered_json::array();
  for (const T& item : items) list.push_back(ToJson(item));
  return list;
}

}  // namespace

ordered_json ToJson(const Point& p) {
  ordered_json out = ordered_json::object();
  out["oid"] = p.oid;
  PutIf(out, "label", p.label);
  out["type"] = p.type;
  out["value"] = p.value;
  PutIf(out, "hex", p.hex);
  PutIf(out, "behaviour", p.behaviour);
  PutIf(out, "rate", p.rate);
  PutIf(out, "writable", p.writable);
  return out;
}

ordered_json ToJson(const User& u) {
  ordered_json out = ordered_json::object();
  out["name"] = u.name;
  out["level"] = u.level;
  PutIf(out, "auth", u.auth);
  PutIf(out, "auth_password", u.auth_password);
  PutIf(out, "priv", u.priv);
  PutIf(out, "priv_password", u.priv_password);
  return out;
}

ordered_json ToJson(const TrapTarget& t) {
  ordered_json out = ordered_json::object();
  out["host"] = t.host;
  out["port"] = t.port;
  out["version"] = t.version;
  PutIf(out, "community", t.community);
  PutIf(out, "user", t.user);
  PutIf(out, "inform", t.inform);
  return out;
}

ordered_json ToJson(const Target& t) {
  ordered_json out = ordered_json::object();
  out["host"] = t.host;
  out["port"] = t.port;
  out["version"] = t.version;
  PutIf(out, "community", t.community);
  out["user"] = ToJson(t.user);
  PutIf(out, "context", t.context);
  PutIf(out, "timeout_ms", t.timeout_ms);
  PutIf(out, "retries", t.retries);
  return out;
}

ordered_json ToJson(const Device& d) {
  ordered_json out = ToJsonWithoutPoints(d);
  // Replaces the empty list that ToJsonWithoutPoints put there. Assigning to an existing key keeps
  // its position, so `points` still comes before `lab_ip`.
  out["points"] = WriteList(d.points);
  return out;
}

ordered_json ToJsonWithoutPoints(const Device& d) {
  ordered_json out = ordered_json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["profile"] = d.profile;
  out["ip"] = d.ip;
  out["port"] = d.port;
  out["v1"] = d.v1;
  out["v2c"] = d.v2c;
  out["v3"] = d.v3;
  out["read_community"] = d.read_community;
  out["write_community"] = d.write_community;
  out["users"] = WriteList(d.users);
  out["engine_id"] = d.engine_id;
  out["traps"] = WriteList(d.traps);
  // Written although empty, to hold the key's place ahead of the optional addresses.
  out["points"] = ordered_json::array();
  PutIf(out, "lab_ip", d.lab_ip);
  PutIf(out, "local_ip", d.local_ip);
  return out;
}

ordered_json ToJson(const std::vector<Point>& points) { return WriteList(points); }

Point PointFromJson(const json& j, const std::string& where) {
  RequireObject(j, where);
  Point p;
  p.oid = Text(j, "oid", where);
  p.label = Text(j, "label", where);
  p.type = Text(j, "type", where);
  p.value = Text(j, "value", where);
  p.hex = Boolean(j, "hex", where);
  p.behaviour = Text(j, "behaviour", where);
  p.rate = Float(j, "rate", where);
  p.writable = Boolean(j, "writable", where);
  return p;
}

User UserFromJson(const json& j, const std::string& where) {
  RequireObject(j, where);
  User u;
  u.name = Text(j, "name", where);
  u.level = Text(j, "level", where);
  u.auth = Text(j, "auth", where);
  u.auth_password = Text(j, "auth_password", where);
  u.priv = Text(j, "priv", where);
  u.priv_password = Text(j, "priv_password", where);
  return u;
}

TrapTarget TrapTargetFromJson(const json& j, const std::string& where) {
  RequireObject(j, where);
  TrapTarget t;
  t.host = Text(j, "host", where);
  t.port = Integer(j, "port", where);
  t.version = Text(j, "version", where);
  t.community = Text(j, "community", where);
  t.user = Text(j, "user", where);
  t.inform = Boolean(j, "inform", where);
  return t;
}

Target TargetFromJson(const json& j, const std::string& where) {
  RequireObject(j, where);
  Target t;
  t.host = Text(j, "host", where);
  t.port = Integer(j, "port", where);
  t.version = Text(j, "version", where);
  t.community = Text(j, "community", where);
  // A nested record needs its own reader, so the key is looked up here directly. A missing user
  // keeps the default, a null one reads as empty, and a bad name is reported as
  // `target.user.name`.
  if (!j.is_null()) {
    auto it = j.find("user");
    if (it != j.end()) t.user = UserFromJson(*it, where + ".user");
  }
  t.context = Text(j, "context", where);
  t.timeout_ms = Integer(j, "timeout_ms", where);
  t.retries = Integer(j, "retries", where);
  return t;
}

Device DeviceFromJson(const json& j, const std::string& where) {
  RequireObject(j, where);
  Device d;
  d.id = Text(j, "id", where);
  d.name = Text(j, "name", where);
  d.profile = Text(j, "profile", where);
  d.ip = Text(j, "ip", where);
  d.port = Integer(j, "port", where);
  d.v1 = Boolean(j, "v1", where);
  d.v2c = Boolean(j, "v2c", where);
  d.v3 = Boolean(j, "v3", where);
  d.read_community = Text(j, "read_community", where);
  d.write_community = Text(j, "write_community", where);
  // The first failure ends the read, so a device with both a bad `port` and a bad `users` reports
  // the port.
  d.users = ReadList<User>(j, "users", where, UserFromJson);
  d.engine_id = Text(j, "engine_id", where);
  d.traps = ReadList<TrapTarget>(j, "traps", where, TrapTargetFromJson);
  d.points = ReadList<Point>(j, "points", where, PointFromJson);
  d.lab_ip = Text(j, "lab_ip", where);
  d.local_ip = Text(j, "local_ip", where);
  return d;
}

std::string ValueCapProblem() {
  return "the walk stopped after " + std::to_string(kMaxReadValues) + " values";
}

std::string TextCapProblem(size_t values) {
  // Shifting by 20 divides by 1048576, which turns 15 << 20 bytes into 15. A limit that is not a
  // whole number of MiB would be rounded down in the text.
  return "the walk stopped after " + std::to_string(values) + " values: they hold more than " +
         std::to_string(kMaxReadText >> 20) + " MiB of text";
}

std::string TrapLeftOut(size_t left_out, size_t total) {
  return std::to_string(left_out) + " of the trap's " + std::to_string(total) +
         " varbinds were left out (an entry keeps at most " + std::to_string(kMaxTrapVarbinds) +
         " varbinds and " + std::to_string(kMaxTrapText) + " bytes of their text)";
}

// Counts without building the JSON: the fixed skeleton, 43 bytes with `false` or 42 with `true`,
// plus the raw lengths, plus what escaping adds. For oid `1.3`, type `octets`, value `a"b` and hex
// false that is 43 + 3 + 6 + 3 + 1 = 56. Only the value is scanned, so oid and type are taken to
// need no escaping.
size_t EntryTextSize(std::string_view oid, std::string_view type, std::string_view value,
                     bool hex) {
  // {"hex":false,"oid":"","type":"","value":""}
  size_t n = (hex ? 42 : 43) + oid.size() + type.size() + value.size();
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control bytes; the
    // cast keeps UTF-8 text at its raw length.
    const auto u = static_cast<unsigned char>(c);
    // These take a two-character escape, and value.size() has already counted one of the two. The
    // six-character form below adds five for the same reason.
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 1;
    } else if (u < 0x20) {
      n += 5;  // \u00XX
    }
  }
  return n;
}

}  // namespace snmp::model
