// The network set-up service: the one object behind the network routes. It reads the project,
// the PC's adapters, the firewall and the network through the ports below (set by the composer;
// tests give fakes), keeps a 10-second cache of the adapter list and every preview it computed,
// and reports the progress of the running preview.
//
// Thread safety: every public operation may be called from several request handlers at once.
// One lock guards the adapter cache and the stored previews and is never held over a system
// call; the progress has a lock of its own. Previews are not serialised: two at once share the
// progress record and the later one's start resets it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/clock.h"
#include "netcfg/adapters.h"
#include "netcfg/firewall.h"
#include "netcfg/helper.h"
#include "netcfg/ipv4.h"
#include "netcfg/journal.h"
#include "netcfg/plan.h"
#include "platform/executor.h"
#include "pyjson/value.h"

namespace netcfg {

// The project as the network set-up sees it.
class Projects {
 public:
  virtual ~Projects() = default;
  // The simulated IEDs in project order; never throws.
  virtual std::vector<PlanIED> SimulatedIEDs() = 0;
  // Saves each row's address as its IED's lab address and switches the project's network to
  // the adapter, in one update. Throws the project's errors.
  virtual void EnterLabMode(const std::vector<Row>& rows, const Adapter& adapter) = 0;
  // Switches a project in lab mode back to loopback. Throws the project's errors.
  virtual void LeaveLabMode() = 0;
};

struct SNMPDevice {
  std::string id;
  std::string name;
  std::string lab_ip;  // may be empty
  int64_t port = 161;
};

// The simulated SNMP devices, when the SNMP service exists.
class SNMPProjects {
 public:
  virtual ~SNMPProjects() = default;
  virtual std::vector<SNMPDevice> SNMPDevices() = 0;
  virtual void SetSNMPLabIPs(const std::map<std::string, std::string>& addresses) = 0;
};

// The progress of the running preview, polled by the front end. Its own lock.
class PreviewProgress {
 public:
  // Reads the time from whichever clock `clock` points at when it is asked.
  explicit PreviewProgress(const base::Clock* const& clock) : clock_(clock) {}

  void Begin();
  // Closes every step before `key` and starts `key`; later steps stay as they are.
  void Step(const std::string& key);
  void Finish();
  void Plan(const std::vector<Row>& rows);
  void Asking(const std::vector<std::string>& addresses);
  void Answer(const std::string& address, bool in_use);

  // {"run", "running", "steps": [{"key", "label", "state", "ms"}], "asked", "answered",
  // "rows": [{"id", "name", "address", "state"}]}.
  pyjson::ObjectPtr Object() const;

 private:
  struct Timing {
    std::string state = "waiting";
    base::Clock::MonoTime started{};
    std::chrono::nanoseconds took{0};
  };
  struct Planned {
    std::string id, name, address;
  };
  void StepLocked(const std::string& key);

  const base::Clock* const& clock_;
  mutable std::mutex mu_;
  int64_t run_ = 0;
  bool running_ = false;
  std::map<std::string, Timing> steps_;
  std::vector<Planned> planned_;
  std::map<std::string, std::string> addresses_;
  int64_t asked_ = 0;
  int64_t answered_ = 0;
};

// What a preview keeps for Apply, under its fingerprint.
struct StoredPreview {
  std::string guid;
  std::string strategy;
  pyjson::Value manual;  // an empty object when none was given
};

// A preview's plan as Apply reads it.
struct PreviewPlan {
  Adapter adapter;
  std::vector<Row> rows;
  pyjson::ListPtr items;  // described copies
  std::string fingerprint;
  bool ready = false;
};

struct FirewallUndo {
  int64_t count = 0;
  std::string message;
};

class NetworkService {
 public:
  // The ports, set by the composer before the service is used.
  Projects* projects = nullptr;
  std::string directory;   // the data folder
  std::string program;     // the IED worker program; the other workers lie beside it
  std::string executable;  // the main program's own path
  std::shared_ptr<AdapterSource> source;
  std::function<std::vector<std::string>()> rules;       // MMS rule names that exist
  std::function<std::vector<std::string>()> snmp_rules;  // SNMP rule names that exist
  std::shared_ptr<platform::Elevator> elevator;
  std::shared_ptr<Prober> probe;
  std::function<GatewayRules(const std::vector<std::string>&)> firewall;
  const base::Clock* clock = &base::SystemClock();
  std::function<std::string()> new_id;
  SNMPProjects* snmp = nullptr;                        // none: no SNMP rows and no SNMP rule
  std::function<bool(const std::string&)> dhcp;        // adapter GUID -> takes DHCP; none: no guard
  std::function<bool(const std::string&)> real_cards;  // adapter GUID -> the lab service serves it
  std::function<Approved()> approved;                  // the approved real-card addresses
  // The firewall table's rule names as the root lab-network service lists them, read by the
  // rule hooks that NewNetworkService sets; none: the change journal's rules in force.
  TableReader table_rules;
  std::shared_ptr<Journal> journal;  // none: <directory>/network/journal.jsonl on first use
  std::string requests;              // the helper's requests; none: <directory>/network/requests

  NetworkService() : progress_(std::make_unique<PreviewProgress>(clock)) {}
  NetworkService(const NetworkService&) = delete;
  NetworkService& operator=(const NetworkService&) = delete;

  // The cached list while it is at most 10 s old (and refresh is false), else read afresh; a
  // failed read throws and leaves the cache as it was.
  std::vector<Adapter> Adapters(bool refresh);
  // The adapter whose GUID is the value's text in upper case. Throws a "validation" error when
  // there is none.
  Adapter AdapterByGUID(const pyjson::Value& guid);
  void ClearCache();

  // The plan of the simulated IEDs (and SNMP devices) on the adapter with the network's answers,
  // alternatives, the exact change list and its fingerprint: {"adapter", "rows", "items",
  // "fingerprint", "ready", "needs_admin"}. Stores {guid, strategy, manual} under the
  // fingerprint. Throws for an unknown adapter, no simulated device, a wrong strategy and every
  // failure of the reads it makes; row problems are statuses.
  pyjson::ObjectPtr Preview(const pyjson::Value& guid, const std::string& strategy,
                            const pyjson::Value& manual);
  // The same work, giving the plan as well (Apply's re-plan).
  std::pair<pyjson::ObjectPtr, PreviewPlan> PreviewPlanned(const pyjson::Value& guid,
                                                           const std::string& strategy,
                                                           const pyjson::Value& manual);
  pyjson::ObjectPtr Progress() const { return progress_->Object(); }
  // Applies the reviewed plan of that fingerprint after planning it again: the owned additions
  // through one helper run, then the SNMP devices' and the project's lab addresses.
  // {"results", "applied", "message"}. Throws "validation" for no confirm (confirm must be
  // the JSON value true) or a plan that is not ready, "conflict" for an unknown fingerprint or a
  // changed plan (the new fingerprint in details), and the errors of RunHelper.
  pyjson::ObjectPtr Apply(const pyjson::Value& fingerprint, const pyjson::Value& confirm);
  // Writes the request, runs the elevated helper on it, reads its result and journals every
  // item: the result list with descriptions. A refused prompt is a "validation" error.
  pyjson::ListPtr RunHelper(const std::string& action, const pyjson::List& items,
                            const std::string& fingerprint);
  Journal& ChangeJournal();
  // The folder of the helper's requests and results.
  std::string RequestsFolder() const;

  // The journal's changes in force that the PC still has (late results folded in first).
  std::vector<pyjson::ObjectPtr> Leftovers();
  // {"items" (each with "action" "remove" and its removal description), "fingerprint",
  // "needs_admin"}; Cleanup confirms it, removes the items through the helper and leaves lab
  // mode. Throws "validation" for no confirm, "conflict" for a changed list.
  pyjson::ObjectPtr CleanupPreview();
  pyjson::ObjectPtr Cleanup(const pyjson::Value& fingerprint, const pyjson::Value& confirm);
  // The same for the addresses alone: {"items", "count", "fingerprint"}, no change of mode.
  pyjson::ObjectPtr LeftoverAddresses();
  pyjson::ObjectPtr RemoveLeftoverAddresses(const pyjson::Value& fingerprint,
                                            const pyjson::Value& confirm);
  // Address -> the adapter GUIDs the journal says the network set-up put it on.
  std::map<std::string, std::vector<std::string>> OurAddresses();
  // Takes those of the given addresses that are ours and still on their cards off them. Throws
  // "validation" naming each address that could not be removed.
  void RemoveOurAddresses(const std::set<std::string>& addresses);
  // Undoes the firewall changes in force through the backend, without elevation (the
  // installer's uninstall): the number undone and the first problem in words.
  FirewallUndo FirewallCleanup(ChangeBackend& backend);

  // What the preview of that fingerprint stored, or none.
  std::optional<StoredPreview> Stored(const std::string& fingerprint) const;

  // The plan with typed addresses over the cached adapter list.
  std::vector<Row> Rows(const std::vector<PlanIED>& ieds, const std::string& strategy,
                        const pyjson::Value& manual, const std::set<std::string>& avoid,
                        const Adapter& adapter);

  struct Picked {
    std::vector<Row> rows;
    std::set<std::string> asked;
    std::set<std::string> in_use;
  };
  // Plans, asks the network, and (strategy "adapter") plans again avoiding what answered, at
  // most 5 passes. Adds what answered to `avoid`.
  Picked PickAvoiding(const std::vector<PlanIED>& ieds, const std::string& strategy,
                      const pyjson::Value& manual, std::set<std::string>& avoid,
                      const Adapter& adapter);

 private:
  // The helper's removal of a review confirmed with its fingerprint, made again first.
  pyjson::ListPtr RemoveReviewed(const pyjson::Value& fingerprint, const pyjson::Value& confirm,
                                 const char* unconfirmed, const char* changed,
                                 const std::function<pyjson::ObjectPtr()>& review_again);
  std::set<std::string> InUse(const std::vector<std::string>& addresses);
  void AddAlternatives(std::vector<Row>& rows, const std::vector<PlanIED>& ieds,
                       const std::string& strategy, const Adapter& adapter,
                       const std::set<std::string>& in_use);
  std::vector<Row> SNMPRows(const std::vector<SNMPDevice>& devices, const pyjson::Value& manual,
                            const std::vector<Row>& ied_rows, const Adapter& adapter);

  std::unique_ptr<PreviewProgress> progress_;
  mutable std::mutex mu_;  // guards stamp_, cached_ and previews_
  base::Clock::MonoTime stamp_{};
  std::optional<std::vector<Adapter>> cached_;
  std::map<std::string, StoredPreview> previews_;
};

// The production service: the kernel's adapters, the nft rule listing, the ARP probe, the wall
// clock and random identifiers. `program` is the IED worker's path.
std::unique_ptr<NetworkService> NewNetworkService(Projects* projects, std::string directory,
                                                  std::string program, std::string executable);

// The IED rows in order, and SNMP device id -> proposed address for the "snmp:" rows.
std::pair<std::vector<Row>, std::map<std::string, std::string>> SplitRows(
    const std::vector<Row>& rows);
// The request folder of the data folder: <data>/network/requests.
std::string RequestsFolder(const std::string& data_dir);
// Makes the folder with its missing parents; it and its "network" and "requests" ancestors
// become 0700: root may write into them for the user, so nobody else may. Throws
// std::system_error.
void MakePrivateFolder(const std::string& folder);

// Copies of the items with "description" = describe(item) (appended, or replaced in place).
pyjson::ListPtr WithDescriptions(const pyjson::List& items,
                                 const std::function<std::string(const pyjson::Object&)>& describe);
pyjson::ObjectPtr CopyObject(const pyjson::Object& o);
// A "conflict" error; with a fingerprint, its details are {"fingerprint": value}.
apperr::Error Conflict(const std::string& message,
                       const std::optional<pyjson::Value>& fingerprint = std::nullopt);
// The items whose action is "add" and whose "owned" is true.
pyjson::ListPtr OwnedAdds(const pyjson::List& items);
// 16 random bytes as a version-4 UUID's 32 lower-case hexadecimal digits.
std::string RandomHex();

}  // namespace netcfg
