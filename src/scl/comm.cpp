// Station access and the Communication section.
#include "scl/comm.h"

#include <fmt/format.h>

#include <cmath>

#include "scl/detail.h"
#include "scl/pyrules/pyrules.h"

namespace scl {
namespace {

using detail::Attr;

std::vector<const Element*> ServerAccessPoints(const Element& ied) {
  std::vector<const Element*> out;
  detail::EachChild(ied, "AccessPoint", [&](const Element& ap) {
    if (ap.Find("Server")) out.push_back(&ap);
  });
  return out;
}

// Calls f(subnetwork, connected_ap) for every ConnectedAP of the IED, in document order.
template <typename F>
void EachConnectedAP(const Element& root, std::string_view ied_name, F&& f) {
  for (const Element* subnet : root.FindAll("Communication/SubNetwork")) {
    detail::EachChild(*subnet, "ConnectedAP", [&](const Element& cap) {
      const std::optional<std::string_view> ied = cap.Get("iedName");
      if (ied && *ied == ied_name) f(*subnet, cap);
    });
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Six pairs of hex digits separated by "-".
bool IsMacAddress(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2 ? s[i] != '-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

std::string_view Param(const std::unordered_map<std::string, std::string>& params,
                       std::string_view type) {
  auto it = params.find(std::string(type));
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::string JoinInsts(const std::vector<std::string_view>& insts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (i) out += sep;
    out += insts[i];
  }
  return out;
}

}  // namespace

std::string BlockKey(std::string_view ld_inst, std::string_view cb_name) {
  return detail::PairKey(ld_inst, cb_name);
}

bool Holds(const Element& e, std::string_view tag) {
  // Iterative: the tree may be far deeper than the stack.
  std::vector<const Element*> pending;
  for (const auto& child : e.children()) pending.push_back(child);
  while (!pending.empty()) {
    const Element* next = pending.back();
    pending.pop_back();
    if (next->tag() == tag) return true;
    for (const auto& child : next->children()) pending.push_back(child);
  }
  return false;
}

std::unordered_map<std::string, std::string> ReadParameters(const Element* address) {
  std::unordered_map<std::string, std::string> params;
  if (address == nullptr) return params;
  detail::EachChild(*address, "P", [&](const Element& p) {
    if (const std::optional<std::string_view> type = p.Get("type")) {
      params[std::string(*type)] = std::string(detail::Trim(p.text()));
    }
  });
  return params;
}

std::string IPv4(std::string_view text) {
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return {};
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {};
      value = value * 10 + (c - '0');
    }
    if (value > 255) return {};
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 ? std::string(text) : std::string();
}

std::unordered_map<std::string, std::string> AccessAddresses(const Element& root,
                                                             std::string_view ied_name) {
  std::unordered_map<std::string, std::string> table;
  EachConnectedAP(root, ied_name, [&](const Element&, const Element& cap) {
    const auto params = ReadParameters(cap.Find("Address"));
    std::string ip = IPv4(Param(params, "IP"));
    if (ip.empty()) return;
    std::string& entry = table[std::string(Attr(cap, "apName"))];
    if (entry.empty()) entry = std::move(ip);
  });
  return table;
}

StationAccess StationOf(const Element& root, const Element& ied) {
  StationAccess access;
  const std::vector<const Element*> aps = ServerAccessPoints(ied);
  if (aps.empty()) return access;
  if (aps.size() == 1) {
    access.server = aps[0]->Find("Server");
    return access;
  }
  const auto addresses = AccessAddresses(root, Attr(ied, "name"));
  auto address_of = [&](const Element* ap) {
    auto it = addresses.find(std::string(Attr(ap, "name")));
    return it == addresses.end() ? std::string() : it->second;
  };
  // The unique access point with an address, else the unique one with reports.
  auto unique = [&](auto&& pred) -> const Element* {
    const Element* found = nullptr;
    for (const Element* ap : aps) {
      if (!pred(ap)) continue;
      if (found) return nullptr;
      found = ap;
    }
    return found;
  };
  const Element* chosen = unique([&](const Element* ap) { return !address_of(ap).empty(); });
  if (chosen == nullptr) {
    chosen = unique([](const Element* ap) { return Holds(*ap->Find("Server"), "ReportControl"); });
  }
  if (chosen == nullptr) {
    std::vector<std::string_view> names;
    for (const Element* ap : aps) names.push_back(Attr(ap, "name"));
    access.problem = fmt::format(
        "IED {} has several access points with a server ({}) and none is clearly the station "
        "bus (the one with the IP address or the reports), so Trevalinor cannot tell which one "
        "a SCADA uses",
        Attr(ied, "name"), JoinInsts(names, ", "));
    return access;
  }
  access.server = chosen->Find("Server");
  access.access_point = std::string(Attr(chosen, "name"));
  access.ip = address_of(chosen);
  for (const Element* ap : aps) {
    if (ap != chosen) access.others.push_back(ap);
  }
  return access;
}

std::vector<const Element*> StationDevices(const Element& root, const Element& ied) {
  const StationAccess access = StationOf(root, ied);
  if (access.server) return access.server->FindAll("LDevice");
  return ied.FindAll("AccessPoint/Server/LDevice");
}

std::string StationName(const Element& root, std::string_view ied_name) {
  for (const auto& child : root.children()) {
    if (child->tag() == "IED" && child->Get("name") == ied_name) {
      return StationOf(root, *child).access_point;
    }
  }
  return {};
}

std::string StationAccess::Note() const {
  if (access_point.empty() || others.empty()) return {};
  std::vector<std::string> parts;
  for (const Element* ap : others) {
    const Element* server = ap->Find("Server");
    std::vector<std::string_view> insts;
    detail::EachChild(*server, "LDevice",
                      [&](const Element& ld) { insts.push_back(Attr(ld, "inst")); });
    const std::string joined = JoinInsts(insts, " ");
    std::string_view kind = "other data";
    if (Holds(*server, "SampledValueControl") || joined.find("SV") != std::string::npos) {
      kind = "process bus, Sampled Values";
    } else if (Holds(*server, "GSEControl") || joined.find("GO") != std::string::npos) {
      kind = "process bus, GOOSE";
    }
    parts.push_back(fmt::format("{} ({}: {})", Attr(ap, "name"), kind, JoinInsts(insts, ", ")));
  }
  std::string station = access_point;
  if (!ip.empty()) station += " (station bus, " + ip + ")";
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "; ";
    joined += parts[i];
  }
  return "Simulates " + station + ", the access point a SCADA uses. Not simulated: " + joined + ".";
}

pyjson::Value Milliseconds(const Element* e) {
  if (e == nullptr) return {};
  const std::string_view text = detail::Trim(e->text());
  if (text.empty()) return {};
  double f;
  try {
    f = pyrules::Float(text);
  } catch (const pyrules::ParseError&) {
    return {};
  }
  if (!std::isfinite(f) || f < 0) return {};
  const double r = std::nearbyint(f);  // the default rounding mode: ties to even
  if (r < 9223372036854775808.0) return static_cast<int64_t>(r);
  return pyjson::Value::FromBigInt(detail::IntegralValue(r));
}

pyjson::ObjectPtr GseAddress(const Element& e, std::vector<std::string>& warnings,
                             std::string_view ied_name, std::string_view label) {
  const auto params = ReadParameters(e.Find("Address"));
  const std::optional<std::string_view> ld_inst = e.Get("ldInst");
  const std::optional<std::string_view> cb_name = e.Get("cbName");
  const std::string prefix = fmt::format("{} address {}/{}/{}", label, ied_name,
                                         ld_inst ? *ld_inst : "None", cb_name ? *cb_name : "None");
  const std::string_view app_id_text = Param(params, "APPID");
  if (app_id_text.empty()) {
    warnings.push_back(prefix + " has no APPID, so its block is not published");
    return nullptr;
  }
  std::string_view vlan_text = Param(params, "VLAN-ID");
  if (vlan_text.empty()) vlan_text = "0";
  std::string_view priority_text = Param(params, "VLAN-PRIORITY");
  if (priority_text.empty()) priority_text = "4";
  const std::optional<pyjson::Value> app_id = detail::ReadInteger(app_id_text, 16);
  const std::optional<pyjson::Value> vlan_id = detail::ReadInteger(vlan_text, 16);
  const std::optional<pyjson::Value> priority = detail::ReadInteger(priority_text, 10);
  if (!app_id || !vlan_id || !priority) {
    warnings.push_back(prefix + " has an unreadable APPID, VLAN-ID or VLAN-PRIORITY");
    return nullptr;
  }
  const std::string_view mac = Param(params, "MAC-Address");
  if (!IsMacAddress(mac)) {
    warnings.push_back(prefix + " has no valid MAC-Address");
    return nullptr;
  }
  auto in_range = [](const pyjson::Value& v, int64_t hi) {
    return v.IsInt() && v.AsInt() >= 0 && v.AsInt() <= hi;
  };
  if (!in_range(*app_id, 65535) || !in_range(*vlan_id, 4095) || !in_range(*priority, 7)) {
    warnings.push_back(prefix + " has APPID, VLAN-ID or VLAN-PRIORITY out of range");
    return nullptr;
  }
  auto address = pyjson::NewObjectSize(8);
  address->Set("ld_inst", ld_inst.value_or(""))
      .Set("cb_name", cb_name.value_or(""))
      .Set("mac", detail::AsciiUpper(mac))
      .Set("app_id", *app_id)
      .Set("vlan_id", *vlan_id)
      .Set("vlan_priority", *priority)
      .Set("min_time", Milliseconds(e.Find("MinTime")))
      .Set("max_time", Milliseconds(e.Find("MaxTime")));
  return address;
}

Communication ReadCommunication(const Element& root, std::string_view ied_name) {
  Communication comm;
  const std::string station = StationName(root, ied_name);
  EachConnectedAP(root, ied_name, [&](const Element& subnet, const Element& cap) {
    if (!station.empty() && Attr(cap, "apName") != station) return;
    const auto params = ReadParameters(cap.Find("Address"));
    const std::string ip = IPv4(Param(params, "IP"));
    if (!ip.empty() && comm.address.IsNull()) {
      const std::string subnet_mask = IPv4(Param(params, "IP-SUBNET"));
      const std::string gateway = IPv4(Param(params, "IP-GATEWAY"));
      auto address = pyjson::NewObjectSize(5);
      address->Set("ip", ip)
          .Set("subnet", subnet_mask)
          .Set("gateway", gateway)
          .Set("access_point", Attr(cap, "apName"))
          .Set("subnetwork", Attr(subnet, "name"));
      comm.address = std::move(address);
    } else if (ip.empty() && !Param(params, "IP").empty()) {
      comm.warnings.push_back(
          fmt::format("SCD address for {} is not a valid IPv4 address", ied_name));
    }
    // All GSE entries first, then all SMV entries, so the warnings come in that order too.
    for (const bool goose : {true, false}) {
      detail::EachChild(cap, goose ? "GSE" : "SMV", [&](const Element& entry) {
        pyjson::ObjectPtr a =
            GseAddress(entry, comm.warnings, ied_name, goose ? "GOOSE" : "Sampled Values");
        if (a) {
          (goose ? comm.goose : comm.sv).push_back(std::move(a));
        } else {
          (goose ? comm.refused_goose : comm.refused_sv)
              .insert(BlockKey(Attr(entry, "ldInst"), Attr(entry, "cbName")));
        }
      });
    }
  });
  return comm;
}

}  // namespace scl
