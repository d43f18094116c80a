#include "tools/scan/address.h"

#include <algorithm>
#include <unordered_set>

#include "apperr/error.h"
#include "tools/pytext/pytext.h"

namespace tools::scan {

namespace {

constexpr size_t kMaxRange = 256;
constexpr size_t kMaxTargets = 4096;
constexpr char kRangeTooBig[] =
    "Scan at most 256 addresses (a /24 network) so the scan stays quick and polite";
constexpr char kTargetsTooBig[] =
    "Scan at most 4096 addresses at once (a /20 network) so the scan stays quick and polite";
constexpr char kMulticast[] = "Multicast and 0.0.0.0 addresses cannot be scanned";

uint32_t Mask(int64_t p) { return p <= 0 ? 0 : p >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> p); }

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                 : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<int64_t> ParsePrefix(std::string_view text) {
  if (IsDigits(text)) {
    if (text.size() > 2) return std::nullopt;
    const int64_t p = std::stoll(std::string(text));
    return p <= 32 ? std::optional<int64_t>(p) : std::nullopt;
  }
  const auto mask = ParseAddress(text);
  if (!mask) return std::nullopt;
  for (int64_t p = 0; p <= 32; ++p) {
    if (*mask == Mask(p)) return p;
  }
  for (int64_t p = 0; p <= 32; ++p) {
    if (~*mask == Mask(p)) return p;
  }
  return std::nullopt;
}

struct Net {
  uint32_t network;
  int64_t prefix;
};

std::optional<Net> ParseNetwork(std::string_view text) {
  const auto parts = Split(text, '/');
  if (parts.size() > 2) return std::nullopt;
  const auto address = ParseAddress(parts[0]);
  if (!address) return std::nullopt;
  int64_t prefix = 32;
  if (parts.size() == 2) {
    const auto p = ParsePrefix(parts[1]);
    if (!p) return std::nullopt;
    prefix = *p;
  }
  return Net{*address & Mask(prefix), prefix};
}

// Hosts of a network: network+1..broadcast-1, or the whole range for /31 and /32.
std::pair<uint32_t, uint32_t> HostRange(uint32_t network, int64_t prefix) {
  const uint32_t broadcast = network | ~Mask(prefix);
  if (prefix >= 31) return {network, broadcast};
  return {network + 1, broadcast - 1};
}

apperr::Error Unreadable(std::string_view text) {
  return apperr::ValueError("'" + std::string(text) + "' is not a valid address, range or network");
}

std::pair<uint32_t, uint32_t> RangeBounds(std::string_view text) {
  const size_t dash = text.find('-');
  const std::string_view left = pytext::Trim(text.substr(0, dash));
  const std::string_view right = pytext::Trim(text.substr(dash + 1));
  const auto first = ParseAddress(left);
  if (!first) throw Unreadable(text);
  uint32_t last;
  if (right.find('.') == std::string_view::npos) {
    pyjson::Value octet;
    try {
      octet = pytext::ParseInt(right);
    } catch (const pytext::ValueError&) {
      throw Unreadable(text);
    }
    const int64_t* o = octet.GetInt();
    if (o == nullptr || *o < 0 || *o > 255) throw Unreadable(text);
    last = (*first & 0xFFFFFF00u) | static_cast<uint32_t>(*o);
  } else {
    const auto end = ParseAddress(right);
    if (!end) throw Unreadable(text);
    last = *end;
  }
  if (last < *first) throw apperr::ValueError("The range must go from the lower to the higher address");
  return {*first, last};
}

std::pair<uint32_t, uint32_t> Bounds(std::string_view text) {
  if (text.find('-') != std::string_view::npos) return RangeBounds(text);
  const auto net = ParseNetwork(text);
  if (!net) throw Unreadable(text);
  if (net->prefix < 24) throw apperr::ValueError(kRangeTooBig);
  return HostRange(net->network, net->prefix);
}

std::pair<uint32_t, uint32_t> WideBounds(std::string_view text) {
  if (text.find('-') != std::string_view::npos) return RangeBounds(text);
  const auto net = ParseNetwork(text);
  if (!net) throw Unreadable(text);
  if (net->prefix < 20) throw apperr::ValueError(kTargetsTooBig);
  return HostRange(net->network, net->prefix);
}

bool IsMulticastOrZero(uint32_t a) { return a == 0 || (a >= 0xE0000000u && a <= 0xEFFFFFFFu); }

}  // namespace

std::optional<uint32_t> ParseAddress(std::string_view text) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t out = 0;
  for (std::string_view p : parts) {
    if (!IsDigits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    const int v = std::stoi(std::string(p));
    if (v > 255) return std::nullopt;
    out = out << 8 | static_cast<uint32_t>(v);
  }
  return out;
}

std::string FormatAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
         std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

std::optional<uint32_t> UsableAddress(const std::string& ip, int64_t prefix) {
  const auto a = ParseAddress(ip);
  if (!a || prefix < 1 || prefix > 32) return std::nullopt;
  if ((*a & 0xFFFF0000u) == 0xA9FE0000u || (*a >> 24) == 127) return std::nullopt;
  return a;
}

std::string CountText(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::vector<std::string> Network::Hosts() const {
  std::vector<std::string> hosts;
  if (!list.empty()) {
    for (uint32_t a : list) hosts.push_back(FormatAddress(a));
    return hosts;
  }
  if (count <= 0) return hosts;
  const auto own_address = ParseAddress(own);
  const uint32_t own24 = own_address ? *own_address & 0xFFFFFF00u : 0;
  auto in_own = [&](uint32_t a) { return own_address && (a & 0xFFFFFF00u) == own24; };
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t a = first; a <= last; ++a) {
      const bool own_part = in_own(static_cast<uint32_t>(a));
      if ((pass == 0) == own_part) hosts.push_back(FormatAddress(static_cast<uint32_t>(a)));
    }
  }
  return hosts;
}

std::vector<Network> Networks(const std::vector<Card>& cards) {
  std::vector<Network> networks;
  for (const Card& card : cards) {
    if (card.kind == "virtual_lab") {
      Network n;
      n.key = card.guid + "|lab";
      n.card = card.guid;
      n.card_name = card.name;
      n.kind = card.kind;
      std::vector<uint32_t> list;
      std::vector<std::string> texts;
      for (const CardAddress& a : card.addresses) {
        auto usable = UsableAddress(a.ip, a.prefix);
        if (usable && std::find(list.begin(), list.end(), *usable) == list.end()) {
          list.push_back(*usable);
          texts.push_back(a.ip);
        }
      }
      if (list.empty()) {
        n.state = "empty";
        n.note = "No IEDs running on the lab network: press Run";
      } else {
        n.list = list;
        n.count = static_cast<int64_t>(list.size());
        n.range = list.size() == 1 ? FormatAddress(list[0]) : std::to_string(list.size()) + " IEDs running";
        n.state = "scan";
        if (card.status != "Up") {
          n.state = "down";
          n.note = "Not connected: the lab network is set up when the IEDs run";
        }
      }
      networks.push_back(std::move(n));
      continue;
    }
    std::vector<std::string> ranges;
    for (const CardAddress& a : card.addresses) {
      auto usable = UsableAddress(a.ip, a.prefix);
      if (!usable) continue;
      Network n;
      int64_t prefix = a.prefix;
      if (prefix < 20) {
        n.note = "Only the /20 around this PC: the whole /" + std::to_string(a.prefix) +
                 " network is too big to scan";
        prefix = 20;
      }
      const uint32_t network = *usable & Mask(prefix);
      n.range = FormatAddress(network) + "/" + std::to_string(prefix);
      if (std::find(ranges.begin(), ranges.end(), n.range) != ranges.end()) continue;
      ranges.push_back(n.range);
      n.key = card.guid + "|" + n.range;
      n.card = card.guid;
      n.card_name = card.name;
      n.kind = card.kind;
      n.own = a.ip;
      std::tie(n.first, n.last) = HostRange(network, prefix);
      n.count = static_cast<int64_t>(n.last) - static_cast<int64_t>(n.first) + 1;
      n.state = "scan";
      if (card.status != "Up") {
        n.state = "down";
        n.note = "Not connected: plug in its cable, then press Search";
      }
      networks.push_back(std::move(n));
    }
  }
  Network pc;
  pc.key = "this-pc";
  pc.card = "this-pc";
  pc.card_name = "This PC: simulated IEDs";
  pc.kind = "this_pc";
  pc.range = "127.50.0.0/24";
  pc.state = "scan";
  pc.count = 254;
  pc.first = *ParseAddress("127.50.0.1");
  pc.last = *ParseAddress("127.50.0.254");
  networks.push_back(std::move(pc));
  return networks;
}

std::vector<Group> GroupsOf(const std::vector<Network>& networks) {
  std::vector<Group> groups;
  for (const Network& n : networks) {
    if (n.state != "scan") continue;
    groups.push_back({n.key, n.card, n.card_name, n.range, n.own, n.Hosts()});
  }
  return groups;
}

Plan PlanRange(const pyjson::Value& value) {
  std::string text;
  if (pyjson::Truthy(value)) {
    const std::string* s = value.GetString();
    text = s ? *s : pytext::Repr(value);
  }
  Plan plan;
  plan.range = std::string(pytext::Trim(text));
  if (plan.range.empty()) {
    throw apperr::ValueError(
        "Type a network such as 192.168.1.0/24, one address, or a range such as 192.168.1.20-40");
  }
  const auto [first, last] = Bounds(plan.range);
  if (static_cast<uint64_t>(last) - first + 1 > kMaxRange) throw apperr::ValueError(kRangeTooBig);
  for (uint64_t a = first; a <= last; ++a) {
    if (IsMulticastOrZero(static_cast<uint32_t>(a))) throw apperr::ValueError(kMulticast);
  }
  for (uint64_t a = first; a <= last; ++a) plan.hosts.push_back(FormatAddress(static_cast<uint32_t>(a)));
  plan.count = static_cast<int64_t>(plan.hosts.size());
  plan.first = plan.hosts.front();
  plan.last = plan.hosts.back();
  return plan;
}

std::vector<std::string> PlanTargets(std::string_view text) {
  constexpr char kEmpty[] =
      "Type one address (172.26.0.38), a range (172.26.0.20-60), a network (172.26.0.0/24) or a "
      "list of them separated by commas";
  const std::string_view trimmed = pytext::Trim(text);
  if (trimmed.empty()) throw apperr::ValueError(kEmpty);
  std::vector<std::string> out;
  std::unordered_set<uint32_t> taken;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find_first_of(",;", start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view part = pytext::Trim(trimmed.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    const auto [first, last] = WideBounds(part);
    if (static_cast<uint64_t>(last) - first + 1 > kMaxTargets) {
      throw apperr::ValueError(kTargetsTooBig);
    }
    for (uint64_t a = first; a <= last; ++a) {
      const auto address = static_cast<uint32_t>(a);
      if (IsMulticastOrZero(address) || address == 0xFFFFFFFFu) {
        throw apperr::ValueError(kMulticast);
      }
      if (!taken.insert(address).second) continue;
      out.push_back(FormatAddress(address));
      if (out.size() > kMaxTargets) throw apperr::ValueError(kTargetsTooBig);
    }
  }
  if (out.empty()) throw apperr::ValueError(kEmpty);
  return out;
}

std::string LocalFor(const std::vector<Card>& cards, const std::string& card,
                     const std::string& address) {
  if (card.empty() || card == "this-pc") return "";
  auto found = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.guid == card; });
  if (found == cards.end()) {
    throw apperr::ValueError("That network card is not on this PC any more; choose another one");
  }
  if (found->status != "Up") {
    throw apperr::ValueError(found->name + " is not connected. Plug it in or choose another card.");
  }
  const auto target = ParseAddress(address);
  std::string first_usable;
  for (const CardAddress& a : found->addresses) {
    const auto usable = UsableAddress(a.ip, a.prefix);
    if (!usable) continue;
    if (first_usable.empty()) first_usable = a.ip;
    if (target && (*target & Mask(a.prefix)) == (*usable & Mask(a.prefix))) return a.ip;
  }
  if (first_usable.empty()) throw apperr::ValueError(found->name + " has no address to scan from");
  return first_usable;
}

std::set<std::string> FirstHosts(const std::vector<Group>& groups,
                                 const std::set<std::string>& neighbours) {
  std::set<std::string> out = neighbours;
  for (const Group& g : groups) {
    if (g.key == "this-pc" || g.key.find("|lab") != std::string::npos) {
      out.insert(g.hosts.begin(), g.hosts.end());
    }
  }
  return out;
}

}  // namespace tools::scan
