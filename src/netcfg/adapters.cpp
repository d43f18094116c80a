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
  return value > std::numeric_limits<uint64_t>::max() / kMega
             ? std::numeric_limits<uint64_t>::max()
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
      const double quotient =
          static_cast<double>(bits_per_second) / static_cast<double>(u.divisor);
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
    i.up = (flags & 0x1) != 0;  // IFF_UP
    i.carrier = ReadLine(e.path() / "carrier") == "1";
    std::error_code lec;
    fs::path driver = fs::read_symlink(e.path() / "device" / "driver", lec);
    if (!lec) i.driver = driver.filename().string();
    i.kind = KindOf(e.path(), name);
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
  static const char* const kOrder[] = {"ethernet", "wifi", "virtual_lab", "virtual", "vpn",
                                       "bluetooth"};
  for (int k = 0; k < 6; ++k) {
    if (kind == kOrder[k]) return k;
  }
  return 9;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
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
    return AsciiLower(a.i.name) < AsciiLower(b.i.name);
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
          .Set("skip_as_source", false)
          .Set("origin", a.permanent ? "Manual" : "Dhcp");
      listed->push_back(address);
    }
    auto o = pyjson::NewObject();
    o->Set("guid", capture::AdapterId(i.name))
        .Set("name", i.name)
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
