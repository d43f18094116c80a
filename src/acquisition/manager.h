// The single owner of live mode in the engine: one real-IED session per IED whose role is real,
// the live values that every producer writes through, the GOOSE side (engine driver, share
// policy, listener monitor) and the Sampled Values monitor. The runtime drives it through the
// shell's live adapter: Start at Run (on a thread of its own), Connect when real IEDs join a
// running run, Disconnect when one leaves, Stop when the run stops and when the engine closes.
// The live HTTP area reads Status, Session and Sessions; the health route StationHealth and
// RefreshHealth.
//
// Thread-safe. `mu_` guards only the session list; sessions are started, stopped and halted
// after it is released, and the components keep locks of their own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acquisition/deps.h"
#include "acquisition/goose_engine.h"
#include "acquisition/goose_monitor.h"
#include "acquisition/goose_share.h"
#include "acquisition/live_values.h"
#include "acquisition/reads.h"
#include "acquisition/session.h"

namespace acquisition {

// The Sampled Values supervision as the manager drives it.
class SvMonitor {
 public:
  virtual ~SvMonitor() = default;
  // Starts the supervision of the project's streams; throws the failure.
  virtual void Start(const ObjectPtr& project, bool capture_installed) = 0;
  virtual void Stop() = 0;
  virtual ObjectPtr Snapshot() = 0;
  // Replaces the status (the manager records a failed start this way).
  virtual void SetStatus(ObjectPtr status) = 0;
};

// The supervision while the Sampled Values listener is not part of the engine: Start succeeds
// and the status stays {"state": "off", "message": "", "unknown": []} unless set.
class InertSvMonitor final : public SvMonitor {
 public:
  void Start(const ObjectPtr&, bool) override {}
  void Stop() override;
  ObjectPtr Snapshot() override;
  void SetStatus(ObjectPtr status) override;

 private:
  std::mutex mu_;
  ObjectPtr status_;
};

class Manager {
 public:
  // The parts that may be given in place of the inert stand-ins (null: the stand-in).
  struct Parts {
    std::shared_ptr<SvMonitor> sv;
  };

  // Builds the live values, the GOOSE engine driver (tavrin_goose beside the live client), the
  // share policy over it, the GOOSE monitor (showing the share's state while it listens, and
  // telling the share whether a stream still waits) and the Sampled Values monitor; starts
  // nothing.
  explicit Manager(Deps deps, Parts parts = {});
  // Stops everything that still runs.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::shared_ptr<LiveValues>& Values() const { return values_; }
  GooseEngine& Engine() { return *engine_; }
  GooseMonitor& Goose() { return *goose_; }
  // The share policy over the engine driver; the live area previews, applies and chooses here.
  GooseShare& Share() { return *share_; }
  SvMonitor& SV() { return *sv_; }

  // At the start of a run: sessions for the real IEDs among ids (every real IED when no set is
  // given), then the GOOSE and Sampled Values supervision, whose failures never fail the run.
  // Throws kind 1 when the live client is needed and missing, or Connect's failure.
  void Start(const ObjectPtr& project, const std::optional<std::set<std::string>>& ids);
  // One new session per IED, replacing (and first stopping) an IED's old one in its place.
  void Connect(const ObjectPtr& project, const std::vector<ObjectPtr>& ieds);
  // Stops and forgets the IED's session; nothing without one.
  void Disconnect(const std::string& id);
  // Empties the session list at once, then stops the GOOSE monitor, the GOOSE engine, the
  // Sampled Values monitor and every session on threads of their own, joins them all and sets
  // each session's "stopped" state.
  void Stop();

  // The IED's session; throws kind 1 "This IED is not connected as a real device. ..." without.
  SessionPtr Session(const std::string& id);
  std::vector<SessionPtr> Sessions();
  // {"sessions": statuses with "comparison" and "health" null, "goose": the monitor's snapshot}.
  ObjectPtr Status();
  // The station health of the current project; never throws.
  ObjectPtr StationHealth();
  // Re-reads the health of every session: IED id -> the failure text of each failed refresh.
  ObjectPtr RefreshHealth();

  // The failure text when the live client is missing.
  static std::string NotBuiltText();

 private:
  bool LiveExists() const;
  void StartGoose(const ObjectPtr& project, const pyjson::List& ieds);

  const Deps deps_;
  const std::shared_ptr<LiveValues> values_;
  const std::shared_ptr<ModeViews> views_;
  std::unique_ptr<GooseEngine> engine_;
  std::shared_ptr<GooseShare> share_;
  std::unique_ptr<GooseMonitor> goose_;
  std::shared_ptr<SvMonitor> sv_;

  std::mutex mu_;  // sessions_
  std::vector<SessionPtr> sessions_;
};

// The manager with its Sampled Values monitor.
std::unique_ptr<Manager> NewManager(Deps deps);

}  // namespace acquisition
