// The PC's network adapters in the form the network set-up and the GOOSE share read, and the
// state of the packet-capture library that GOOSE needs to leave the PC.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/addresses.h"
#include "pyjson/value.h"

namespace netcfg {

// One network interface as the system lists it.
struct Interface {
  std::string name;
  std::string alias;   // the link's ifalias, empty when none is set
  std::string driver;  // the device's driver, empty for a virtual one
  bool up = false;     // administratively up
  bool carrier = false;
  std::string kind;              // "ethernet", "wifi", "virtual", "vpn", "bluetooth"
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

// The name of the lab network's card: a port-less bridge, aliased kLabCardAlias, listed with
// the kind "virtual_lab".
inline constexpr char kLabCardName[] = "trevalinor-lab";
inline constexpr char kLabCardAlias[] = "Trevalinor Lab";

// The adapter objects {"guid", "name", "description", "status", "index", "mac", "speed", "kind",
// "default_route", "addresses"} (each address {"ip", "prefix", "skip_as_source", "origin"}, in
// the order the source gives them; "origin" "Manual" for a permanent address, "Dhcp" for one
// with a lifetime; "skip_as_source" for a deprecated one), in display order: by kind (ethernet,
// wifi, virtual_lab, virtual, vpn, bluetooth, any other), then "Up" first, then without a default
// route first, then by lower-cased name. "guid" is the interface name's identifier
// (capture::AdapterId), "name" the link's alias when it has one, else the interface name. Throws
// when the address source does.
pyjson::ListPtr Adapters(const std::string& sys_class_net = "/sys/class/net",
                         const std::string& route_table = "/proc/net/route",
                         const AddressSource& addresses = platform::IPv4Addresses);

// One IPv4 address of an adapter.
struct Address {
  std::string ip;
  int64_t prefix = 0;  // 0 when the raw value is missing or no integer
  bool skip_as_source = false;
  std::string origin;  // "Other", "Manual", "WellKnown", "Dhcp" or "RouterAdvertisement"
};

// One adapter as the network set-up reads it.
struct Adapter {
  std::string guid;  // upper case, in braces
  std::string name;
  std::string description;
  std::string status;  // "Up", "Disconnected" or "Down"
  std::optional<int64_t> index;
  std::string mac;
  std::string speed;
  std::string kind;
  bool default_route = false;
  std::vector<Address> addresses;

  // {"guid", "name", "description", "status", "index" (null when absent), "mac", "speed",
  // "kind", "default_route", "addresses": [{"ip", "prefix", "skip_as_source", "origin"}]}.
  pyjson::ObjectPtr Object() const;
  pyjson::Value IndexValue() const;
  std::set<std::string> IPs() const;
};

pyjson::ListPtr AdaptersObject(const std::vector<Adapter>& adapters);

// Raw adapter objects (a list of them, or one) as records, in display order. Non-objects are
// dropped, missing texts read as "", a missing or non-integer index is absent, a missing or
// non-integer prefix is 0. The raw "kind" is kept when it is one of the kind words (this PC
// knows a link's type better than its driver's description says), else AdapterKind decides.
// Never throws.
std::vector<Adapter> Normalize(const pyjson::Value& raw);
// Normalize of a JSON text ("" reads as "[]"); throws pyjson::Error for text that is no JSON.
std::vector<Adapter> NormalizeJSON(std::string_view text);
// The kind word from a driver description and a name.
std::string AdapterKind(std::string_view description, std::string_view name);
// Whether an adapter of that interface type and description is shown (never software loopback
// 24 or tunnel 131, never the hidden virtual adapters).
bool IsListed(int64_t if_type, std::string_view description);

// Where the network set-up reads the adapters from.
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // Throws when the system cannot be read.
  virtual std::vector<Adapter> List() = 0;
};

// The system's adapters: Normalize of `native` (Adapters of the kernel when empty).
class SystemAdapters final : public AdapterSource {
 public:
  std::function<pyjson::ListPtr()> native;
  std::vector<Adapter> List() override;
};

// Whether any interface holds exactly this dotted address. Throws when the table cannot be read.
bool HasAddress(const std::string& address,
                const AddressSource& addresses = platform::IPv4Addresses);
// The addresses on the adapter of that identifier (letter case aside); empty for none.
std::set<std::string> AddressesOn(const std::string& guid,
                                  const AddressSource& addresses = platform::IPv4Addresses,
                                  const std::string& sys_class_net = "/sys/class/net");
// Whether the adapter takes its address automatically: it holds an address with a lifetime (a
// lease). False for an unknown adapter.
bool DHCPEnabled(const std::string& guid, const AddressSource& addresses = platform::IPv4Addresses,
                 const std::string& sys_class_net = "/sys/class/net");

// A link speed in words: "0 bps" for 0 or 2^63 and more (unknown), below 1000 the digits and
// " bps", else the quotient by the largest of Gbps, Mbps, Kbps that fits, with up to six
// significant digits ("866.7 Mbps", "1.23457 Gbps", "2e+06 Gbps").
std::string SpeedWords(uint64_t bits_per_second);

// The first min(length, 8) bytes as two upper-case hex digits each, joined by "-".
std::string MACWords(unsigned length, const std::array<uint8_t, 8>& bytes);

// {"installed", "path", "download", "message"}: whether the capture library loads.
pyjson::ObjectPtr NpcapStatus();

}  // namespace netcfg
