// The lab network's installer program: one command per run (install, uninstall, start,
// firewall), its outcome in a result file for the user who started it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "labnet/card.h"
#include "labnet/manager.h"

namespace labnet {

struct Installed {
  std::string card;  // upper case in braces; empty when no card could be found or made
  bool created = false;
  std::string program;  // the installed service program
};

struct Outcome {
  bool ok = false;
  std::string message;
  std::optional<Installed> installed;
};

struct InstallerOptions {
  Layout layout;
  CardOptions card;
  ServiceManager* manager = nullptr;  // not owned; required
  std::string self;                   // this program's path
  // The SHA-256 (lower-case hex) of the only service program this installer copies.
  std::string digest;
  long uid = -1;  // the invoking user; -1: PKEXEC_UID, else the real user
  // The firewall clean-up over a data folder, for the invoking user.
  std::function<Outcome(const std::string& data_dir, long uid)> firewall;
  std::chrono::milliseconds state_wait{15000};
  std::chrono::milliseconds copy_pause{250};
};

inline constexpr char kServiceProgram[] = "trevalinor_labsvc";

// The command line after the program name. Exit codes: 0 done and written, 1 failed or not
// written, 2 a wrong command line (nothing written, or an unknown command word after the first
// outcome), 3 the first outcome could not be written.
int RunInstaller(const std::vector<std::string>& args, const InstallerOptions& options);

// The result file's text: compact JSON {"ok", "message", "installed": {"card", "created",
// "program"}}, no line end.
std::string OutcomeJSON(const Outcome& outcome);

// The steps themselves. Each returns "" on success, else the failure's text.
std::string Install(const std::string& source, const InstallerOptions& options, Installed& record);
std::string Uninstall(const InstallerOptions& options);
std::string TurnOn(const InstallerOptions& options);

// Copies the service program: only when its SHA-256 is `digest`; through a new temporary name
// in the target's folder, 0755 root:root, renamed over the target. Throws std::runtime_error.
void CopyProgram(const std::string& source, const std::string& target, const std::string& digest);

}  // namespace labnet
