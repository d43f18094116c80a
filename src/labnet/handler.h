// What a request of the lab-network socket does to the cards: lab-card addresses as /32 host
// addresses at once; real-card addresses only where approved, on a card that is up and not on
// DHCP, held by no other card and answered by no device on its network, and taken off again
// when another device turns out to use them. The logic runs over small operation interfaces so
// that it can be driven without touching the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "labnet/protocol.h"
#include "labnet/turn.h"

namespace labnet {

// The lab card and its surroundings, read anew for every request.
struct View {
  std::string card;  // the lab card's GUID, upper case
  uint32_t index = 0;
  std::string link;                                           // its interface name
  std::map<std::string, std::vector<std::string>> addresses;  // GUID -> IPv4 addresses
  std::map<std::string, std::string> names;                   // GUID -> friendly name
};

// One adapter as a possible target of real-card requests.
struct RealCard {
  std::string guid;  // upper case, in braces
  std::string name;  // friendly name, used in messages
  uint32_t index = 0;
  std::string link;  // interface name
  bool up = false;
  bool dhcp = false;
  std::vector<std::string> own;  // "address/prefix"
};

struct Cards {
  std::map<std::string, RealCard> cards;                      // by GUID
  std::map<std::string, std::vector<std::string>> addresses;  // GUID -> addresses, no prefix
};

using Approvals = std::map<std::string, std::map<std::string, int>>;

// Every operation throws std::exception with the system's reason on failure.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual void Add(const View& view, const std::string& ip) = 0;
  // Throws labnet::Error(kErrNoCard) when no lab card is recorded or present.
  virtual View Read() = 0;
  virtual void Remove(const View& view, const std::string& ip) = 0;
};

// Ask, ListCards and Approved may be called while another request changes the cards (see
// Handle); the changes themselves come one request at a time.
class RealOps {
 public:
  virtual ~RealOps() = default;
  virtual void AddReal(const RealCard& card, const std::string& ip, int prefix, bool asked) = 0;
  virtual Approvals Approved() = 0;
  // Candidates (address -> prefix) asked by ARP from the card's own address in their network:
  // address -> whether a device answered. Addresses without such a source are left out.
  virtual std::map<std::string, bool> Ask(const RealCard& card,
                                          const std::map<std::string, int>& candidates) = 0;
  // Throws labnet::Error("The system did not list the network addresses: ...").
  virtual Cards ListCards() = 0;
  virtual void RemoveReal(const RealCard& card, const std::string& ip) = 0;
  // The addresses taken off again, and why (see SettleAddresses). The waiting is done away
  // from `turn`.
  virtual std::map<std::string, std::string> Settle(const RealCard& card,
                                                    const std::vector<std::string>& ips,
                                                    Turn& turn) = 0;
};

// The firewall table that only root can list, read for the main program, which runs as the
// desktop user and cannot.
class FirewallOps {
 public:
  virtual ~FirewallOps() = default;
  // The comments of the rules in the table "inet trevalinor", in listing order; none when
  // there is no such table or no nft program. Throws labnet::Error(kFirewallUnreadable and
  // nft's reason) for any other failure.
  virtual std::vector<std::string> FirewallRules() = 0;
};

// Called from several threads at once (one per address being settled).
class SettleProbe {
 public:
  virtual ~SettleProbe() = default;
  // Another device answers for the address on the card's network.
  virtual bool Duplicate(const RealCard& card, const std::string& ip) = 0;
  virtual void RemoveReal(const RealCard& card, const std::string& ip) = 0;
  virtual bool Usable(const std::string& ip) = 0;
};

inline constexpr char kFirewallUnreadable[] = "The firewall could not be read: ";
inline constexpr char kNoFirewall[] = "This service does not list firewall rules.";

// One request, holding the service's turn; `ops` offers RealOps as well when it can change real
// cards, and FirewallOps when it can list the firewall table ("rules", which changes nothing).
// A real-card addition asks and probes away from the turn, so that the turn is held only for
// reading and changing the cards; its ops are then called from several requests at once. An
// addition whose client has stopped waiting before all its addresses are on takes off again
// what it put on and adds nothing more: the client's side reads the card once it gives up, so
// nothing may appear after that. Never throws.
Reply Handle(Ops& ops, const std::string& version, const Request& request, Turn& turn);
// The same for a caller that is alone (an OwnTurn).
Reply Handle(Ops& ops, const std::string& version, const Request& request);

// Waits until each address is usable or found in use by another device: every address of the
// request is probed side by side, away from `turn`, pass after pass with 100 ms between them,
// under one deadline `wait` for all, which each probe checks before it starts (a probe takes
// its own ARP wait at most, so the whole lasts about `wait` and one probe more). With the turn
// held again, what is in use is taken off again, and so is what is still unusable (what another
// request has put on again meanwhile stays). Returns address -> the reason it was taken off.
std::map<std::string, std::string> SettleAddresses(
    SettleProbe& probe, const std::vector<std::string>& ips, std::chrono::milliseconds wait,
    const std::function<std::chrono::steady_clock::time_point()>& now,
    const std::function<void(std::chrono::milliseconds)>& sleep, const RealCard& card, Turn& turn);

// The card's own address (of its "address/prefix" texts, 169.254/16 aside) whose network holds
// ip; "" when none.
std::string SourceOn(const RealCard& card, const std::string& ip);

inline constexpr std::chrono::milliseconds kSettleWait{6000};

}  // namespace labnet
