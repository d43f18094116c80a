// The change backend of this platform: addresses through `ip` argument lists, accept rules in
// the nft table "inet trevalinor" (one transaction per chunk), approvals in the lab network's
// parameter store, and the repair of the lab-network service by its installer.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "netcfg/helper.h"
#include "netcfg/plan.h"
#include "platform/executor.h"

namespace netcfg {

inline constexpr char kNoBlockRules[] = "The firewall of this PC has no block rules";
inline constexpr char kFirewallChain[] = "input";

struct BackendOptions {
  std::string param_dir;  // the lab network's parameter folder ("" = the system's)
  // The installer must be owned by root and writable by nobody else before it is run;
  // tests that run a stub as another user turn this off.
  bool require_root_installer = true;
  // The only installer a repair may run (the helper's: beside its own worker); "" runs the
  // item's program (tests).
  std::string installer = "";
  // The user who asked (the installer works for them, the journal is theirs); -1 means
  // PKEXEC_UID, else the real user.
  long uid = -1;
  // The per-card IPv4 settings ("" leaves them alone, as tests on the real machine must).
  std::string conf_dir = "/proc/sys/net/ipv4/conf";
  // Where the lab card is told from other cards.
  std::string sys_class_net = "/sys/class/net";
  // The change journal of the user who asked. An address comes off a card only when this
  // journal holds it as applied and it still carries our mark; "" lets no address come off.
  std::string journal;
  // The card name of an interface index ("" when none has it); empty asks the kernel.
  std::function<std::string(int64_t index)> card_name;
};

// An address is put on a card only when the card is the lab card or the lab network's parameter
// store (written by root alone) approves that address with that prefix on that card, and never
// on a loopback card; the approvals are read once, before the first change of a run.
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
  std::string CardName(const pyjson::Object& item) const;
  // Whether an address may go on the card; its refusal otherwise.
  std::string Refusal(const std::string& dev, const std::string& ip, int64_t prefix);
  // Whether the user's journal holds the item as applied and not removed.
  bool Journaled(const pyjson::Object& item);
  // Reads the approvals the first time (before any change of this run is made).
  void Snapshot();
  // The rules of one chunk in one nft transaction: every outcome, or none when the transaction
  // failed as a whole (each rule is then tried alone).
  std::map<size_t, BatchOutcome> Rules(const std::vector<const pyjson::Object*>& items,
                                       const std::vector<size_t>& positions, bool apply);

  platform::Executor& executor_;
  BackendOptions options_;
  std::optional<Approved> approved_;
  std::optional<std::set<std::string>> journaled_;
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
