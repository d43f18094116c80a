// The firewall rules the system made, read only. Each rule lives in the nft table "inet
// trevalinor", one rule per name, the name as the rule's comment; a family of rules is a name
// prefix followed by 12 lower-case hexadecimal digits. Changing rules is the elevated helper's
// work, never done here.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "netcfg/changeplan.h"
#include "netcfg/journal.h"
#include "platform/executor.h"

namespace netcfg {

inline constexpr char kFirewallTable[] = "trevalinor";

// The argument list that lists the table as JSON.
std::vector<std::string> ListTableCommand();

// The names of the table's rules (their comments) in listing order, from `nft -j` output.
// Throws PyCrash for a listing of the wrong shape, pyjson::Error for text that is no JSON.
std::vector<std::string> RuleComments(std::string_view listing);

// The rule names that begin with the prefix (letter case aside), in listing order, each in its
// own spelling. No table, or no nft program, means no rules; any other failure is a kind-3
// apperr::Error "The firewall could not be read: ..." (or the executor's time-out).
std::vector<std::string> RuleNames(const std::string& prefix, platform::Executor& executor);

// The names of the firewall table's rules as a root process other than this one lists them
// (the lab-network service); nullopt when none is installed or it cannot answer. Throws a
// kind-3 apperr::Error "The firewall could not be read: ..." when it answered that the table
// could not be read.
using TableReader = std::function<std::optional<std::vector<std::string>>()>;

// The rules of the family that are in force, without needing root: listing the table needs
// CAP_NET_ADMIN, which the main program (the desktop user) does not have. As root (the
// installer's clean-up, tests) the table itself is read, as RuleNames does and with its errors.
// Otherwise the lab-network service, which runs as root, lists the table when it is installed
// and answers: its listing decides, so a rule the journal holds in force but the table lost
// (nft keeps no rules over a reboot) is planned as an add again, and a rule the table has is
// in force whatever the journal says. Where the service cannot say, the rules are those the
// change journal holds in force, as the elevated helper's results reported them made; a rule
// the journal does not know of is then planned as an add, and the helper's idempotent backend
// counts a rule that already exists as done.
std::vector<std::string> RulesInForce(const std::string& prefix, const Journal& journal,
                                      platform::Executor& executor, bool privileged,
                                      const TableReader& table = {});
// The same, privileged when this process runs as root.
std::vector<std::string> RulesInForce(const std::string& prefix, const Journal& journal,
                                      platform::Executor& executor, const TableReader& table = {});

// Whether the name is the prefix followed by exactly 12 characters of 0-9 and a-f.
bool IsFamilyName(std::string_view name, std::string_view prefix);

// The block rules that stop the program: none here, since this firewall has no per-program
// block rules.
std::vector<BlockingRule> BlockingRules(const std::string& program, platform::Executor& executor);

struct GatewayRules {
  std::set<std::string> gateway;   // every gateway-family rule that exists
  std::set<std::string> disabled;  // of the given names, those that exist switched off
};
// The gateway rules of the same listing; rules of this firewall are never switched off.
GatewayRules GatewayState(const std::vector<std::string>& names, platform::Executor& executor);

}  // namespace netcfg
