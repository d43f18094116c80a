#include "netcfg/adapters.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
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

}  // namespace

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

pyjson::ListPtr Adapters(const std::string& sys_class_net, const std::string& route_table) {
  std::vector<std::string> routes = DefaultRouteInterfaces(route_table);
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
    const char* status = row.status;
    auto o = pyjson::NewObject();
    o->Set("guid", capture::AdapterId(i.name))
        .Set("name", i.name)
        .Set("description", i.driver.empty() ? i.name : i.driver)
        .Set("status", status)
        .Set("kind", i.kind)
        .Set("default_route", row.default_route);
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
