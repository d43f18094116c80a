// The lab network's system operations on Linux. The lab card is a port-less bridge
// "trevalinor-lab": it is up, holds addresses and reaches nothing. Lab addresses go on it as
// /32 host addresses; approved real-card addresses go on with their prefix and a preferred
// lifetime of 0, so the system never picks them as a source. Linux has no duplicate detection
// for IPv4, so a settled address is checked with an ARP probe from 0.0.0.0 that another device
// answers.
#pragma once

#include <chrono>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "labnet/handler.h"
#include "labnet/manager.h"
#include "platform/executor.h"
#include "pyjson/value.h"

namespace labnet {

inline constexpr char kCardLink[] = "trevalinor-lab";
inline constexpr char kCardAlias[] = "Trevalinor Lab";

// One network interface as the service lists it.
struct Adapter {
  std::string guid;  // the interface name's identifier, upper case
  std::string link;  // the interface name
  std::string name;  // friendly name: the alias, else the interface name
  uint32_t index = 0;
  bool up = false;
  bool dhcp = false;                  // holds an address with a lifetime (a lease)
  std::vector<std::string> networks;  // "address/prefix", in the kernel's order
};

// Every interface but "lo". Throws labnet::Error("The system did not list the network
// addresses: ...") when the address table cannot be read.
std::vector<Adapter> ListAdapters(const std::string& sys_class_net = "/sys/class/net");

// Whether the interface is the lab card: a bridge of the card's name without ports.
bool IsCard(const std::string& link, const std::string& sys_class_net = "/sys/class/net");

// The comments of the rules in the table "inet trevalinor" (`nft -j list table inet
// trevalinor`), as FirewallOps::FirewallRules says.
std::vector<std::string> ListFirewallRules(platform::Executor& executor);
// The comments of the rules of an `nft -j` listing, in order; nullopt when the listing is no
// nftables object.
std::optional<std::vector<std::string>> RuleComments(const pyjson::Value& listing);

struct LinuxOptions {
  Layout layout;
  platform::Executor* executor = nullptr;  // runs `nft`; the system executor when null
  std::string sys_class_net = "/sys/class/net";
  std::string conf_dir = "/proc/sys/net/ipv4/conf";
  std::chrono::milliseconds ask_wait{700};
  std::chrono::milliseconds probe_wait{300};
};

// ARP sockets (questions and probes) open at once in the whole service. Requests ask and probe
// side by side, each up to 256 addresses at once; together they stay this far inside the
// service's descriptor limit (1,024 by default), since a socket the system refuses would read
// as "no device answers".
inline constexpr int kARPSockets = 256;

class LinuxOps final : public Ops, public RealOps, public SettleProbe, public FirewallOps {
 public:
  explicit LinuxOps(LinuxOptions options) : o_(std::move(options)) {}

  View Read() override;
  void Add(const View& view, const std::string& ip) override;
  void Remove(const View& view, const std::string& ip) override;

  void AddReal(const RealCard& card, const std::string& ip, int prefix, bool asked) override;
  Approvals Approved() override;
  std::map<std::string, bool> Ask(const RealCard& card,
                                  const std::map<std::string, int>& candidates) override;
  Cards ListCards() override;
  void RemoveReal(const RealCard& card, const std::string& ip) override;
  std::map<std::string, std::string> Settle(const RealCard& card,
                                            const std::vector<std::string>& ips,
                                            Turn& turn) override;

  bool Duplicate(const RealCard& card, const std::string& ip) override;
  bool Usable(const std::string& ip) override;

  std::vector<std::string> FirewallRules() override;

 private:
  // One ARP question within the service's kARPSockets, waiting for a free one first.
  bool ARP(uint32_t index, uint32_t sender, uint32_t target, std::chrono::milliseconds wait);

  LinuxOptions o_;
  std::counting_semaphore<kARPSockets> arp_sockets_{kARPSockets};
};

// Puts an IPv4 address on an interface (valid forever; preferred forever, or not at all when
// `skip_as_source`), and takes one off whatever its prefix. "Already there" and "not there" count
// as done. Throw std::system_error with the kernel's reason.
void AddAddress(uint32_t index, const std::string& ip, int prefix, bool skip_as_source);
void RemoveAddress(uint32_t index, const std::string& ip);

}  // namespace labnet
