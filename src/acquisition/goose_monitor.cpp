/*
 * Supervises the GOOSE blocks of a project through a listener process and keeps a status and a
 * watch list that callers read as copies. Start builds the watch list, prepares the input routes,
 * launches the worker and hands it the subscriptions, then gives its inbox port to the engine.
 * From then on the worker's events arrive in OnEvent; a received frame goes through Received into
 * its watch entry and on to the supervision values, the live values and the simulated inputs. The
 * state is shared between callers and the worker's callback under mu_, which is released before
 * the worker, the event bus or the runtime is called.
 */
#include "acquisition/goose_monitor.h"

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "native/ceiling.h"
#include "platform/paths.h"

namespace acquisition {

using pyv::O;

namespace {

ObjectPtr OffStatus() { return O({"state", "off", "message", "", "unknown", pyjson::NewList()}); }

// Returns a merged object instead of changing the given one; the changes come second so that they
// override the old keys, and all other keys survive.
ObjectPtr WithKeys(const ObjectPtr& status, std::initializer_list<Value> keys) {
  ObjectPtr changes = O(keys);
  return pyv::Merge({status.get(), changes.get()});
}

}  // namespace

// The inputs are built from the member deps_, because the parameter of nearly the same name has
// already been moved from.
GooseMonitor::GooseMonitor(GooseEngine& engine, std::shared_ptr<Share> share,
                           std::shared_ptr<LiveValues> values, Deps deps)
    : engine_(engine),
      share_(std::move(share)),
      values_(std::move(values)),
      deps_(std::move(deps)),
      inputs_(deps_),
      watches_(pyjson::NewObject()),
      status_(OffStatus()) {}

// The worker's callback holds a bare pointer to this monitor, so the worker has to be closed
// before the members are destroyed.
GooseMonitor::~GooseMonitor() { Stop(); }

void GooseMonitor::Emit(std::string_view name, const ObjectPtr& payload) {
  if (deps_.Events) deps_.Events->Emit(name, payload);
}

void GooseMonitor::SetStatus(ObjectPtr status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

// Errors are thrown to the caller and do not change the status here; Fail is what records one. The
// watch list and the routes are in place before the worker starts, so that its first event already
// finds its entry.
void GooseMonitor::Start(const pyjson::List& ieds) {
  ObjectPtr watches = goosedom::WatchList(ieds);
  // The list is not shared yet, so its entries can be filled in without the lock.
  for (const auto& [key, value] : watches->entries()) {
    Object& entry = *value.AsObject();
    // The listener refuses the whole subscription list for one entry it cannot watch (a block
    // without a network address, say): such entries are kept but not sent.
    bool watchable = goosedom::Watchable(entry);
    entry.Set("state", watchable ? "waiting" : "problem");
    entry.Set("problem", watchable ? "" : "not_watched");
    entry.Set("frames", 0);
    entry.Set("st_num", nullptr);
    entry.Set("sq_num", nullptr);
  }
  {
    std::lock_guard lock(mu_);
    watches_ = watches;
    // Nothing to watch is a regular outcome: neither the engine nor a worker is started.
    if (watches->Len() == 0) {
      status_ = O({"state", "nothing_to_watch", "unknown", pyjson::NewList(), "message",
                   "No IED in this project publishes or subscribes to GOOSE."});
      return;
    }
    // Prepare writes its results into the subscriber records of the list just published, so mu_
    // has to stay held for it.
    inputs_.Prepare(ieds, *watches);
  }
  engine_.Ensure();
  // Called without mu_, since the event handlers take that lock.
  WorkerPtr process = deps_.Start(deps_.LiveExecutable, [this](const ObjectPtr& e) { OnEvent(e); });
  ListPtr subscriptions = pyjson::NewList();
  {
    std::lock_guard lock(mu_);
    // Stored before the request below, so that Stop can close the worker even if the start fails
    // halfway.
    process_ = process;
    for (const auto& [key, value] : watches_->entries()) {
      const Object& entry = *value.AsObject();
      if (!goosedom::Watchable(entry)) continue;
      ObjectPtr sub = pyjson::NewObject();
      for (const char* k :
           {"key", "gocb_ref", "app_id", "mac", "go_id", "dataset_ref", "conf_rev"}) {
        sub->Set(k, pyv::GetOr(&entry, k));
      }
      subscriptions->push_back(sub);
    }
  }
  // The wait for the reply is made without the lock, so events that come in meanwhile can still be
  // handled.
  Value reply = process->Request("goose_start", kStartTimeout, O({"subscriptions", subscriptions}));
  Value port = pyv::GetOr(reply.GetObject(), "inbox_port");
  // A reply without a usable port counts as a failed start, since the engine would have nowhere to
  // deliver to.
  if (!pyv::Truthy(port)) {
    throw apperr::ValueError("The GOOSE listener is outdated (no goose_inbox). Rebuild " +
                             platform::ProgramFile("tavrin_live") + ".");
  }
  engine_.Deliver(port);
  SetStatus(O({"state", "inside", "unknown", pyjson::NewList(), "message",
               "GOOSE runs inside Trevalinor. Nothing is sent to the network."}));
}

// Only state and message are replaced: the unknown blocks seen so far, the watch list and the
// worker stay as they are.
void GooseMonitor::Fail(const std::exception& failure) {
  std::string text = failure.what();
  {
    std::lock_guard lock(mu_);
    status_ = WithKeys(status_,
                       {"state", "failed", "message", "GOOSE listener could not start: " + text});
  }
  Emit("goose_listener_failed", O({"message", text}));
}

// Puts the status together from copies taken under the lock and then asks the share and the engine
// without it.
ObjectPtr GooseMonitor::Snapshot() {
  ObjectPtr out;
  ListPtr entries = pyjson::NewList();
  bool held;
  {
    std::lock_guard lock(mu_);
    out = pyv::Merge({status_.get()});
    ListPtr unknown = pyjson::NewList();
    for (const Value& u : pyv::GetList(status_, "unknown")) unknown->push_back(u);
    out->Set("unknown", unknown);
    for (const auto& [key, value] : watches_->entries()) {
      entries->push_back(pyv::Merge({value.GetObject()}));
    }
    held = process_ != nullptr;
  }
  // While a worker is held, the share's state replaces the stored one, except after a failure,
  // which must stay visible.
  if (held && pyv::GetStr(out, "state") != "failed" && share_) {
    auto [state, message] =
        share_->Status(deps_.Projects ? deps_.Projects->Current() : pyjson::NewObject());
    out->Set("state", state);
    out->Set("message", message);
  }
  out->Set("watches", entries);
  out->Set("engine", engine_.Snapshot());
  return out;
}

ListPtr GooseMonitor::Watches() {
  ListPtr out = pyjson::NewList();
  std::lock_guard lock(mu_);
  for (const auto& [key, value] : watches_->entries()) {
    out->push_back(pyv::Merge({value.GetObject()}));
  }
  return out;
}

// True while at least one block is silent. Entries in state "problem" do not count, so a block
// that cannot be watched does not keep a caller waiting.
bool GooseMonitor::Waiting() {
  std::lock_guard lock(mu_);
  for (const auto& [key, value] : watches_->entries()) {
    const std::string& state = pyv::GetStr(value.GetObject(), "state");
    if (state == "waiting" || state == "timeout") return true;
  }
  return false;
}

void GooseMonitor::Stop() {
  WorkerPtr process;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out under the lock makes a second Stop harmless, as it finds null. Close
    // runs after the lock is released, so a callback still at work can take mu_. The watch list is
    // kept.
    process = std::exchange(process_, nullptr);
    status_ = OffStatus();
  }
  if (process) process->Close();
}

// ---- Events and routing --------------------------------------------------------------------

void GooseMonitor::OnEvent(const ObjectPtr& event) {
  const std::string& name = pyv::GetStr(event, "event");
  if (name == "goose_rx") {
    Received(event);
  } else if (name == "goose_stats") {
    std::lock_guard lock(mu_);
    for (const Value& item : pyv::GetList(event, "watches")) {
      const Object* w = item.GetObject();
      if (!w) continue;
      ObjectPtr entry = pyv::GetObj(watches_, pyv::GetStr(w, "key"));
      // Counters for a key that is not in the current watch list are dropped.
      if (!entry) continue;
      entry->Set("frames", pyv::GetOr(w, "frames"));
      entry->Set("age_ms", pyv::GetOr(w, "age_ms"));
      // Unlike the two fields above, the sequence number keeps its old value when the report lacks
      // one.
      if (const Value* sq = w->Find("sq_num")) entry->Set("sq_num", *sq);
    }
  } else if (name == "goose_unknown") {
    ObjectPtr record = pyjson::NewObject();
    for (const char* k : {"gocb_ref", "app_id", "mac", "src_mac", "vlan_id", "dataset", "go_id",
                          "conf_rev", "st_num", "test"}) {
      record->Set(k, pyv::GetOr(event, k));
    }
    {
      std::lock_guard lock(mu_);
      // A new list is built and put into a new status, so whoever still holds the old status does
      // not see it change.
      ListPtr unknown = pyjson::NewList(pyv::GetList(status_, "unknown"));
      unknown->push_back(record);
      status_ = WithKeys(status_, {"unknown", unknown});
    }
    Emit("goose_unknown",
         O({"gocb_ref", pyv::GetOr(event, "gocb_ref"), "app_id", pyv::GetOr(event, "app_id")}));
  } else if (name == "goose_unknown_cap") {
    std::lock_guard lock(mu_);
    status_ = WithKeys(status_, {"unknown_limit", pyv::GetOr(event, "limit")});
  } else if (name == "worker_failed") {
    {
      std::lock_guard lock(mu_);
      // The status prefers the ceiling's own reason and otherwise uses a general text, while the
      // event below carries the worker's error.
      const std::string* reason = native::CeilingReason(*event);
      status_ = WithKeys(status_, {"state", "failed", "message",
                                   reason ? *reason : "The GOOSE listener stopped unexpectedly"});
    }
    Value error = pyv::GetOr(event, "error");
    Emit("goose_listener_failed", O({"message", pyv::Truthy(error) ? error : Value("")}));
  }
}

// Brings the watch entry up to date under the lock, copies it, and does the rest on the copy:
// first the status event, then Route, then the simulated inputs. A report for an unknown key ends
// here without an event.
void GooseMonitor::Received(const ObjectPtr& report) {
  std::string key = pyv::GetStr(report, "key");
  ObjectPtr copy;
  {
    std::lock_guard lock(mu_);
    ObjectPtr entry = pyv::GetObj(watches_, key);
    if (!entry) return;
    for (const char* k : {"state", "problem", "st_num", "sq_num", "frames", "origin", "src_mac"}) {
      // A key missing from the report leaves the old value, so a timeout without st_num still
      // shows the last one seen.
      if (const Value* v = report->Find(k)) entry->Set(k, *v);
    }
    // Stored under a prefix because the entry's own conf_rev and go_id are what Start subscribes
    // with and must not be overwritten by what arrived.
    for (const char* k : {"conf_rev", "go_id", "dataset", "test"}) {
      if (const Value* v = report->Find(k)) entry->Set(std::string("received_") + k, *v);
    }
    // The listener merges changes that come faster than it reports them; the entry keeps how
    // many it merged in all, beside the newest state.
    if (const Value* merged = report->Find("merged"); merged && merged->IsInt()) {
      const Value* had = entry->Find("merged");
      // Adds up over reports: 3 held and 2 reported give 5, and an entry without a count starts
      // from 0.
      entry->Set("merged", (had && had->IsInt() ? had->AsInt() : 0) + merged->AsInt());
    }
    auto now = deps_.Clock ? deps_.Clock() : std::chrono::system_clock::now();
    entry->Set("observed_at", pyv::ISOSeconds(now));
    copy = pyv::Merge({entry.get()});
  }
  ObjectPtr status = pyjson::NewObject();
  for (const auto& [k, v] : report->entries()) {
    // The status event leaves out the data values; they reach their consumers through the two
    // calls below.
    if (k != "event" && k != "values") status->Set(k, v);
  }
  Emit("goose_status", status);
  Route(*copy, *report);
  inputs_.Apply(*copy, *report);
}

// Builds the map from reference to signal once per IED object and caches it by address, so later
// changes to that object's signal list are not picked up. The returned reference is used after the
// lock is released, so an entry must not be erased while a caller reads it; nothing here erases
// one.
const goosedom::RefMap& GooseMonitor::RefsFor(const ObjectPtr& ied) {
  std::lock_guard lock(refs_mu_);
  auto it = refs_.find(ied.get());
  if (it != refs_.end()) return it->second.second;
  goosedom::RefMap map;
  // The map holds the signals: an imported IED's compact table is made for it alone.
  const ListPtr signals = pyv::SignalObjects(ied);
  for (const ObjectPtr& s : goosedom::Objects(*signals)) {
    const Value* ref = s->Find("ref");
    // Signals without a text reference are left out, and of two with the same reference the later
    // one wins.
    if (ref && ref->IsString()) map[ref->AsString()] = s;
  }
  // The IED is held beside its map, so its address is not reused while cached.
  return refs_.emplace(ied.get(), std::make_pair(ied, std::move(map))).first->second.second;
}

// Serves two receivers of one report: supervision values go to each running subscriber, and the
// dataset's values go to the live values of a real publisher.
void GooseMonitor::Route(const Object& entry, const Object& report) {
  ObjectPtr project = deps_.Projects ? deps_.Projects->Current() : nullptr;
  for (const ObjectPtr& sub : goosedom::Objects(&entry, "subscribers")) {
    const std::string& id = pyv::GetStr(sub, "ied_id");
    // Stays null unless live values exist for this IED and the project still contains it; the
    // updates are then worked out without a reference map.
    const goosedom::RefMap* refs = nullptr;
    if (deps_.Values && deps_.Values->Has(id)) {
      if (ObjectPtr ied = FindIED(project.get(), id)) refs = &RefsFor(ied);
    }
    std::vector<goosedom::Update> updates =
        goosedom::LgosUpdates(pyv::GetOr(sub, "lgos"), report, refs);
    if (updates.empty() || !deps_.Samples || !deps_.Samples->Running(id)) continue;
    try {
      deps_.Samples->Apply(id, updates, "goose_supervision");
    } catch (const std::exception& e) {
      const apperr::Error* err = apperr::Find(e);
      // Only a refusal as invalid is reported. Other failures are passed over, and in both cases
      // the next subscriber still gets its updates.
      if (err && err->kind() == apperr::Kind::kInvalid) {
        Emit("goose_supervision_failed", O({"ied_id", id, "message", err->message()}));
      }
    }
  }
  ObjectPtr publisher = pyv::GetObj(&entry, "publisher");
  // Publishers in another role do not feed the live values, and neither does a report without
  // values, such as a bare timeout.
  if (!pyv::Equal(pyv::GetOr(publisher, "role"), Value("real")) || !report.Has("values")) return;
  ObjectPtr ied = FindIED(project.get(), pyv::GetStr(publisher, "ied_id"));
  ObjectPtr block = PublishedControl(ied.get(), pyv::GetOr(&entry, "gocb_ref"));
  if (!block) return;
  ObjectPtr values = goosedom::DatasetValues(*ied, *block, pyv::GetOr(&report, "values"));
  if (values->Len() == 0 || !values_) return;
  try {
    values_->Apply(pyv::GetStr(ied, "id"), values, "live_goose");
  } catch (...) {
    // The live values' own failures are not the supervision's concern.
  }
}

}  // namespace acquisition
