// The project's "snmp" section as a typed record: its JSON form, reading a stored section back
// with defaults, new devices, the checks every simulated device passes before it is saved or
// started, and the conversions between typed records and document values. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pyjson/value.h"
#include "snmp/model/model.h"

namespace snmp::service {

// The manager (reader) and trap-receiver settings.
struct Reader {
  model::Target target;
  int64_t every_ms = 0;
  std::vector<std::string> watched;
  std::string trap_ip;
  int64_t trap_port = 0;
  std::vector<model::User> trap_users;
  bool traps_on = false;
  std::string engine_id;
  friend bool operator==(const Reader&, const Reader&) = default;
};

struct Config {
  std::string role;
  bool auto_start = false;
  std::vector<model::Device> devices;
  Reader reader;
  friend bool operator==(const Config&, const Config&) = default;

  // The record in its stored form.
  pyjson::ObjectPtr Section() const;
  // The position of the device with this id; throws std::invalid_argument
  // "there is no SNMP device %q".
  size_t FindDevice(const std::string& id) const;
};

// A plain check failure; callers decide the error kind.
class CheckError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The built-in SNMPv3 user of new devices, the reader and the trap receiver. Its passwords are
// build settings, not code.
model::User DefaultUser();
// The write community of new devices (a build setting).
std::string DefaultWriteCommunity();

// "8000000005" and 16 random lower-case hex digits.
std::string NewEngineID();
// The defaults; every call makes a new reader engine ID.
Config DefaultConfig();

// Whether a stored section was converted or had to be replaced by the defaults.
struct Loaded {
  Config config;
  // Set when a section was stored but did not convert: the reason, for a refusing save.
  std::optional<std::string> unreadable;
};
// The section (or null) with defaults filled in. Never throws.
Loaded LoadSection(const pyjson::ObjectPtr& section);
inline Config Load(const pyjson::ObjectPtr& section) { return LoadSection(section).config; }

// A new device of the profile that clashes with none of `existing`.
model::Device NewDevice(const std::string& profile, const std::vector<model::Device>& existing);

// Whether the text is an IPv4 address in dotted form.
bool IsIPv4(const std::string& text);
// The point list of the device named `name`: at most 100,000 points, OIDs valid and distinct,
// values of their types, known behaviours, labels of at most 120 characters. Throws
// CheckError.
void CheckPoints(const std::string& name, const std::vector<model::Point>& points);

// The bytes of the request that starts the device in the SNMP engine: the device's JSON as the
// worker's frame carries it, plus room for the request's own fields and a lab address.
size_t StartRequestBytes(const model::Device& device);
// The same for the device's document form (DeviceToPy).
size_t StartRequestBytes(const pyjson::Value& device);
// The most a device's start request may take (one frame of the engine's channel, 16 MiB).
size_t MaxStartRequestBytes();
// Throws CheckError "<name> is too large for the SNMP engine: ..." when the device's start
// request would not fit one frame, saying its size and what fits.
void CheckFits(const model::Device& device);
// The same for a device of that name whose start request comes to `bytes`.
void CheckFits(const std::string& name, size_t bytes);

// Throws CheckError with the first failing check's text (CheckFits last).
void CheckDevice(const std::vector<model::Device>& all, const model::Device& device);

// Answers never show SNMPv3 passwords: a form sent back unchanged carries blank ones. A blank
// password of a user whose name is in `stored` takes the stored user's password.
void KeepStoredPasswords(model::User& user, const std::vector<model::User>& stored);
void KeepStoredPasswords(model::Device& device, const model::Device& stored);
// The records with every SNMPv3 password blank (so left out of their JSON forms).
model::Device WithoutPasswords(model::Device device);
Config WithoutPasswords(Config config);

// Conversions between records and document values.
nlohmann::ordered_json ToJson(const Config& config);
nlohmann::ordered_json ToJson(const Reader& reader);
pyjson::Value ToPy(const nlohmann::ordered_json& value);
// ToPy(model::ToJson(device)), made point by point so that a large device is never held as
// both trees at once.
pyjson::Value DeviceToPy(const model::Device& device);
// Throws std::invalid_argument "expected an object" for anything else.
pyjson::ObjectPtr ToObject(const nlohmann::ordered_json& value);
// The document value in compact text, read by the strict binder of the records. Throws
// std::invalid_argument with the reader's text (NaN and infinities are refused).
Config ConfigFromPy(const pyjson::Value& value);
model::Device DeviceFromPy(const pyjson::Value& value);
std::vector<model::Point> PointsFromPy(const pyjson::Value& value);
// The document value as standard JSON; throws std::invalid_argument with the reader's text.
nlohmann::json PyToJson(const pyjson::Value& value);

}  // namespace snmp::service
