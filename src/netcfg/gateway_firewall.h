// The gateway worker's way through the firewall: a review of the allow rule it needs (and of
// any block rules, of which this platform has none), applied after confirmation through one
// elevated helper run, journaled and undone by the clean-up like every other change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "netcfg/changeplan.h"
#include "platform/executor.h"
#include "pyjson/value.h"

namespace netcfg {

// RunHelper of the network service: (action, items, fingerprint) -> results.
using HelperRun =
    std::function<pyjson::ListPtr(const std::string&, const pyjson::List&, const std::string&)>;

class GatewayFirewall {
 public:
  HelperRun network;
  std::string program;  // the gateway worker's path
  std::function<std::vector<std::string>()> rules;
  std::function<std::vector<BlockingRule>(const std::string&)> blocking;

  // {"items" (described copies), "fingerprint", "open", "needs_admin", "blocked"}; remembers
  // the fingerprint. A failed firewall query is a "validation" error "The firewall could not
  // be checked: ..." (answers of the wrong shape, coded and missing-key errors pass as they are).
  pyjson::ObjectPtr Preview();
  // {"results", "applied", "message"}. Throws "validation" without confirm (the JSON value
  // true), "conflict" for a fingerprint never handed out, or (with the new one in details) for a
  // firewall that changed since; and the errors of the helper run.
  pyjson::ObjectPtr Apply(const pyjson::Value& fingerprint, const pyjson::Value& confirm);

 private:
  std::mutex mu_;
  std::set<std::string> previews_;
};

// Over the nft table through the executor.
std::shared_ptr<GatewayFirewall> NewGatewayFirewall(HelperRun network, std::string program,
                                                    platform::Executor& executor);

}  // namespace netcfg
