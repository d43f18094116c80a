/*
 * Turns address rows, ports and program paths into ordered lists of JSON change items, and gives
 * each list a hash that identifies it. Usable rows become address items and also feed the address
 * list of one of two inbound rules. A rule's name is derived from its own content, so looking it
 * up among the existing names is enough to choose between keep and add. Nothing here touches the
 * machine or keeps state between calls.
 */
#include "netcfg/changeplan.h"

#include <algorithm>

#include "netcfg/values.h"
#include "store/fileio/fileio.h"

namespace netcfg {

std::string DumpsSorted(const pyjson::Value& v) {
  // The MMS and SNMP rule names hash this text as well as the fingerprints, so a change of style
  // would rename those rules: installed ones would not be found and would be planned as new.
  static constexpr pyjson::Style kCanonical{true, ", ", ": ", false};
  return pyjson::EncodeWith(v, kCanonical);
}

std::string Sha256Hex(std::string_view bytes) { return store::fileio::Sha256Hex(bytes); }

std::string SortedFingerprint(const pyjson::Value& v) { return Sha256Hex(DumpsSorted(v)); }

namespace {

// The addresses are sorted as text, so their order does not alter the digits, but the ports are
// hashed as given. Callers must sort them and drop repeats first, or {103, 102} and {102, 103}
// would name two rules.
std::string RuleDigits(std::vector<std::string> addresses, const std::vector<int64_t>& ports,
                       const std::string& program) {
  std::sort(addresses.begin(), addresses.end());
  auto list = pyjson::NewList();
  for (const std::string& a : addresses) list->push_back(a);
  auto port_list = pyjson::NewList();
  for (int64_t p : ports) port_list->push_back(p);
  return SortedFingerprint(pyjson::NewList({list, port_list, program})).substr(0, 12);
}

pyjson::ListPtr TextList(std::vector<std::string> texts, bool sorted) {
  if (sorted) std::sort(texts.begin(), texts.end());
  auto out = pyjson::NewList();
  for (std::string& t : texts) out->push_back(std::move(t));
  return out;
}

pyjson::ListPtr PortList(const std::vector<int64_t>& ports) {
  auto out = pyjson::NewList();
  for (int64_t p : ports) out->push_back(p);
  return out;
}

bool Exists(const std::string& name, const std::vector<std::string>& existing) {
  return std::find(existing.begin(), existing.end(), name) != existing.end();
}

// The inbound allow rule of the IED simulators or of the SNMP devices.
pyjson::ObjectPtr AllowRule(const char* kind, const std::string& name,
                            const std::vector<std::string>& addresses,
                            const std::vector<int64_t>& ports, const std::string& program,
                            const std::vector<std::string>& existing) {
  // The name stands for the addresses, ports and program, so a match is kept and not marked as
  // owned, while a changed port gives a new name and therefore an add.
  const bool exists = Exists(name, existing);
  auto o = pyjson::NewObject();
  o->Set("kind", kind)
      .Set("name", name)
      .Set("group", kIEDRuleGroup)
      .Set("addresses", TextList(addresses, true))
      .Set("ports", PortList(ports))
      .Set("program", program)
      .Set("owned", !exists)
      .Set("action", exists ? "keep" : "add");
  return o;
}

}  // namespace

std::string MMSRuleName(std::vector<std::string> addresses, const std::vector<int64_t>& ports,
                        const std::string& program) {
  return kMMSRulePrefix + RuleDigits(std::move(addresses), ports, program);
}

std::string SNMPRuleName(std::vector<std::string> addresses, const std::vector<int64_t>& ports,
                         const std::string& program) {
  return kSNMPRulePrefix + RuleDigits(std::move(addresses), ports, program);
}

std::string GatewayRuleName(const std::string& program) {
  // Lower-casing first makes /Opt/Gateway and /opt/gateway share one rule name; the MMS and SNMP
  // names hash the path as written.
  return kGatewayRulePrefix + Sha256Hex(AsciiLower(program)).substr(0, 12);
}

std::vector<int64_t> UniqueSortedPorts(std::vector<int64_t> ports) {
  std::sort(ports.begin(), ports.end());
  // std::unique drops only neighbouring repeats, hence the sort before it: {102, 102, 103, 102}
  // becomes {102, 102, 102, 103} and then {102, 103}.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

pyjson::ObjectPtr SNMPFirewall(const std::vector<std::string>& addresses,
                               const std::vector<int64_t>& ports, const std::string& program,
                               const std::vector<std::string>& existing) {
  // The name and the item must use the same cleaned list, or the name would not match the ports it
  // stands for.
  const std::vector<int64_t> unique = UniqueSortedPorts(ports);
  return AllowRule("snmp_firewall", SNMPRuleName(addresses, unique, program), addresses, unique,
                   program, existing);
}

ChangePlan BuildPlanWithSNMP(const std::vector<Row>& rows, const std::vector<int64_t>& ied_ports,
                             const std::string& ied_program, const Adapter& adapter,
                             const std::vector<std::string>& existing_mms,
                             const std::vector<int64_t>& snmp_ports,
                             const std::string& snmp_program,
                             const std::vector<std::string>& existing_snmp) {
  const std::set<std::string> on_adapter = adapter.IPs();
  std::vector<std::string> ied_addresses, snmp_addresses;
  auto items = pyjson::NewList();
  for (const Row& r : rows) {
    // A skipped row stays out of the rules too. Otherwise an id that starts with "snmp:" sends the
    // address to the SNMP rule, and any other id to the IED rule.
    if (r.proposed.empty() || !r.Usable()) continue;
    (r.ied_id.rfind("snmp:", 0) == 0 ? snmp_addresses : ied_addresses).push_back(r.proposed);
    // An address already on the card is kept and not owned, yet it remains in the rule's address
    // list, which would otherwise not cover it.
    const bool there = on_adapter.count(r.proposed) > 0;
    auto o = pyjson::NewObject();
    o->Set("kind", "alias")
        .Set("adapter_guid", adapter.guid)
        .Set("adapter_index", adapter.IndexValue())
        .Set("adapter_name", adapter.name)
        .Set("ip", r.proposed)
        .Set("prefix", r.prefix ? pyjson::Value(*r.prefix) : pyjson::Value(nullptr))
        .Set("for", r.name)
        .Set("owned", !there)
        .Set("action", there ? "keep" : "add");
    items->push_back(o);
  }
  if (!ied_addresses.empty()) {
    const std::vector<int64_t> ports = UniqueSortedPorts(ied_ports);
    items->push_back(AllowRule("firewall", MMSRuleName(ied_addresses, ports, ied_program),
                               ied_addresses, ports, ied_program, existing_mms));
  }
  if (!snmp_addresses.empty()) {
    items->push_back(SNMPFirewall(snmp_addresses, snmp_ports, snmp_program, existing_snmp));
  }
  // The GUID is hashed beside the items, so empty plans for two different cards still get
  // different fingerprints.
  auto whole = pyjson::NewObject();
  whole->Set("adapter", adapter.guid).Set("items", items);
  return {items, SortedFingerprint(whole)};
}

ChangePlan GatewayPlan(const std::string& program, const std::vector<std::string>& existing,
                       const std::vector<BlockingRule>& blocking) {
  const std::string name = GatewayRuleName(program);
  const bool exists = Exists(name, existing);
  auto items = pyjson::NewList();
  auto rule = pyjson::NewObject();
  rule->Set("kind", "gateway_firewall")
      .Set("name", name)
      .Set("group", kGatewayRuleGroup)
      .Set("program", program)
      .Set("owned", !exists)
      .Set("action", exists ? "keep" : "add");
  items->push_back(rule);
  // Block rules get their items even when the gateway rule itself is kept.
  for (const BlockingRule& b : blocking) {
    auto o = pyjson::NewObject();
    o->Set("kind", "unblock")
        .Set("name", b.name)
        .Set("display", b.display)
        .Set("program", program)
        .Set("owned", true)
        .Set("action", "add");
    items->push_back(o);
  }
  auto whole = pyjson::NewObject();
  whole->Set("gateway", items);
  return {items, SortedFingerprint(whole)};
}

}  // namespace netcfg
