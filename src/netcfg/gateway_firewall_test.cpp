/*
 * Follows the gateway firewall through preview and apply with lambdas in place of nft and the
 * helper. The lambdas read the fixture's fields on each call, so a test changes the firewall by
 * setting rules_ or fail_ between two calls. One test takes a rule from missing to present; the
 * other checks how failed queries are reported.
 */
#include "netcfg/gateway_firewall.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "netcfg/values.h"

namespace netcfg {
namespace {

using pyjson::Value;

class GatewayFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw_.program = "/opt/trevalinor/native/tavrin_gateway";
    fw_.rules = [this] { return rules_; };
    fw_.blocking = [this](const std::string&) { return blocks_; };
    // Records the kind of each item sent, so sent_ shows how many changes reached the helper, and
    // gives each one a result that fail_ decides.
    fw_.network = [this](const std::string& action, const pyjson::List& items, const std::string&) {
      EXPECT_EQ(action, "apply");
      auto out = std::make_shared<pyjson::List>();
      for (const Value& item : items) {
        sent_.push_back(Field(*item.AsObject(), "kind"));
        pyjson::ObjectPtr r = pyjson::NewObject();
        r->Set("ok", !fail_);
        out->push_back(r);
      }
      return out;
    };
  }
  // Folds code and message into one text, so a single comparison checks both; "none" means nothing
  // was thrown.
  std::string Code(const std::function<void()>& f) {
    try {
      f();
    } catch (const apperr::Error& e) {
      return e.code() + ": " + e.message();
    }
    return "none";
  }
  GatewayFirewall fw_;
  std::vector<std::string> rules_;
  std::vector<BlockingRule> blocks_;
  std::vector<std::string> sent_;
  bool fail_ = false;
};

TEST_F(GatewayFirewallTest, MissingRuleIsAddedOnceConfirmed) {
  const pyjson::ObjectPtr preview = fw_.Preview();
  EXPECT_FALSE(preview->Find("open")->AsBool());
  EXPECT_TRUE(preview->Find("needs_admin")->AsBool());
  EXPECT_FALSE(preview->Find("blocked")->AsBool());  // this firewall has no block rules
  const Value fp = *preview->Find("fingerprint");
  EXPECT_EQ(fw_.Preview()->Find("fingerprint")->AsString(), fp.AsString());  // stable
  // The number 1 is not the JSON value true, so it does not confirm even with a good fingerprint.
  EXPECT_EQ(Code([&] { fw_.Apply(fp, Value(int64_t{1})); }),
            "validation: Review the firewall changes and confirm them first");
  // No preview handed out "00", so it is turned down before the plan is built again.
  EXPECT_EQ(Code([&] { fw_.Apply(Value("00"), Value(true)); }),
            "conflict: This preview has expired. Review the changes again.");
  fail_ = true;
  // A failed change comes back as a result, not as an exception, and the same fingerprint works
  // again below because rules_ has not changed.
  pyjson::ObjectPtr out = fw_.Apply(fp, Value(true));
  EXPECT_FALSE(out->Find("applied")->AsBool());
  EXPECT_EQ(Field(*out, "message"), "Some changes failed; see each line for the reason.");
  fail_ = false;
  out = fw_.Apply(fp, Value(true));
  // Two entries: one from the failed run and one from the repeat. The calls turned down earlier
  // sent nothing.
  EXPECT_EQ(sent_, (std::vector<std::string>{"gateway_firewall", "gateway_firewall"}));
  EXPECT_EQ(Field(*out, "message"), "Done: Settings \u203a Network \u203a Clean up undoes this.");

  // The rule now exists: the old list is out of date, and the new one changes nothing.
  rules_ = {Field(*(*preview->Find("items")->AsList())[0].AsObject(), "name")};
  // Code would drop the error's details, and the new fingerprint is in them, so the error is
  // caught here by hand.
  try {
    fw_.Apply(fp, Value(true));
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "conflict");
    const Value fresh = *e.details()->AsObject()->Find("fingerprint");
    // No preview is called in between: the Apply that failed has already remembered this
    // fingerprint.
    out = fw_.Apply(fresh, Value(true));
    EXPECT_TRUE(out->Find("applied")->AsBool());
    EXPECT_TRUE(out->Find("results")->AsList()->empty());
    // Still two, because a plan that keeps everything does not reach the helper.
    EXPECT_EQ(sent_.size(), 2u);
  }
}

TEST_F(GatewayFirewallTest, FailedQueriesSayTheFirewallCouldNotBeChecked) {
  fw_.rules = []() -> std::vector<std::string> {
    throw apperr::RuntimeError("The firewall could not be read: permission denied");
  };
  EXPECT_EQ(Code([&] { fw_.Preview(); }),
            "validation: The firewall could not be checked: The firewall could not be read: "
            "permission denied");
  // An answer of the wrong shape has to arrive as PyCrash, without the prefix checked above.
  fw_.rules = []() -> std::vector<std::string> { throw PyCrash("bad shape"); };
  EXPECT_THROW(fw_.Preview(), PyCrash);
}

}  // namespace
}  // namespace netcfg
