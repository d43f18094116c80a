// The PC's network adapters in the form the network set-up and the GOOSE share read, and the
// state of the packet-capture library that GOOSE needs to leave the PC.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/addresses.h"
#include "pyjson/value.h"

namespace netcfg {

// One network interface as the system lists it.
struct Interface {
  std::string name;
  std::string driver;  // the device's driver, empty for a virtual one
  bool up = false;     // administratively up
  bool carrier = false;
  std::string kind;  // "ethernet", "wifi", "virtual", "vpn", "bluetooth"
  std::optional<int64_t> index;  // absent when unreadable
  std::string mac;               // as MACWords writes it; empty without a hardware address
  uint64_t speed = 0;            // bits per second; 0 when unknown
};

// The interfaces of sys_class_net (a folder like /sys/class/net), "lo" left out, by name.
std::vector<Interface> Interfaces(const std::string& sys_class_net = "/sys/class/net");
// The interfaces that carry a default route in a /proc/net/route style table.
std::vector<std::string> DefaultRouteInterfaces(const std::string& route_table = "/proc/net/route");

// The interface addresses the adapters are given (platform::IPv4Addresses on a real PC).
using AddressSource = std::function<std::vector<platform::InterfaceAddress>()>;

// The adapter objects {"guid", "name", "description", "status", "index", "mac", "speed", "kind",
// "default_route", "addresses"} (each address {"ip", "prefix", "skip_as_source", "origin"}, in
// the order the source gives them; "origin" "Manual" for a permanent address, "Dhcp" for one
// with a lifetime), in display order: by kind (ethernet, wifi, virtual_lab, virtual, vpn,
// bluetooth, any other), then "Up" first, then without a default route first, then by
// lower-cased name. Throws when the address source does.
pyjson::ListPtr Adapters(const std::string& sys_class_net = "/sys/class/net",
                         const std::string& route_table = "/proc/net/route",
                         const AddressSource& addresses = platform::IPv4Addresses);

// A link speed in words: "0 bps" for 0 or 2^63 and more (unknown), below 1000 the digits and
// " bps", else the quotient by the largest of Gbps, Mbps, Kbps that fits, with up to six
// significant digits ("866.7 Mbps", "1.23457 Gbps", "2e+06 Gbps").
std::string SpeedWords(uint64_t bits_per_second);

// The first min(length, 8) bytes as two upper-case hex digits each, joined by "-".
std::string MACWords(unsigned length, const std::array<uint8_t, 8>& bytes);

// {"installed", "path", "download", "message"}: whether the capture library loads.
pyjson::ObjectPtr NpcapStatus();

}  // namespace netcfg
