// The SNMP records that cross between the main program and the SNMP engine worker: simulated
// devices with their points, SNMPv3 users and trap targets, and the manager's target. The same
// JSON form is the stored form in a project's "snmp" section.
//
// Writing keeps the declared key order (ordered_json) and leaves out the keys marked as omitted
// when empty. Reading is strict about kinds and lenient about presence: unknown keys are ignored,
// a missing key or null leaves the field empty (a null list is a list without entries), and a
// value of the wrong JSON kind (text for an integer, a number with a fraction or exponent, an
// integer for a boolean, ...) throws DecodeError for the whole record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace snmp::model {

// A record that cannot be read; what() names the field path and the kinds, such as
// `device.port: want an integer, got string`.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value of a simulated agent; also a value to set and a binding of a triggered trap.
struct Point {
  std::string oid;        // dotted numeric OID
  std::string label;      // omitted when empty
  std::string type;       // value type name ("integer", "octets", ...)
  std::string value;      // the value in its type's text form
  bool hex = false;       // omitted when false; value holds hexadecimal bytes
  std::string behaviour;  // omitted when empty: "", "fixed", "uptime" or "counter"
  double rate = 0;        // omitted when 0: growth per second of a counter
  bool writable = false;  // omitted when false
  friend bool operator==(const Point&, const Point&) = default;
};

// One SNMPv3 user of the user-based security model.
struct User {
  std::string name;
  std::string level;          // "noAuthNoPriv", "authNoPriv" or "authPriv"
  std::string auth;           // omitted when empty
  std::string auth_password;  // omitted when empty
  std::string priv;           // omitted when empty
  std::string priv_password;  // omitted when empty
  friend bool operator==(const User&, const User&) = default;
};

// One destination of a simulated agent's notifications.
struct TrapTarget {
  std::string host;
  int64_t port = 0;
  std::string version;    // "v1", "v2c" or "v3"
  std::string community;  // omitted when empty
  std::string user;       // omitted when empty: one of the device's users, for v3
  bool inform = false;    // omitted when false
  friend bool operator==(const TrapTarget&, const TrapTarget&) = default;
};

// The real device that the manager session talks to.
struct Target {
  std::string host;
  int64_t port = 0;
  std::string version;     // "v1", "v2c" or "v3"
  std::string community;   // omitted when empty
  User user;               // always written, as an object
  std::string context;     // omitted when empty
  int64_t timeout_ms = 0;  // omitted when 0
  int64_t retries = 0;     // omitted when 0
  friend bool operator==(const Target&, const Target&) = default;
};

// One simulated SNMP agent.
struct Device {
  std::string id;
  std::string name;
  std::string profile;
  std::string ip;
  int64_t port = 0;
  bool v1 = false;
  bool v2c = false;
  bool v3 = false;
  std::string read_community;
  std::string write_community;
  std::vector<User> users;
  std::string engine_id;  // hexadecimal text
  std::vector<TrapTarget> traps;
  std::vector<Point> points;
  std::string lab_ip;    // omitted when empty
  std::string local_ip;  // omitted when empty
  friend bool operator==(const Device&, const Device&) = default;
};

// The most points one simulated device holds; an import stops reading at the next one.
inline constexpr size_t kMaxDevicePoints = 100000;

// The reader's limits. One walk, and the main program's table of read values as a whole, hold
// at most kMaxReadValues values whose entries ({hex, oid, type, value} as compact JSON, one
// comma between two) come to at most kMaxReadText bytes: the walk's reply then fits one frame of
// the worker's channel, and the table stays within a few hundred megabytes.
inline constexpr size_t kMaxReadValues = 200000;
inline constexpr size_t kMaxReadText = size_t{15} << 20;
// What one received trap keeps: its first varbinds, at most kMaxTrapVarbinds of them whose
// entries come to at most kMaxTrapText bytes; the trap's entry says how many were left out. A
// flood of large traps then costs the trap log a few kilobytes an entry.
inline constexpr size_t kMaxTrapVarbinds = 100;
inline constexpr size_t kMaxTrapText = 16384;
// "N of the trap's M varbinds were left out (an entry keeps at most 100 varbinds and 16384
// bytes of their text)".
std::string TrapLeftOut(size_t left_out, size_t total);
// The problems of a walk that stopped at them: "the walk stopped after 200000 values", and
// "the walk stopped after N values: they hold more than 15 MiB of text" after the walk's N.
std::string ValueCapProblem();
std::string TextCapProblem(size_t values);
// The length of a value's entry text as the worker writes it (keys hex, oid, type, value, no
// blanks, the value a JSON string with only quote, backslash and control bytes escaped).
size_t EntryTextSize(std::string_view oid, std::string_view type, std::string_view value, bool hex);

// JSON forms in declared key order.
nlohmann::ordered_json ToJson(const Point& point);
nlohmann::ordered_json ToJson(const User& user);
nlohmann::ordered_json ToJson(const TrapTarget& target);
nlohmann::ordered_json ToJson(const Target& target);
nlohmann::ordered_json ToJson(const Device& device);
// The same form with an empty point list: a large device's points are then converted one by
// one, never as one more tree of the whole device.
nlohmann::ordered_json ToJsonWithoutPoints(const Device& device);
nlohmann::ordered_json ToJson(const std::vector<Point>& points);

// Strict readers (see the file comment). `where` prefixes the field path in DecodeError texts.
// A null value reads as an empty record; any other non-object throws.
Point PointFromJson(const nlohmann::json& j, const std::string& where = "point");
User UserFromJson(const nlohmann::json& j, const std::string& where = "user");
TrapTarget TrapTargetFromJson(const nlohmann::json& j, const std::string& where = "trap");
Target TargetFromJson(const nlohmann::json& j, const std::string& where = "target");
Device DeviceFromJson(const nlohmann::json& j, const std::string& where = "device");

// The field readers the records use, for argument records built on the same rules. Each reads
// `key` of the object `j` (which must be an object or null); absent or null leaves the default.
namespace binder {
std::string Text(const nlohmann::json& j, const char* key, const std::string& where);
int64_t Integer(const nlohmann::json& j, const char* key, const std::string& where);
double Float(const nlohmann::json& j, const char* key, const std::string& where);
bool Boolean(const nlohmann::json& j, const char* key, const std::string& where);
// The entries of a list (empty for a missing or null list); throws when it is no list.
const nlohmann::json& List(const nlohmann::json& j, const char* key, const std::string& where);
// Throws unless `j` is an object or null.
void RequireObject(const nlohmann::json& j, const std::string& where);
// The JSON kind of a value as a word ("string", "number", "object", ...).
const char* KindName(const nlohmann::json& j);
}  // namespace binder

}  // namespace snmp::model
