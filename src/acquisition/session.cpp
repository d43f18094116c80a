/*
 * Keeps one connection to a device going: a run thread repeats attempts, and each attempt starts a
 * worker, checks what it can do, compares the device's model, divides the points between reports
 * and polling, and stays in a live loop. An attempt ends by an exception, which leads to a delayed
 * retry, or by a stop. Reported values come in on the worker's event thread and polled ones
 * through Read, and both end in the same Apply. The status is shared between threads by replacing
 * it whole under the lock. A stop sets its latch before it closes the worker, so a request that
 * fails because of the stop is not taken for a lost device.
 */
#include "acquisition/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "memtrim/memtrim.h"
#include "native/ceiling.h"

namespace acquisition {

using pyv::O;

namespace {

// Each of these has to be in the worker's "hello" reply; otherwise the attempt ends before
// "connect" is sent.
constexpr std::array<std::string_view, 4> kRequired = {"live_discover", "live_reports", "live_poll",
                                                       "read_only_client"};
constexpr std::string_view kLost = "Connection to the device was lost";

// Nested objects stay shared with the source, so whoever changes one must copy that level too, as
// RefreshMode does with "health". Null gives an empty object.
ObjectPtr Copy(const Object* o) {
  ObjectPtr out = pyjson::NewObjectSize(o ? o->Len() : 0);
  if (o) {
    for (const auto& [k, v] : o->entries()) out->Set(k, v);
  }
  return out;
}

// The pointer is borrowed from the value, which has to outlive its use.
const Object* AsObj(const Value& v) { return v.IsObject() ? v.AsObject().get() : nullptr; }

// Lets a port or an error number go into a message whether it came as a text or as a number.
std::string TextForm(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : pyv::Repr(v);
}

// ": " and the worker's words for a read's error number, when it gives them.
std::string ErrorWords(const Object& entry) {
  const Value* words = entry.Find("error_text");
  return words != nullptr && words->IsString() ? ": " + words->AsString() : std::string();
}

}  // namespace

// ---- BusyWorker ------------------------------------------------------------------------------

// Counts one request in flight for as long as it lives.
struct BusyWorker::InFlight {
  // The destructor lowers the count again even when the request throws; without that, one failed
  // request would make the worker look busy for good.
  explicit InFlight(BusyWorker* owner) : w(owner) {
    std::lock_guard lock(w->mu_);
    ++w->busy_;
  }
  ~InFlight() {
    std::lock_guard lock(w->mu_);
    --w->busy_;
  }
  BusyWorker* w;
};

// The lock is held only while counting, not during the inner request, so Idle can answer while one
// runs. Requests from several threads may overlap, which is why this is a count and not a flag.
Value BusyWorker::Request(std::string_view op, std::chrono::milliseconds timeout,
                          const ObjectPtr& payload) {
  InFlight busy(this);
  return inner_->Request(op, timeout, payload);
}

Value BusyWorker::RequestKept(std::string_view op, std::chrono::milliseconds timeout,
                              const ObjectPtr& payload, native::Lease& kept) {
  InFlight busy(this);
  return inner_->RequestKept(op, timeout, payload, kept);
}

bool BusyWorker::Idle() {
  std::lock_guard lock(mu_);
  return busy_ == 0;
}

// ---- Life ------------------------------------------------------------------------------------

RealSession::Endpoint RealSession::RealEndpoint(const Object& ied) {
  // An address in "live" wins over the SCD's, but the port is taken from "live" in both cases. The
  // defaults stand in only for a missing or empty "live": an IED with just an SCD address gets
  // port 102 and the origin "scd", while a "live" that has other keys but no port gives a null
  // port.
  ObjectPtr live = pyv::GetObj(&ied, "live");
  if (!live || live->Len() == 0) {
    live = O({"ip", "", "port", 102, "access", "auto_reports", "poll_ms", 1000});
  }
  const Value port = live->Has("port") ? *live->Find("port") : Value();
  const std::string& ip = pyv::GetStr(live, "ip");
  if (!ip.empty()) return {ip, port, "override"};
  const std::string& scl = pyv::GetStr(pyv::GetObj(&ied, "scl_address"), "ip");
  if (!scl.empty()) return {scl, port, "scd"};
  return {"", port, "missing"};
}

std::shared_ptr<RealSession> RealSession::Create(std::shared_ptr<LiveValues> values,
                                                 std::shared_ptr<ModeViews> views, ObjectPtr ied,
                                                 ListPtr watched, Deps deps) {
  return std::shared_ptr<RealSession>(new RealSession(
      std::move(values), std::move(views), std::move(ied), std::move(watched), std::move(deps)));
}

RealSession::RealSession(std::shared_ptr<LiveValues> values, std::shared_ptr<ModeViews> views,
                         ObjectPtr ied, ListPtr watched, Deps deps)
    : deps_(std::move(deps)),
      share_(deps_.Devices()->Share()),
      kept_share_(deps_.KeptModels()->Share()),
      values_(std::move(values)),
      views_(views ? std::move(views) : std::make_shared<ModeViews>()),
      ied_(ied ? std::move(ied) : pyjson::NewObject()),
      watched_(watched ? std::move(watched) : pyjson::NewList()),
      lost_(std::make_shared<base::Latch>()) {
  Endpoint e = RealEndpoint(*ied_);
  status_ = O({"ied_id",
               pyv::GetOr(ied_, "id"),
               "name",
               pyv::GetOr(ied_, "name"),
               "state",
               "starting",
               "host",
               e.host,
               "port",
               e.port,
               "endpoint_source",
               e.origin,
               "message",
               "",
               "access",
               nullptr,
               "comparison",
               nullptr,
               "polling",
               pyjson::NewList(),
               "health",
               nullptr});
}

RealSession::~RealSession() {
  // The latch comes first so that the run thread, once its request or wait ends, leaves its loop
  // instead of starting another attempt. The join below has no time limit, unlike the wait in
  // Halt.
  stopping_.Set();
  CloseProcess();
  if (run_.joinable()) {
    // The run thread may drop the last reference itself (through an event); it then ends alone.
    if (run_.get_id() == std::this_thread::get_id()) {
      run_.detach();
    } else {
      run_.join();
    }
  }
}

std::string RealSession::ID() const { return pyv::GetStr(ied_, "id"); }
std::string RealSession::Name() const { return pyv::GetStr(ied_, "name"); }

ObjectPtr RealSession::Status() {
  std::lock_guard lock(mu_);
  return Copy(status_.get());
}

std::string RealSession::State() {
  Value state = Get("state");
  return state.IsString() ? state.AsString() : "";
}

// Hands out the object itself, not a copy. That works because CheckControls puts a new object in
// its place and leaves the old one as it was.
ObjectPtr RealSession::Controls() {
  std::lock_guard lock(mu_);
  return controls_;
}

// Locks for one key only, so two calls in a row may read two different statuses.
Value RealSession::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  return pyv::GetOr(status_, key);
}

void RealSession::Put(std::initializer_list<Value> pairs) {
  ObjectPtr changes = O(pairs);
  // One lock spans the copy and the swap, so two threads that put different keys at once, such as
  // the run thread and RefreshHealth, do not lose each other's change.
  std::lock_guard lock(mu_);
  // Replaced whole, so a status handed out never changes.
  ObjectPtr next = Copy(status_.get());
  pyv::Update(*next, *changes);
  status_ = std::move(next);
}

void RealSession::Emit(std::string_view name, const ObjectPtr& payload) {
  if (deps_.Events) deps_.Events->Emit(name, payload);
}

// The status changes before anyone is told, so a listener that answers the event by asking for the
// status does not find the state before this one. The state "live" is passed on as "real_live";
// only "stopped" goes without the prefix.
void RealSession::Set(const std::string& state, const std::string& message) {
  Put({"state", state, "message", message});
  if (deps_.States) deps_.States->SetState(ID(), state == "stopped" ? state : "real_" + state);
  Emit("live_status", O({"ied_id", pyv::GetOr(ied_, "id"), "state", state, "message", message}));
}

// The caller holds mu_. A new latch is made for each attempt, so a late event from an earlier
// worker sets a latch that the current attempt does not watch.
void RealSession::ResetLostLocked() {
  lost_ = std::make_shared<base::Latch>();
  lost_reason_.clear();
}

std::shared_ptr<base::Latch> RealSession::LostChannel() {
  std::lock_guard lock(mu_);
  return lost_;
}

// True means the stop ended the wait and Run must leave its loop; false means the delay has
// passed.
bool RealSession::Wait(std::chrono::nanoseconds d) {
  return deps_.Steady().WaitFor({&stopping_}, d) == 0;
}

// Called before each reservation request, so the flag is up before the device can hold a block.
// Stops set stopping_ before CloseProcess reads the flag under the same lock: either CloseProcess
// sees the flag and sends "disconnect", or this call sees the stop and nothing is reserved.
bool RealSession::WillReserve() {
  std::lock_guard lock(mu_);
  if (stopping_.IsSet()) return false;
  reserved_ = true;
  return true;
}

void RealSession::CloseProcess() {
  std::shared_ptr<BusyWorker> process;
  bool reserved = false;
  {
    std::lock_guard lock(mu_);
    // Taking the worker out under the lock lets Halt and the run thread both call this: the second
    // finds null and returns, so no worker is closed twice.
    process = std::exchange(process_, nullptr);
    reserved = reserved_;
  }
  if (!process) return;
  // With nothing reserved there is nothing to give back, so a pending request, which for
  // "discover" may last two minutes, is not waited for. A worker that is no Killer takes the
  // orderly way below.
  if (!reserved && !process->Idle()) {
    if (auto* killer = dynamic_cast<Killer*>(process->inner().get())) {
      killer->Kill();
      std::lock_guard lock(mu_);
      released_ = true;
      return;
    }
  }
  // With nothing reserved this stays true even if "disconnect" fails; after a reservation it
  // becomes true only when "disconnect" returns.
  bool released = !reserved;
  try {
    process->Request("disconnect", kDisconnectTimeout, pyjson::NewObject());
    released = true;
  } catch (const std::exception&) {
    // The device may keep a block; the stop text says so.
  }
  process->Close();
  std::lock_guard lock(mu_);
  released_ = released;
}

std::string RealSession::StoppedText() {
  std::lock_guard lock(mu_);
  return std::string(released_ ? kStoppedReleased : kStoppedMayHold);
}

// A session runs once: started_ is not set back and stopping_ is not cleared, so a call after a
// stop does not connect again.
void RealSession::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  ResetLostLocked();
  run_ = std::jthread([this] { Run(); });
}

void RealSession::Halt() {
  stopping_.Set();
  CloseProcess();
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  // Only Run sets done_, so for a session that was never started this would wait the full 20 s for
  // nothing. When the time runs out, Halt goes on and the thread is left for the destructor to
  // join.
  if (started) deps_.Steady().WaitFor({&done_}, kHaltWait);
  // A stopped session is forgotten: its comparison and the budget it holds go now.
  DropModel();
}

// Put locks mu_ itself, so it has to be called outside the locked block. Whether there was a
// comparison is noted before Put clears it, and the lease goes back only after the status has let
// the comparison go.
void RealSession::DropModel() {
  native::Lease model;
  bool compared = false;
  {
    std::lock_guard lock(mu_);
    model = std::move(model_);
    compared = status_->Has("comparison") && !status_->Find("comparison")->IsNull();
  }
  Put({"comparison", nullptr});
  model.Reset();
  // The comparison's rows for the SCD's points go too, which no budget counts: their memory is
  // given back like a large lease's.
  if (compared) memtrim::Soon();
}

void RealSession::MarkStopped() { Set("stopped", StoppedText()); }

// Halt has to come first: the stop text depends on released_, which is written while the worker is
// closed.
void RealSession::Stop() {
  Halt();
  MarkStopped();
}

// ---- Run -------------------------------------------------------------------------------------

void RealSession::Run() {
  // Sets done_ on every way out, the early return without an address included, so Halt does not
  // wait for a thread that has finished.
  struct Done {
    base::Latch& done;
    ~Done() { done.Set(); }
  } done{done_};
  // Host and port were worked out in the constructor, and every attempt uses the same ones.
  const Value host_value = Get("host");
  const std::string host = host_value.IsString() ? host_value.AsString() : "";
  const Value port = Get("port");
  if (host.empty()) {
    Set("no_address", "This IED has no address in the SCD. Type the device address first.");
    return;
  }
  std::chrono::seconds delay = kFirstDelay;
  while (!stopping_.IsSet()) {
    {
      std::lock_guard lock(mu_);
      ResetLostLocked();
    }
    std::string failure;
    try {
      Attempt(host, port);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Checked before the failure is shown, because a stop makes the pending request fail too and
    // must not appear as "retrying". Attempt returns without throwing only on a stop, so below
    // this point the failure text has been set from an exception.
    if (stopping_.IsSet()) {
      CloseProcess();
      break;
    }
    // The state leaves "live" before the worker is closed, so LiveProcess already refuses new
    // reads while "disconnect" may take up to 15 s.
    Set("retrying", fmt::format("{}. Trying again in {} s.", failure, delay.count()));
    CloseProcess();
    if (Wait(delay)) break;
    // Doubles after each failed attempt, however long it was live: 2, 4, 8, 16, and then 32 is cut
    // to 30.
    delay = std::min(delay * 2, std::chrono::seconds(kMaxDelay));
  }
}

std::string RealSession::Access() const { return pyv::GetStr(pyv::GetObj(ied_, "live"), "access"); }

// Any failure in these steps leaves as an exception, and Run turns it into the retry message. The
// order matters: Live needs the "access" and "polling" that ChooseAccess puts into the status.
void RealSession::Attempt(const std::string& host, const Value& port) {
  Set("connecting", "Connecting to " + host + ":" + TextForm(port));
  // Bound to the worker's callback, so its events keep pointing at this attempt's latch even if
  // they arrive during a later one.
  std::shared_ptr<base::Latch> lost = LostChannel();
  std::weak_ptr<RealSession> self = weak_from_this();
  WorkerPtr started = deps_.Start(deps_.LiveExecutable, [self, lost](const ObjectPtr& event) {
    if (auto s = self.lock()) s->OnEvent(event, lost);
  });
  started->SetPeer(host);
  started->SetBudget(share_);
  auto worker = std::make_shared<BusyWorker>(std::move(started));
  {
    std::lock_guard lock(mu_);
    process_ = worker;
    // Cleared together with the change of worker, because the flag speaks of the current worker
    // only.
    reserved_ = false;
  }
  // A stop may have called CloseProcess before process_ was set and found nothing to close.
  // Checking after the worker is stored closes that gap: the throw leads Run to close it.
  if (stopping_.IsSet()) throw std::runtime_error("stopping");

  Value hello = worker->Request("hello", kHelloTimeout, pyjson::NewObject());
  std::unordered_set<std::string> caps;
  for (const Value& c : pyv::GetList(AsObj(hello), "capabilities")) {
    if (c.IsString()) caps.insert(c.AsString());
  }
  for (std::string_view need : kRequired) {
    if (!caps.count(std::string(need))) {
      throw std::runtime_error("The live client is outdated; rebuild the native programs");
    }
  }
  ObjectPtr connect = O({"ip", host, "port", port});
  const std::string& local = pyv::GetStr(pyv::GetObj(ied_, "live"), "local");
  if (!local.empty()) connect->Set("local", local);
  worker->Request("connect", kConnectTimeout, connect);

  // One model per session: the comparison of the attempt before is let go, with what it kept,
  // before the device's model is read again, and the model itself as soon as it is compared,
  // not kept while live. The reply's share of the budget in transit ends with the comparison;
  // what the comparison keeps of the device's own model is charged at what it costs in memory
  // before it is built, so that a model past what is kept builds no rows.
  DropModel();
  Set("discovering", "Reading the device data model");
  native::Lease reply;
  Value answer = worker->RequestKept("discover", kDiscoverTimeout, pyjson::NewObject(), reply);
  // Held locally until the comparison is in the status, so if Compare throws, what was taken so
  // far is given back on the way out.
  native::Lease kept;
  ObjectPtr comparison = livedom::Compare(ied_.get(), std::move(answer), [&](size_t bytes) {
    kept.Join(kept_share_->Take(bytes));
  });
  reply.Reset();
  Put({"comparison", comparison});
  {
    std::lock_guard lock(mu_);
    model_ = std::move(kept);
  }

  const std::string access = Access();
  ObjectPtr blocks = ReadBlocks(*worker, access);
  ChooseAccess(*worker, blocks, access);
  // The blocks passed here were read before ChooseAccess reserved any, so they show the state this
  // session found.
  Put({"health", ReadHealth(*worker, ied_, blocks, access, *views_, deps_)});
  CheckControls(*worker);
  Live();
}

// Maps each block's "rcb" to its status. Without reports, or with an access other than
// "auto_reports", the map is empty and the device is not asked.
ObjectPtr RealSession::ReadBlocks(Worker& worker, const std::string& access) {
  ObjectPtr result = pyjson::NewObject();
  ListPtr refs = pyjson::NewList();
  for (const Value& r : pyv::GetList(ied_, "reports")) {
    if (r.IsObject()) refs->push_back(pyv::GetOr(r.AsObject(), "ref"));
  }
  if (refs->empty() || access != "auto_reports") return result;
  Value reply = worker.Request("rcb_status", kBlockTimeout, O({"rcbs", refs}));
  for (const Value& b : pyv::GetList(AsObj(reply), "blocks")) {
    if (b.IsObject()) result->Set(pyv::GetStr(b.AsObject(), "rcb"), b);
  }
  return result;
}

// Reserves the planned report blocks and leaves to polling each watched point that no reserved
// block delivers. A refused block is only noted, and its points fall back to polling; a request
// that throws ends the attempt.
void RealSession::ChooseAccess(Worker& worker, const ObjectPtr& blocks, const std::string& access) {
  ObjectPtr plan = livedom::ChooseAccess(ied_.get(), blocks.get(), access);
  ListPtr notes = pyjson::NewList(pyv::GetList(plan, "notes"));
  ListPtr kept = pyjson::NewList();
  for (const Value& entry : pyv::GetList(plan, "reports")) {
    if (!WillReserve()) throw std::runtime_error("stopping");
    Value reply = worker.Request("rcb_reserve", kBlockTimeout, O({"rcb", entry}));
    if (pyv::Truthy(pyv::GetOr(AsObj(reply), "reserved"))) {
      kept->push_back(entry);
      continue;
    }
    const std::string text = TextForm(entry);
    // Only the part after the last dot is shown: "LD0/LLN0.RP.urcb01" becomes "urcb01".
    const size_t dot = text.rfind('.');
    notes->push_back("Report block " + (dot == std::string::npos ? text : text.substr(dot + 1)) +
                     " became busy; polling instead.");
  }
  ObjectPtr next = Copy(plan.get());
  next->Set("notes", notes);
  next->Set("reports", kept);

  // Goes from the reserved blocks to their datasets and on to the signals in them. With A, B and C
  // watched and one reserved block whose dataset holds A and B, only C is polled; with no block
  // reserved, all three are.
  std::unordered_set<std::string> reserved;
  for (const Value& k : *kept) reserved.insert(TextForm(k));
  std::unordered_set<std::string> served;
  for (const Value& r : pyv::GetList(ied_, "reports")) {
    if (!r.IsObject() || !reserved.count(pyv::GetStr(r.AsObject(), "ref"))) continue;
    const Value dataset_ref = pyv::GetOr(r.AsObject(), "dataset_ref");
    for (const Value& d : pyv::GetList(ied_, "datasets")) {
      if (!d.IsObject() || !pyv::Equal(pyv::GetOr(d.AsObject(), "ref"), dataset_ref)) continue;
      for (const Value& s : pyv::GetList(d.AsObject(), "signal_refs")) served.insert(TextForm(s));
    }
  }
  ListPtr polling = pyjson::NewList();
  for (const Value& p : *watched_) {
    const std::string& ref = pyv::GetStr(AsObj(p), "ref");
    if (!served.count(ref)) polling->push_back(p);
  }
  // Put in one step, so no status shows the new access with the old polling list.
  Put({"access", next, "polling", polling});
}

void RealSession::Live() {
  const Value polling_value = Get("polling");
  const List polling = polling_value.IsList() ? *polling_value.AsList() : List();
  const Value access = Get("access");
  const bool reports = !pyv::GetList(AsObj(access), "reports").empty();
  const bool polled = !polling.empty();
  std::string message;
  if (reports && polled) {
    message = "Receiving live values by report, and polling the rest";
  } else if (reports) {
    message = "Receiving live values by report";
  } else if (polled) {
    message = "Receiving live values by polling";
  } else {
    message = "Connected. Use 'Read these now' below to read values from the device";
  }
  // Has to come before the first poll, since Read goes through LiveProcess, which refuses any
  // state but "live".
  Set("live", message);

  std::chrono::milliseconds interval = kDefaultPoll;
  // A missing, zero or negative "poll_ms" leaves the default of one second.
  if (std::optional<int64_t> ms = pyv::Int64(pyv::GetOr(pyv::GetObj(ied_, "live"), "poll_ms"));
      ms && *ms > 0) {
    interval = std::chrono::milliseconds(*ms);
  }
  const base::Clock& clock = deps_.Steady();
  std::shared_ptr<base::Latch> lost = LostChannel();
  auto next_mode = clock.Monotonic() + kModeEvery;
  std::exception_ptr failure;
  // Polls keep the schedule set by the first one, one every interval, so a slow read does not
  // stretch the cadence. A poll that falls due while the one before it still runs is skipped and
  // counted, never queued behind it.
  auto due = clock.Monotonic();
  for (;;) {
    // If the loss and a stop are both set, the stop still wins: the check after the loop returns
    // before the failure is thrown.
    if (lost->IsSet()) {
      std::string text(kLost);
      {
        std::lock_guard lock(mu_);
        if (!lost_reason_.empty()) text += ": " + lost_reason_;
      }
      failure = std::make_exception_ptr(std::runtime_error(text));
      break;
    }
    if (stopping_.IsSet()) return;
    try {
      if (polled) Read(polling, "live_poll");
      // Checked once per round, with or without polled points, so a long interval stretches it:
      // with a "poll_ms" of 60000 the mode is read about once a minute, not every 10 s.
      if (clock.Monotonic() >= next_mode) {
        RefreshMode();
        next_mode = clock.Monotonic() + kModeEvery;
      }
    } catch (const std::exception&) {
      // One failed poll or mode read ends the live phase, and the whole connection is built anew.
      failure = std::current_exception();
      break;
    }
    due += interval;
    if (const auto late = clock.Monotonic() - due; late > late.zero()) {
      // Rounds up. With an interval of 1000 ms and a poll due at 5000 that ends at 7300, the next
      // was due at 6000 and is 1300 late: 2 polls (6000 and 7000) are skipped and the next is due
      // at 8000. At exactly 1000 late only one is skipped, and the poll due at that moment still
      // runs.
      const int64_t missed = (late + interval - std::chrono::nanoseconds(1)) / interval;
      if (polled) skipped_polls_ += missed;
      due += missed * interval;
    }
    clock.WaitAny({lost.get(), &stopping_}, due);
  }
  // A read that failed because the stop killed the worker is no loss of the device.
  if (stopping_.IsSet()) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The values are marked stale here, before Run shows the retry; the exception then goes on to
    // Run, which takes its message from it.
    values_->MarkStale(ID(), e.what());
    throw;
  }
}

void RealSession::RefreshMode() {
  std::shared_ptr<BusyWorker> process;
  {
    // The worker is copied out so that the request runs without the lock. It is null when a stop
    // has already taken it.
    std::lock_guard lock(mu_);
    process = process_;
  }
  if (!process) throw std::runtime_error(std::string(kLost));
  ObjectPtr mode = ReadMode(*process, ied_, *views_, deps_);
  std::lock_guard lock(mu_);
  // Both the status and its "health" are copied, because status objects handed out earlier share
  // the old "health" and must not see it change. The lock is held from copy to swap, so no other
  // change is lost.
  ObjectPtr next = Copy(status_.get());
  ObjectPtr health = Copy(pyv::GetObj(status_, "health").get());
  health->Set("mode", mode);
  next->Set("health", health);
  status_ = std::move(next);
}

// A failure here is kept as the result, with its error text, and does not end the attempt as a
// failed block or health read does.
void RealSession::CheckControls(Worker& worker) {
  ObjectPtr r;
  try {
    r = ReadControlCheck(worker, *ied_, [this] { return deps_.Now(); });
  } catch (const std::exception& e) {
    r = O({"error",
           std::string("Trevalinor could not read the device's control settings: ") + e.what(),
           "checked_at", pyv::ISOSeconds(deps_.Now()), "source", "mms_read"});
  }
  std::lock_guard lock(mu_);
  controls_ = std::move(r);
}

// Runs on the worker's event thread. The latch passed in belongs to the attempt that started this
// worker, which need not be the current one.
void RealSession::OnEvent(const ObjectPtr& event, const std::shared_ptr<base::Latch>& lost) {
  const std::string& name = pyv::GetStr(event, "event");
  if (name == "live_report") {
    ObjectPtr values = pyv::GetObj(event, "values");
    if (!values) values = pyjson::NewObject();
    try {
      values_->Apply(ID(), values, "live_report");
    } catch (const std::exception&) {
      // A report that cannot be applied changes nothing; the next one may.
    }
  } else if (name == "worker_failed") {
    // Once a stop is under way, the worker's end is expected and is no loss.
    if (stopping_.IsSet()) return;
    // A worker ended at its memory ceiling: the loss says so, for this attempt only.
    if (const std::string* reason = native::CeilingReason(*event)) {
      std::lock_guard lock(mu_);
      // The same latch means the same attempt, so a late event cannot put its reason on a newer
      // connection. The reason is stored before the latch is set, so Live finds it when it wakes.
      if (lost == lost_) lost_reason_ = *reason;
    }
    lost->Set();
  } else if (name == "live_connection") {
    if (pyv::GetStr(event, "state") != "closed" || stopping_.IsSet()) return;
    // The worker's reason, when it ended the association itself, goes with this loss only.
    if (const std::string& error = pyv::GetStr(event, "error"); !error.empty()) {
      std::lock_guard lock(mu_);
      if (lost == lost_) lost_reason_ = error;
    }
    lost->Set();
  }
}

// ---- Reads -----------------------------------------------------------------------------------

std::shared_ptr<BusyWorker> RealSession::LiveProcess() {
  std::shared_ptr<BusyWorker> process;
  std::string state;
  {
    // Worker and state are read under one lock so that they belong together. The shared pointer
    // keeps the worker object alive for the caller even if CloseProcess takes it out meanwhile.
    std::lock_guard lock(mu_);
    process = process_;
    state = pyv::GetStr(status_, "state");
  }
  if (!process || state != "live") throw apperr::ValueError(Name() + " is not connected yet");
  return process;
}

ObjectPtr RealSession::Read(const List& points, const std::string& source) {
  std::shared_ptr<BusyWorker> process = LiveProcess();
  ListPtr refs = pyjson::NewList();
  for (size_t i = 0; i < points.size() && i < kMaxReadPoints; ++i) refs->push_back(points[i]);
  Value answer = process->Request("read", kReadTimeout, O({"refs", refs}));
  if (SilentAnswer(answer)) throw apperr::RuntimeError(std::string(kSilentDevice));
  ObjectPtr result = pyjson::NewObject();
  // An item carries a "value", a "structure" whose entries are merged in under their own keys, or
  // an error. An error is only emitted as an event, so one unreadable point does not cost the
  // others their values.
  for (const Value& item : pyv::GetList(AsObj(answer), "values")) {
    if (!item.IsObject()) continue;
    const Object& o = *item.AsObject();
    if (const Value* v = o.Find("value")) {
      result->Set(pyv::GetStr(&o, "ref"), *v);
    } else if (o.Has("structure")) {
      if (ObjectPtr s = pyv::GetObj(&o, "structure")) pyv::Update(*result, *s);
    } else {
      Emit("live_read_error",
           O({"ied_id", pyv::GetOr(ied_, "id"), "ref", pyv::GetOr(&o, "ref"), "message",
              "The device could not read this point (error " + TextForm(pyv::GetOr(&o, "error")) +
                  ErrorWords(o) + ")"}));
    }
  }
  return values_->Apply(ID(), result, source);
}

// The result comes from the value table, not from the reply. A point the device could not read
// does not throw here: the caller gets what the table already held, or false when it held nothing.
std::pair<Value, bool> RealSession::ReadOne(const std::string& ref, const std::string& fc) {
  pyjson::List points{O({"ref", ref, "fc", fc})};
  Read(points, "live_poll");
  if (!deps_.Values) throw apperr::RuntimeError("live values are not available");
  std::optional<Values::Stored> stored = deps_.Values->Get(ID(), ref);
  if (!stored) return {Value(), false};
  return {stored->value, true};
}

// Repeats the reading steps of an attempt but reserves nothing and leaves "access" and "polling"
// as they are. The returned object is the one in the status, so callers must not change it.
ObjectPtr RealSession::RefreshHealth() {
  std::shared_ptr<BusyWorker> process = LiveProcess();
  const std::string access = Access();
  ObjectPtr blocks = ReadBlocks(*process, access);
  ObjectPtr health = ReadHealth(*process, ied_, blocks, access, *views_, deps_);
  Put({"health", health});
  CheckControls(*process);
  return health;
}

}  // namespace acquisition
