/*
 * Runs the master side of the link: it starts a worker process, has it connect to the configured
 * device, and keeps the received points, status and traffic for the views. Connect opens the link
 * and leaves the first read to a thread; after that a chain of one-shot timers asks periodically
 * and reconnects a lost link. Disconnect sets the connection's latch, which ends that chain, and
 * then ends the worker. lifecycle_ keeps connecting and disconnecting apart, mu_ guards the link
 * state, and tasks_mu_ guards the threads and armed timers. Change hooks are called with mu_
 * released, because they may ask for the status, which takes it.
 */
#include "gateway/service/master.h"

#include <filesystem>

#include "apperr/error.h"
#include "gateway/master.h"
#include "gateway/settings.h"
#include "tools/control/control.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;
using apperr::Kind;
using tools::worker::Process;

namespace {

// The capability is what the worker's hello must list before Handshake goes on; the name is for
// messages to the user.
struct ProtocolFacts {
  std::string_view protocol, capability, name, ask;
};
constexpr ProtocolFacts kProtocols[] = {
    {"iec104", "master_iec104", "IEC 104", "General interrogation"},
    {"dnp3", "master_dnp3", "DNP3", "Integrity poll"},
    {"modbus", "master_modbus", "Modbus TCP", "Reading the ranges"},
};

// Null for an unknown protocol. Handshake turns that into an error, so Open may use the result
// unchecked once the handshake has passed.
const ProtocolFacts* FactsOf(std::string_view protocol) {
  for (const auto& f : kProtocols)
    if (f.protocol == protocol) return &f;
  return nullptr;
}

// The section's protocol text (empty when none) and that protocol's settings object, or null.
std::pair<std::string, ObjectPtr> SettingsOf(const Object& section) {
  std::string protocol = Text(&section, "protocol");
  ObjectPtr settings;
  if (const Value* all = section.Find("settings"); all && all->IsObject()) {
    if (const Value* s = all->AsObject()->Find(protocol); s && s->IsObject()) settings = s->AsObject();
  }
  return {protocol, settings};
}

// A null object and a missing key both give a null value, so the views need no checks of their
// own.
Value Stored(const Object* o, std::string_view key) {
  if (!o) return Value();
  return o->Get(key).value_or(Value());
}

}  // namespace

// A task of its own: the first read after a Connect.
struct Master::Task {
  // Set as the thread's last step, so ReapTasks joins threads that are about to return and does
  // not wait for a read.
  std::atomic<bool> done{false};
  std::thread thread;
};

// Host and local address are stored in the section, outside the protocol's settings, so they are
// added here for the worker. An empty local address is left out.
ObjectPtr WorkerSettings(const Object& validated, const Object& section) {
  auto out = CopyObject(validated);
  out->Set("host", Stored(&section, "host"));
  std::string local = Text(&section, "local");
  if (!local.empty()) out->Set("local", local);
  return out;
}

// Allows the worker 10 seconds beyond its own t0, so it can report a failed connect before the
// request itself times out: t0 of 30 gives 40 seconds. Without t0 the limit is 20 seconds, and a
// t0 that is no integer counts as 0 and gives 10.
std::chrono::seconds ConnectTimeout(const Object& settings) {
  const Value* t0 = settings.Find("t0");
  if (!t0) return std::chrono::seconds(20);
  int64_t v = t0->IsInt() ? t0->AsInt() : 0;
  return std::chrono::seconds(v + 10);
}

// Timers passed in the options serve both the keep and the cyclic work, and no own queues are
// made. Otherwise each gets a queue owned by this object, which the destructor closes.
Master::Master(Projects& projects, EmitFn emit, std::string executable, MasterOptions options)
    : projects_(projects),
      emit_(std::move(emit)),
      executable_(std::move(executable)),
      spawn_(options.spawn ? options.spawn : tools::worker::Spawner(tools::worker::Spawn)),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      keep_timers_own_(options.timers ? nullptr : std::make_unique<base::TimerQueue>(&clock_)),
      cyclic_timers_own_(options.timers ? nullptr : std::make_unique<base::TimerQueue>(&clock_)),
      keep_timers_(options.timers ? *options.timers : *keep_timers_own_),
      cyclic_timers_(options.timers ? *options.timers : *cyclic_timers_own_),
      failures_(pyjson::NewList()),
      stopping_(std::make_shared<base::Latch>()),
      network_(MasterNetwork::Parts{[this] { return Config(); },
                                    [this](const ObjectPtr& section) { Save(section); },
                                    [this] { return Busy(); }, [this] { return projects_.IEDs(); }}),
      cyclic_(*this, cyclic_timers_) {
  // A new traffic line changes the status too, because Status reports the last sequence number.
  traffic_.Watch([this] {
    Changed("master.traffic");
    Changed("master.status");
  });
  commands_.Watch([this] { Changed("master.commands"); });
}

// Ends whatever could still call into this object before its members go. The link is ended before
// the threads are joined, so that an ask in progress is cut short and the join does not wait for
// it.
Master::~Master() {
  cyclic_.Close();
  if (Busy()) {
    // An exception leaving a destructor would end the program. The false keeps auto_connect as
    // stored, since no user asked for this disconnect.
    try {
      Disconnect(false);
    } catch (...) {
    }
  }
  probe_.Close();
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& t : tasks_)
      if (t->thread.joinable()) t->thread.join();
    tasks_.clear();
  }
  if (keep_timers_own_) keep_timers_own_->Close();
  if (cyclic_timers_own_) cyclic_timers_own_->Close();
  std::set<base::TimerQueue::Id> armed;
  {
    std::lock_guard lock(tasks_mu_);
    armed.swap(armed_);
  }
  // A queue passed in from outside lives on, and its timers capture this object, so those still
  // armed are cancelled one by one. This is done without tasks_mu_, which the timer's own callback
  // takes.
  for (auto id : armed) keep_timers_.Cancel(id);
}

void Master::OnChange(ChangeHook hook) {
  changes_.store(hook ? std::make_shared<const ChangeHook>(std::move(hook)) : nullptr);
}

void Master::SetOnValues(std::function<void()> on_values) {
  on_values_.store(on_values ? std::make_shared<const std::function<void()>>(std::move(on_values))
                             : nullptr);
}

void Master::Changed(const std::string& topic) {
  // The loaded pointer keeps the hook alive during the call, even if OnChange replaces it on
  // another thread meanwhile.
  if (auto hook = changes_.load()) (*hook)(topic);
}

void Master::Emit(const std::string& name, const ObjectPtr& payload) {
  if (emit_) emit_(name, payload);
}

void Master::Info(const std::string& text) { traffic_.Add(InfoLine(text)); }

bool Master::Available() const {
  std::error_code ec;
  // The error_code form does not throw on a path that cannot be examined; the program then counts
  // as not available.
  return std::filesystem::exists(executable_, ec);
}

double Master::Now() const {
  return std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();
}

base::TimerQueue::Id Master::Arm(base::TimerQueue& queue, std::chrono::nanoseconds delay,
                                 std::function<void()> fn) {
  // The id is known only once armed; the timer looks it up under the same lock.
  auto id_box = std::make_shared<base::TimerQueue::Id>(0);
  // Held across After and the insert, so a timer that fires at once waits until its id is
  // recorded. Otherwise it would erase nothing, and the insert would then leave a dead id in
  // armed_.
  std::lock_guard lock(tasks_mu_);
  base::TimerQueue::Id id = queue.After(delay, [this, id_box, fn = std::move(fn)] {
    {
      std::lock_guard lock(tasks_mu_);
      armed_.erase(*id_box);
    }
    // Called after the lock is released, because the function may arm the next timer, which takes
    // tasks_mu_ again.
    fn();
  });
  *id_box = id;
  if (id) armed_.insert(id);
  return id;
}

// Finished tasks are moved out under the lock and joined outside it, so others can use tasks_mu_
// during the joins.
void Master::ReapTasks() {
  std::list<std::unique_ptr<Task>> done;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done)
    if (t->thread.joinable()) t->thread.join();
}

// ---- the master section ----------------------------------------------------------------

ObjectPtr Master::GatewaySection() {
  ObjectPtr section = projects_.Gateway();
  return section ? section : EmptyGateway();
}

// A master entry that is missing, not an object or empty gives the default section, so callers do
// not have to check for null.
ObjectPtr Master::Config() {
  ObjectPtr section = projects_.Gateway();
  if (section) {
    const Value* m = section->Find("master");
    if (m && m->IsObject() && m->AsObject()->Len() > 0) return m->AsObject();
  }
  return EmptyMaster();
}

// Replaces the "master" key of the gateway section; the gateway's own settings in it stay.
void Master::Save(const ObjectPtr& section) {
  projects_.SaveGateway(With(*GatewaySection(), "master", section));
}

// ---- the link -----------------------------------------------------------------------------

bool Master::Busy() {
  std::lock_guard lock(mu_);
  // True as long as a worker is attached, even when its link is lost or it has failed. LinkOpen
  // tells whether the device can be reached.
  return process_ != nullptr;
}

bool Master::LinkOpen() {
  std::lock_guard lock(mu_);
  return link_open_;
}

// The returned pointer keeps the worker object alive for the caller after mu_ is released, even if
// a Disconnect detaches it in between.
std::shared_ptr<Process> Master::ActiveProcess() {
  std::lock_guard lock(mu_);
  if (process_ && link_open_) return process_;
  throw apperr::Error(Kind::kInvalid, "Not connected to the device; press Connect first");
}

void Master::SetMessage(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    message_ = message;
  }
  // Outside the lock, since a hook that asks for the status would otherwise wait for mu_ on the
  // same thread.
  Changed("master.status");
}

// The capability is checked before the connect request, so a worker without this protocol gives a
// clear message. On a throw the worker is still running, and the caller closes it.
Value Master::Handshake(Process& process, const std::string& protocol,
                        const ObjectPtr& settings) {
  Value hello = process.Request("hello", kMasterHelloTimeout, nullptr);
  const ProtocolFacts* facts = FactsOf(protocol);
  if (!facts || !tools::control::HasCapability(hello, facts->capability))
    throw apperr::Error(Kind::kUnavailable,
                        "Trevalinor cannot act as " +
                            std::string(facts ? facts->name : std::string_view(protocol)) +
                            " master in this build yet");
  Object args;
  args.Set("protocol", protocol).Set("settings", settings);
  return process.Request("connect", ConnectTimeout(*settings), &args);
}

// Connect calls this with lifecycle_ held. The new worker is attached to the object only after the
// handshake has succeeded, so a failure before that leaves process_ null.
Master::Opened Master::Open() {
  bool held, failed;
  {
    std::lock_guard lock(mu_);
    held = process_ != nullptr;
    failed = held && state_ == "failed";
  }
  if (held && !failed)
    throw apperr::Error(Kind::kInvalid, "Already connected; press Disconnect first");
  // The worker ended unasked: end it as Disconnect would, then connect anew.
  if (failed) Detach();
  if (!Available())
    throw apperr::Error(Kind::kUnavailable,
                        "The master program (tavrin_master) is not built yet; rebuild the native "
                        "programs");
  Opened opened;
  opened.section = Config();
  auto [protocol, settings] = SettingsOf(*opened.section);
  opened.protocol = protocol;
  opened.host = Text(opened.section, "host");
  if (opened.host.empty())
    throw apperr::Error(Kind::kInvalid, "Type the address of the gateway, RTU or outstation first");
  ObjectPtr validated = ValidateMasterSettings(Value(protocol), settings ? Value(settings) : Value());
  opened.port = validated->Get("port").value_or(Value());
  network_.EnsureOwn(*opened.section);

  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // The number ties each event to the worker that sent it. Detach sets generation_ to 0, which
    // no worker gets as the counter starts rising before use, so late events of an ended worker
    // can be told apart.
    generation = ++next_generation_;
  }
  std::shared_ptr<Process> process =
      spawn_(executable_, [this, generation](const ObjectPtr& e) { OnEvent(generation, e); });
  process->SetPeer(opened.host);
  try {
    Handshake(*process, protocol, WorkerSettings(*validated, *opened.section));
  } catch (...) {
    // The worker is not in process_ yet, so Detach could not end it; it has to be closed here
    // before the error goes on.
    process->Close();
    std::rethrow_exception(network_.WithNetworkNote(std::current_exception()));
  }

  {
    auto device = pyjson::NewList();
    device->push_back(Value(protocol));
    device->push_back(Value(opened.host));
    device->push_back(opened.port);
    // The received table is tied to protocol, host and port, in this order. TableFor builds the
    // same triple from the section to decide whether the table still belongs to the configured
    // device.
    received_.ForDevice(device);
  }
  std::string address = opened.host + ":" + Plain(opened.port);
  // Each connection gets a latch of its own, so setting an old one stops the timers of that
  // connection and not those of a newer one.
  auto stopping = std::make_shared<base::Latch>();
  {
    // Changed together under one lock, so that no reader sees the new worker with the old state.
    std::lock_guard lock(mu_);
    process_ = process;
    generation_ = generation;
    link_open_ = true;
    state_ = "connected";
    message_ = "Connected to " + address;
    stopping_ = stopping;
  }
  Info(std::string(FactsOf(protocol)->name) + " master connected to " + address);
  ArmKeep(stopping);
  return opened;
}

ObjectPtr Master::Connect() {
  // Declared ahead of the lifecycle lock's scope, so the hooks run after that lock is released,
  // and on a failed connect as well.
  AtExit raise{[this] {
    Changed("master.status");
    Changed("master.points");
  }};
  Opened opened;
  {
    std::lock_guard lifecycle(lifecycle_);
    try {
      opened = Open();
    } catch (...) {
      network_.GiveBack();
      throw;
    }
  }
  // Saved once the link is open, so a connect that fails does not turn on automatic connecting.
  // When the flag is already set, the save is skipped.
  if (!TruthyKey(*opened.section, "auto_connect")) Save(With(*opened.section, "auto_connect", true));
  auto payload = pyjson::NewObject();
  payload->Set("protocol", opened.protocol).Set("host", opened.host).Set("port", opened.port);
  Emit("master_connected", payload);

  ReapTasks();
  // Counted here and not in the thread, so that WaitAsked right after Connect, as in Autoconnect,
  // cannot run before the ask has been announced.
  BeginAsk();
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(std::move(task));
    // Started with tasks_mu_ held, so ReapTasks cannot see the entry before its thread is
    // assigned. An exception leaving the thread would end the program; it is swallowed, and EndAsk
    // still runs.
    t->thread = std::thread([this, t] {
      try {
        AskAll();
      } catch (...) {
      }
      EndAsk();
      t->done.store(true);
    });
  }
  return Status();
}

// A worker busy with an ask is killed if it supports that; otherwise it is asked to stop, and a
// failure of that request is ignored. Either way it is closed at the end.
void Master::End(const std::shared_ptr<Process>& process) {
  int64_t asking;
  {
    std::lock_guard lock(mu_);
    asking = asking_;
  }
  // A stop would wait behind the ask on the worker's request loop.
  auto* killer = dynamic_cast<tools::worker::Killer*>(process.get());
  if (asking > 0 && killer) {
    killer->Kill();
  } else {
    try {
      process->Request("stop", kMasterHelloTimeout, nullptr);
    } catch (const std::exception&) {
    }
  }
  process->Close();
}

// Returns whether a worker was attached. The pointer is taken out under mu_, so a second call
// finds none and announces nothing, yet it still clears the state, for example "failed" left by
// Autoconnect.
bool Master::Detach() {
  std::shared_ptr<Process> process;
  std::shared_ptr<base::Latch> stopping;
  {
    std::lock_guard lock(mu_);
    process = std::move(process_);
    process_.reset();
    generation_ = 0;
    stopping = stopping_;
  }
  // Set before the worker is ended, so that a keep timer firing meanwhile does not try to
  // reconnect.
  if (stopping) stopping->Set();
  if (process) {
    // Runs without mu_, because the stop request may take as long as kMasterHelloTimeout and Busy
    // or Status should still answer.
    End(process);
    Info("Disconnected");
    Emit("master_disconnected", pyjson::NewObject());
  }
  {
    std::lock_guard lock(mu_);
    state_ = "disconnected";
    message_.clear();
    link_open_ = false;
  }
  network_.GiveBack();
  return process != nullptr;
}

// Cyclic sending stops first, while the worker is still there. A user's disconnect also clears
// auto_connect; the destructor passes false and keeps it.
ObjectPtr Master::Disconnect(bool user) {
  cyclic_.Stop();
  auto section = Config();
  if (user && TruthyKey(*section, "auto_connect")) Save(With(*section, "auto_connect", false));
  ObjectPtr status;
  {
    std::lock_guard lifecycle(lifecycle_);
    Detach();
    status = Status();
  }
  Changed("master.status");
  Changed("master.points");
  return status;
}

// A failed connect is reported through the state and not thrown. No worker is attached then, so a
// later Connect does not have to detach anything first.
void Master::Autoconnect() {
  if (!TruthyKey(*Config(), "auto_connect") || Busy()) return;
  try {
    Connect();
    WaitAsked(kAutoconnectWait);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      state_ = "failed";
      message_ = std::string("Automatic connect failed: ") + e.what();
    }
    Changed("master.status");
  }
}

// ---- the keep task ------------------------------------------------------------------------

void Master::ArmKeep(const std::shared_ptr<base::Latch>& stopping) {
  if (stopping->IsSet()) return;
  ObjectPtr section = Config();
  auto [protocol, settings] = SettingsOf(*section);
  std::chrono::nanoseconds tick = kMasterTick;
  // For Modbus the step itself is the poll: poll_ms of 500 gives a step every 500 ms. A missing,
  // unreadable or non-positive value falls back to kMasterTick.
  if (protocol == "modbus" && settings) {
    if (const Value* poll = settings->Find("poll_ms")) {
      if (auto ms = pt::Float(*poll); ms && *ms > 0)
        tick = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::milli>(*ms));
    }
  }
  Arm(keep_timers_, tick, [this, stopping, section] { KeepStep(stopping, section); });
}

void Master::KeepStep(const std::shared_ptr<base::Latch>& stopping, const ObjectPtr& section) {
  if (stopping->IsSet()) return;
  auto [protocol, settings] = SettingsOf(*section);
  // In minutes. Unset, zero and unreadable all mean no periodic ask.
  std::optional<double> period;
  if (settings) {
    const Value* p = settings->Find("gi_minutes");
    if (!p) p = settings->Find("integrity_minutes");
    if (p) period = pt::Float(*p).value_or(0);
  }
  std::string state;
  Value last;
  bool open;
  {
    std::lock_guard lock(mu_);
    state = state_;
    last = last_asked_;
    open = link_open_;
  }
  if (open) {
    if (protocol == "modbus") {
      // A running probe has precedence; this poll is skipped and the next step tries again.
      if (!probe_.Running()) AskAll();
    } else if (period && *period != 0) {
      // With nothing asked yet, last is null and counts as 0, so the elapsed time is huge and the
      // ask is due at once. A period of 15 makes it due after 900 seconds.
      double since = Now() - pt::Float(last).value_or(0);
      if (since >= *period * 60) AskAll();
    }
  } else if (state == "lost") {
    // Waits before each attempt and arms the next step whether or not the attempt worked. The
    // return below keeps this from becoming two chains of timers.
    Arm(keep_timers_, kRetryWait, [this, stopping, section] {
      // Checked again, because a Disconnect may have come during the wait.
      if (stopping->IsSet()) return;
      Reconnect(stopping, section);
      ArmKeep(stopping);
    });
    return;
  }
  ArmKeep(stopping);
}

// Connects again through the same worker process. It does not take lifecycle_, so a Disconnect can
// run at the same time; that is why process_ and the latch are compared again before any state is
// written.
void Master::Reconnect(const std::shared_ptr<base::Latch>& stopping, const ObjectPtr& section) {
  AtExit raise{[this] {
    Changed("master.status");
    Changed("master.points");
  }};
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mu_);
    process = process_;
  }
  if (!process) return;
  auto [protocol, settings] = SettingsOf(*section);
  try {
    ObjectPtr validated =
        ValidateMasterSettings(Value(protocol), settings ? Value(settings) : Value());
    network_.EnsureOwn(*section);
    process->Request("disconnect", kMasterHelloTimeout, nullptr);
    Object args;
    args.Set("protocol", protocol).Set("settings", WorkerSettings(*validated, *section));
    process->Request("connect", ConnectTimeout(*validated), &args);
  } catch (const std::exception& e) {
    // Only while this worker is still the attached one: a Disconnect meanwhile has the word.
    std::lock_guard lock(mu_);
    if (process_ == process && !stopping->IsSet())
      message_ = std::string("Still trying to reach the device: ") + e.what();
    // The state stays "lost", so the next keep step makes another attempt.
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The device answered, but this worker has been detached meanwhile, so the link must not be
    // marked open.
    if (process_ != process || stopping->IsSet()) return;
    link_open_ = true;
    state_ = "connected";
    message_ = "Connected again";
  }
  AskAll();
}

// ---- views --------------------------------------------------------------------------------

const Object& Master::TableFor(const Object& section, const ReceivedTable::Snapshot& snapshot,
                                const Object& empty) {
  // A table tied to no device is returned as it is; otherwise it must match the section's
  // protocol, host and port, or the empty table is given. The result refers into the snapshot or
  // to the argument empty, so both must outlive its use.
  if (!snapshot.device) return *snapshot.table;
  auto [protocol, settings] = SettingsOf(section);
  auto named = pyjson::NewList();
  named->push_back(Value(protocol));
  named->push_back(Stored(&section, "host"));
  named->push_back(Stored(settings.get(), "port"));
  return pt::Equal(Value(named), Value(snapshot.device)) ? *snapshot.table : empty;
}

ObjectPtr Master::Status() {
  auto section = Config();
  auto [protocol, settings] = SettingsOf(*section);
  const Object empty;
  // The temporary snapshot lives until the end of this statement, so the count is taken here and
  // no reference to the table is kept.
  const int64_t points = static_cast<int64_t>(TableFor(*section, received_.Take(), empty).Len());
  bool available = Available();
  const Value* ranges = section->Find("modbus_ranges");
  int64_t range_count =
      ranges && ranges->IsList() ? static_cast<int64_t>(ranges->AsList()->size()) : 0;
  auto s = pyjson::NewObject();
  // Taken after the project and the program file have been read, so slow access to them does not
  // hold up the link.
  std::lock_guard lock(mu_);
  s->Set("state", state_)
      .Set("message", message_)
      .Set("link_open", link_open_)
      .Set("protocol", protocol)
      .Set("host", Stored(section.get(), "host"))
      .Set("port", Stored(settings.get(), "port"))
      .Set("points", points)
      .Set("last_interrogation", last_asked_)
      .Set("available", available)
      .Set("traffic_last", traffic_.Sequence())
      .Set("auto_connect", section->Get("auto_connect").value_or(false))
      .Set("probe", probe_.Snapshot())
      .Set("poll_failures", failures_)
      .Set("ranges", range_count);
  return s;
}

// The largest size_t as limit means that the page is not cut short.
ListPtr Master::Points() { return PointsPage(0, static_cast<size_t>(-1)).first; }

// The second value is the size of the whole table, not of the page, so a caller can work out the
// number of pages: with 250 points and a limit of 100 it is 250 each time.
std::pair<ListPtr, size_t> Master::PointsPage(size_t offset, size_t limit) {
  auto section = Config();
  std::string protocol = Text(section, "protocol");
  pyjson::List unticked;
  if (const Value* u = section->Find("unticked"); u && u->IsObject()) {
    // Ids are compared as text, so each is turned into its plain form whatever type it was stored
    // in.
    if (const Value* l = u->AsObject()->Find(protocol); l && l->IsList())
      for (const Value& v : *l->AsList()) unticked.push_back(Value(Plain(v)));
  }
  ObjectPtr labels;
  if (const Value* l = section->Find("labels"); l && l->IsObject()) {
    if (const Value* p = l->AsObject()->Find(protocol); p && p->IsObject()) labels = p->AsObject();
  }
  bool open = LinkOpen();
  const Object empty;
  // Built from the snapshot with no lock held: merges go on meanwhile and publish new tables.
  const ReceivedTable::Snapshot snapshot = received_.Take();
  const Object& table = TableFor(*section, snapshot, empty);
  return {Rows(table, protocol, unticked, labels.get(), open, offset, limit), table.Len()};
}

void Master::WithTable(const std::function<void(const Object&, const ListPtr&)>& fn) {
  const ReceivedTable::Snapshot snapshot = received_.Take();
  // Both arguments belong to the snapshot, so the function must not keep the table reference after
  // it returns. The device is null when the table is tied to none.
  fn(*snapshot.table, snapshot.device);
}

}  // namespace gateway::service
