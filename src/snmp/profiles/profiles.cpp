/*
 * Supplies the built-in content of simulated devices and the events a user can trigger on them.
 * Points builds the starting values for a profile, Actions lists the event ids that suit a device,
 * and Apply turns one id into value updates plus a notification OID and its varbinds. The device
 * is only read: the caller has to carry out what Apply returns. Event ids are plain text, with a
 * port after a colon for link events, so Actions and SwitchEvent must agree on that form.
 */
#include "snmp/profiles/profiles.h"

#include <fmt/format.h>

#include "snmp/proto/text.h"

namespace snmp::profiles {

using model::Device;
using model::Point;

// `walk` and `csv` have a label but no point builder, so Points returns nothing for them.
const std::map<std::string, std::string> Labels = {
    {"switch", "Network switch"}, {"gps", "GPS time server"}, {"empty", "SNMP device"},
    {"walk", "Copied device"},    {"csv", "Imported device"},
};

std::string Label(const std::string& profile) {
  auto it = Labels.find(profile);
  return it == Labels.end() ? "" : it->second;
}

namespace {

// The prefixes end in a dot so that a column and a row, or a scalar's number and `.0`, can be
// appended: column 8 of port 3 becomes 1.3.6.1.2.1.2.2.1.8.3.
constexpr const char* kIfEntry = "1.3.6.1.2.1.2.2.1.";
constexpr const char* kIfXEntry = "1.3.6.1.2.1.31.1.1.1.";
constexpr const char* kNtpInfo = "1.3.6.1.2.1.197.1.1.";
constexpr const char* kNtpStatus = "1.3.6.1.2.1.197.1.2.";

// Leaves the other fields at their defaults, so a plain entry is read-only, holds text rather than
// hexadecimal and has no behaviour. Behaving and Writable take and return a point by value and can
// be wrapped around it.
Point P(std::string oid, const char* type, std::string value) {
  Point p;
  p.oid = std::move(oid);
  p.type = type;
  p.value = std::move(value);
  return p;
}

Point Behaving(Point p, const char* behaviour, double rate = 0) {
  p.behaviour = behaviour;
  p.rate = rate;
  return p;
}

Point Writable(Point p) {
  p.writable = true;
  return p;
}

// The common start of every built-in profile; the device name only appears in the entry ending in
// 5.0.
std::vector<Point> System(const std::string& description, const std::string& name) {
  return {
      P("1.3.6.1.2.1.1.1.0", "octets", description),
      P("1.3.6.1.2.1.1.2.0", "oid", "0.0"),
      Behaving(P("1.3.6.1.2.1.1.3.0", "timeticks", "0"), "uptime"),
      Writable(P("1.3.6.1.2.1.1.4.0", "octets", "Substation engineer")),
      Writable(P("1.3.6.1.2.1.1.5.0", "octets", name)),
      Writable(P("1.3.6.1.2.1.1.6.0", "octets", "Substation control room")),
      P("1.3.6.1.2.1.1.7.0", "integer", "72"),
  };
}

std::vector<Point> GPSPoints(const std::string& name) {
  std::vector<Point> out =
      System("Trevalinor simulated GPS time server (NTP and PTP grandmaster)", name);
  auto info = [](int n) { return fmt::format("{}{}.0", kNtpInfo, n); };
  auto status = [](int n) { return fmt::format("{}{}.0", kNtpStatus, n); };
  std::vector<Point> own = {
      P(info(1), "octets", "Trevalinor GPS clock"),
      P(info(2), "octets", "1.0"),
      P(info(3), "octets", "Trevalinor"),
      P(info(4), "octets", "GPS time server"),
      P(info(5), "gauge32", "1000000000"),
      P(info(6), "integer", "-20"),
      P(info(7), "octets", "0.000 ms"),
      P(status(1), "integer", "5"),
      P(status(2), "gauge32", "1"),
      P(status(3), "gauge32", "1"),
      P(status(4), "octets", "GPS"),
      P(status(5), "octets", "0.000012 ms"),
      P(status(6), "gauge32", "1"),
      P(status(7), "octets", "0.000100 ms"),
      Behaving(P(status(8), "timeticks", "0"), "uptime"),
      P(status(10), "octets", ""),
      P(status(11), "integer", "0"),
      Behaving(P(status(12), "counter32", "0"), "counter", 40),
      Behaving(P(status(13), "counter32", "0"), "counter", 40),
      P(status(14), "counter32", "0"),
      P(status(15), "counter32", "0"),
      P(status(16), "counter32", "0"),
  };
  // Index 15 is status(10): the seven info entries take 0 to 6 and status 1 to 8 take 7 to 14.
  // Adding or removing an entry before it means changing this index.
  own[15].hex = true;  // ntpEntStatusLeapSecond
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

std::vector<Point> SwitchPoints(const std::string& name) {
  std::vector<Point> out = System("Trevalinor simulated managed Ethernet switch, 8 ports", name);
  out.push_back(P("1.3.6.1.2.1.2.1.0", "integer", "8"));
  for (int n = 1; n <= 8; ++n) {
    // Base growth per second for the port's counters; ports 7 and 8 stay at 0, matching their
    // different value in column 8. Port 3 gets 375000, so column 10 grows by 375000, column 16 by
    // 187500, column 11 by 750 and column 17 by 375. The 64-bit counters use the same rates as
    // their 32-bit partners.
    const double x = n <= 6 ? n * 125000.0 : 0;
    auto e = [n](int column) { return fmt::format("{}{}.{}", kIfEntry, column, n); };
    auto xe = [n](int column) { return fmt::format("{}{}.{}", kIfXEntry, column, n); };
    // The port number becomes the last byte, so each port differs: port 3 gives `02 5c 42 00 00
    // 03`. The hex flag below makes this text stand for bytes.
    Point mac = P(e(6), "octets", fmt::format("02 5c 42 00 00 {:02x}", n));
    mac.hex = true;
    std::vector<Point> port = {
        P(e(1), "integer", std::to_string(n)),
        P(e(2), "octets", fmt::format("Port {}", n)),
        P(e(3), "integer", "6"),
        P(e(4), "integer", "1500"),
        P(e(5), "gauge32", "1000000000"),
        mac,
        Writable(P(e(7), "integer", "1")),
        P(e(8), "integer", n <= 6 ? "1" : "2"),
        P(e(9), "timeticks", "0"),
        Behaving(P(e(10), "counter32", "0"), "counter", x),
        Behaving(P(e(11), "counter32", "0"), "counter", x / 500),
        P(e(14), "counter32", "0"),
        Behaving(P(e(16), "counter32", "0"), "counter", x / 2),
        Behaving(P(e(17), "counter32", "0"), "counter", x / 1000),
        P(e(20), "counter32", "0"),
        P(xe(1), "octets", fmt::format("port{}", n)),
        Behaving(P(xe(6), "counter64", "0"), "counter", x),
        Behaving(P(xe(10), "counter64", "0"), "counter", x / 2),
        P(xe(15), "gauge32", "1000"),
        Writable(P(xe(18), "octets", "")),
    };
    // Entries are grouped by port, so the list is not in OID order: column 2 of port 1 comes
    // before column 1 of port 2.
    out.insert(out.end(), port.begin(), port.end());
  }
  return out;
}

// Compares the OID text exactly, and the first match wins. The pointer refers into device.points,
// so it is valid only while that list is unchanged.
const Point* Find(const Device& device, const std::string& oid) {
  for (const Point& p : device.points) {
    if (p.oid == oid) return &p;
  }
  return nullptr;
}

std::invalid_argument Unknown(const std::string& action, const Device& device) {
  return std::invalid_argument(
      fmt::format("unknown event {} for {}", proto::Quote(action), device.name));
}

// Gives nothing for an id it does not know, which Apply turns into an error. The updates are built
// afresh without looking at the device, and the trap carries the new mode, not the old one.
std::optional<Applied> GPSEvent(const std::string& action) {
  std::string mode, stratum, source;
  if (action == "sync_lost") {
    mode = "2", stratum = "16", source = "none";
  } else if (action == "sync_back") {
    mode = "5", stratum = "1", source = "GPS";
  } else {
    return std::nullopt;
  }
  const std::string mode_oid = std::string(kNtpStatus) + "1.0";
  Applied a;
  a.updates = {P(mode_oid, "integer", mode), P(std::string(kNtpStatus) + "2.0", "gauge32", stratum),
               P(std::string(kNtpStatus) + "4.0", "octets", source)};
  a.notification = "1.3.6.1.2.1.197.0.1";
  a.varbinds = {P(mode_oid, "integer", mode)};
  return a;
}

// Splits `link_down:3` at the first colon into a kind and the port text `3`. The port is never
// parsed as a number; it counts as valid when the device has a column 8 point under that exact
// text, so `link_down:9` on an eight-port switch gives nothing.
std::optional<Applied> SwitchEvent(const std::string& action, const Device& device) {
  const size_t colon = action.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = action.substr(0, colon), port = action.substr(colon + 1);
  if (kind != "link_down" && kind != "link_up") return std::nullopt;
  const Point* oper = Find(device, std::string(kIfEntry) + "8." + port);
  if (oper == nullptr) return std::nullopt;
  // Copying the existing point keeps its label and flags, so only the value changes.
  Point changed = *oper;
  changed.value = kind == "link_down" ? "2" : "1";
  const std::string admin_oid = std::string(kIfEntry) + "7." + port;
  const Point* admin = Find(device, admin_oid);
  Applied a;
  a.updates = {changed};
  // The trap carries the port's index, admin status and operational status in that order, the last
  // with its new value. If the device has no admin status point, the value 1 is sent in its place.
  a.varbinds = {P(std::string(kIfEntry) + "1." + port, "integer", port),
                admin ? *admin : P(admin_oid, "integer", "1"), changed};
  a.notification = kind == "link_down" ? "1.3.6.1.6.3.1.1.5.3" : "1.3.6.1.6.3.1.1.5.4";
  return a;
}

}  // namespace

// No value means an unknown profile, which callers can tell apart from an empty list.
std::optional<std::vector<Point>> Points(const std::string& profile, const std::string& name) {
  if (profile == "gps") return GPSPoints(name);
  if (profile == "switch") return SwitchPoints(name);
  if (profile == "empty") return System("Trevalinor simulated SNMP device", name);
  return std::nullopt;
}

std::vector<Action> Actions(const Device& device) {
  std::vector<Action> out;
  if (device.profile == "gps") {
    out.push_back({"sync_lost", "GPS signal lost (not synchronized)"});
    out.push_back({"sync_back", "GPS signal back (synchronized)"});
  } else if (device.profile == "switch") {
    for (int n = 1; n <= 8; ++n) {
      // The same lookup as in SwitchEvent, so a port whose column 8 point was removed is not
      // offered and each listed link event can be applied.
      if (Find(device, fmt::format("{}8.{}", kIfEntry, n)) == nullptr) continue;
      out.push_back({fmt::format("link_down:{}", n), fmt::format("Port {} link down", n)});
      out.push_back({fmt::format("link_up:{}", n), fmt::format("Port {} link up", n)});
    }
  }
  out.push_back({"cold_start", "Restart (cold start trap)"});
  out.push_back({"warm_start", "Warm start trap"});
  return out;
}

// Cold and warm start work for any profile and bring no updates or varbinds. For the rest, `a`
// stays empty when the profile has no events of its own or its handler refuses the id, and both
// cases end in std::invalid_argument.
Applied Apply(const std::string& action, const Device& device) {
  if (action == "cold_start") return {{}, "1.3.6.1.6.3.1.1.5.1", {}};
  if (action == "warm_start") return {{}, "1.3.6.1.6.3.1.1.5.2", {}};
  std::optional<Applied> a;
  if (device.profile == "gps") a = GPSEvent(action);
  if (device.profile == "switch") a = SwitchEvent(action, device);
  if (!a) throw Unknown(action, device);
  return *a;
}

}  // namespace snmp::profiles
