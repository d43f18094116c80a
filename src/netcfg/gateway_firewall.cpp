/*
 * Shows which firewall changes the gateway worker needs and applies them once that same list is
 * confirmed. Preview queries the rules and blocks, builds a plan and remembers its fingerprint;
 * Apply accepts only a remembered fingerprint, builds the plan again and goes on when both agree.
 * The remembered set is shared between calls under a mutex and only grows, so one preview can be
 * applied again while the plan stays the same.
 */
#include "netcfg/gateway_firewall.h"

#include "apperr/error.h"
#include "netcfg/firewall.h"
#include "netcfg/items.h"
#include "netcfg/service.h"
#include "netcfg/values.h"

namespace netcfg {
namespace {

// The order of the handlers matters: PyCrash is caught first so that the wider ones below cannot
// rewrite it. Their message puts the prefix before the original text.
template <typename F>
auto Checked(F query) -> decltype(query()) {
  try {
    return query();
  } catch (const PyCrash&) {
    throw;
  } catch (const apperr::Error& e) {
    if (e.kind() == apperr::Kind::kCoded || e.kind() == apperr::Kind::kMissingKey) throw;
    throw apperr::New("The firewall could not be checked: " + e.message());
  } catch (const std::exception& e) {
    throw apperr::New(std::string("The firewall could not be checked: ") + e.what());
  }
}

}  // namespace

pyjson::ObjectPtr GatewayFirewall::Preview() {
  // An unset query counts as an empty answer instead of failing the call.
  const std::vector<std::string> names =
      Checked([&] { return rules ? rules() : std::vector<std::string>{}; });
  const std::vector<BlockingRule> blocks =
      Checked([&] { return blocking ? blocking(program) : std::vector<BlockingRule>{}; });
  const ChangePlan plan = GatewayPlan(program, names, blocks);
  const pyjson::ListPtr items =
      WithDescriptions(*plan.items, [](const pyjson::Object& item) { return Describe(item); });
  // One item whose action is not "keep" clears open for good, so a plan without items counts as
  // open and needs no elevation.
  bool open = true;
  bool blocked = false;
  for (const pyjson::Value& item : *items) {
    open = open && Field(*item.AsObject(), "action") == "keep";
    blocked = blocked || Field(*item.AsObject(), "kind") == "unblock";
  }
  {
    // Only the insert is locked; the queries above run without it, so a slow firewall does not
    // hold up other callers.
    std::lock_guard lock(mu_);
    previews_.insert(plan.fingerprint);
  }
  pyjson::ObjectPtr out = pyjson::NewObjectSize(5);
  out->Set("items", items);
  out->Set("fingerprint", plan.fingerprint);
  out->Set("open", open);
  out->Set("needs_admin", !open);
  out->Set("blocked", blocked);
  return out;
}

pyjson::ObjectPtr GatewayFirewall::Apply(const pyjson::Value& fingerprint,
                                         const pyjson::Value& confirm) {
  if (!(confirm.IsBool() && confirm.AsBool())) {
    throw apperr::New("Review the firewall changes and confirm them first");
  }
  {
    // The lock must end with this block: Preview takes the same mutex, which is not recursive, and
    // would otherwise block forever.
    std::lock_guard lock(mu_);
    if (!fingerprint.IsString() || !previews_.count(fingerprint.AsString())) {
      throw Conflict("This preview has expired. Review the changes again.");
    }
  }
  // This call also remembers the new fingerprint, so the one sent along with the conflict below
  // can be applied at once.
  const pyjson::ObjectPtr fresh = Preview();
  const std::string now = Field(*fresh, "fingerprint");
  if (now != fingerprint.AsString()) {
    throw Conflict("The firewall changed since you reviewed it. Review the new list.",
                   pyjson::Value(now));
  }
  const pyjson::ListPtr adds = OwnedAdds(*fresh->Find("items")->AsList());
  // With nothing to add the helper is not run, and applied stays true over the empty results.
  const pyjson::ListPtr results =
      adds->empty() ? std::make_shared<pyjson::List>() : network("apply", *adds, now);
  bool applied = true;
  for (const pyjson::Value& r : *results) {
    const pyjson::Value* ok = r.IsObject() ? r.AsObject()->Find("ok") : nullptr;
    if (ok && !Truthy(*ok)) applied = false;
  }
  pyjson::ObjectPtr out = pyjson::NewObjectSize(3);
  out->Set("results", results);
  out->Set("applied", applied);
  out->Set("message", applied ? "Done: Settings \u203a Network \u203a Clean up undoes this."
                              : "Some changes failed; see each line for the reason.");
  return out;
}

std::shared_ptr<GatewayFirewall> NewGatewayFirewall(HelperRun network, std::string program,
                                                    platform::Executor& executor) {
  auto fw = std::make_shared<GatewayFirewall>();
  fw->network = std::move(network);
  fw->program = std::move(program);
  // Both lambdas keep a reference to the executor, so it must outlive the returned object.
  fw->rules = [&executor] { return RuleNames(kGatewayRulePrefix, executor); };
  fw->blocking = [&executor](const std::string& p) { return BlockingRules(p, executor); };
  return fw;
}

}  // namespace netcfg
