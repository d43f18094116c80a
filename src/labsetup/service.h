// The lab set-up service: puts the simulated IEDs' addresses on the lab network card (or on
// approved real cards) by asking the lab-network service, runs the elevated lab helper to
// install, remove or turn on that service, judges one row per simulated IED for the lab page,
// and takes the addresses this program put on off again from its lab journal.
//
// The service reads everything afresh each time (the card, its addresses, the service's state,
// the project); what it put on or took off lives in the lab journal. Its only memory is the
// lab service's last version text, the session record and the ARP answers of its asker.
//
// Locks: `change` serialises the user's changes (Use, SetAddress, CleanUp, Install, Remove,
// CheckOwn), `card` the changes of addresses on cards (EnsureForRun, the release, EnsureOwn,
// RemoveOwn, EnsureRealOwn). Order: change, then the runtime's life lock, then card; the
// runtime calls EnsureForRun and the release while holding its life lock, so nothing here
// takes change while holding card.
//
// Every refusal is an apperr::Error of kind 0 with the code "validation" unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "labnet/client.h"
#include "labsetup/asker.h"
#include "netcfg/adapters.h"
#include "netcfg/journal.h"
#include "platform/executor.h"
#include "pyjson/value.h"

namespace labsetup {

// The lab card's name for the user.
inline constexpr char kCardName[] = "Trevalinor Lab";

// The lab-network service's records and the ARP questions, as the lab network defines them.
using Request = labnet::Request;
using Reply = labnet::Reply;
using Pinged = labnet::Pinged;
// Upper-case card GUID -> approved address -> prefix length.
using Approved = std::map<std::string, std::map<std::string, int>>;

// {"ok", "ms", "ttl"}.
pyjson::ObjectPtr ToObject(const Pinged& p);

// A simulated IED as the lab set-up sees it.
struct IED {
  std::string id;
  std::string name;
  std::string scl_ip;
  std::string lab_ip;
};

// The project, the gateway, the SCADA master and the SNMP devices.
class Projects {
 public:
  virtual ~Projects() = default;
  // Every simulated IED in project order.
  virtual std::vector<IED> SimulatedIEDs() = 0;
  // (mode, adapter GUID) of the network section; empty texts when absent.
  virtual std::pair<std::string, std::string> Network() = 0;
  // One edit: the lab_ip of each IED in the map and the network section on the card.
  virtual void UseCard(const std::map<std::string, std::string>& addresses, const std::string& card,
                       const std::string& label) = 0;
  virtual void SetLabIP(const std::string& id, const std::string& address) = 0;
  // Address -> owner label of what the other features hold on the card now, and reserve.
  virtual std::map<std::string, std::string> InUse() = 0;
  virtual std::map<std::string, std::string> Reserved() = 0;
};

// The simulation run.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The ids of the IEDs active in the run; never takes the life lock.
  virtual std::vector<std::string> Running() = 0;
  virtual void Start(const std::vector<std::string>& ids) = 0;
  virtual void Stop(const std::vector<std::string>& ids) = 0;
  // Runs fn under the life lock only while the run is stopped, else throws the refusal.
  virtual void Stopped(const std::function<void()>& fn) = 0;
};

// The system and lab-service operations, filled by the composer. Optional ones may be empty.
struct Windows {
  // The PC's adapters read afresh; throws when they cannot be read.
  std::function<std::vector<netcfg::Adapter>()> adapters;
  // (installed, running) of the lab-network service.
  std::function<std::pair<bool, bool>()> state;
  // The lab card's GUID as recorded, empty when none.
  std::function<std::string()> card;
  // One request; throws (what() is the text) when no answer could be had.
  std::function<Reply(const Request&)> call;
  std::function<Pinged(const std::string& address, uint32_t timeout_ms)> ping;
  // Optional: the network set-up's own addresses (address -> adapter GUIDs) and their removal.
  std::function<std::map<std::string, std::vector<std::string>>()> ours;
  std::function<void(const std::set<std::string>&)> free_ours;
  // Optional: approved real-card addresses, upper-case GUID -> address -> prefix.
  std::function<Approved()> approved;
};

// The address a run wants on a card, with the IED's name (empty when it belongs to none).
struct Wanted {
  std::string address;
  std::string name;
};

// An address that could not be put on or taken off.
struct Failure {
  std::string address;
  std::string name;
  std::string card;  // the card's name for the user; empty where a real-card change made it
  std::string reason;
};

// One simulated IED on the lab page.
struct Row {
  std::string ied_id;
  std::string name;
  std::string scl_ip;
  std::string ip;  // the normal form when it passes the address check, else as typed
  bool yours = false;
  bool on_card = false;
  std::string status;
  std::string hint;
  std::string card;         // the real card in whose network it lies
  std::string alternative;  // a free address when a real device uses this one
  // "invalid", "missing", "duplicate" and "other_card" stop Use.
  bool Blocking() const;
};

// One real Ethernet or Wi-Fi card of the PC.
struct Real {
  std::string name;
  std::string kind;
  bool connected = false;
  std::vector<std::string> networks;  // "address/prefix", link-local left out
  std::string source;                 // the first of them: where ARP questions start
};

// The lab page's record.
struct Status {
  bool installed = false;
  bool running = false;
  std::string card;
  bool card_present = false;
  bool ready = false;
  bool active = false;
  bool ieds_running = false;
  std::vector<Real> reals;
  std::vector<Row> rows;
  bool checking = false;
  std::string problem;
  std::vector<std::string> card_ips;
  bool service_update = false;
  std::vector<std::string> kept;
};
// The answer's object, keys in the record's order; lists are never null.
pyjson::ObjectPtr ToObject(const Status& s);

// What the elevated lab helper's result file says.
struct HelperOutcome {
  bool ok = false;
  std::string message;
  bool has_installed = false;
  std::string installed_card;
  bool created = false;
};

// The pure judgement of the lab page.
std::vector<Real> RealCards(const std::vector<netcfg::Adapter>& adapters,
                            const std::string& lab_card);
// The first network text ("a.b.c.d/p") that holds the address, or "".
std::string Within(const std::string& address, const std::vector<std::string>& networks);
// One row per IED, judged. `typed` replaces the IEDs' addresses (an empty one too).
std::vector<Row> Rows(const std::vector<IED>& ieds,
                      const std::optional<std::map<std::string, std::string>>& typed,
                      const std::vector<netcfg::Adapter>& adapters, const std::string& lab_card,
                      Answers& answers);
// The ARP questions the rows need, sorted by address then source.
std::vector<Question> Questions(const std::vector<Row>& rows, const std::vector<Real>& reals,
                                Answers& answers);

// The texts of refusals, "" for none.
std::string Sentence(const std::string& text);
std::string Listed(const std::vector<Wanted>& wanted);
std::string RunRefused(const std::vector<Failure>& failures);
std::string ServiceDownForRun(const std::vector<Wanted>& wanted, const std::string& state);
std::string ReleaseLeft(const std::vector<Failure>& failures);

// Keys "GUID-in-upper-case address" that a session holds; guarded by its own lock.
class Session {
 public:
  void Keep(const std::string& card, const std::string& address);
  bool Has(const std::string& card, const std::string& address) const;
  void Forget(const std::string& card, const std::string& address);
  // Forgets every given address that no failure names.
  void ForgetAll(const std::string& card, const std::vector<std::string>& addresses,
                 const std::vector<Failure>& failures);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

class Service {
 public:
  // The ports, set by the composer before use.
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Runtime> runtime;
  Windows windows;
  std::shared_ptr<Asker> asker;
  std::shared_ptr<platform::Elevator> elevator;  // none: the helper is never run
  std::string program;                           // the elevated lab helper's path
  std::string directory;                         // the data folder
  std::shared_ptr<netcfg::Journal> journal;      // none: nothing is journaled
  std::function<std::string()> new_id;

  // The lab page without waiting for ARP answers; `typed` for the check of typed addresses.
  Status GetStatus(const std::optional<std::map<std::string, std::string>>& typed = std::nullopt);
  // One echo of 1 s to a usable lab address.
  Pinged Ping(const std::string& address);

  // The elevated helper: install the card with its service, remove both.
  Status Install();
  Status Remove(const std::function<void()>& leave);

  // The user operations.
  Status Use(const std::map<std::string, std::string>& typed);
  Status SetAddress(const std::string& id, const std::string& address);
  // Before a run on `card` starts the IEDs `ids`: their addresses on the card, or the refusal.
  void EnsureForRun(const std::string& card, const std::vector<std::string>& ids);
  Status CleanUp();

  // The addresses of the gateway, the SCADA master and the SNMP devices.
  bool Ready();
  // The normal form of an own address that clashes with nothing.
  std::string CheckOwn(const std::string& address, const std::string& owner);
  void EnsureOwn(const std::string& address, const std::string& owner);
  void RemoveOwn(const std::string& address, const std::string& owner);
  bool RealCardsReady(const std::string& card);
  void EnsureRealOwn(const std::string& card, const std::string& address, const std::string& owner);

  // Takes off what this program put on and nothing needs; throws the sentence of what stayed.
  // EndSession forgets the session first.
  void Release() { ReleaseAll(false); }
  void EndSession() { ReleaseAll(true); }

  // The last version the lab-network service gave, "" before any.
  std::string ServiceVersion() const;

 public:
  // Collects the journal records of one step of this thread and writes them with one sync
  // when the outermost batch ends (or at Flush).
  class JournalBatch {
   public:
    explicit JournalBatch(Service& s);
    ~JournalBatch();
    JournalBatch(const JournalBatch&) = delete;
    JournalBatch& operator=(const JournalBatch&) = delete;
    void Flush();

   private:
    friend class Service;
    Service& s_;
    JournalBatch* outer_;
    std::vector<netcfg::Journal::Entry> entries_;
  };

 private:
  // Pipe requests and the lab journal.
  Reply Call(const Request& request);
  std::optional<int64_t> VersionNumber() const;
  void Journal(const std::string& event, const std::string& kind, const std::string& ip,
               const std::string& for_, const std::string& card, const std::string& result);
  std::optional<Failure> AddOne(const std::string& address, const std::string& name,
                                const std::string& card);
  void Add(const std::string& address, const std::string& name, const std::string& card);
  std::optional<Failure> RemoveOne(const std::string& address, const std::string& name,
                                   const std::string& card);
  std::vector<Failure> AddAll(const std::vector<Wanted>& wanted, const std::string& card);
  std::vector<Failure> RemoveAll(const std::vector<std::string>& addresses,
                                 const std::string& card);
  std::pair<std::set<std::string>, bool> LabNow(const std::string& card);
  std::vector<Failure> LostLabAdds(const std::vector<Wanted>& wanted, const std::string& card,
                                   const std::string& error);
  std::vector<Failure> LostLabRemoves(const std::vector<std::string>& addresses,
                                      const std::string& card, const std::string& error);
  std::vector<Failure> LostReal(const std::string& op, const std::string& card,
                                const std::vector<std::string>& addresses,
                                const std::map<std::string, std::string>& names,
                                const std::string& error);
  std::vector<Failure> ChangeReal(const std::string& op, const std::string& card,
                                  const std::vector<std::string>& addresses,
                                  const std::map<std::string, std::string>& names);

  // The elevated helper.
  HelperOutcome Elevate(const std::string& command);
  void TurnOnForRun();
  bool NeedsService(const std::string& card);

  // Status pieces.
  Status Settled(const std::optional<std::map<std::string, std::string>>& typed);
  void MarkOurs(std::vector<Row>& rows, const std::vector<netcfg::Adapter>& adapters,
                const std::map<std::string, std::vector<std::string>>& ours);
  void FreeOurs(const std::vector<Row>& rows);
  std::vector<std::string> KeptRows(const std::string& card, const std::vector<Row>& rows);
  std::vector<std::string> LeftOn(const std::string& card,
                                  const std::vector<std::string>& addresses);
  void OwnClash(const std::string& address, const std::string& owner, const Status& status);

  // Journal and card lookups. `strict`: an unreadable journal throws the release's refusal;
  // otherwise it reads as holding nothing.
  std::set<std::string> OutstandingKeys(const std::string& kind, bool strict);
  std::set<std::string> AddressesOn(const std::string& card);
  std::vector<Wanted> NotOn(const std::string& card, const std::vector<Wanted>& wanted);
  void EnsureReal(const std::string& card, const std::vector<std::string>& ids);

  // The release.
  void ReleaseAll(bool forget);
  std::vector<Failure> ReleaseLab();
  std::vector<Failure> ReleaseReal();

  std::mutex change_;
  std::mutex card_;
  mutable std::mutex version_mu_;  // the version text is replaced and read whole
  std::string version_;
  Session session_;

  // The lab journal folded up to `offset` of the file (dev, ino), with its last bytes before
  // the offset to tell that it is still the same file; re-read when anything differs.
  struct Fold {
    uint64_t dev = 0, ino = 0;
    int64_t offset = 0;
    std::string check;
    std::map<std::string, std::set<std::string>> keys;  // by item kind
    std::string error;                                  // the journal could not be read
  };
  std::mutex fold_mu_;
  Fold fold_;
};

}  // namespace labsetup
