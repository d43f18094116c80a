// The built-in kinds of simulated SNMP device: a GPS time server, an 8-port managed Ethernet
// switch and an empty device. A profile gives a new device its points, offers the trap actions
// of a running device and turns a fired action into value changes and a notification. Every
// result is made fresh from constants; pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "snmp/model/model.h"

namespace snmp::profiles {

// One trap action offered for a device.
struct Action {
  std::string id;
  std::string label;
  friend bool operator==(const Action&, const Action&) = default;
};

// Profile id -> label, used for default device names and the status rows.
extern const std::map<std::string, std::string> Labels;

// The label of a profile id, or "" for an unknown one.
std::string Label(const std::string& profile);

// The points of a new device of the profile, named `name`; nullopt unless the profile is
// "gps", "switch" or "empty".
std::optional<std::vector<model::Point>> Points(const std::string& profile,
                                                const std::string& name);

// The profile's own actions, then cold_start and warm_start.
std::vector<Action> Actions(const model::Device& device);

// What an action does: the value updates (in order), the notification OID and its bindings.
struct Applied {
  std::vector<model::Point> updates;
  std::string notification;
  std::vector<model::Point> varbinds;
};

// Throws std::invalid_argument "unknown event %q for %s" for an action the device's profile
// does not accept.
Applied Apply(const std::string& action, const model::Device& device);

}  // namespace snmp::profiles
