// The elevated network-helper mode: the main program started with "--network-helper" reads
// one request file, checks every item strictly, makes (or undoes) the changes through a change
// backend and writes a result file beside the request. Nothing in the request is trusted that
// the helper has not tested itself.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executor.h"
#include "pyjson/value.h"

namespace netcfg {

// A refusal of the request; what() is the reason written into the result file.
class HelperRefused : public std::runtime_error {
 public:
  explicit HelperRefused(const std::string& reason) : std::runtime_error(reason) {}
  std::string Reason() const { return what(); }
};

// What one change of a batch came to.
struct BatchOutcome {
  bool ok = false;
  std::string message;
  bool operator==(const BatchOutcome&) const = default;
};

// Makes or undoes changes on the PC. Implementations are idempotent: a change that is already
// made ("exists" on add, "absent" on remove) counts as done, so a batch may be run again.
class ChangeBackend {
 public:
  virtual ~ChangeBackend() = default;
  // Runs one chunk in order and gives the outcome of every position it reached. When the
  // chunk cannot go on (a time-out, a program that cannot start) the outcomes reached before
  // stay and the later positions have none; those are then run alone. Throws nothing for the
  // failure of one change.
  virtual std::map<size_t, BatchOutcome> RunBatch(const std::vector<const pyjson::Object*>& items,
                                                  bool apply) = 0;
  // One change alone. Throws platform::RunError when it could not run at all.
  virtual BatchOutcome RunChange(const pyjson::Object& item, bool apply) = 0;
};

inline constexpr size_t kBatchChunk = 20;
inline constexpr size_t kMessageLimit = 500;

// The request object when the bytes match the hash and every item passes its checks. Throws
// HelperRefused with the reason of the first failed check, and std::runtime_error "network
// helper request could not be read" for JSON that is no object (or an action that is a list
// or an object).
pyjson::ObjectPtr ValidateRequest(std::string_view bytes, const std::string& hash,
                                  const std::string& ied_worker);

// The checks of one item; throws HelperRefused.
void ValidateItem(const pyjson::Object& item, const std::string& ied_worker);
// Throws HelperRefused unless the value is an IPv4 address usable on a lab card: the lab
// service's rules (labnet::ParseAddress), so 0/8 and 240/4 with the broadcast address are
// refused beside loopback, link-local and multicast.
void LabAddress(const pyjson::Value& value);
// The checks of an SNMP firewall rule item; throws HelperRefused.
void ValidateSNMPFirewall(const pyjson::Object& item, const std::string& ied_worker);

// The result list ({key, ok, message} per item in item order) of running the request's items
// in chunks of kBatchChunk. A missing field of an item fails before anything runs; a
// RunError of a change run alone propagates (changes made so far stay made).
pyjson::ListPtr ExecuteBatch(const pyjson::Object& request, ChangeBackend& backend);

// The runner of the mode: takes the checked request and gives its result list.
using HelperRunner = std::function<pyjson::ListPtr(const pyjson::Object& request)>;

struct HelperOptions {
  // The IED workers beside this program (from its own executable, never from an argument): the
  // third argument must resolve to one of them, which then stands for it. Empty skips the check.
  std::vector<std::string> ied_workers;
  HelperRunner runner;
  // The user the result file is handed to; -1 means PKEXEC_UID, else the real uid.
  long owner_uid = -1;
};

// The mode itself: arguments after "--network-helper" are the request path, its SHA-256 and
// the IED worker path. Exit code 0 (result written), 2 (refusal written) or 1 (anything else,
// no result file). Nothing is read or changed unless the request is a regular file of at most
// 1 MiB that the asking user owns, in a folder of theirs nobody else may write in, and its
// result name is still free there.
int RunHelper(const std::vector<std::string>& args, const HelperOptions& options);

// The mode with the system executor and the Linux change backend.
int HelperMain(const std::vector<std::string>& args, const std::vector<std::string>& ied_workers);

// Path helpers. ResolvePath makes the path absolute and resolves the symbolic links of its
// existing leading part; SamePath compares two resolved paths exactly.
std::string ResolvePath(const std::string& path);
bool SamePath(const std::string& a, const std::string& b);
// The one of our own workers (paths this program derived from its own executable) that the
// given path resolves to, resolved; "" when it is none of them.
std::string OwnWorker(const std::string& given, const std::vector<std::string>& ours);
std::string GatewayWorker(const std::string& ied_worker);
std::string SNMPWorker(const std::string& ied_worker);
std::string LabnetProgram(const std::string& ied_worker);
// The path with its last extension replaced by the suffix (appended when the base name has no
// dot, or its only dot is its first or last character).
std::string WithSuffix(const std::string& path, const std::string& suffix);
// The first n code points of a UTF-8 text.
std::string CutRunes(std::string_view text, size_t n);

// The one-line script that runs each command of a chunk and prints one marker line per
// command; and the outcomes read back from that output (a later marker replaces an earlier).
std::string BatchScript(const std::vector<std::string>& commands);
std::map<size_t, BatchOutcome> ParseBatchOutput(std::string_view output, size_t count);

}  // namespace netcfg
