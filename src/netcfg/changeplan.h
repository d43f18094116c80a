// The change plan: the change items an address plan needs (one address per usable row, the
// inbound rule of the IED simulators, the SNMP rule), the gateway worker's rule with the block
// rules that stop it, the rule names, and the canonical text and fingerprint that identify a
// reviewed change list. Pure computation; throws only what the JSON writer throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netcfg/adapters.h"
#include "netcfg/plan.h"
#include "pyjson/value.h"

namespace netcfg {

inline constexpr char kMMSRulePrefix[] = "Quorvelandhaugen-MMS-";
inline constexpr char kGatewayRulePrefix[] = "Trevalinor-Gateway-";
inline constexpr char kSNMPRulePrefix[] = "Trevalinor-SNMP-";
inline constexpr char kIEDRuleGroup[] = "Quorveland Haugen";
inline constexpr char kGatewayRuleGroup[] = "Trevalinor";

// The canonical text: keys sorted at every depth, ", " and ": ", ASCII only, no final newline.
std::string DumpsSorted(const pyjson::Value& v);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);
std::string SortedFingerprint(const pyjson::Value& v);

// The prefix and the first 12 digits of the fingerprint of [sorted addresses, ports, program].
std::string MMSRuleName(std::vector<std::string> addresses, const std::vector<int64_t>& ports,
                        const std::string& program);
std::string SNMPRuleName(std::vector<std::string> addresses, const std::vector<int64_t>& ports,
                         const std::string& program);
// The prefix and the first 12 digits of the SHA-256 of the lower-cased path.
std::string GatewayRuleName(const std::string& program);
std::vector<int64_t> UniqueSortedPorts(std::vector<int64_t> ports);

// The inbound UDP rule item of the SNMP devices.
pyjson::ObjectPtr SNMPFirewall(const std::vector<std::string>& addresses,
                               const std::vector<int64_t>& ports, const std::string& program,
                               const std::vector<std::string>& existing);

struct ChangePlan {
  pyjson::ListPtr items;
  std::string fingerprint;
};

// Address items in row order (SNMP rows' too), the IED rule, the SNMP rule; the fingerprint of
// {"adapter": GUID, "items": items}.
ChangePlan BuildPlanWithSNMP(const std::vector<Row>& rows, const std::vector<int64_t>& ied_ports,
                             const std::string& ied_program, const Adapter& adapter,
                             const std::vector<std::string>& existing_mms,
                             const std::vector<int64_t>& snmp_ports,
                             const std::string& snmp_program,
                             const std::vector<std::string>& existing_snmp);

// A block rule of the firewall that stops a program.
struct BlockingRule {
  std::string name;
  std::string display;
};

// The gateway rule then one unblock item per blocking rule; the fingerprint of {"gateway":
// items}.
ChangePlan GatewayPlan(const std::string& program, const std::vector<std::string>& existing,
                       const std::vector<BlockingRule>& blocking);

}  // namespace netcfg
