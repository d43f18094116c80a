// The address side of the IED search: which networks of the PC can be searched and which hosts
// each holds, how a typed address, range or network becomes a list of hosts, which local
// address to probe from, and which hosts are probed first. Pure functions of their arguments
// (the neighbour table is read by the platform layer). Refusals are kind-1 apperr::Errors.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pyjson/value.h"

namespace tools::scan {

struct CardAddress {
  std::string ip;  // dotted, as the system reports it
  int64_t prefix = 0;
};

// A network card of the PC as the shell lists it.
struct Card {
  std::string guid;
  std::string name;
  std::string kind;    // "virtual_lab" for the lab network card
  std::string status;  // "Up" when connected
  std::vector<CardAddress> addresses;
};

// One searchable network.
struct Network {
  std::string key;
  std::string card;
  std::string card_name;
  std::string kind;
  std::string own;    // the card address the network comes from (empty for lab and this PC)
  std::string range;  // "a.b.c.d/p", or a display text for the lab network
  std::string state;  // "scan", "down" or "empty"
  std::string note;
  int64_t count = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  std::vector<uint32_t> list;  // explicit hosts (the lab network)

  // The hosts: the explicit list in order, else first..last with the /24 of `own` first.
  std::vector<std::string> Hosts() const;
};

// One network as a search group.
struct Group {
  std::string key;
  std::string card;
  std::string card_name;
  std::string range;
  std::string local;  // local address to probe from, empty for none
  std::vector<std::string> hosts;
};

// One typed range.
struct Plan {
  std::string range;
  std::vector<std::string> hosts;
  int64_t count = 0;
  std::string first;
  std::string last;
};

// The address number of a usable card address: it parses, the prefix is 1..32, it is neither
// link-local nor on 127/8.
std::optional<uint32_t> UsableAddress(const std::string& ip, int64_t prefix);
// The searchable networks of the cards, in order, then the this-PC network.
std::vector<Network> Networks(const std::vector<Card>& cards);
// The groups of the networks that can be searched.
std::vector<Group> GroupsOf(const std::vector<Network>& networks);
// One typed range of at most 256 addresses.
Plan PlanRange(const pyjson::Value& value);
// Addresses, ranges and networks separated by commas or semicolons, at most 4,096 in all, in
// the order of first appearance.
std::vector<std::string> PlanTargets(std::string_view text);
// The local address to probe `address` from through the card (empty for none).
std::string LocalFor(const std::vector<Card>& cards, const std::string& card,
                     const std::string& address);
// The neighbours plus every host of the this-PC and lab groups.
std::set<std::string> FirstHosts(const std::vector<Group>& groups,
                                 const std::set<std::string>& neighbours);
// n with "," between groups of three digits.
std::string CountText(int64_t n);
// The dotted text of an address number.
std::string FormatAddress(uint32_t address);
// The address number of a dotted text (four decimal parts 0..255, no leading zeros), or none.
std::optional<uint32_t> ParseAddress(std::string_view text);

}  // namespace tools::scan
