/*
 * Drives NetworkService through preview, apply and clean-up with a fake adapter source, prober and
 * clock, and checks the journal, the project calls and the arguments given to the elevated helper.
 * Elevation runs RunHelper in this process with a runner that answers for each item but changes no
 * card or firewall. A test therefore sets the adapters and rule names itself to stand for the
 * system's state after a step. Journal and request files live under one temporary folder per test,
 * so state builds up from call to call. A plan has to be previewed before it is applied, because
 * Apply takes the fingerprint of a stored preview.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "netcfg/backend.h"
#include "netcfg/changeplan.h"
#include "netcfg/helper.h"
#include "netcfg/items.h"
#include "netcfg/journal.h"
#include "netcfg/service.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "platform/test_util.h"
#include "store/fileio/fileio.h"

namespace netcfg {
namespace {

using netcfg::testing::FakeProber;
using netcfg::testing::FakeSource;
using netcfg::testing::IED;
using netcfg::testing::MakeAdapter;
using pyjson::Value;

constexpr char kCard[] = "{AB12CD34-0000-1111-2222-333344445555}";

// Stands in for the project side: it supplies the simulated IEDs and records lab mode calls, so a
// test can tell a switch that happened from one that was held back.
class RecordingProjects : public Projects {
 public:
  std::vector<PlanIED> ieds;
  std::vector<std::string> entered;  // "ied_id=proposed" per row
  int left = 0;
  std::vector<PlanIED> SimulatedIEDs() override { return ieds; }
  void EnterLabMode(const std::vector<Row>& rows, const Adapter&) override {
    for (const Row& r : rows) entered.push_back(r.ied_id + "=" + r.proposed);
  }
  void LeaveLabMode() override { ++left; }
};

// Runs the helper mode in-process on the arguments it is given, as the elevated program would;
// `fail_ip` makes that address's change fail, `refuse` is a refused prompt, `silent` a helper
// that ends without a result.
class InProcessElevator : public platform::Elevator {
 public:
  std::vector<std::vector<std::string>> calls;
  std::string fail_ip;
  std::string fail_name;
  bool refuse = false;
  bool silent = false;
  uint32_t Elevate(const std::string&, const std::vector<std::string>& args) override {
    // Recorded before either early exit, so refused and silent attempts count in `calls` too.
    calls.push_back(args);
    if (refuse) throw platform::ErrNotPermitted();
    // Leaves before RunHelper, so no result is produced; the service then has to report
    // kNoHelperResult rather than rely on the exit code.
    if (silent) return 1;
    HelperOptions options;
    options.runner = [this](const pyjson::Object& request) {
      auto out = std::make_shared<pyjson::List>();
      for (const Value& item : *request.Find("items")->AsList()) {
        const pyjson::Object& o = *item.AsObject();
        // The emptiness checks keep an unset fail_ip or fail_name from matching an item whose own
        // field reads as empty, such as a rule compared by address.
        const bool bad = (!fail_ip.empty() && Field(o, "ip") == fail_ip) ||
                         (!fail_name.empty() && Field(o, "name") == fail_name);
        pyjson::ObjectPtr r = pyjson::NewObject();
        r->Set("key", ItemKey(*item.AsObject()));
        r->Set("ok", !bad);
        r->Set("message", bad ? "Access is denied." : "");
        out->push_back(r);
      }
      return out;
    };
    // args[0] is the mode switch "--network-helper"; RunHelper expects the list to start at the
    // request path, followed by the hash and the worker program.
    return static_cast<uint32_t>(
        RunHelper(std::vector<std::string>(args.begin() + 1, args.end()), options));
  }
};

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_->adapters = {MakeAdapter(kCard, "Lab", {"192.168.1.5/24"})};
    projects_.ieds = {IED("a", "192.168.1.20"), IED("b", "192.168.1.21")};
    s_.projects = &projects_;
    s_.source = source_;
    s_.probe = std::make_shared<FakeProber>();
    s_.clock = &clock_;
    s_.directory = dir_.path();
    s_.program = dir_ / "native/tavrin_ied";
    s_.executable = dir_ / "Trevalinor";
    s_.elevator = elevator_;
    int n = 0;
    // The counter lives inside the lambda, so ids are predictable within a test: the first is 31
    // zeros and "1", which the request file name below relies on.
    s_.new_id = [n]() mutable { return std::string(31, '0') + std::to_string(++n); };
  }
  // Runs a real preview, which also stores the plan under the returned fingerprint. Call it after
  // setting adapters and rules, since a later change to them makes Apply answer with a conflict.
  std::string Fingerprint() {
    return s_.Preview(Value(kCard), "scd", nullptr)->Find("fingerprint")->AsString();
  }
  // Flattens the journal, in record order, to "<event> <item key>", so one comparison covers what
  // happened, to which item and in which order.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const pyjson::ObjectPtr& r : s_.ChangeJournal().Records()) {
      out.push_back(Field(*r, "event") + " " + ItemKey(*r->Find("item")->AsObject()));
    }
    return out;
  }
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const apperr::Error& e) {
      // Other exception types pass through and fail the test; a call that throws nothing gives "no
      // error", which matches none of the expected texts.
      return e.code() + ": " + e.message();
    }
    return "no error";
  }

  platform::testing::TempFolder dir_;
  base::FakeClock clock_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<InProcessElevator> elevator_ = std::make_shared<InProcessElevator>();
  RecordingProjects projects_;
  // Declared last so that it is destroyed first: it holds plain pointers to projects_ and clock_,
  // which have to outlive it.
  NetworkService s_;
};

TEST_F(ApplyTest, ReviewedPlanGoesThroughTheHelperIntoTheJournalAndTheProject) {
  const std::string fp = Fingerprint();
  const pyjson::ObjectPtr out = s_.Apply(Value(fp), Value(true));
  EXPECT_TRUE(out->Find("applied")->AsBool());
  EXPECT_EQ(Field(*out, "message"),
            "Lab network is ready. Press Run to start the IEDs on the network.");
  // Three changes but one elevation, so the user sees a single prompt. The assertion also guards
  // the calls[0] access below.
  ASSERT_EQ(elevator_->calls.size(), 1u);
  const std::vector<std::string>& args = elevator_->calls[0];
  EXPECT_EQ(args[0], "--network-helper");
  EXPECT_EQ(args[1], dir_.path() + "/network/requests/apply-" + std::string(31, '0') + "1.json");
  EXPECT_EQ(args[3], s_.program);
  const std::string request = platform::testing::ReadFile(args[1]);
  // The request leaves the display text out, yet the results checked below carry it, although the
  // runner answers with key, ok and message alone.
  EXPECT_EQ(request.find("description"), std::string::npos);
  // The hash covers the exact bytes on disk, so any rewriting of the request after hashing would
  // break the match.
  EXPECT_EQ(args[2], store::fileio::Sha256Hex(request));
  const pyjson::List& results = *out->Find("results")->AsList();
  ASSERT_EQ(results.size(), 3u);  // two addresses and the rule
  EXPECT_EQ(Field(*results[0].AsObject(), "description"),
            "Add address 192.168.1.20/24 to 'Lab' for IED a");
  // Addresses are journaled before the rule, in plan order. The rule's name is derived from both
  // addresses, port 102 and the program, so the test computes it instead of spelling it out.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          std::string("applied alias:") + kCard + ":192.168.1.20",
                          std::string("applied alias:") + kCard + ":192.168.1.21",
                          "applied firewall:" +
                              MMSRuleName({"192.168.1.20", "192.168.1.21"}, {102}, s_.program)}));
  EXPECT_EQ(projects_.entered, (std::vector<std::string>{"a=192.168.1.20", "b=192.168.1.21"}));
  EXPECT_TRUE(std::filesystem::exists(JournaledMark(args[1])));
  // The late-results step finds this run marked and journals nothing twice.
  CatchUp(s_.ChangeJournal(), RequestsFolder(dir_.path()));
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(ApplyTest, RefusalsConflictsAndFailures) {
  const std::string fp = Fingerprint();
  // The string "true" does not count as confirmation; the value has to be a JSON boolean.
  EXPECT_EQ(ErrorOf([&] { s_.Apply(Value(fp), Value("true")); }),
            "validation: Review the change list and confirm it before applying");
  EXPECT_EQ(ErrorOf([&] { s_.Apply(Value("feed"), Value(true)); }),
            "conflict: This preview has expired. Review the changes again.");
  // The card changed since the review: 409 with the new list's fingerprint.
  source_->adapters = {MakeAdapter(kCard, "Lab", {"192.168.1.5/24", "192.168.1.20/24"})};
  try {
    s_.Apply(Value(fp), Value(true));
    // Reached when Apply accepts the outdated plan; without it the test would pass with no
    // conflict raised.
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "conflict");
    ASSERT_TRUE(e.details());
    const std::string fresh = Field(*e.details()->AsObject(), "fingerprint");
    EXPECT_NE(fresh, fp);
    // The conflict stores the new plan as well, so it can be applied without another preview. The
    // three attempts below reuse this fingerprint, which shows that a refused prompt or a silent
    // helper does not use it up.
    EXPECT_TRUE(s_.Stored(fresh));
    elevator_->refuse = true;
    EXPECT_EQ(ErrorOf([&] { s_.Apply(Value(fresh), Value(true)); }),
              std::string("validation: ") + platform::kNotPermittedText);
    elevator_->refuse = false;
    elevator_->silent = true;
    EXPECT_EQ(ErrorOf([&] { s_.Apply(Value(fresh), Value(true)); }),
              std::string("validation: ") + kNoHelperResult);
    elevator_->silent = false;
    // One item fails while the rule succeeds: the success is journaled as in force, but the
    // project must not enter lab mode on a partial result.
    elevator_->fail_ip = "192.168.1.21";
    const pyjson::ObjectPtr out = s_.Apply(Value(fresh), Value(true));
    EXPECT_FALSE(out->Find("applied")->AsBool());
    EXPECT_EQ(Field(*out, "message"),
              "Some changes failed; nothing else was switched. See each line for the reason.");
    EXPECT_TRUE(projects_.entered.empty());
    const std::vector<std::string> events = Events();
    EXPECT_NE(std::find(events.begin(), events.end(),
                        std::string("failed alias:") + kCard + ":192.168.1.21"),
              events.end());
  }
  // Only what was made is in force: the rule (the first address was already on the card).
  EXPECT_EQ(s_.ChangeJournal().Outstanding().size(), 1u);
}

TEST_F(ApplyTest, NothingToAddStartsNoHelper) {
  source_->adapters = {
      MakeAdapter(kCard, "Lab", {"192.168.1.5/24", "192.168.1.20/24", "192.168.1.21/24"})};
  const std::string rule = MMSRuleName({"192.168.1.20", "192.168.1.21"}, {102}, s_.program);
  // Reports the planned rule as present already; together with both addresses on the card this
  // leaves the plan empty.
  s_.rules = [&] { return std::vector<std::string>{rule}; };
  const pyjson::ObjectPtr out = s_.Apply(Value(Fingerprint()), Value(true));
  EXPECT_TRUE(out->Find("applied")->AsBool());
  EXPECT_TRUE(out->Find("results")->AsList()->empty());
  EXPECT_TRUE(elevator_->calls.empty());
  // Lab mode is still entered for both IEDs, since an empty change list means the network is
  // ready, not that there is nothing to run.
  EXPECT_EQ(projects_.entered.size(), 2u);
}

TEST_F(ApplyTest, CleanupTakesBackOnlyWhatIsStillThere) {
  // Nothing journaled: an empty review, and confirming it only leaves lab mode.
  pyjson::ObjectPtr review = s_.CleanupPreview();
  EXPECT_EQ(pyjson::Dumps(*review->Find("items")), "[]");
  EXPECT_FALSE(review->Find("needs_admin")->AsBool());
  s_.Cleanup(*review->Find("fingerprint"), Value(true));
  EXPECT_EQ(projects_.left, 1);
  EXPECT_TRUE(elevator_->calls.empty());

  s_.Apply(Value(Fingerprint()), Value(true));
  const std::string rule = MMSRuleName({"192.168.1.20", "192.168.1.21"}, {102}, s_.program);
  // 192.168.1.21 was taken off by hand; the address and the rule are still there.
  source_->adapters = {MakeAdapter(kCard, "Lab", {"192.168.1.5/24", "192.168.1.20/24"})};
  s_.rules = [&] { return std::vector<std::string>{rule}; };
  review = s_.CleanupPreview();
  const pyjson::List& items = *review->Find("items")->AsList();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Field(*items[0].AsObject(), "action"), "remove");
  EXPECT_EQ(Field(*items[0].AsObject(), "description"),
            "Remove address 192.168.1.20 that Trevalinor added to 'Lab'");
  EXPECT_TRUE(review->Find("needs_admin")->AsBool());
  const pyjson::ObjectPtr leftovers = s_.LeftoverAddresses();
  EXPECT_EQ(leftovers->Find("count")->AsInt(), 1);
  // Both addresses are listed, including the one no longer on the card, whereas the leftover count
  // above takes in just the one still there.
  EXPECT_EQ(s_.OurAddresses(), (std::map<std::string, std::vector<std::string>>{
                                   {"192.168.1.20", {kCard}}, {"192.168.1.21", {kCard}}}));

  // The integer 1 is refused just as the string "true" is for Apply.
  EXPECT_EQ(ErrorOf([&] { s_.Cleanup(*review->Find("fingerprint"), Value(int64_t{1})); }),
            "validation: Confirm the clean-up list first");
  EXPECT_EQ(ErrorOf([&] { s_.Cleanup(Value("0"), Value(true)); }),
            "conflict: The list of Trevalinor changes is different now. Review it again.");
  EXPECT_EQ(ErrorOf([&] { s_.RemoveLeftoverAddresses(Value("0"), Value(true)); }),
            "conflict: The leftover addresses are different now. Look at the list again.");

  // The rule cannot be removed: the clean-up says so instead of claiming success.
  const size_t before = elevator_->calls.size();
  elevator_->fail_name = rule;
  const pyjson::ObjectPtr out = s_.Cleanup(*review->Find("fingerprint"), Value(true));
  EXPECT_EQ(elevator_->calls.size(), before + 1);
  EXPECT_NE(elevator_->calls.back()[1].find("/remove-"), std::string::npos);
  EXPECT_EQ(Field(*out, "message"),
            "Some of Trevalinor's network changes could not be removed; see each line for the "
            "reason.");
  // Lab mode is left even though a removal failed: the count goes from 1, after the empty
  // clean-up, to 2.
  EXPECT_EQ(projects_.left, 2);
  // The removed address is no longer in force; the rule that stayed still is.
  std::vector<std::string> keys;
  for (const pyjson::ObjectPtr& item : s_.ChangeJournal().Outstanding()) {
    keys.push_back(ItemKey(*item));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("alias:") + kCard + ":192.168.1.21",
                                            "firewall:" + rule}));
}

TEST_F(ApplyTest, RemoveOurAddressesNamesEachFailure) {
  s_.Apply(Value(Fingerprint()), Value(true));
  source_->adapters = {
      MakeAdapter(kCard, "Lab", {"192.168.1.5/24", "192.168.1.20/24", "192.168.1.21/24"})};
  s_.RemoveOurAddresses({"10.9.9.9"});  // not ours: nothing runs
  EXPECT_EQ(elevator_->calls.size(), 1u);
  elevator_->fail_ip = "192.168.1.21";
  // Both addresses go to the helper in one call, and the error names just the one that failed,
  // with its reason.
  EXPECT_EQ(ErrorOf([&] {
              s_.RemoveOurAddresses({"192.168.1.20", "192.168.1.21"});
            }),
            "validation: The system did not remove every old address: Remove address 192.168.1.21 "
            "that Trevalinor added to 'Lab': Access is denied.");
  EXPECT_EQ(elevator_->calls.size(), 2u);
}

// Removes rules from a set of names, as the firewall would.
class RuleBackend : public ChangeBackend {
 public:
  // Points at the test's own set, which s_.rules also reads, so a removal here shows in the next
  // clean-up. It must be set before a rule is removed.
  std::set<std::string>* rules;
  std::vector<std::string> asked;
  std::map<size_t, BatchOutcome> RunBatch(const std::vector<const pyjson::Object*>& items,
                                          bool apply) override {
    std::map<size_t, BatchOutcome> out;
    // Outcomes are keyed by position in `items`, the same contract LinuxChangeBackend follows.
    for (size_t i = 0; i < items.size(); ++i) out[i] = RunChange(*items[i], apply);
    return out;
  }
  BatchOutcome RunChange(const pyjson::Object& item, bool apply) override {
    EXPECT_FALSE(apply);
    asked.push_back(Field(item, "kind"));
    if (Field(item, "kind") == "unblock") return {false, kNoBlockRules};
    rules->erase(Field(item, "name"));
    return {true, ""};
  }
};

TEST_F(ApplyTest, FirewallCleanupUndoesOnlyOurRulesStillInForce) {
  std::set<std::string> rules;
  RuleBackend backend;
  backend.rules = &rules;
  EXPECT_EQ(s_.FirewallCleanup(backend).count, 0);  // nothing journaled: nothing asked
  EXPECT_TRUE(backend.asked.empty());

  s_.Apply(Value(Fingerprint()), Value(true));
  const std::string rule = MMSRuleName({"192.168.1.20", "192.168.1.21"}, {102}, s_.program);
  Journal& j = s_.ChangeJournal();
  const std::string snmp = "Trevalinor-SNMP-00112233aabb";
  // Written straight to the journal because the fixture's plan yields no SNMP or gateway rule. The
  // program lies under the service's own folder, unlike the gateway entry's /tmp/x below.
  j.Append("applied",
           pyjson::Decode(R"({"kind": "snmp_firewall", "name": ")" + snmp +
                          R"(", "group": "Quorveland Haugen", "ports": [161], )"
                          R"("addresses": ["10.0.0.9"], "program": ")" +
                          dir_.path() + R"(/native/tavrin_snmp", "owned": true})")
               .AsObject(),
           "fp", "");
  // A rule of ours whose program was changed by hand since: left alone, and said so.
  j.Append("applied",
           pyjson::Decode(R"({"kind": "gateway_firewall", "name": )"
                          R"("Trevalinor-Gateway-00112233aabb", "group": )"
                          R"("Trevalinor", "program": "/tmp/x", "owned": true})")
               .AsObject(),
           "fp", "");
  // All three rules are in force, so the gateway rule is left out because of its program and not
  // because it is gone.
  rules = {rule, snmp, "Trevalinor-Gateway-00112233aabb"};
  s_.rules = [&] { return std::vector<std::string>(rules.begin(), rules.end()); };
  s_.snmp_rules = s_.rules;
  s_.firewall = [&](const std::vector<std::string>&) {
    GatewayRules g;
    g.gateway = {"Trevalinor-Gateway-00112233aabb"};
    return g;
  };
  const FirewallUndo undo = s_.FirewallCleanup(backend);
  EXPECT_EQ(undo.count, 2);
  EXPECT_EQ(undo.message,
            "Gateway firewall changes must name the Trevalinor gateway worker; that change was "
            "left as it is");
  // The gateway change is turned down before it reaches the backend, and the two journaled
  // addresses are not passed on either.
  EXPECT_EQ(backend.asked, (std::vector<std::string>{"firewall", "snmp_firewall"}));
  // Addresses are never touched; a second run finds no rule of ours left to undo.
  backend.asked.clear();
  s_.FirewallCleanup(backend);
  EXPECT_TRUE(backend.asked.empty());
  int removed = 0;
  for (const pyjson::ObjectPtr& r : j.Records()) removed += Field(*r, "event") == "removed";
  // Counted over both runs: one record each for the MMS and the SNMP rule, and none added by the
  // second run.
  EXPECT_EQ(removed, 2);
}

TEST(SplitRowsTest, SNMPRowsBecomeDeviceAddresses) {
  Row ied, dev;
  ied.ied_id = "a";
  dev.ied_id = "snmp:d1";
  dev.proposed = "10.0.0.7";
  const auto [rows, snmp] = SplitRows({dev, ied});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ied_id, "a");
  EXPECT_EQ(snmp, (std::map<std::string, std::string>{{"d1", "10.0.0.7"}}));
}

}  // namespace
}  // namespace netcfg
