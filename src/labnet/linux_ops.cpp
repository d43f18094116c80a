#include "labnet/linux_ops.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "capture/adapter_id.h"
#include "labnet/arp.h"
#include "labnet/client.h"
#include "labnet/params.h"
#include "labnet/rules.h"
#include "platform/addresses.h"
#include "platform/netlink_linux.h"

namespace labnet {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<unsigned char> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  return {p, p + size};
}

void AddressChange(uint16_t type, uint16_t flags, uint32_t index, const std::string& ip, int prefix,
                   bool skip_as_source) {
  const std::optional<uint32_t> a = Wire(ip);
  if (!a) throw Error(kErrAddress);
  ifaddrmsg m{};
  m.ifa_family = AF_INET;
  m.ifa_prefixlen = static_cast<unsigned char>(prefix);
  m.ifa_scope = RT_SCOPE_UNIVERSE;
  m.ifa_index = index;
  const uint32_t wire = htonl(*a);
  // A removal names the local address alone, so that the kernel finds it whatever its prefix.
  std::vector<platform::netlink::Attribute> attributes = {{IFA_LOCAL, Bytes(&wire, 4)}};
  if (type == RTM_NEWADDR) {
    attributes.push_back({IFA_ADDRESS, Bytes(&wire, 4)});
    ifa_cacheinfo life{};
    life.ifa_valid = 0xFFFFFFFFu;
    life.ifa_prefered = skip_as_source ? 0 : 0xFFFFFFFFu;
    attributes.push_back({IFA_CACHEINFO, Bytes(&life, sizeof(life))});
    if (prefix < 31) {
      const uint32_t broadcast = htonl(*a | (0xFFFFFFFFu >> prefix));
      attributes.push_back({IFA_BROADCAST, Bytes(&broadcast, 4)});
    }
  }
  const int err = platform::netlink::Change(type, flags, &m, sizeof(m), attributes);
  if (err == 0) return;
  // Idempotent: an address already there, or already gone, is what was wanted.
  if (type == RTM_NEWADDR && err == EEXIST) return;
  if (type == RTM_DELADDR && (err == EADDRNOTAVAIL || err == ESRCH)) return;
  throw std::system_error(err, std::generic_category());
}

}  // namespace

void AddAddress(uint32_t index, const std::string& ip, int prefix, bool skip_as_source) {
  AddressChange(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, ip, prefix, skip_as_source);
}

void RemoveAddress(uint32_t index, const std::string& ip) {
  AddressChange(RTM_DELADDR, 0, index, ip, 0, false);
}

std::vector<Adapter> ListAdapters(const std::string& sys_class_net) {
  std::vector<platform::InterfaceAddress> addresses;
  try {
    addresses = platform::IPv4Addresses();
  } catch (const std::exception& e) {
    throw Error(std::string("The system did not list the network addresses: ") + e.what());
  }
  std::vector<Adapter> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sys_class_net, ec)) {
    const std::string link = entry.path().filename().string();
    if (link == "lo") continue;
    Adapter a;
    a.link = link;
    a.guid = Upper(capture::AdapterId(link));
    const std::string alias = ReadLine(entry.path() / "ifalias");
    a.name = alias.empty() ? link : alias;
    a.index = static_cast<uint32_t>(
        std::strtoul(ReadLine(entry.path() / "ifindex").c_str(), nullptr, 10));
    const std::string state = ReadLine(entry.path() / "operstate");
    a.up = state == "up" || (state == "unknown" && ReadLine(entry.path() / "carrier") == "1");
    for (const platform::InterfaceAddress& ia : addresses) {
      if (static_cast<uint32_t>(ia.index) != a.index) continue;
      a.networks.push_back(ia.ip + "/" + std::to_string(ia.prefix));
      if (!ia.permanent) a.dhcp = true;
    }
    out.push_back(std::move(a));
  }
  if (ec) throw Error("The system did not list the network addresses: " + ec.message());
  std::sort(out.begin(), out.end(),
            [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
  return out;
}

std::vector<std::string> ListFirewallRules(platform::Executor& executor) {
  platform::Output out;
  try {
    out = executor.Run(
        {{"nft", "-j", "list", "table", "inet", "trevalinor"}, std::chrono::seconds(20)});
  } catch (const platform::RunError& e) {
    // No nft program: no rules. A time-out is a failure.
    if (e.output.exit_code == 0 &&
        std::string_view(e.what()).find("timed out") == std::string_view::npos) {
      return {};
    }
    throw Error(kFirewallUnreadable + std::string(e.what()));
  }
  if (out.exit_code != 0) {
    if (out.stderr_text.find("No such file or directory") != std::string::npos) return {};
    // nft names the trouble on its first line and marks the command below it.
    std::string first;
    size_t at = 0;
    while (first.empty() && at < out.stderr_text.size()) {
      const size_t end = std::min(out.stderr_text.find('\n', at), out.stderr_text.size());
      first = out.stderr_text.substr(at, end - at);
      while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
      at = end + 1;
    }
    throw Error(kFirewallUnreadable + (first.empty() ? std::string("unknown error") : first));
  }
  std::optional<std::vector<std::string>> names;
  try {
    names = RuleComments(pyjson::Decode(out.stdout_text));
  } catch (const pyjson::Error&) {
  }
  if (!names) {
    throw Error(kFirewallUnreadable + std::string("the listing is not an nftables object"));
  }
  return std::move(*names);
}

std::optional<std::vector<std::string>> RuleComments(const pyjson::Value& listing) {
  const pyjson::Object* top = listing.GetObject();
  const pyjson::Value* all = top ? top->Find("nftables") : nullptr;
  if (!all || !all->IsList()) return std::nullopt;
  std::vector<std::string> out;
  for (const pyjson::Value& entry : *all->AsList()) {
    const pyjson::Object* e = entry.GetObject();
    const pyjson::Value* rule = e ? e->Find("rule") : nullptr;
    const pyjson::Object* r = rule ? rule->GetObject() : nullptr;
    const pyjson::Value* comment = r ? r->Find("comment") : nullptr;
    if (comment && comment->IsString()) out.push_back(comment->AsString());
  }
  return out;
}

bool IsCard(const std::string& link, const std::string& sys_class_net) {
  if (link != kCardLink) return false;
  const fs::path dir = fs::path(sys_class_net) / link;
  std::error_code ec;
  if (!fs::is_directory(dir / "bridge", ec)) return false;
  return fs::is_empty(dir / "brif", ec) && !ec;
}

View LinuxOps::Read() {
  const std::string recorded = ParamStore(o_.layout.param_dir).CardGUID();
  if (recorded.empty()) throw Error(kErrNoCard);
  View v;
  for (const Adapter& a : ListAdapters(o_.sys_class_net)) {
    std::vector<std::string>& list = v.addresses[a.guid];
    for (const std::string& n : a.networks) list.push_back(n.substr(0, n.find('/')));
    v.names[a.guid] = a.name;
    if (a.guid == Upper(recorded) && IsCard(a.link, o_.sys_class_net)) {
      v.card = a.guid;
      v.index = a.index;
      v.link = a.link;
    }
  }
  if (v.card.empty()) throw Error(kErrNoCard);
  return v;
}

void LinuxOps::Add(const View& view, const std::string& ip) {
  AddAddress(view.index, ip, 32, false);
}

void LinuxOps::Remove(const View& view, const std::string& ip) { RemoveAddress(view.index, ip); }

Cards LinuxOps::ListCards() {
  Cards c;
  for (const Adapter& a : ListAdapters(o_.sys_class_net)) {
    RealCard card{a.guid, a.name, a.index, a.link, a.up, a.dhcp, a.networks};
    std::vector<std::string>& list = c.addresses[a.guid];
    for (const std::string& n : a.networks) list.push_back(n.substr(0, n.find('/')));
    c.cards[a.guid] = std::move(card);
  }
  return c;
}

Approvals LinuxOps::Approved() { return ReadApprovals(o_.layout.param_dir); }

std::map<std::string, bool> LinuxOps::Ask(const RealCard& card,
                                          const std::map<std::string, int>& candidates) {
  std::map<std::string, bool> answers;
  if (!card.up) return answers;
  // All questions at once; each listens for at most the batch's wait.
  std::vector<std::pair<std::string, std::future<bool>>> asked;
  for (const auto& [ip, prefix] : candidates) {
    const std::string source = SourceOn(card, ip);
    if (source.empty()) continue;
    answers[ip] = false;
    asked.emplace_back(ip, std::async(std::launch::async, [this, ip, source, index = card.index] {
                         const auto target = Wire(ip), sender = Wire(source);
                         if (!target || !sender) return false;
                         return ARP(index, *sender, *target, o_.ask_wait);
                       }));
  }
  for (auto& [ip, answer] : asked) answers[ip] = answer.get();
  return answers;
}

void LinuxOps::AddReal(const RealCard& card, const std::string& ip, int prefix, bool /*asked*/) {
  AddAddress(card.index, ip, prefix, true);
}

void LinuxOps::RemoveReal(const RealCard& card, const std::string& ip) {
  // Taking off the first address of a subnet would take the card's later ones in it along
  // unless they are promoted.
  if (!o_.conf_dir.empty() && !card.link.empty()) {
    std::ofstream(o_.conf_dir + "/" + card.link + "/promote_secondaries") << "1\n";
  }
  RemoveAddress(card.index, ip);
}

std::map<std::string, std::string> LinuxOps::Settle(const RealCard& card,
                                                    const std::vector<std::string>& ips,
                                                    Turn& turn) {
  return SettleAddresses(
      *this, ips, kSettleWait, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, card, turn);
}

bool LinuxOps::Duplicate(const RealCard& card, const std::string& ip) {
  const std::optional<uint32_t> target = Wire(ip);
  if (!target) return false;
  return ARP(card.index, 0, *target, o_.probe_wait);
}

bool LinuxOps::ARP(uint32_t index, uint32_t sender, uint32_t target,
                   std::chrono::milliseconds wait) {
  arp_sockets_.acquire();
  struct Closed {
    std::counting_semaphore<kARPSockets>& sockets;
    ~Closed() { sockets.release(); }
  } closed{arp_sockets_};
  return ARPQuestion(static_cast<int>(index), sender, target, wait).value_or(false);
}

std::vector<std::string> LinuxOps::FirewallRules() {
  return ListFirewallRules(o_.executor ? *o_.executor : platform::DefaultExecutor());
}

bool LinuxOps::Usable(const std::string& ip) {
  const std::optional<uint32_t> a = Wire(ip);
  if (!a) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(*a);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) == 0;
  close(fd);
  return ok;
}

}  // namespace labnet
