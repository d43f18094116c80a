/*
 * Checks the change plans down to their exact JSON text, then the code that reads rule names back
 * from nft listings, the journal or a table reader, and last the quoting of command lines. The
 * plan tests are pure computation on one fixed card. The firewall tests replace the executor with
 * a fake that records the argument list, so they can tell both what was run and that nothing was
 * run. Several steps reuse one fake or one listing and change it between checks, so their order
 * matters.
 */
#include "netcfg/changeplan.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "netcfg/firewall.h"
#include "netcfg/journal.h"
#include "netcfg/shell.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "platform/test_util.h"

namespace netcfg {
namespace {

using netcfg::testing::MakeAdapter;
using pyjson::Value;

// The status decides whether the row is usable: the tests rely on "ok" and "already_on_adapter"
// passing and on "duplicate" being dropped.
Row Planned(const std::string& id, const std::string& ip, const std::string& status = "ok") {
  Row r;
  r.ied_id = id;
  r.name = "IED " + id;
  r.proposed = ip;
  r.prefix = 24;
  r.status = status;
  return r;
}

const Adapter kCard = MakeAdapter("{A}", "Lab", {"192.168.1.5/24"});

ChangePlan Plan(const std::vector<Row>& rows, const Adapter& card = kCard,
                const std::vector<std::string>& existing = {}) {
  // The ports are given with repeats and the IED ports out of order, so each plan built here also
  // exercises the cleaning: 102 and 103 remain for the IEDs, 161 and 1161 for SNMP.
  return BuildPlanWithSNMP(rows, {102, 102, 103, 102}, "/opt/t/tavrin_ied", card, existing,
                           {161, 161, 1161}, "/opt/t/tavrin_snmp", {});
}

TEST(ChangePlanTest, AddressItemsThenTheRules) {
  const std::vector<Row> rows = {Planned("1", "192.168.1.21"), Planned("2", "192.168.1.100"),
                                 Planned("3", "192.168.1.5", "already_on_adapter"),
                                 Planned("4", "192.168.1.9", "duplicate"),
                                 Planned("snmp:d", "192.168.1.30")};
  const ChangePlan plan = Plan(rows);
  // Four address items and two rules: row 4 is a duplicate and gives none, while the SNMP row
  // gives an address item like the others.
  ASSERT_EQ(plan.items->size(), 6u);
  EXPECT_EQ(pyjson::Compact((*plan.items)[2]),
            R"({"kind":"alias","adapter_guid":"{A}","adapter_index":7,"adapter_name":"Lab",)"
            R"("ip":"192.168.1.5","prefix":24,"for":"IED 3","owned":false,"action":"keep"})");
  const pyjson::Object& rule = *(*plan.items)[4].AsObject();
  EXPECT_EQ(pyjson::Compact(*rule.Find("addresses")),
            R"(["192.168.1.100","192.168.1.21","192.168.1.5"])");
  EXPECT_EQ(pyjson::Compact(*rule.Find("ports")), "[102,103]");
  // The addresses are passed in another order than the rows to show that the name does not depend
  // on it.
  EXPECT_EQ(rule.Find("name")->AsString(),
            MMSRuleName({"192.168.1.5", "192.168.1.100", "192.168.1.21"}, {102, 103},
                        "/opt/t/tavrin_ied"));
  const pyjson::Object& snmp = *(*plan.items)[5].AsObject();
  EXPECT_EQ(snmp.Find("kind")->AsString(), "snmp_firewall");
  EXPECT_EQ(pyjson::Compact(*snmp.Find("ports")), "[161,1161]");
  // Both calls hash the same content and differ only in the prefix, which is 16 characters long
  // for SNMP and 21 for MMS; cutting it off leaves the same 12 digits.
  EXPECT_EQ(snmp.Find("name")->AsString().substr(16),
            MMSRuleName({"192.168.1.30"}, {161, 1161}, "/opt/t/tavrin_snmp").substr(21));

  // An existing rule is kept; the fingerprint follows every change but not key order.
  const ChangePlan again = Plan(rows, kCard, {rule.Find("name")->AsString()});
  EXPECT_EQ(pyjson::Compact(*(*again.items)[4].AsObject()->Find("action")), R"("keep")");
  // The rule's action and owned values have changed, and they are part of the hashed items.
  EXPECT_NE(again.fingerprint, plan.fingerprint);
  EXPECT_EQ(Plan(rows).fingerprint, plan.fingerprint);
  // Only the GUID differs here, and it enters the fingerprint both through the address items and
  // on its own.
  EXPECT_NE(Plan(rows, MakeAdapter("{B}", "Lab", {"192.168.1.5/24"})).fingerprint,
            plan.fingerprint);
  std::vector<Row> swapped = rows;
  std::swap(swapped[0], swapped[1]);
  const ChangePlan reordered = Plan(swapped);
  EXPECT_NE(reordered.fingerprint, plan.fingerprint);  // item order counts...
  EXPECT_EQ(pyjson::Compact(*(*reordered.items)[4].AsObject()->Find("name")),
            pyjson::Compact(*rule.Find("name")));  // ...the rule name does not

  const ChangePlan empty = Plan({Planned("1", "192.168.1.21", "duplicate")});
  EXPECT_TRUE(empty.items->empty());
  // The keys are written in the opposite order to the builder's, so equality also proves that the
  // hash ignores key order.
  EXPECT_EQ(empty.fingerprint,
            SortedFingerprint(pyjson::Decode(R"({"items": [], "adapter": "{A}"})")));
}

TEST(ChangePlanTest, CanonicalTextSortsKeysAtEveryDepth) {
  const Value v = pyjson::Decode(R"({"b": [{"z": 1, "a": "\u00e9"}], "a": 1.5, "c": null})");
  // The accented letter must come out as an escape, and the inner object's keys must be sorted as
  // well as the outer ones.
  EXPECT_EQ(DumpsSorted(v), R"({"a": 1.5, "b": [{"a": "\u00e9", "z": 1}], "c": null})");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ChangePlanTest, GatewayPlan) {
  EXPECT_EQ(GatewayRuleName("/Opt/Gateway"), GatewayRuleName("/opt/gateway"));
  EXPECT_EQ(GatewayRuleName("/opt/gateway"),
            "Trevalinor-Gateway-" + Sha256Hex("/opt/gateway").substr(0, 12));
  const ChangePlan one = GatewayPlan("/opt/gateway", {}, {});
  ASSERT_EQ(one.items->size(), 1u);
  EXPECT_EQ(pyjson::Compact((*one.items)[0]),
            R"({"kind":"gateway_firewall","name":")" + GatewayRuleName("/opt/gateway") +
                R"(","group":"Trevalinor","program":"/opt/gateway","owned":true,"action":"add"})");
  // The gateway rule exists already, and the unblock item must still follow it as an owned add.
  const ChangePlan two =
      GatewayPlan("/opt/gateway", {GatewayRuleName("/opt/gateway")}, {{"Block1", "Blocked"}});
  EXPECT_EQ(
      pyjson::Compact((*two.items)[1]),
      R"({"kind":"unblock","name":"Block1","display":"Blocked","program":"/opt/gateway","owned":true,"action":"add"})");
  auto whole = pyjson::NewObject();
  whole->Set("gateway", two.items);
  EXPECT_EQ(two.fingerprint, SortedFingerprint(Value(whole)));
}

TEST(ChangePlanTest, RuleFamiliesAndTheTableListing) {
  // A family name is the prefix and exactly 12 lower-case hexadecimal digits: capitals fail, and
  // so do 11 digits.
  EXPECT_TRUE(IsFamilyName("Quorvelandhaugen-MMS-0123456789ab", kMMSRulePrefix));
  EXPECT_FALSE(IsFamilyName("Quorvelandhaugen-MMS-0123456789AB", kMMSRulePrefix));
  EXPECT_FALSE(IsFamilyName("Quorvelandhaugen-MMS-0123456789a", kMMSRulePrefix));
  // Entries that are not rules and rules without a comment are passed over. "Other" stays in, so
  // sorting names into families is left to the callers.
  EXPECT_EQ(
      RuleComments(R"({"nftables": [{"metainfo": {}}, {"table": {"name": "trevalinor"}},)"
                   R"( {"rule": {"handle": 3, "comment": "Quorvelandhaugen-MMS-0123456789ab"}},)"
                   R"( {"rule": {"handle": 4}}, {"rule": {"comment": "Other"}}]})"),
      (std::vector<std::string>{"Quorvelandhaugen-MMS-0123456789ab", "Other"}));
  EXPECT_THROW(RuleComments("[]"), PyCrash);
}

// Answers every run with one output, or throws the failure it is given.
class OneAnswer : public platform::Executor {
 public:
  platform::Output out;
  std::optional<platform::RunError> failure;
  std::vector<std::string> argv;
  platform::Output Run(const platform::Command& c) override {
    // Recorded before the throw, so a test can see the command even when the run fails.
    argv = c.argv;
    if (failure) throw *failure;
    return out;
  }
};

TEST(FirewallTest, RuleNamesFromTheTableListing) {
  OneAnswer nft;
  nft.out.stdout_text = R"({"nftables": [{"rule": {"comment": "Trevalinor-Gateway-0123456789ab"}},)"
                        R"( {"rule": {"comment": "Quorvelandhaugen-MMS-0123456789ab"}}]})";
  // The listing holds one rule of each family, so this shows that the gateway's name is filtered
  // out.
  EXPECT_EQ(RuleNames(kMMSRulePrefix, nft),
            (std::vector<std::string>{"Quorvelandhaugen-MMS-0123456789ab"}));
  EXPECT_EQ(nft.argv,
            (std::vector<std::string>{"nft", "-j", "list", "table", "inet", "trevalinor"}));
  EXPECT_EQ(GatewayState({}, nft).gateway,
            (std::set<std::string>{"Trevalinor-Gateway-0123456789ab"}));
  EXPECT_TRUE(BlockingRules("/opt/gateway", nft).empty());

  // The fields are exit code, standard output and standard error. The same exit code 1 means an
  // absent table here and a real failure below, so the error text has to decide.
  nft.out = {1, "", "Error: No such file or directory\nlist table inet trevalinor\n    ^^^^\n"};
  EXPECT_TRUE(RuleNames(kMMSRulePrefix, nft).empty());  // no table: no rules
  nft.out = {1, "", "Error: Operation not permitted\nlist table inet trevalinor\n    ^^^^\n"};
  try {
    RuleNames(kMMSRulePrefix, nft);
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    // Only the first line of nft's error reaches the message; the echoed command and its marker
    // line are cut.
    EXPECT_STREQ(e.what(), "The firewall could not be read: Error: Operation not permitted");
  }
  // From here on the fake throws instead of returning its output. A program that cannot be found
  // counts as no rules, while the timeout below must pass through as it is.
  nft.failure.emplace("start nft: No such file or directory", platform::Output{});
  EXPECT_TRUE(RuleNames(kMMSRulePrefix, nft).empty());  // no nft program: no rules
  nft.failure.emplace("Command 'nft' timed out after 20 seconds", platform::Output{});
  EXPECT_THROW(RuleNames(kMMSRulePrefix, nft), platform::RunError);
}

TEST(FirewallTest, RulesInForceNeedNoRootOutsideTheHelper) {
  platform::testing::TempFolder dir;
  Journal journal(Journal::PathIn(dir.path()), [] { return std::chrono::system_clock::now(); });
  // Both entries have the kind "firewall", so the checks below can tell the families apart only by
  // name.
  for (const char* name : {"Quorvelandhaugen-MMS-0123456789ab", "Trevalinor-SNMP-0123456789ab"}) {
    journal.Append("applied",
                   pyjson::Decode(std::string(R"({"kind": "firewall", "name": ")") + name +
                                  R"(", "owned": true, "action": "add"})")
                       .AsObject(),
                   "f", "ok");
  }
  // A normal user may not list the table: the journal's rules in force answer, nft is not run.
  OneAnswer nft;
  nft.out = {1, "", "Error: Operation not permitted (you must be root)\n"};
  EXPECT_EQ(RulesInForce(kMMSRulePrefix, journal, nft, false),
            (std::vector<std::string>{"Quorvelandhaugen-MMS-0123456789ab"}));
  // An empty argument list proves that nft was not started, since the fake records each run.
  EXPECT_TRUE(nft.argv.empty());
  // Run as root the table is read, and a failed read is still told.
  EXPECT_THROW(RulesInForce(kMMSRulePrefix, journal, nft, true), apperr::Error);
  EXPECT_FALSE(nft.argv.empty());

  // The lab-network service's listing of the table decides where it gives one: a rule the
  // table lost is no longer in force, one the journal does not know of is.
  nft.argv.clear();
  std::optional<std::vector<std::string>> listed =
      std::vector<std::string>{"Trevalinor-SNMP-0123456789ab", "quorvelandhaugen-mms-00000000000a"};
  // The reader captures the variable by reference, so the assignments below change what it
  // answers.
  const TableReader table = [&listed] { return listed; };
  // The lower-case prefix still counts as this family, and the journal's own MMS rule is gone
  // because the listing lacks it.
  EXPECT_EQ(RulesInForce(kMMSRulePrefix, journal, nft, false, table),
            (std::vector<std::string>{"quorvelandhaugen-mms-00000000000a"}));
  // An empty list is an answer, no rules in force, unlike the missing value below that falls back
  // to the journal.
  listed = std::vector<std::string>{};
  EXPECT_TRUE(RulesInForce(kMMSRulePrefix, journal, nft, false, table).empty());
  // It cannot say: the journal answers again.
  listed.reset();
  EXPECT_EQ(RulesInForce(kSNMPRulePrefix, journal, nft, false, table),
            (std::vector<std::string>{"Trevalinor-SNMP-0123456789ab"}));
  EXPECT_TRUE(nft.argv.empty());
  // As root the table itself is read and the service is not asked.
  const TableReader unasked = []() -> std::optional<std::vector<std::string>> {
    // This is not an apperr::Error, so asking the reader would make the check below fail.
    throw std::logic_error("asked");
  };
  EXPECT_THROW(RulesInForce(kMMSRulePrefix, journal, nft, true, unasked), apperr::Error);
}

TEST(ShellTest, ListToCmdline) {
  // A space or an empty argument brings quotes, and a quote inside is escaped. Backslashes are
  // doubled only before a quote: a\b stays as it is, while "a b\" needs two at the end so that the
  // closing quote still closes.
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"a b", "", "c"}, R"("a b" "" c)"},
      {{"a\"b"}, R"(a\"b)"},
      {{"a\\b"}, R"(a\b)"},
      {{"a\\"}, R"(a\)"},
      {{"a b\\"}, R"("a b\\")"},
      {{"a\\\"b"}, R"(a\\\"b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListToCmdline(c.args), c.line);
  EXPECT_EQ(PowerShell("Get-X").size(), 5u);
}

}  // namespace
}  // namespace netcfg
