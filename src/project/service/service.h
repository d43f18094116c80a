// The project service: the single owner of the open engineering project. The project is held as
// an immutable state that any thread reads with one atomic load and no lock; every change runs
// under one edit lock and becomes a new state through one commit, which compacts the project,
// checks it with the archive encoder, journals the change, asks for a snapshot of the autosave
// file (unless manual save is on), publishes the state, records an undo step and announces the
// new revision.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/clock.h"
#include "project/edits/restore.h"
#include "project/gateway/gateway.h"
#include "project/history/history.h"
#include "project/lookup.h"
#include "project/service/persistence.h"
#include "project/stored.h"
#include "pyjson/value.h"
#include "scl/import.h"
#include "store/modelcache/modelcache.h"

namespace project::service {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// The source of a change: any JSON value, or nullopt for none.
using ChangeSource = std::optional<Value>;

// The diagram checks of the substation diagram model: each returns the normalised diagram or
// throws its contract or cross-check error.
class DiagramChecker {
 public:
  virtual ~DiagramChecker() = default;
  // The whole diagram value against the IEDs of the lookup.
  virtual ObjectPtr Validate(const Value& diagram, const Lookup& lookup) = 0;
  // A new diagram with one node's data merged and that node re-checked; the cross-check runs
  // for that node only when ieds_unchanged, else for every node.
  virtual ObjectPtr NodeData(const ObjectPtr& diagram, std::string_view node_id, const Object& data,
                             const Lookup& lookup, bool ieds_unchanged) = 0;
};

// Takes the steps of recorded commits for undo; the service calls it under its edit lock.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(const ObjectPtr& before, const ObjectPtr& after,
                      const ChangeSource& source) = 0;
};

struct Config {
  std::string data_dir;
  // After every commit that opens a new revision, on the committing thread with the edit lock
  // held: it must not edit the service. Empty = nothing.
  std::function<void(int64_t revision, const ChangeSource& source)> on_change;
  // Failures of background snapshot writes and of AssignIP. Empty = dropped.
  std::function<void(std::exception_ptr)> on_snapshot_error;
  // After a background snapshot write fails, and after the first one that succeeds after a
  // failure (on the writer's task): Unsaved and AutosaveError changed. Empty = nothing.
  std::function<void()> on_autosave_change;
  // Makes the session id and project ids. Empty = a random version-4 UUID in 32 hex digits.
  std::function<std::string()> new_id;
  // The persistence parts: one encoder for the store's life, the journal opened on the data
  // folder (a failure ends construction) and the snapshot writer started over both; the writer
  // reports its own failures through the callback it is given.
  std::shared_ptr<Encoder> encoder;
  std::function<std::shared_ptr<Journal>(const std::string& data_dir, Encoder& encoder)>
      open_journal;
  std::function<std::shared_ptr<SnapshotWriter>(const std::string& data_dir, Encoder& encoder,
                                                Journal& journal,
                                                std::function<void(std::exception_ptr)> on_error)>
      start_snapshots;
  // The clock of the undo history (joins of rapid edits); null = the wall clock.
  const base::Clock* clock = nullptr;
  // The diagram checks; needed by Diagram and NodeData only.
  std::shared_ptr<DiagramChecker> diagrams;
  // The SCL importer of imports and of the models of opened archives; null = one without a
  // schema validator (every file whose version selects a schema is then refused).
  std::shared_ptr<const scl::Importer> importer;
  // The cache of compiled IED models; null = none.
  std::shared_ptr<const store::modelcache::Cache> model_cache;
  // The SCADA master's point-list check used when an archive is opened; null = the stored
  // point lists are taken as they are.
  std::shared_ptr<const gateway::MasterPoints> master_points;
};

// One published state; never changed once published, nor is anything reachable from it.
struct State {
  ObjectPtr project;  // full form
  ObjectPtr compact;  // stored form
  Value notice;       // migration notice of the last opened archive; null when none
  int64_t revision = 0;
};
using StatePtr = std::shared_ptr<const State>;

// The message of a project over the save limit.
inline constexpr std::string_view kSaveLimitMessage =
    "Engineering project exceeds the 48 MB save limit; nothing was written";

class Service {
 public:
  // Builds the service with a new empty project at revision 0 and auto-save on. Throws the
  // journal's error when it cannot be opened; std::invalid_argument when a persistence part
  // is missing.
  static std::unique_ptr<Service> New(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes the snapshot writer (flushing it) and with it the journal; reads keep working.
  void Close();

  // Reads: one atomic load of the current state, no lock.
  StatePtr Current() const { return current_.load(); }
  int64_t Revision() const { return Current()->revision; }
  ObjectPtr Project() const { return Current()->project; }
  const std::string& SessionID() const { return session_id_; }
  ObjectPtr Snapshot() const;
  std::string Export() const;
  List IEDs() const;
  ObjectPtr Gateway() const;  // null when not an object
  ListPtr TestPanel() const;  // an empty list when not a list
  ObjectPtr SNMP() const;     // null when not an object

  // Save modes.
  void Save();
  bool ManualSave() const { return manual_.load(); }
  // Changes not yet saved: in manual mode, or because the last write of the project file
  // failed (autosave then tries again by itself).
  bool Unsaved() const;
  // Why the last write of the project file failed, for the user; nullopt when it succeeded.
  std::optional<std::string> AutosaveError() const;
  void SetAutoSave(bool on);
  // While a simulation runs no undo steps are recorded. Any thread.
  void SetRunning(bool running) { running_.store(running); }
  bool Running() const { return running_.load(); }

  // Section edits. An absent gateway stores null.
  void SaveGateway(ObjectPtr gateway);
  void SaveTestPanel(ListPtr panel);
  void SaveSNMP(ObjectPtr snmp);  // quiet: no new revision, no undo step, no announcement
  // Gives one IED its address (quietly); failures go to on_snapshot_error, never to the caller.
  void AssignIP(std::string_view ied_id, std::string_view address);

  // Runs edit under the edit lock with the current state; edit returns the new project (built
  // with Shallow/Draft, never changing the state's own objects) or null for "nothing to do",
  // which is committed as a recorded change with the state's notice and the source. Whatever
  // edit throws leaves the state as it was.
  void Edit(const std::function<ObjectPtr(const State&)>& edit, const ChangeSource& source = {});

  // Runs edit on a draft of the current project (its top level, `ieds` list and IED objects may
  // be changed; anything below is replaced, never changed in place) and commits the draft as a
  // recorded change without a source. What edit throws is thrown and nothing is committed.
  Value Update(const std::function<Value(Object& draft)>& edit);
  // Checks and stores a whole diagram. A given expected revision other than the current one is
  // refused with the code "conflict".
  void Diagram(const Value& diagram, std::optional<int64_t> expected,
               const ChangeSource& source = {});
  // The first diagram node with that id; "Unknown equipment" (code "not_found") when none.
  ObjectPtr FindNode(std::string_view id) const;
  // Merges data into one node's data and commits quietly.
  void NodeData(std::string_view id, const Object& data);
  // Sets the source of one signal (moving it to the end of the list); null spec stores null.
  void Source(std::string_view ied_id, std::string_view ref, ObjectPtr spec);
  // Checks and stores the scenario list.
  void Scenarios(const Value& scenarios);

  // Undo and redo of the changes made while stopped; both refused while a simulation runs.
  void Undo();
  void Redo();
  // {can_undo, can_redo, undo, redo, running, limit}.
  ObjectPtr HistoryStatus();
  // Replaces the project with a new empty one (keeping the network settings) and forgets the
  // history; refused while a simulation runs.
  void NewProject(std::string_view name);
  // The number of undo steps (for tests and diagnostics).
  size_t UndoDepth();

  // ---- Opening archives and start-up recovery ----
  // Makes the archive's project the current one: decoded, expanded, its IED models taken from
  // the model cache or imported from the stored SCL texts, checked and upgraded (an old stored
  // format first gets a verified copy in the recovery folder). The undo history is cleared
  // once the new project is installed. With persist it is a recorded commit (journalled and
  // snapshotted, or unsaved in manual mode); without, it is only installed. Throws what a step
  // refuses; the project and history then stay as they were.
  void Restore(std::string_view archive, bool persist);
  // Reopens the data folder's autosave file (see store::recovery::RecoverStartup) and remembers
  // which project is open afterwards. Gives the start-up outcome or null; throws what stops it.
  ObjectPtr RecoverStartup();
  // Whether the open project is still the one start-up recovery left open.
  bool StillRecovered() const;

  // ---- IED import, re-import and removal ----
  const scl::Importer& Importer() const { return *config_.importer; }
  // Imports the selected IEDs of an SCL file (parsed, validated and compiled before the edit
  // lock is taken) with default settings and free loopback addresses; gives the new IEDs.
  std::vector<ObjectPtr> AddSCL(std::string_view text, std::string_view filename,
                                const scl::Selection& selection);
  // Imports a new one-IED simulation template of that name as "<name>.cid".
  std::vector<ObjectPtr> AddTemplate(std::string_view name);
  // The IED of the current project; "Unknown IED" (code "not_found") when none.
  ObjectPtr FindIED(std::string_view id) const;
  // Replaces the IED by the same-named IED of a newer file. Gives what the replacement keeps
  // and loses, and "will_not_fit" as the import's preview says it (null when the new file fits
  // among the SCL texts the project keeps); only with apply is it carried out, after a verified
  // backup of the stored project ("applied" true and "recovery_file" its path). An apply whose
  // file does not fit is refused with store::archive::SourceLimitMessage, before the backup.
  ObjectPtr Reimport(std::string_view id, std::string_view text, std::string_view filename,
                     bool apply);
  // What removing one IED, or a selection of IEDs, would cut; read-only.
  ObjectPtr RemovalPreview(std::string_view id) const;
  ObjectPtr BulkPreview(const Value& ids) const;
  // Removes the selection when the fingerprint is that of a fresh preview, after a verified
  // backup; gives the preview with "recovery_file".
  ObjectPtr BulkRemove(const Value& ids, const Value& fingerprint);
  // The single-IED removal through a preview and BulkRemove.
  ObjectPtr RemoveIED(std::string_view id);

  // The room an SCL text needs among the project's SCL texts: `held`, the bytes of the texts
  // the project holds now, and `added`, what the text adds (0 when the project already holds
  // that very text, which is stored once). Reads the current state only.
  struct SourceRoom {
    int64_t held = 0;
    int64_t added = 0;
  };
  SourceRoom RoomFor(std::string_view text) const;

  // The user-facing failure of a Save whose write failed.
  static apperr::Error SaveFailed(const std::exception& error);

 private:
  explicit Service(Config config);

  // With mu_ held.
  void Commit(ObjectPtr project, Value notice, bool advance, const ChangeSource& source);
  void Persist(const ObjectPtr& old_form, const ObjectPtr& new_form);
  void Replace(std::string_view key, Value value, const ChangeSource& source);
  void AssignIPLocked(std::string_view ied_id, std::string_view address);

  // The models of the named IEDs of one stored SCL text: from the cache when it has them, else
  // imported (and then cached).
  struct CachedRead {
    ListPtr models;
    bool hit = false;
  };
  std::vector<std::optional<CachedRead>> ReadCached(const std::vector<StoredGroup>& groups) const;
  std::vector<ObjectPtr> StoredModels(std::string_view text, const Value& filename,
                                      const List& names, const std::optional<CachedRead>& earlier);
  // Installs a project without persisting it (with mu_ held).
  void Adopt(ObjectPtr project, Value notice);
  // The current state's archive written as a verified backup by write; gives its path.
  std::string Backup(const State& state,
                     std::string (*write)(const std::string& data_dir, std::string_view archive));

  void StepHistory(bool undo);
  void CommitUnrecorded(ObjectPtr project, Value notice);
  DiagramChecker& Diagrams();
  void Validated(const Object& project, ObjectPtr diagram);

  Config config_;
  std::string session_id_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<SnapshotWriter> snapshots_;
  std::mutex mu_;
  uint64_t seq_ = 0;  // persistence steps; under mu_
  std::atomic<StatePtr> current_;
  Compactor compactor_;
  base::RealClock wall_clock_;
  std::unique_ptr<history::Rules> rules_;
  std::unique_ptr<history::History> history_;  // under mu_
  bool replaying_ = false;                     // under mu_
  Index index_;
  ObjectPtr validated_;     // the diagram of the last check made here; under mu_
  ListPtr validated_ieds_;  // the `ieds` list at that time; under mu_
  // The project id open when start-up recovery ended; null = none recorded.
  std::atomic<std::shared_ptr<const Value>> recovered_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> manual_{false};
  std::atomic<bool> unsaved_{false};
};

}  // namespace project::service
