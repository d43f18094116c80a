#include "netcfg/adapters.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "capture/adapter_id.h"
#include "capture/capture.h"
#include "netcfg/values.h"

namespace netcfg {

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string DevType(const fs::path& dir) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return "";
}

std::string KindOf(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  std::string type = DevType(dir);
  if (type == "wlan" || fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
    return "wifi";
  }
  if (type == "wireguard") return "vpn";
  if (type == "bluetooth" || name.rfind("bnep", 0) == 0) return "bluetooth";
  // tun, tap, veth, bridge, dummy and macvlan links have no device behind them.
  fs::path target = fs::canonical(dir, ec);
  if (ec || target.string().find("/virtual/") != std::string::npos ||
      !fs::exists(dir / "device", ec)) {
    return "virtual";
  }
  return "ethernet";
}

// A whole line of decimal digits (with an optional minus sign), else nothing.
std::optional<int64_t> ReadInteger(const fs::path& p) {
  const std::string line = ReadLine(p);
  int64_t value = 0;
  const char* end = line.data() + line.size();
  auto [ptr, ec] = std::from_chars(line.data(), end, value);
  if (line.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The hardware address of a "aa:bb:cc" style text; a link without one shows an empty text.
std::string MacOf(const fs::path& dir) {
  const std::string text = ReadLine(dir / "address");
  std::array<uint8_t, 8> bytes{};
  unsigned length = 0;
  for (size_t at = 0; at < text.size() && length < bytes.size();) {
    size_t colon = text.find(':', at);
    if (colon == std::string::npos) colon = text.size();
    unsigned byte = 0;
    const char* end = text.data() + colon;
    auto [ptr, ec] = std::from_chars(text.data() + at, end, byte, 16);
    if (colon - at > 2 || ec != std::errc() || ptr != end) break;
    bytes[length++] = static_cast<uint8_t>(byte);
    at = colon + 1;
  }
  return MACWords(length, bytes);
}

// The link speed in Mb/s as bits per second; -1 (unknown) or an unreadable file gives 0.
uint64_t SpeedOf(const fs::path& dir) {
  const std::optional<int64_t> mbps = ReadInteger(dir / "speed");
  if (!mbps || *mbps <= 0) return 0;
  constexpr uint64_t kMega = 1000000;
  const auto value = static_cast<uint64_t>(*mbps);
  return value > std::numeric_limits<uint64_t>::max() / kMega ? std::numeric_limits<uint64_t>::max()
                                                              : value * kMega;
}

}  // namespace

std::string SpeedWords(uint64_t bits_per_second) {
  if (bits_per_second == 0 || bits_per_second >= (uint64_t{1} << 63)) return "0 bps";
  static const struct {
    uint64_t divisor;
    const char* unit;
  } kUnits[] = {{1000000000, "Gbps"}, {1000000, "Mbps"}, {1000, "Kbps"}};
  for (const auto& u : kUnits) {
    if (u.divisor <= bits_per_second) {
      const double quotient = static_cast<double>(bits_per_second) / static_cast<double>(u.divisor);
      return fmt::format("{:g} {}", quotient, u.unit);
    }
  }
  return std::to_string(bits_per_second) + " bps";
}

std::string MACWords(unsigned length, const std::array<uint8_t, 8>& bytes) {
  std::string out;
  for (unsigned k = 0; k < std::min<unsigned>(length, 8); ++k) {
    if (k > 0) out += '-';
    out += fmt::format("{:02X}", bytes[k]);
  }
  return out;
}

std::vector<Interface> Interfaces(const std::string& sys_class_net) {
  std::vector<Interface> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(sys_class_net, ec)) {
    std::string name = e.path().filename().string();
    if (name == "lo") continue;
    Interface i;
    i.name = name;
    unsigned long flags = 0;
    try {
      flags = std::stoul(ReadLine(e.path() / "flags"), nullptr, 16);
    } catch (const std::exception&) {
      flags = 0;
    }
    i.alias = ReadLine(e.path() / "ifalias");
    i.up = (flags & 0x1) != 0;  // IFF_UP
    i.carrier = ReadLine(e.path() / "carrier") == "1";
    std::error_code lec;
    fs::path driver = fs::read_symlink(e.path() / "device" / "driver", lec);
    if (!lec) i.driver = driver.filename().string();
    i.kind = name == kLabCardName ? "virtual_lab" : KindOf(e.path(), name);
    i.index = ReadInteger(e.path() / "ifindex");
    i.mac = MacOf(e.path());
    i.speed = SpeedOf(e.path());
    out.push_back(std::move(i));
  }
  std::sort(out.begin(), out.end(),
            [](const Interface& a, const Interface& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> DefaultRouteInterfaces(const std::string& route_table) {
  std::vector<std::string> out;
  std::ifstream in(route_table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
      continue;
    }
    if (destination == "00000000" && mask == "00000000" &&
        std::find(out.begin(), out.end(), iface) == out.end()) {
      out.push_back(iface);
    }
  }
  return out;
}

namespace {

// Where an adapter of the kind stands in the list the user chooses from.
int KindPosition(const std::string& kind) {
  static const char* const kOrder[] = {"ethernet", "wifi", "virtual_lab",
                                       "virtual",  "vpn",  "bluetooth"};
  for (int k = 0; k < 6; ++k) {
    if (kind == kOrder[k]) return k;
  }
  return 9;
}

}  // namespace

pyjson::ListPtr Adapters(const std::string& sys_class_net, const std::string& route_table,
                         const AddressSource& addresses) {
  std::vector<std::string> routes = DefaultRouteInterfaces(route_table);
  const std::vector<platform::InterfaceAddress> all =
      addresses ? addresses() : std::vector<platform::InterfaceAddress>{};
  struct Row {
    Interface i;
    const char* status;
    bool default_route;
  };
  std::vector<Row> rows;
  for (Interface& i : Interfaces(sys_class_net)) {
    const char* status = !i.up ? "Down" : i.carrier ? "Up" : "Disconnected";
    const bool route = std::find(routes.begin(), routes.end(), i.name) != routes.end();
    rows.push_back({std::move(i), status, route});
  }
  // The display order: by kind, adapters that are up first, then those without a default route
  // (a lab adapter seldom has one), then by name.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const int ka = KindPosition(a.i.kind), kb = KindPosition(b.i.kind);
    if (ka != kb) return ka < kb;
    const bool ua = std::string_view(a.status) == "Up", ub = std::string_view(b.status) == "Up";
    if (ua != ub) return ua;
    if (a.default_route != b.default_route) return b.default_route;
    return AsciiLower(a.i.alias.empty() ? a.i.name : a.i.alias) <
           AsciiLower(b.i.alias.empty() ? b.i.name : b.i.alias);
  });
  auto out = std::make_shared<pyjson::List>();
  for (const Row& row : rows) {
    const Interface& i = row.i;
    auto listed = pyjson::NewList();
    for (const platform::InterfaceAddress& a : all) {
      if (!i.index || a.index != *i.index) continue;
      auto address = pyjson::NewObject();
      address->Set("ip", a.ip)
          .Set("prefix", a.prefix)
          .Set("skip_as_source", a.deprecated)
          .Set("origin", a.permanent ? "Manual" : "Dhcp");
      listed->push_back(address);
    }
    auto o = pyjson::NewObject();
    o->Set("guid", capture::AdapterId(i.name))
        .Set("name", i.alias.empty() ? i.name : i.alias)
        .Set("description", i.driver.empty() ? i.name : i.driver)
        .Set("status", row.status)
        .Set("index", i.index ? pyjson::Value(*i.index) : pyjson::Value(nullptr))
        .Set("mac", i.mac)
        .Set("speed", SpeedWords(i.speed))
        .Set("kind", i.kind)
        .Set("default_route", row.default_route)
        .Set("addresses", listed);
    out->push_back(o);
  }
  return out;
}

pyjson::ObjectPtr Adapter::Object() const {
  auto listed = pyjson::NewList();
  for (const Address& a : addresses) {
    auto o = pyjson::NewObject();
    o->Set("ip", a.ip)
        .Set("prefix", a.prefix)
        .Set("skip_as_source", a.skip_as_source)
        .Set("origin", a.origin);
    listed->push_back(o);
  }
  auto o = pyjson::NewObject();
  o->Set("guid", guid)
      .Set("name", name)
      .Set("description", description)
      .Set("status", status)
      .Set("index", IndexValue())
      .Set("mac", mac)
      .Set("speed", speed)
      .Set("kind", kind)
      .Set("default_route", default_route)
      .Set("addresses", listed);
  return o;
}

pyjson::Value Adapter::IndexValue() const {
  return index ? pyjson::Value(*index) : pyjson::Value(nullptr);
}

std::set<std::string> Adapter::IPs() const {
  std::set<std::string> out;
  for (const Address& a : addresses) out.insert(a.ip);
  return out;
}

pyjson::ListPtr AdaptersObject(const std::vector<Adapter>& adapters) {
  auto out = pyjson::NewList();
  for (const Adapter& a : adapters) out->push_back(a.Object());
  return out;
}

namespace {

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The objects of a list (others dropped), a single object as a list of one, else none.
std::vector<const pyjson::Object*> ObjectsOf(const pyjson::Value& v) {
  std::vector<const pyjson::Object*> out;
  if (const pyjson::Object* o = v.GetObject()) {
    out.push_back(o);
  } else if (const pyjson::List* l = v.GetList()) {
    for (const pyjson::Value& e : *l) {
      if (const pyjson::Object* o = e.GetObject()) out.push_back(o);
    }
  }
  return out;
}

bool IsKindWord(const std::string& kind) { return KindPosition(kind) < 9; }

Adapter NormalizeOne(const pyjson::Object& raw) {
  Adapter a;
  std::string guid = AsciiUpper(Field(raw, "guid"));
  a.guid = guid.empty() || guid[0] != '{' ? "{" + guid + "}" : guid;
  a.name = Field(raw, "name");
  a.description = Field(raw, "description");
  a.status = Field(raw, "status");
  a.index = IntField(raw, "index");
  a.mac = Field(raw, "mac");
  a.speed = Field(raw, "speed");
  const pyjson::Value* kind = raw.Find("kind");
  a.kind = kind && kind->IsString() && IsKindWord(kind->AsString())
               ? kind->AsString()
               : AdapterKind(a.description, a.name);
  const pyjson::Value* route = raw.Find("default_route");
  a.default_route = route && Truthy(*route);
  const pyjson::Value* addresses = raw.Find("addresses");
  if (addresses) {
    for (const pyjson::Object* o : ObjectsOf(*addresses)) {
      Address address;
      address.prefix = IntField(*o, "prefix").value_or(0);
      const pyjson::Value* skip = o->Find("skip_as_source");
      address.skip_as_source = skip && Truthy(*skip);
      address.ip = Field(*o, "ip");
      address.origin = Field(*o, "origin");
      a.addresses.push_back(std::move(address));
    }
  }
  return a;
}

}  // namespace

std::string AdapterKind(std::string_view description, std::string_view name) {
  const std::string s = AsciiLower(std::string(description) + " " + std::string(name));
  if (ContainsAny(s, {"loopback"}) && ContainsAny(s, {"km-test"})) return "virtual_lab";
  if (ContainsAny(s, {"vmware", "virtualbox", "hyper-v", "vethernet", "km-test"})) return "virtual";
  if (ContainsAny(s, {"wi-fi", "wireless", "wlan", "802.11"})) return "wifi";
  if (ContainsAny(s, {"vpn", "zerotier", "tap-", "tunnel", "wireguard", "openvpn"})) return "vpn";
  if (ContainsAny(s, {"bluetooth"})) return "bluetooth";
  return "ethernet";
}

bool IsListed(int64_t if_type, std::string_view description) {
  if (if_type == 24 || if_type == 131) return false;
  return !ContainsAny(AsciiLower(std::string(description)),
                      {"wi-fi direct virtual adapter", "wan miniport", "kernel debug"});
}

std::vector<Adapter> Normalize(const pyjson::Value& raw) {
  std::vector<Adapter> out;
  for (const pyjson::Object* o : ObjectsOf(raw)) out.push_back(NormalizeOne(*o));
  std::stable_sort(out.begin(), out.end(), [](const Adapter& a, const Adapter& b) {
    const int ka = KindPosition(a.kind), kb = KindPosition(b.kind);
    if (ka != kb) return ka < kb;
    const bool ua = a.status == "Up", ub = b.status == "Up";
    if (ua != ub) return ua;
    if (a.default_route != b.default_route) return b.default_route;
    return AsciiLower(a.name) < AsciiLower(b.name);
  });
  return out;
}

std::vector<Adapter> NormalizeJSON(std::string_view text) {
  return Normalize(text.empty() ? pyjson::Value(pyjson::NewList()) : pyjson::Decode(text));
}

std::vector<Adapter> SystemAdapters::List() {
  return Normalize(pyjson::Value(native ? native() : Adapters()));
}

bool HasAddress(const std::string& address, const AddressSource& addresses) {
  for (const platform::InterfaceAddress& a : addresses()) {
    if (a.ip == address) return true;
  }
  return false;
}

namespace {

// The addresses of the interface whose identifier is guid (letter case aside).
std::vector<platform::InterfaceAddress> AddressesOf(const std::string& guid,
                                                    const AddressSource& addresses,
                                                    const std::string& sys_class_net) {
  std::vector<platform::InterfaceAddress> out;
  const std::string wanted = AsciiUpper(guid);
  for (const Interface& i : Interfaces(sys_class_net)) {
    if (!i.index || capture::AdapterId(i.name) != wanted) continue;
    for (const platform::InterfaceAddress& a : addresses()) {
      if (a.index == *i.index) out.push_back(a);
    }
    break;
  }
  return out;
}

}  // namespace

std::set<std::string> AddressesOn(const std::string& guid, const AddressSource& addresses,
                                  const std::string& sys_class_net) {
  std::set<std::string> out;
  for (const auto& a : AddressesOf(guid, addresses, sys_class_net)) out.insert(a.ip);
  return out;
}

bool DHCPEnabled(const std::string& guid, const AddressSource& addresses,
                 const std::string& sys_class_net) {
  for (const auto& a : AddressesOf(guid, addresses, sys_class_net)) {
    if (!a.permanent) return true;
  }
  return false;
}

pyjson::ObjectPtr NpcapStatus() {
  bool installed = true;
  try {
    capture::Load();
  } catch (const std::exception&) {
    installed = false;
  }
  auto o = pyjson::NewObject();
  o->Set("installed", installed)
      .Set("path", installed ? "libpcap.so.0.8" : "")
      .Set("download", "https://packages.debian.org/bookworm/libpcap0.8")
      .Set("message", installed
                          ? "libpcap is installed, so GOOSE can be shared. tavrin_goose needs "
                            "capture rights (CAP_NET_RAW) on the adapter."
                          : "libpcap isn't installed, so GOOSE can't leave this PC.");
  return o;
}

}  // namespace netcfg
