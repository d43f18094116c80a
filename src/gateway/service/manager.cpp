/*
 * Runs one worker process that serves a point list to SCADA masters, and turns the project's
 * gateway section into the points and settings that worker is started with. Launch checks the
 * points, builds the settings, spawns the worker, and publishes the run's fields under mu_ once
 * the worker has answered. From then on Event carries the worker's traffic, clients, commands and
 * failure back in, while a timer follows the listen address. Release takes the run apart in a
 * fixed order: address watch, syncer, commands, worker, claim on the address. The views copy the
 * run's fields under mu_ and read the saved section afresh, so they also answer with no worker
 * held.
 */
#include "gateway/service/manager.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <filesystem>

#include "apperr/error.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "gateway/settings.h"
#include "native/ceiling.h"
#include "project/netset/netset.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;
using apperr::Kind;
using tools::worker::Process;

namespace {

// Start holds lifecycle_ through both requests, so a Stop that comes meanwhile can wait 10 + 15 =
// 25 s for them alone.
constexpr auto kHelloTimeout = std::chrono::seconds(10);
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kHaltTimeout = std::chrono::seconds(10);

// Same type and equal value.
bool SameValue(const Value& a, const Value& b) { return a.kind() == b.kind() && pt::Equal(a, b); }

// An own point gets its value from a person through SetOwnValue and not from an IED, so the views
// and MonitorOnly treat it apart.
bool OwnPoint(const Object& point) { return Text(&point, "source") == "manual"; }

}  // namespace

// Shared by the timer's tick and Release. The mutex guards stopped, running and id; present is
// left to the tick, which never overlaps itself because the next one is armed at the end of the
// current one.
struct Manager::Watch {
  std::shared_ptr<Process> process;
  std::string address, listen;
  std::mutex m;
  std::condition_variable cv;
  // present starts as true because the worker has just opened the address, so the first tick
  // reports something only if the address has gone since.
  bool stopped = false, running = false, present = true;
  base::TimerQueue::Id id = 0;
};

// The order of the tests matters. Remote points follow real_commands alone and own points always
// take commands. For the rest the IED's role decides: "off" refuses, any role but "real" allows,
// and "real" needs both real_commands and the IED's own permission. A point whose IED is unknown
// has the role "off" and is therefore refused.
bool MonitorOnly(const Object& point, const Object& section, const Object* ied) {
  if (Text(&point, "source") == "remote") return !RealCommands(section);
  if (OwnPoint(point)) return false;
  Value role = RoleOf(ied);
  std::string r = role.IsString() ? role.AsString() : std::string();
  if (r == "off") return true;
  if (r != "real") return false;
  if (!RealCommands(section)) return true;
  // ied cannot be null here: RoleOf(nullptr) gives "off", which has already returned above.
  return !project::netset::AllowsCommands(*ied);
}

// Callers loop over *PointsOf(...) directly, so a missing or malformed list comes back as a new
// empty one and not as null.
ListPtr PointsOf(const Object& section, const std::string& protocol) {
  const Value* points = section.Find("points");
  if (points && points->IsObject()) {
    const Value* list = points->AsObject()->Find(protocol);
    if (list && list->IsList()) return list->AsList();
  }
  return pyjson::NewList();
}

// A key that is present but falsy switches real commands off; only a missing key gives the default
// of on.
bool RealCommands(const Object& section) {
  const Value* v = section.Find("real_commands");
  return !v || pyjson::Truthy(*v);
}

// A stored role is handed back whatever its type, so a caller that compares it as text must test
// IsString first, as MonitorOnly does.
Value RoleOf(const Object* ied) {
  if (!ied) return "off";
  const Value* role = ied->Find("role");
  return role ? *role : Value("off");
}

bool Watched(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return address != "0.0.0.0" && address != "127.0.0.1";
}

// The members are initialised in the order the class declares them: real_clock_ must come before
// clock_, and own_timers_ before timers_, because the references may bind to them.
Manager::Manager(Projects& projects, Runtime& runtime, tools::control::Operator* control,
                 std::string executable, ManagerOptions options)
    : projects_(projects),
      runtime_(runtime),
      control_(control),
      executable_(std::move(executable)),
      spawn_(options.spawn ? options.spawn : tools::worker::Spawner(tools::worker::Spawn)),
      clock_(options.clock ? *options.clock : real_clock_),
      own_timers_(options.timers ? nullptr : std::make_unique<base::TimerQueue>(&clock_)),
      timers_(options.timers ? *options.timers : *own_timers_),
      selected_(clock_) {
  // Built in the body, when the other members exist, because the executor is handed *this.
  executor_ = std::make_unique<Executor>(*this, clock_, timers_);
  // A traffic line also touches the status topic because Status reports the log's last sequence
  // number as traffic_last.
  traffic_.Watch([this] {
    Changed("gateway.traffic");
    Changed("gateway.status");
  });
  commands_.Watch([this] { Changed("gateway.commands"); });
}

Manager::~Manager() {
  bool held;
  {
    std::lock_guard lock(mu_);
    held = process_ != nullptr;
  }
  // Stop may throw a failed halt, and an exception must not leave a destructor. Passing false
  // keeps auto_start as saved, so a later Autostart can bring the gateway up again.
  if (held) {
    try {
      Stop(false);
    } catch (...) {
    }
  }
  // The executor was given timers_, so it is closed while the queue still exists. A queue passed
  // in through the options belongs to the caller and stays open.
  executor_->Close();
  if (own_timers_) own_timers_->Close();
}

// A null process is never serving, even while process_ is null too and the two would compare
// equal.
bool Manager::Serving(const std::shared_ptr<Process>& process) {
  std::lock_guard lock(mu_);
  return process && process == process_;
}

// The function is swapped as a whole behind an atomic shared pointer. An empty one is stored as
// null, which makes WatchAddress skip the watch.
void Manager::SetHasAddress(HasAddressFn fn) {
  has_address_.store(fn ? std::make_shared<const HasAddressFn>(std::move(fn)) : nullptr);
}

void Manager::OnChange(ChangeHook hook) {
  changes_.store(hook ? std::make_shared<const ChangeHook>(std::move(hook)) : nullptr);
}

void Manager::Changed(const std::string& topic) {
  // The loaded pointer keeps the hook alive during the call, even if OnChange replaces it at that
  // moment.
  if (auto hook = changes_.load()) (*hook)(topic);
}

void Manager::Emit(const std::string& name, const ObjectPtr& payload) {
  runtime_.Emit(name, payload);
}

void Manager::Info(const std::string& text) { traffic_.Add(InfoLine(text)); }

// The hook runs after mu_ is released: a listener that calls Status would otherwise lock the same
// non-recursive mutex twice.
void Manager::SetMessage(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    message_ = message;
  }
  Changed("gateway.status");
}

std::string Manager::State() {
  std::lock_guard lock(mu_);
  return state_;
}

bool Manager::Available() const {
  std::error_code ec;
  // With the error_code overload a check that fails counts as "not there" and does not throw.
  return std::filesystem::exists(executable_, ec);
}

// Never hands on a null section, since callers dereference the result at once.
ObjectPtr Manager::Config() {
  ObjectPtr section = projects_.Gateway();
  return section ? section : EmptyGateway();
}

// Kind and value must both match, so the number 1 does not find an IED whose id is the text "1".
ObjectPtr Manager::IED(const Value& id) {
  ListPtr ieds = projects_.IEDs();
  if (!ieds) return nullptr;
  for (const Value& v : *ieds) {
    if (!v.IsObject()) continue;
    const Value* own = v.AsObject()->Find("id");
    if (own && SameValue(*own, id)) return v.AsObject();
  }
  return nullptr;
}

std::map<std::string, ObjectPtr> Manager::IEDIndex() {
  std::map<std::string, ObjectPtr> index;
  ListPtr ieds = projects_.IEDs();
  if (!ieds) return index;
  for (const Value& v : *ieds) {
    if (!v.IsObject()) continue;
    const Value* id = v.AsObject()->Find("id");
    // emplace keeps the first of several IEDs with the same id, the same one that IED() would
    // find. IEDs without a text id are left out.
    if (id && id->IsString()) index.emplace(id->AsString(), v.AsObject());
  }
  return index;
}

// Points taken over at Launch win over the saved list, so a point edited since then is still found
// as it stood when the run began.
ObjectPtr Manager::Point(const Value& id) {
  {
    std::lock_guard lock(mu_);
    auto it = points_.find(id.IsString() ? id.AsString() : std::string());
    if (it != points_.end()) return it->second;
  }
  auto section = Config();
  for (const Value& v : *PointsOf(*section, Text(section, "protocol"))) {
    if (!v.IsObject()) continue;
    const Value* own = v.AsObject()->Find("id");
    if (own && SameValue(*own, id)) return v.AsObject();
  }
  return nullptr;
}

// ---- Start and stop -----------------------------------------------------------------------

ObjectPtr Manager::Start() {
  // Declared before the lifecycle lock, so it fires after that lock is released, and on a throw as
  // well: a refused start also refreshes the page.
  AtExit raise{[this] { Changed("gateway.status"); }};
  Opened opened;
  {
    // Held for the whole launch, otherwise two callers could both find process_ null and each
    // spawn a worker.
    std::lock_guard lifecycle(lifecycle_);
    bool held, failed;
    {
      std::lock_guard lock(mu_);
      held = process_ != nullptr;
      // A worker that died stays in process_ with the state "failed" until someone releases it.
      // Such a run is replaced here, while a live one refuses the start.
      failed = held && state_ == "failed";
    }
    if (held && !failed)
      throw apperr::Error(Kind::kInvalid, "The gateway is already running; stop it first");
    if (failed) {
      // The worker ended unasked: its halt cannot succeed and must not hold up the new run.
      try {
        // A failed halt is thrown only after Release has recorded the stop and cleared the run, so
        // nothing is left half released when it is swallowed.
        Release();
      } catch (const std::exception&) {
      }
    }
    std::shared_ptr<Process> process;
    try {
      opened = Launch(process);
    } catch (...) {
      // Launch may already have claimed an own address in NetworkSettings, so every failed launch
      // has to give it back.
      GiveClaim();
      throw;
    }
  }
  auto section = Config();
  // Set only after the launch succeeded, so a failed start does not switch automatic starting on.
  if (!TruthyKey(*section, "auto_start")) projects_.SaveGateway(With(*section, "auto_start", true));
  auto payload = pyjson::NewObject();
  payload->Set("protocol", opened.protocol)
      .Set("port", opened.answer->Get("port").value_or(Value()))
      .Set("points", static_cast<int64_t>(opened.points->size()));
  Emit("gateway_started", payload);
  return Status();
}

// Fills an empty point list from the project's IEDs and saves it; a list with at least one entry
// is left alone. The section is read again after saving so that Launch goes on with what the
// project now holds.
ObjectPtr Manager::Prepare(ObjectPtr section, const std::string& protocol) {
  if (!PointsOf(*section, protocol)->empty()) return section;
  ListPtr ieds = projects_.IEDs();
  if (!ieds) ieds = pyjson::NewList();
  Proposal proposal = Propose(*ieds, protocol);
  CheckedPoints clean = ValidatePoints(protocol, Value(proposal.points), *ieds);
  const Value* old = section->Find("points");
  // The copy keeps the lists of the other protocols: with lists saved for two others, the saved
  // object then holds three.
  auto points = old && old->IsObject() ? CopyObject(*old->AsObject()) : pyjson::NewObject();
  points->Set(protocol, clean.points);
  projects_.SaveGateway(With(*section, "points", points));
  return Config();
}

// Asks the worker what it can do before telling it to listen, so an outdated program is refused
// before any port is opened. Throws leave the closing of the process to Launch.
ObjectPtr Manager::Open(Process& process, const std::string& protocol, const ObjectPtr& settings,
                        const ListPtr& points) {
  Value hello = process.Request("hello", kHelloTimeout, nullptr);
  for (const char* cap :
       {"gateway_iec104", "gateway_modbus", "gateway_dnp3", "commands_via_backend"}) {
    if (!tools::control::HasCapability(hello, cap))
      throw apperr::Error(Kind::kUnavailable,
                          "The gateway program is outdated; rebuild the native programs");
  }
  // Lack of typed commands is no reason to refuse by itself; it matters only if the list holds
  // typed points. The flag also goes into the start request.
  bool typed = tools::control::HasCapability(hello, "typed_commands");
  if (!typed && HasTypedPoints(*points))
    throw apperr::Error(Kind::kUnavailable,
                        "The gateway program is too old for tap position, step and set point "
                        "points; rebuild the native programs");
  auto request = StartRequest(protocol, settings, points, typed);
  Value answer = process.Request("start", kStartTimeout, request.get());
  // An answer that is no object becomes an empty one, so Launch can look up "bind" and "port"
  // without a null check.
  return answer.IsObject() ? answer.AsObject() : pyjson::NewObject();
}

// The point list, settings and listen address are settled before the spawn, so a refusal there
// leaves no process to close. Called with lifecycle_ held; on a throw Start gives the address
// claim back.
Manager::Opened Manager::Launch(std::shared_ptr<Process>& process) {
  if (!Available())
    throw apperr::Error(Kind::kUnavailable,
                        "The gateway program (tavrin_gateway) is not built yet; rebuild the "
                        "native programs");
  ObjectPtr section = Config();
  const Value* role_value = section->Find("role");
  bool converter_role =
      role_value && role_value->IsString() && role_value->AsString() == "converter";
  // In the converter role the saved list is not filled with a proposal, because the converter
  // supplies the points.
  if (!converter_role) section = Prepare(section, Text(section, "protocol"));
  Opened opened;
  opened.protocol = Text(section, "protocol");
  const std::string& protocol = opened.protocol;

  Converter* converter = converter_.load();
  if (converter_role && converter) {
    auto mapped = converter->Points(protocol);
    opened.points = mapped.points ? mapped.points : pyjson::NewList();
    opened.problems = std::move(mapped.notes);
  } else {
    ListPtr ieds = projects_.IEDs();
    if (!ieds) ieds = pyjson::NewList();
    CheckedPoints checked = ValidatePoints(protocol, Value(PointsOf(*section, protocol)), *ieds);
    opened.points = checked.points;
    opened.problems = std::move(checked.problems);
  }
  // Still possible after Prepare: there may be nothing to propose, or the checks may leave no
  // point over.
  if (opened.points->empty())
    throw apperr::Error(Kind::kInvalid,
                        "The point list is empty. Press 'Propose from IEDs' or import a CSV point "
                        "list first.");

  Value sent_settings;
  if (const Value* all = section->Find("settings"); all && all->IsObject())
    sent_settings = all->AsObject()->Get(protocol).value_or(Value());
  ObjectPtr settings = ValidateSettings(protocol, sent_settings);
  // Comes after the validation because it adds bind and the allowed address to settings already
  // checked. This is the step that can claim an own address.
  settings =
      NetworkSettings(*section, settings, ListenAddress(section->Get("listen").value_or(Value())));

  auto index = IEDIndex();
  auto worker_points = pyjson::NewList();
  for (const Value& v : *opened.points) {
    const ObjectPtr& p = v.AsObject();
    auto it = index.find(Text(p, "ied"));
    // The monitor-only decision is passed to the worker point by point as it stands now. An IED
    // missing from the index is passed as null.
    worker_points->push_back(
        NativePoint(*p, MonitorOnly(*p, *section, it == index.end() ? nullptr : it->second.get())));
  }

  process = spawn_(executable_, [this](const ObjectPtr& event) { Event(event); });
  try {
    opened.answer = Open(*process, protocol, settings, worker_points);
  } catch (...) {
    // process_ is not set yet, so Release would not find this worker; it must be closed here.
    process->Close();
    throw;
  }
  // Address and port are taken from the worker's answer, so messages and the watch use what was
  // really opened.
  const Value* bound = opened.answer->Find("bind");
  std::string listen = Plain(bound) + ":" + Plain(opened.answer->Find("port"));

  // The own values must be loaded before the syncer starts, since it reads them through
  // source.own.
  own_.Reset(*opened.points);
  SyncSource source;
  source.runtime = &runtime_;
  // Looked up on each call and not copied once, so a converter set later, or IEDs changed during
  // the run, reach the running syncer.
  source.converter = [this] { return converter_.load(); };
  source.own = [this](const std::string& id) { return own_.Get(id); };
  source.ieds = [this] { return IEDIndex(); };
  source.set_message = [this](const std::string& m) { SetMessage(m); };
  auto sync = std::make_shared<Syncer>(std::move(source), process, *opened.points, clock_, timers_);
  auto watch = WatchAddress(process, Plain(bound), listen);
  {
    // One locked block publishes the whole run, so Status cannot show the new state with the
    // clients or problems of the run before.
    std::lock_guard lock(mu_);
    process_ = process;
    opened_ = opened.answer;
    problems_ = opened.problems;
    clients_.clear();
    points_.clear();
    order_.clear();
    for (const Value& v : *opened.points) {
      std::string id = Text(v.AsObject(), "id");
      points_[id] = v.AsObject();
      order_.push_back(id);
    }
    state_ = "running";
    message_ = "Listening on " + listen;
    sync_ = sync;
    gone_ = false;
    watch_ = watch;
  }
  Info("Gateway started: " + protocol + " on " + listen + " with " +
       std::to_string(opened.points->size()) + " points");
  // Started after sync_ is published, so a worker failure from here on can halt it, and outside
  // mu_, because its set_message callback takes that lock.
  sync->Start();
  return opened;
}

// Call with lifecycle_ held and mu_ free. It also works with nothing held: it then just resets the
// state, own values and claim.
void Manager::Release() {
  std::shared_ptr<Process> process;
  std::shared_ptr<Syncer> sync;
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mu_);
    // Moving the fields out first makes Serving false at once for this worker and lets the slow
    // steps below run without mu_.
    process = std::move(process_);
    sync = std::move(sync_);
    watch = std::move(watch_);
    process_.reset();
    sync_.reset();
    watch_.reset();
    gone_ = false;
  }
  if (watch) {
    std::unique_lock lock(watch->m);
    watch->stopped = true;
    if (watch->id) timers_.Cancel(watch->id);
    // Cancel does not undo a tick already under way, so wait for it; the wait frees watch->m,
    // which the tick needs to finish. mu_ must not be held here, because the tick may take it in
    // AddressChanged.
    watch->cv.wait(lock, [&] { return !watch->running; });
  }
  // The syncer and the executor both work with the process, so they are ended before it is told to
  // halt.
  if (sync) sync->Close();
  executor_->Drain();
  if (process) {
    try {
      process->Request("halt", kHaltTimeout, nullptr);
    } catch (const std::exception& e) {
      // After a failed halt the worker is closed anyway and the run counts as stopped. The state,
      // own values and claim are cleaned up before the rethrow, because the code below is then
      // skipped.
      process->Close();
      {
        std::lock_guard lock(mu_);
        state_ = "stopped";
        message_ = std::string("The gateway program did not stop cleanly: ") + e.what();
        clients_.clear();
      }
      own_.Reset(List{});
      GiveClaim();
      throw;
    }
    process->Close();
    Info("Gateway stopped");
    Emit("gateway_stopped", pyjson::NewObject());
  }
  {
    std::lock_guard lock(mu_);
    state_ = "stopped";
    message_.clear();
    clients_.clear();
  }
  own_.Reset(List{});
  // Given back last, when the worker that listened on the address is already closed.
  GiveClaim();
}

ObjectPtr Manager::Stop(bool user) {
  AtExit raise{[this] { Changed("gateway.status"); }};
  // Saved before anything is taken apart, so a failed store leaves the gateway running.
  if (user) {
    auto section = Config();
    if (TruthyKey(*section, "auto_start"))
      projects_.SaveGateway(With(*section, "auto_start", false));
  }
  {
    std::lock_guard lifecycle(lifecycle_);
    // With no worker held this still turns a "failed" left by Autostart into "stopped".
    Release();
  }
  return Status();
}

void Manager::Autostart() {
  bool held;
  {
    std::lock_guard lock(mu_);
    held = process_ != nullptr;
  }
  if (held || !TruthyKey(*Config(), "auto_start")) return;
  try {
    Start();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      // If Launch threw, process_ is still null, so the next Start skips Release and launches
      // directly.
      state_ = "failed";
      message_ = std::string("Automatic start failed: ") + e.what();
    }
    Changed("gateway.status");
  }
}

// The pointer is copied under mu_ and used after it, so the syncer outlives a Release that runs at
// the same time and may itself call back into SetMessage.
void Manager::ProjectChanged() {
  std::shared_ptr<Syncer> sync;
  {
    std::lock_guard lock(mu_);
    sync = sync_;
  }
  if (sync) sync->MarkAll();
  Changed("gateway.points");
}

void Manager::MarkRemote() {
  std::shared_ptr<Syncer> sync;
  {
    std::lock_guard lock(mu_);
    sync = sync_;
  }
  if (sync) sync->MarkRemote();
  // In the converter role Table comes from the converter, so a remote change has to refresh the
  // page.
  if (Text(Config(), "role") == "converter") Changed("gateway.points");
}

// ---- Worker events and the address watch --------------------------------------------------

void Manager::Event(const ObjectPtr& event) {
  if (!event) return;
  std::string name = Text(event, "event");
  if (name == "gw_traffic") {
    traffic_.Add(TrafficLine(*event));
  } else if (name == "gw_client") {
    std::string peer = Plain(event->Find("peer"));
    {
      std::lock_guard lock(mu_);
      // Any state other than "open" removes the peer. Peers form a set, so two opens with the same
      // text count as one client.
      if (Text(event, "state") == "open") {
        clients_.insert(peer);
      } else {
        clients_.erase(peer);
      }
    }
    Changed("gateway.status");
  } else if (name == "gw_command") {
    std::shared_ptr<Process> process;
    {
      std::lock_guard lock(mu_);
      // The executor gets the worker held at the moment the command arrived; this is null once
      // Release has begun.
      process = process_;
    }
    executor_->Submit(process, event);
  } else if (name == "worker_failed") {
    std::shared_ptr<Syncer> sync;
    {
      std::lock_guard lock(mu_);
      // process_ is kept on purpose: "failed" with a held process is how Start recognises a run it
      // must release first.
      state_ = "failed";
      const std::string* reason = native::CeilingReason(*event);
      message_ = reason ? *reason + ". Press Start again."
                        : "The gateway program stopped unexpectedly. Press Start again.";
      // A dead worker serves no master, and no closing event of its connections will come.
      clients_.clear();
      sync = sync_;
    }
    // Called outside mu_, like the other calls into the syncer.
    if (sync) sync->Halt();
    Changed("gateway.status");
  }
}

// Returns null when no address check is set or the address needs no watching; Release then skips
// its waiting step. Otherwise the first check comes one kWatchTick, 2 s, after the start.
std::shared_ptr<Manager::Watch> Manager::WatchAddress(const std::shared_ptr<Process>& process,
                                                      const std::string& address,
                                                      const std::string& listen) {
  auto has = has_address_.load();
  if (!has || !Watched(address)) return nullptr;
  auto watch = std::make_shared<Watch>();
  watch->process = process;
  watch->address = address;
  watch->listen = listen;
  // Each tick re-arms the next one until the watch is stopped.
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [this, watch, has, arm_weak = std::weak_ptr<std::function<void()>>(arm)] {
    {
      std::lock_guard lock(watch->m);
      if (watch->stopped) return;
      // Set under the same lock that guards stopped: either Release sees running and waits, or the
      // tick sees stopped and returns.
      watch->running = true;
    }
    bool changed = false;
    try {
      // If the check throws, present stays as it was, so a failed query is reported neither as
      // gone nor as back.
      bool present = (*has)(watch->address);
      changed = present != watch->present;
      watch->present = present;
    } catch (const std::exception&) {
    }
    // Reports changes only: present, present, gone, gone, present gives two calls. watch->m is
    // free here, so Release can set stopped meanwhile.
    if (changed) AddressChanged(watch->process, watch->address, watch->listen, watch->present);
    std::lock_guard lock(watch->m);
    watch->running = false;
    if (!watch->stopped) {
      // The function holds only a weak pointer to itself, since a strong one would form a cycle
      // and never be freed. The queued timer task owns the strong one.
      if (auto again = arm_weak.lock())
        watch->id = timers_.After(kWatchTick, [again] { (*again)(); });
    }
    watch->cv.notify_all();
  };
  // Held while arming, so a very early tick cannot store its own id before this one is written.
  std::lock_guard lock(watch->m);
  watch->id = timers_.After(kWatchTick, [arm] { (*arm)(); });
  return watch;
}

void Manager::AddressChanged(const std::shared_ptr<Process>& process, const std::string& address,
                             const std::string& listen, bool present) {
  std::string message;
  if (present) {
    message = "Listening on " + listen;
  } else {
    // The advice differs because only an own address is put back on the card by the next Start.
    // Built before taking mu_, as Config reads the project.
    bool own = IsOwnAddress(*Config(), address);
    message = "Address gone: " + address +
              " is no longer on this PC (it was taken off its network card), so SCADA cannot "
              "connect to the gateway. " +
              (own ? "Press Stop, then Start: Trevalinor puts the address back on the lab card."
                   : "Give the card its address back in the network settings of this PC, then "
                     "press Stop and Start.");
  }
  {
    std::lock_guard lock(mu_);
    // A late tick of an earlier run, or one after a worker failure, must not overwrite the current
    // message.
    if (process_ != process || state_ != "running") return;
    message_ = message;
    gone_ = !present;
  }
  Info(present ? "Address " + address + " is back on this PC"
               : "Address " + address + " is gone from this PC; SCADA cannot connect");
  auto payload = pyjson::NewObject();
  payload->Set("address", address).Set("message", message);
  Emit(present ? "gateway_address_back" : "gateway_address_gone", payload);
  Changed("gateway.status");
}

// ---- Commands and own values -------------------------------------------------------------

ObjectPtr Manager::Send(const std::string& point_id, const Value& value) {
  // Shaped as a command record with "manual" as its protocol, so the executor can handle it like
  // any other command.
  Object command;
  command.Set("point_id", point_id)
      .Set("value", value)
      .Set("protocol", "manual")
      .Set("peer", "this page");
  Outcome out = executor_->Run(command);
  auto answer = pyjson::NewObject();
  answer->Set("ok", out.ok).Set("reason", out.reason);
  return answer;
}

// Searches just the saved list, unlike Point, and does not test the source; SetOwnValue does that
// itself.
ObjectPtr Manager::SavedPoint(const std::string& id) {
  auto section = Config();
  for (const Value& v : *PointsOf(*section, Text(section, "protocol"))) {
    if (!v.IsObject()) continue;
    const Value* own = v.AsObject()->Find("id");
    if (own && own->IsString() && own->AsString() == id) return v.AsObject();
  }
  return nullptr;
}

// Refuses before changing anything: the point must be saved, be an own point, be no command, and
// the value must fit its kind.
ObjectPtr Manager::SetOwnValue(const std::string& point_id, const Value& value) {
  ObjectPtr point = SavedPoint(point_id);
  if (!point || !OwnPoint(*point))
    throw apperr::Error(
        Kind::kInvalid,
        "This own point is not in the saved point list. Press Save point list first.");
  std::string kind = Text(point, "kind");
  if (kind.starts_with("command_"))
    throw apperr::Error(Kind::kInvalid,
                        "A command point has no value to type in; use its Send buttons.");
  auto [normal, problem] = OwnValue(kind, value);
  if (!problem.empty())
    throw apperr::Error(Kind::kInvalid, "The value was not changed: " + problem);
  ApplyOwn({{point_id, normal}});
  // Read again so the row shows the saved value; if the point was removed meanwhile, the earlier
  // copy serves.
  ObjectPtr now = SavedPoint(point_id);
  return OwnRow(now ? *now : *point);
}

void Manager::ApplyOwn(const std::map<std::string, Value>& values) {
  AtExit raise{[this] { Changed("gateway.points"); }};
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  std::vector<std::string> held;
  for (const auto& [id, v] : values)
    if (own_.Set(id, v, now)) held.push_back(id);
  std::shared_ptr<Syncer> sync;
  {
    std::lock_guard lock(mu_);
    sync = sync_;
  }
  if (sync && !held.empty()) sync->MarkOwn(held);

  // Covers reading, changing and saving as one step. Without it, two calls setting p1 and p2 could
  // both start from the old list, and the later save would undo the earlier value.
  std::lock_guard persist(persist_);
  auto section = Config();
  std::string protocol = Text(section, "protocol");
  auto list = pyjson::NewList();
  bool replaced = false;
  for (const Value& v : *PointsOf(*section, protocol)) {
    if (v.IsObject() && OwnPoint(*v.AsObject())) {
      auto it = values.find(Text(v.AsObject(), "id"));
      if (it != values.end()) {
        list->push_back(With(*v.AsObject(), "value", it->second));
        replaced = true;
        continue;
      }
    }
    list->push_back(v);
  }
  // No own point of the current protocol matched, so the project is not written.
  if (!replaced) return;
  const Value* old = section->Find("points");
  auto points = old && old->IsObject() ? CopyObject(*old->AsObject()) : pyjson::NewObject();
  points->Set(protocol, list);
  projects_.SaveGateway(With(*section, "points", points));
}

// ---- Views --------------------------------------------------------------------------------

ObjectPtr Manager::Status() {
  // Read before mu_ is taken, because that lock is never held across a project call.
  auto section = Config();
  std::string state, message;
  std::vector<std::string> problems;
  std::set<std::string> clients;
  ObjectPtr opened;
  bool gone;
  {
    std::lock_guard lock(mu_);
    state = state_;
    message = message_;
    problems = problems_;
    clients = clients_;
    gone = gone_;
    // opened_ outlives Release, so it is shown only while a worker is held.
    if (process_) opened = opened_;
  }
  auto client_list = pyjson::NewList();
  for (const auto& c : clients) client_list->push_back(c);
  auto problem_list = pyjson::NewList();
  for (const auto& p : problems) problem_list->push_back(p);
  auto s = pyjson::NewObject();
  s->Set("state", state)
      .Set("message", message)
      .Set("opened", opened ? Value(opened) : Value())
      .Set("protocol", section->Get("protocol").value_or(Value()))
      .Set("listen", section->Get("listen").value_or(Value()))
      .Set("clients", client_list)
      .Set("problems", problem_list)
      .Set("run_state", runtime_.RunState())
      .Set("available", Available())
      .Set("traffic_last", traffic_.Sequence())
      .Set("real_commands", section->Get("real_commands").value_or(true))
      .Set("auto_start", section->Get("auto_start").value_or(false))
      .Set("role", section->Get("role").value_or("gateway"));
  // The key is left out when the address is present. The state is tested too because gone_ stays
  // set when the worker fails.
  if (gone && state == "running") s->Set("address_gone", true);
  return s;
}

ObjectPtr Manager::OwnRow(const Object& point) {
  auto row = CopyObject(point);
  row->Set("ied_name", "Own point").Set("ied_role", "own").Set("monitor_only", false);
  std::string kind = Text(&point, "kind");
  Value saved = point.Get("value").value_or(Value());
  // A command point has no current value, so the row shows its saved value as text and gets no
  // online flag.
  if (kind.starts_with("command_")) {
    row->Set("value_text", CommandText(kind, saved));
    return row;
  }
  // The value of the running store is asked for first, with the saved one handed along for an id
  // the store does not hold.
  Sample s = own_.Current(Text(&point, "id"), saved);
  row->Set("value", s.value).Set("value_text", Display(point, s)).Set("online", true);
  return row;
}

ListPtr Manager::Table(const std::string& protocol) {
  auto section = Config();
  Converter* converter = converter_.load();
  if (converter && Text(section, "role") == "converter") return converter->Table(protocol);
  // Run state and IED index are fetched once, so one table is built from a single reading of both.
  std::string run_state = runtime_.RunState();
  auto index = IEDIndex();
  auto rows = pyjson::NewList();
  for (const Value& v : *PointsOf(*section, protocol)) {
    if (!v.IsObject()) continue;
    const Object& point = *v.AsObject();
    if (OwnPoint(point)) {
      rows->push_back(OwnRow(point));
      continue;
    }
    auto it = index.find(Text(&point, "ied"));
    const Object* ied = it == index.end() ? nullptr : it->second.get();
    auto row = CopyObject(point);
    // A point whose IED no longer exists keeps its row, with the name "?" and the role "off".
    row->Set("ied_name", ied ? ied->Get("name").value_or(Value()) : Value("?"))
        .Set("ied_role", RoleOf(ied))
        .Set("monitor_only", MonitorOnly(point, *section, ied));
    if (!Text(&point, "kind").starts_with("command_")) {
      Sample s = SampleOf(Text(&point, "id"), Text(&point, "ied"), Text(&point, "ref"), ied,
                          run_state, runtime_);
      row->Set("value_text", Display(point, s)).Set("online", s.source_ok);
    }
    rows->push_back(row);
  }
  return rows;
}

// Address and kind together identify a point, and the first match in the saved list wins. Without
// a match the result is returned with nothing filled in.
masterpoints::Mapped Manager::Mapped(const std::string& protocol, int64_t address,
                                     const std::string& kind) {
  masterpoints::Mapped m;
  auto section = Config();
  const Object* point = nullptr;
  // Kept in a local because point below is a raw pointer into this list.
  ListPtr points = PointsOf(*section, protocol);
  for (const Value& v : *points) {
    if (!v.IsObject()) continue;
    const Value* a = v.AsObject()->Find("address");
    if (a && a->IsInt() && a->AsInt() == address && Text(v.AsObject(), "kind") == kind) {
      point = v.AsObject().get();
      break;
    }
  }
  if (!point) return m;
  m.found = true;
  const Value* scale = point->Find("scale");
  // A missing scale, or one that cannot be read as a number, counts as 1.0.
  m.scale = scale ? pt::Float(*scale).value_or(1.0) : 1.0;
  if (OwnPoint(*point)) {
    m.online = true;
    m.value = own_.Current(Text(point, "id"), point->Get("value").value_or(Value())).value;
    m.source = "made-up value of the gateway";
    return m;
  }
  std::string ied_id = Text(point, "ied");
  ObjectPtr ied = IED(ied_id);
  Sample s = SampleOf(Text(point, "id"), ied_id, Text(point, "ref"), ied.get(), runtime_.RunState(),
                      runtime_);
  m.online = s.source_ok;
  m.value = s.value;
  std::string name = Text(ied, "name");
  // An IED named "Bay 1" with the ref "X" gives "Bay 1 X"; without a name the id takes its place.
  m.source = (name.empty() ? ied_id : name) + " " + Text(point, "ref");
  return m;
}

}  // namespace gateway::service
