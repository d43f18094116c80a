// The PC's network adapters in the form the network set-up and the GOOSE share read, and the
// state of the packet-capture library that GOOSE needs to leave the PC.
#pragma once

#include <string>
#include <vector>

#include "pyjson/value.h"

namespace netcfg {

// One network interface as the system lists it.
struct Interface {
  std::string name;
  std::string driver;  // the device's driver, empty for a virtual one
  bool up = false;     // administratively up
  bool carrier = false;
  std::string kind;  // "ethernet", "wifi", "virtual", "vpn", "bluetooth"
};

// The interfaces of sys_class_net (a folder like /sys/class/net), "lo" left out, by name.
std::vector<Interface> Interfaces(const std::string& sys_class_net = "/sys/class/net");
// The interfaces that carry a default route in a /proc/net/route style table.
std::vector<std::string> DefaultRouteInterfaces(const std::string& route_table = "/proc/net/route");

// The adapter objects {"guid", "name", "description", "status", "kind", "default_route"}, in
// display order: by kind (ethernet, wifi, virtual_lab, virtual, vpn, bluetooth, any other),
// then "Up" first, then without a default route first, then by lower-cased name.
pyjson::ListPtr Adapters(const std::string& sys_class_net = "/sys/class/net",
                         const std::string& route_table = "/proc/net/route");

// {"installed", "path", "download", "message"}: whether the capture library loads.
pyjson::ObjectPtr NpcapStatus();

}  // namespace netcfg
