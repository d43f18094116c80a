/*
 * Finds out which of the program's own rules are in force by running nft with JSON output, taking
 * each rule's comment as its name and keeping the names of one family prefix. RuleNames does this
 * from end to end and separates an absent table, which means no rules, from a failed read, which
 * throws. RulesInForce chooses the source: the table for a privileged caller, else the table
 * reader, else the change journal. Nothing is remembered between calls, so each answer is a new
 * reading.
 */
#include "netcfg/firewall.h"

#include <unistd.h>

#include "apperr/error.h"
#include "labnet/linux_ops.h"
#include "netcfg/texts.h"
#include "netcfg/values.h"
#include "pyjson/value.h"

namespace netcfg {

namespace {

using namespace std::chrono_literals;

// Searching backwards from position 0 can match only at the start, so this is a plain starts-with
// test on lower-cased copies.
std::vector<std::string> WithPrefix(std::vector<std::string> names, const std::string& prefix) {
  const std::string wanted = AsciiLower(prefix);
  std::vector<std::string> out;
  for (std::string& name : names) {
    if (AsciiLower(name).rfind(wanted, 0) == 0) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> ListTableCommand() {
  return {"nft", "-j", "list", "table", "inet", kFirewallTable};
}

std::vector<std::string> RuleComments(std::string_view listing) {
  std::optional<std::vector<std::string>> out = labnet::RuleComments(pyjson::Decode(listing));
  if (!out) throw PyCrash("The firewall listing is not an nftables object");
  return std::move(*out);
}

std::vector<std::string> RuleNames(const std::string& prefix, platform::Executor& executor) {
  platform::Output out;
  try {
    out = executor.Run({ListTableCommand(), 20000ms});
  } catch (const platform::RunError& e) {
    // Exit code 0 without a time-out text is taken as nft never having started. A time-out has to
    // travel on, or a slow listing would look like an empty firewall.
    if (e.output.exit_code == 0 &&
        std::string_view(e.what()).find("timed out") == std::string_view::npos) {
      return {};  // no nft program: no rules
    }
    throw;
  }
  if (out.exit_code != 0) {
    // The test depends on nft's English wording for an absent table; any other text becomes the
    // error below.
    if (out.stderr_text.find("No such file or directory") != std::string::npos) return {};
    // nft names the trouble on its first line and marks the command below it.
    const std::vector<std::string> lines = NonEmptyLines(out.stderr_text);
    throw apperr::RuntimeError(texts::kFirewallUnreadable +
                               (lines.empty() ? std::string("unknown error") : lines.front()));
  }
  return WithPrefix(RuleComments(out.stdout_text), prefix);
}

std::vector<std::string> RulesInForce(const std::string& prefix, const Journal& journal,
                                      platform::Executor& executor, bool privileged,
                                      const TableReader& table) {
  if (privileged) return RuleNames(prefix, executor);
  if (table) {
    // An empty list is an answer and means no rules; only nullopt leads on to the journal.
    if (std::optional<std::vector<std::string>> listed = table()) {
      return WithPrefix(std::move(*listed), prefix);
    }
  }
  std::vector<std::string> names;
  for (const pyjson::ObjectPtr& item : journal.Outstanding()) {
    const std::string kind = Field(*item, "kind");
    // Only kinds that add a rule count here. An unblock names a rule to be switched off, not one
    // that was made.
    if (kind == "firewall" || kind == "snmp_firewall" || kind == "gateway_firewall") {
      names.push_back(Field(*item, "name"));
    }
  }
  return WithPrefix(std::move(names), prefix);
}

std::vector<std::string> RulesInForce(const std::string& prefix, const Journal& journal,
                                      platform::Executor& executor, const TableReader& table) {
  return RulesInForce(prefix, journal, executor, geteuid() == 0, table);
}

bool IsFamilyName(std::string_view name, std::string_view prefix) {
  // The length is compared first, so a prefix of 10 characters needs a name of exactly 22 before
  // any digit is looked at.
  if (name.size() != prefix.size() + 12 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<BlockingRule> BlockingRules(const std::string&, platform::Executor&) { return {}; }

GatewayRules GatewayState(const std::vector<std::string>&, platform::Executor& executor) {
  GatewayRules out;
  for (std::string& name : RuleNames(kGatewayRulePrefix, executor)) {
    out.gateway.insert(std::move(name));
  }
  return out;
}

}  // namespace netcfg
