/*
 * Turns a project's IEDs into running live sessions and supervision, and gathers their state into
 * status and health reports. Construction wires the parts in a ring: the GOOSE monitor writes into
 * the shared live values and shows the share's status, while the share asks the monitor whether a
 * stream still waits. A start checks for the live program, connects the real IEDs, then starts the
 * GOOSE and Sampled Values listening. Sessions sit in one list under a mutex that is held just
 * long enough to change or copy the list, so slow starts and stops do not block readers.
 */
#include "acquisition/manager.h"

#include <time.h>

#include <filesystem>
#include <thread>

#include "acquisition/health/health.h"
#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/sv_monitor.h"
#include "acquisition/watched.h"
#include "apperr/error.h"
#include "platform/paths.h"

namespace acquisition {

using pyv::O;

namespace {

// Built anew on each call, so a caller that changes the object it got does not alter a later idle
// snapshot.
ObjectPtr OffStatus() { return O({"state", "off", "message", "", "unknown", pyjson::NewList()}); }

// The live values as the GOOSE monitor writes them (its results and refusals are not used).
class GooseValues final : public GooseMonitor::LiveValues {
 public:
  explicit GooseValues(std::shared_ptr<acquisition::LiveValues> values)
      : values_(std::move(values)) {}
  void Apply(const std::string& ied_id, const ObjectPtr& values,
             const std::string& source) override {
    values_->Apply(ied_id, values, source);
  }

 private:
  std::shared_ptr<acquisition::LiveValues> values_;
};

// The share policy as the GOOSE monitor shows it while its listener runs.
class ShareStatus final : public GooseMonitor::Share {
 public:
  explicit ShareStatus(std::shared_ptr<GooseShare> share) : share_(std::move(share)) {}
  std::pair<std::string, std::string> Status(const ObjectPtr& project) override {
    return share_->Status(project ? *project : *pyjson::NewObject());
  }

 private:
  std::shared_ptr<GooseShare> share_;
};

// Keeps the project's order and drops entries that are not objects, so callers can use the results
// without checking their type.
std::vector<ObjectPtr> IEDObjects(const Object* project) {
  std::vector<ObjectPtr> out;
  for (const Value& v : pyv::GetList(project, "ieds")) {
    if (v.IsObject()) out.push_back(v.AsObject());
  }
  return out;
}

// The PC's offset from UTC at the instant, in seconds.
int32_t LocalOffset(std::chrono::system_clock::time_point t) {
  // The offset is taken for this instant, so daylight saving is included: two hours ahead of UTC
  // gives 7200. If the conversion fails, the result is 0, which reads as UTC.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace

// Clearing the stored status makes the next snapshot report "off" again, even after a recorded
// failure.
void InertSvMonitor::Stop() { SetStatus(nullptr); }

ObjectPtr InertSvMonitor::Snapshot() {
  std::lock_guard lock(mu_);
  return status_ ? status_ : OffStatus();
}

void InertSvMonitor::SetStatus(ObjectPtr status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

std::string Manager::NotBuiltText() {
  return "The live client (" + platform::ProgramFile("tavrin_live") +
         ") is not built yet; rebuild the native programs";
}

// The parameter is moved into deps_ first, so everything after it must read the member. This
// relies on deps_ being declared before values_ in the class.
Manager::Manager(Deps deps, Parts parts)
    : deps_(std::move(deps)),
      values_(std::make_shared<LiveValues>(deps_)),
      views_(std::make_shared<ModeViews>()) {
  const std::filesystem::path folder = std::filesystem::path(deps_.LiveExecutable).parent_path();
  engine_ = std::make_unique<GooseEngine>((folder / platform::ProgramFile("tavrin_goose")).string(),
                                          deps_);
  // The share comes before the monitor because the monitor's status adapter holds it; the callback
  // back to the monitor can be set only once both exist.
  share_ = std::make_shared<GooseShare>(deps_, ShareEngineOf(*engine_));
  goose_ = std::make_unique<GooseMonitor>(*engine_, std::make_shared<ShareStatus>(share_),
                                          std::make_shared<GooseValues>(values_), deps_);
  // Nothing calls the share once the manager goes, so the monitor may be reached through it.
  share_->Waiting = [this] { return goose_->Waiting(); };
  sv_ = parts.sv ? std::move(parts.sv) : std::make_shared<InertSvMonitor>();
}

Manager::~Manager() {
  try {
    Stop();
  } catch (const std::exception&) {
    // A port that fails while the engine goes away changes nothing any more.
  }
  // The monitor was built on a reference to the engine, so it is destroyed before the engine is
  // discarded.
  goose_.reset();
  engine_->Discard();
}

std::unique_ptr<Manager> NewManager(Deps deps) {
  Manager::Parts parts;
  // The monitor must be built before deps is moved into the manager; afterwards its members would
  // be moved-from.
  parts.sv = NewSvMonitor(deps);
  return std::make_unique<Manager>(std::move(deps), std::move(parts));
}

// The error_code overload turns a failed lookup into "missing" instead of an exception. A
// directory also counts as missing; execute permission is not checked.
bool Manager::LiveExists() const {
  std::error_code ec;
  const auto status = std::filesystem::status(deps_.LiveExecutable, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

void Manager::Start(const ObjectPtr& project, const std::optional<std::set<std::string>>& ids) {
  const std::vector<ObjectPtr> ieds = IEDObjects(project.get());
  std::vector<ObjectPtr> real;
  bool listener = false;
  for (const ObjectPtr& ied : ieds) {
    const Value role = pyv::GetOr(ied, "role");
    if (role.IsString() && role.AsString() == "real" &&
        (!ids || ids->count(pyv::GetStr(ied, "id")))) {
      real.push_back(ied);
    }
    // The ids filter does not apply here: a simulated IED outside ids that publishes GOOSE still
    // makes the live program necessary, even when real stays empty.
    ObjectPtr goose = pyv::GetObj(ied, "goose");
    ObjectPtr sv = pyv::GetObj(ied, "sv");
    if (pyv::Truthy(pyv::GetOr(goose, "publishes")) ||
        pyv::Truthy(pyv::GetOr(goose, "subscribes")) || pyv::Truthy(pyv::GetOr(sv, "publishes"))) {
      listener = true;
    }
  }
  // Checked before anything is started, so a missing program leaves no session or listener behind.
  if ((!real.empty() || listener) && !LiveExists()) throw apperr::ValueError(NotBuiltText());
  Connect(project, real);
  pyjson::List all;
  for (const ObjectPtr& ied : ieds) all.push_back(ied);
  try {
    StartGoose(project, all);
  } catch (const std::exception& e) {
    goose_->Fail(e);
  }
  ObjectPtr npcap = deps_.Network ? deps_.Network->Npcap() : nullptr;
  const bool installed = pyv::Truthy(pyv::GetOr(npcap, "installed"));
  try {
    sv_->Start(project, installed);
  } catch (const std::exception& e) {
    sv_->SetStatus(O({"state", "failed", "message",
                      std::string("Sampled Values listener could not start: ") + e.what()}));
    // The event carries the bare failure text, such as "no capture right", while the status above
    // puts a sentence in front of it.
    if (deps_.Events) deps_.Events->Emit("sv_listener_failed", O({"message", e.what()}));
  }
}

void Manager::StartGoose(const ObjectPtr& project, const pyjson::List& ieds) {
  goose_->Start(ieds);
  // The order matters: the share starts only if the engine is running once the monitor has
  // started. If the monitor throws, the share is not started and the caller records the failure.
  if (engine_->Running()) share_->Start(project ? *project : *pyjson::NewObject());
}

void Manager::Connect(const ObjectPtr& project, const std::vector<ObjectPtr>& ieds) {
  if (ieds.empty()) return;
  // Repeated here because IEDs can also join without going through Start. An empty list has
  // already returned, so it needs no program.
  if (!LiveExists()) throw apperr::ValueError(NotBuiltText());
  for (const ObjectPtr& ied : ieds) {
    ListPtr watched = WatchedPoints(project.get(), ied.get());
    SessionPtr session = RealSession::Create(values_, views_, ied, watched, deps_);
    SessionPtr replaced;
    {
      std::lock_guard lock(mu_);
      const std::string id = session->ID();
      auto it = std::find_if(sessions_.begin(), sessions_.end(),
                             [&](const SessionPtr& s) { return s->ID() == id; });
      if (it != sessions_.end()) {
        // The new session takes the old one's position: reconnecting A in [A, B] keeps A first.
        // The old pointer is carried out of the lock to be stopped.
        replaced = std::exchange(*it, session);
      } else {
        sessions_.push_back(session);
      }
    }
    // Stopping the old session before starting the new one puts its "stopped" state ahead of the
    // new "connecting".
    if (replaced) replaced->Stop();
    session->Start();
  }
}

void Manager::Disconnect(const std::string& id) {
  SessionPtr removed;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const SessionPtr& s) { return s->ID() == id; });
    if (it == sessions_.end()) return;
    // This copy keeps the session alive after the erase, so it can be stopped without holding the
    // lock.
    removed = *it;
    sessions_.erase(it);
  }
  removed->Stop();
}

void Manager::Stop() {
  std::vector<SessionPtr> taken;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list in one step means that a concurrent lookup finds either the full list
    // or none of it, and two overlapping stops cannot halt the same session twice.
    taken.swap(sessions_);
  }
  {
    // The inner scope is what joins: the jthread destructors wait at its end. With two sessions
    // five threads run side by side, so the wait is about that of the slowest, not the sum.
    std::vector<std::jthread> tasks;
    tasks.reserve(taken.size() + 3);
    tasks.emplace_back([this] { goose_->Stop(); });
    tasks.emplace_back([this] { engine_->Stop(); });
    tasks.emplace_back([this] { sv_->Stop(); });
    for (const SessionPtr& s : taken) tasks.emplace_back([s] { s->Halt(); });
  }  // joined here
  // Runs only after all the threads have joined, so the final states are set one by one in list
  // order, once halting is over.
  for (const SessionPtr& s : taken) s->MarkStopped();
}

SessionPtr Manager::Session(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const SessionPtr& s : sessions_) {
    if (s->ID() == id) return s;
  }
  throw apperr::ValueError(
      "This IED is not connected as a real device. Set it to 'real' and press Run.");
}

// Returns a copy, so callers can loop over sessions and call into them without holding the lock. A
// session may leave the list meanwhile, but the shared pointer keeps it valid.
std::vector<SessionPtr> Manager::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

ObjectPtr Manager::Status() {
  ListPtr list = pyjson::NewList();
  for (const SessionPtr& s : Sessions()) {
    ObjectPtr status = s->Status();
    status->Set("comparison", nullptr);
    status->Set("health", nullptr);
    list->push_back(status);
  }
  return O({"sessions", list, "goose", goose_->Snapshot()});
}

ObjectPtr Manager::StationHealth() {
  ObjectPtr project = deps_.Projects ? deps_.Projects->Current() : nullptr;
  pyjson::List views;
  std::set<std::string> ids;
  for (const ObjectPtr& ied : IEDObjects(project.get())) {
    views.push_back(views_->View(ied));
    ids.insert(pyv::GetStr(ied, "id"));
  }
  // The set holds the ids present in the current project, not those that have left it.
  views_->Forget(ids);
  // Without a runtime the station counts as stopped; a state other than "stopped" counts as
  // running. When stopped, the sessions and both snapshots stay empty, so the report shows nothing
  // left from an earlier run.
  const bool running = deps_.Runtime && deps_.Runtime->State() != "stopped";
  modes::Sessions sessions;
  ObjectPtr goose = pyjson::NewObject();
  ObjectPtr sv = pyjson::NewObject();
  if (running) {
    for (const SessionPtr& s : Sessions()) sessions[s->ID()] = s->Status();
    goose = goose_->Snapshot();
    sv = sv_->Snapshot();
  }
  // The clock is read once, so the report's time and its UTC offset belong to the same instant.
  const auto now = deps_.Now();
  ObjectPtr report = health::BuildHealth(views, running, sessions, *goose, {now, LocalOffset(now)});
  ObjectPtr diagram = pyv::GetObj(project, "diagram");
  if (!diagram) diagram = pyjson::NewObject();
  report->Set("modes", modes::ModeBadges(views, sessions, diagram.get(), running));
  report->Set("simulation_sources",
              running ? modes::SimulationSources(goose.get(), sv.get()) : pyjson::NewList());
  return report;
}

// Sessions are refreshed one after another, and a failure is noted without keeping the rest from
// their turn. An empty object means that none failed; otherwise it looks like {"B": "IED B is not
// connected yet"}.
ObjectPtr Manager::RefreshHealth() {
  ObjectPtr failures = pyjson::NewObject();
  for (const SessionPtr& s : Sessions()) {
    try {
      s->RefreshHealth();
    } catch (const std::exception& e) {
      failures->Set(s->ID(), e.what());
    }
  }
  return failures;
}

}  // namespace acquisition
