// The address plan: which IPv4 address every simulated IED (or SNMP device) gets on the adapter
// the user chose, judged against the adapter's own addresses, the PC's other adapters, the other
// rows and the user's typed addresses. Pure computation over the values handed in; it changes
// nothing on the PC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "netcfg/adapters.h"
#include "netcfg/ipv4.h"
#include "pyjson/value.h"

namespace netcfg {

// A simulated IED as the plan sees it.
struct PlanIED {
  std::string id;
  std::string name;
  std::string scl_ip;      // may be empty
  std::string scl_subnet;  // a dotted mask or a prefix length; may be empty
  int64_t port = 102;
  std::string lab_ip;  // saved by an earlier apply; may be empty
};

struct Alternative {
  std::string ip;
  std::optional<int64_t> prefix;
};

// The plan of one IED or SNMP device.
struct Row {
  std::string ied_id;  // SNMP rows: "snmp:" + the device id
  std::string name;
  std::string scd_ip;    // canonical; empty when none or unparsable
  std::string proposed;  // canonical; empty when none could be chosen
  std::optional<int64_t> prefix;
  std::string status = "ok";
  std::string hint;
  std::optional<Alternative> alternative;
  std::string kind;  // "snmp" on SNMP rows
  bool saved = false;

  // "ok" or "already_on_adapter".
  bool Usable() const;
  // {"ied_id", "name", "scd_ip", "proposed", "prefix", "status", "hint"} then "alternative"
  // when set, then "kind" and "saved" for a kind, else "saved" only when true.
  pyjson::ObjectPtr Object() const;
};

pyjson::ListPtr RowsObject(const std::vector<Row>& rows);

// Upper-case adapter GUID -> (address -> prefix length): the lab-network service's approved
// real-card addresses.
using Approved = std::map<std::string, std::map<std::string, int64_t>>;

// The networks of the adapter's addresses in order, link-local ones left out. Throws a kind-1
// apperr::Error "'x/p' does not appear to be an IPv4 interface" for an address that does not
// parse.
std::vector<IPv4Iface> AdapterNetworks(const Adapter& adapter);
// Whether the address lies in one of the adapter's networks. Throws like AdapterNetworks, and a
// kind-1 error "'x' does not appear to be an IPv4 address" for an address that does not parse.
bool OnLink(const std::string& address, const Adapter& adapter);

// Rows in IED order for strategy "scd" (the IED keeps its saved or SCL address) or "adapter"
// (a free host of the adapter's network, the first 20 hosts skipped). Throws a kind-1 error
// "Address strategy must be 'scd' or 'adapter'" for any other strategy.
std::vector<Row> PlanAddresses(const std::vector<PlanIED>& ieds,
                               const std::vector<Adapter>& adapters, const std::string& strategy,
                               const std::set<std::string>& avoid, const Adapter& adapter);

struct ManualAddress {
  std::string ip;
  int64_t prefix = 0;
};
// A typed address and prefix (any JSON values) checked: the canonical address and prefix, or a
// kind-1 error with the sentence for the user.
ManualAddress ValidateManual(const pyjson::Value& ip, const pyjson::Value& prefix);

// The typed entry of one row: none for a false-valued manual value or entry. Throws PyCrash
// when the manual value or the entry is no object.
pyjson::ObjectPtr ManualOverride(const pyjson::Value& manual, const std::string& row_id);

// PlanAddresses with the typed addresses of `manual` applied on top.
std::vector<Row> PlanWithTyped(const std::vector<PlanIED>& ieds,
                               const std::vector<Adapter>& adapters, const std::string& strategy,
                               const pyjson::Value& manual, const std::set<std::string>& avoid,
                               const Adapter& adapter);

// The DHCP guard: on an adapter that takes its address automatically every "ok" row becomes
// "adapter_uses_dhcp". `dhcp` (GUID -> on) may be empty (no guard); its failure propagates.
void GuardDHCP(std::vector<Row>& rows, const Adapter& adapter,
               const std::function<bool(const std::string&)>& dhcp);

// Alias "add" items become approvals ("keep" and not owned when already approved with the same
// prefix length).
void UseApprovals(pyjson::List& items, const Approved& approved);
// Rows already on the adapter whose address is approved get the running hint.
void RunningHints(std::vector<Row>& rows, const Approved& approved, const Adapter& adapter);
// Whether the approvals hold the item's adapter and address with a prefix above 0.
bool ApprovalPresent(const pyjson::Object& item, const Approved& approved);

// Hints of the rows after the network question: in use → "in_use_on_network"; else an "ok" row
// without a hint is told whether it could be checked.
void NetworkHints(std::vector<Row>& rows, const std::set<std::string>& asked,
                  const std::set<std::string>& in_use);

}  // namespace netcfg
