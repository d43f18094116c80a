// The change backend of this platform: addresses through `ip` argument lists, accept rules in
// the nft table "inet trevalinor" (one transaction per chunk), approvals in the lab network's
// parameter store, and the repair of the lab-network service by its installer.
#pragma once

#include <string>

#include "netcfg/helper.h"
#include "netcfg/plan.h"
#include "platform/executor.h"

namespace netcfg {

inline constexpr char kNoBlockRules[] = "Linux has no Windows Firewall block rules";
inline constexpr char kFirewallChain[] = "input";

struct BackendOptions {
  std::string param_dir;  // the lab network's parameter folder ("" = the system's)
  // The installer must be owned by root and writable by nobody else before it is run;
  // tests that run a stub as another user turn this off.
  bool require_root_installer = true;
  // The only installer a repair may run (the helper's: beside its own worker); "" runs the
  // item's program (tests).
  std::string installer = "";
  // The user the installer works for; -1 means PKEXEC_UID, else the real user.
  long uid = -1;
  // The per-card IPv4 settings ("" leaves them alone, as tests on the real machine must).
  std::string conf_dir = "/proc/sys/net/ipv4/conf";
};

class LinuxChangeBackend final : public ChangeBackend {
 public:
  LinuxChangeBackend(platform::Executor& executor, BackendOptions options)
      : executor_(executor), options_(std::move(options)) {}

  std::map<size_t, BatchOutcome> RunBatch(const std::vector<const pyjson::Object*>& items,
                                          bool apply) override;
  BatchOutcome RunChange(const pyjson::Object& item, bool apply) override;

 private:
  BatchOutcome Address(const pyjson::Object& item, bool apply);
  BatchOutcome Approval(const pyjson::Object& item, bool apply);
  BatchOutcome Repair(const pyjson::Object& item);
  // The rules of one chunk in one nft transaction: every outcome, or none when the transaction
  // failed as a whole (each rule is then tried alone).
  std::map<size_t, BatchOutcome> Rules(const std::vector<const pyjson::Object*>& items,
                                       const std::vector<size_t>& positions, bool apply);

  platform::Executor& executor_;
  BackendOptions options_;
};

// Whether an item is one of the accept-rule kinds.
bool IsRuleKind(const pyjson::Object& item);
// The nft statement that adds the item's accept rule (name as comment).
std::string RuleStatement(const pyjson::Object& item);
// The approved real-card addresses of the lab network's parameter store, by card GUID.
// Throws when the store's file is damaged.
Approved StoredApprovals(const std::string& param_dir);

// comment -> rule handles, from `nft -a -j list table` output.
std::map<std::string, std::vector<int64_t>> RuleHandles(std::string_view listing);

}  // namespace netcfg
