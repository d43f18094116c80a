// Adapter identifiers: Linux interfaces have no GUID, so each interface name stands for one in
// the braced form that the network section and the adapter lists use.
//
// The identifier is a pure function of the name and is never decoded back: a lookup compares a
// given identifier with the identifiers of the interfaces that exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// The interface name's bytes (at most 15; a longer name is cut) zero-padded to 16 bytes, written
// as upper-case hexadecimal in the 8-4-4-4-12 groups, in braces:
// "eth0" -> "{65746830-0000-0000-0000-000000000000}".
std::string AdapterId(std::string_view interface_name);

// Whether `text` has the braced identifier form (hexadecimal digits of either case).
bool IsAdapterId(std::string_view text);

// The Ethernet interfaces of `sys_class_net` (a folder like /sys/class/net): those whose "type"
// is 1 (Ethernet), never "lo". Sorted by name.
std::vector<std::string> EthernetInterfaces(const std::string& sys_class_net = "/sys/class/net");

// The Ethernet interface whose identifier equals `id` (letter case of the hexadecimal digits
// aside); nullopt when `id` is not of the braced form or no interface has it.
std::optional<std::string> FindEthernetInterface(
    std::string_view id, const std::string& sys_class_net = "/sys/class/net");

}  // namespace capture
