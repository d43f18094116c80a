/*
 * Turns a project into a set of watched Sampled Values streams and keeps a state for each from the
 * reports of a separate worker process. Start builds the watch entries and, when a lab adapter and
 * the capture driver are there, launches the worker and hands it the streams. Worker events come
 * in through OnEvent, which edits the entries or replaces the status, and Snapshot copies both for
 * readers. Stop closes the worker but keeps the entries, so the last verdicts stay readable.
 */
#include "acquisition/sv_monitor.h"

#include "acquisition/pyv/pyv.h"
#include "acquisition/svdom/svdom.h"
#include "native/ceiling.h"

namespace acquisition {

using pyv::O;

namespace {

constexpr std::chrono::seconds kStartTimeout(30);

// Copies one level deep: a nested list or object is still shared with the source, which is why
// Snapshot rebuilds the unknown list itself.
ObjectPtr Copy(const Object& o) { return Object::FromEntries(o.entries()); }

ObjectPtr Status(std::string_view state, std::string_view message) {
  return O({"state", std::string(state), "unknown", pyjson::NewList(), "message",
            std::string(message)});
}

// The copy of the status with one member set (appended when new).
ObjectPtr With(const ObjectPtr& status, std::string_view key, Value value) {
  ObjectPtr out = status ? Copy(*status) : pyjson::NewObject();
  out->Set(key, std::move(value));
  return out;
}

// Copied from each report onto the watch entry with the prefix received_. A member the report
// lacks is stored as null, so no value from an earlier report lingers.
constexpr const char* kReceived[] = {"asdus",    "rate",         "sv_id",   "conf_rev",
                                     "smp_rate", "smp_mod",      "smp_synch", "lost",
                                     "restarts", "invalid_quality", "data_size", "simulate",
                                     "values",   "raw"};

}  // namespace

LiveSvMonitor::LiveSvMonitor(Deps deps)
    : deps_(std::move(deps)),
      watches_(pyjson::NewObject()),
      status_(O({"state", "off", "message", "", "unknown", pyjson::NewList()})) {}

LiveSvMonitor::~LiveSvMonitor() {
  if (process_) process_->Close();
}

std::shared_ptr<LiveSvMonitor> NewSvMonitor(Deps deps) {
  return std::make_shared<LiveSvMonitor>(std::move(deps));
}

void LiveSvMonitor::Start(const ObjectPtr& project, bool capture_installed) {
  // A monitor that still runs ends its earlier process first.
  bool running;
  {
    std::lock_guard lock(mu_);
    running = process_ != nullptr;
  }
  // Stop locks mu_ itself and the mutex is not recursive, so the check above releases it first.
  if (running) Stop();

  const ObjectPtr network = pyv::GetObj(project, "network");
  const Value hz = network && network->Has("nominal_hz") ? pyv::GetOr(network, "nominal_hz")
                                                          : Value(50);
  List ieds;
  for (const Value& v : pyv::GetList(project, "ieds")) {
    if (v.IsObject()) ieds.push_back(v);
  }
  const svdom::Watches list = svdom::WatchList(ieds, hz);
  ObjectPtr watches = pyjson::NewObject();
  for (const Value& w : *list.watched) {
    if (!w.IsObject()) continue;
    // Two blocks with the same key share one entry, and the later block wins.
    watches->Set(pyv::GetStr(w.AsObject(), "key"), w);
  }
  {
    // Stored before the checks below, so that a run without a listener still shows its entries, in
    // the state WatchList gave them.
    std::lock_guard lock(mu_);
    watches_ = watches;
    not_supervised_.clear();
    for (const Value& w : *list.not_supervised) {
      if (w.IsObject()) not_supervised_.push_back(w.AsObject());
    }
  }
  if (watches->Len() == 0) {
    SetStatus(Status("nothing_to_watch", "No IED in this project sends Sampled Values."));
    return;
  }
  const Value mode = pyv::GetOr(network, "mode");
  if (!(mode.IsString() && mode.AsString() == "lab") ||
      !pyv::Truthy(pyv::GetOr(network, "adapter_guid"))) {
    SetStatus(Status("off",
                     "Sampled Values need a network adapter. Set up the lab network to use them."));
    return;
  }
  if (!capture_installed) {
    SetStatus(Status("needs_npcap", "Install the free Npcap driver to receive Sampled Values."));
    return;
  }
  ListPtr streams = pyjson::NewList();
  {
    std::lock_guard lock(mu_);
    // Set to waiting before the worker exists, since a report may arrive as soon as it runs and
    // must not be overwritten.
    for (const auto& e : watches_->entries()) {
      const ObjectPtr& entry = e.value.AsObject();
      entry->Set("state", "waiting");
      entry->Set("problems", pyjson::NewList());
      streams->push_back(svdom::NativeStream(*entry));
    }
  }
  // The callback holds a weak pointer, since a shared one could keep the monitor alive through its
  // own process_. Events that arrive after the monitor is gone are dropped.
  std::weak_ptr<LiveSvMonitor> self = weak_from_this();
  WorkerPtr worker = deps_.Start(deps_.LiveExecutable, [self](const ObjectPtr& event) {
    if (auto me = self.lock()) me->OnEvent(event);
  });
  {
    // Stored before the request, so that Stop or the next Start can close the process even when
    // sv_start does not succeed.
    std::lock_guard lock(mu_);
    process_ = worker;
  }
  worker->Request("sv_start", kStartTimeout,
                  O({"adapter_guid", pyv::GetOr(network, "adapter_guid"), "streams", streams}));
  const Value label = pyv::GetOr(network, "adapter_label");
  const std::string text = !pyv::Truthy(label) ? "the lab adapter"
                           : label.IsString()  ? label.AsString()
                                               : pyv::Repr(label);
  SetStatus(O({"state", "listening", "unknown", pyjson::NewList(), "nominal_hz", hz, "message",
               "Listening for Sampled Values on " + text}));
}

void LiveSvMonitor::Stop() {
  WorkerPtr taken;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it, so that two concurrent calls cannot both close
    // the process and an event arriving during Close can still lock mu_.
    taken = std::move(process_);
    process_.reset();
    status_ = O({"state", "off", "message", "", "unknown", pyjson::NewList()});
  }
  if (taken) taken->Close();
}

ObjectPtr LiveSvMonitor::Snapshot() {
  std::lock_guard lock(mu_);
  ObjectPtr out = Copy(*status_);
  const Value* unknown = status_->Find("unknown");
  out->Set("unknown", unknown && unknown->IsList() ? pyjson::NewList(*unknown->AsList())
                                                   : pyjson::NewList());
  ListPtr watches = pyjson::NewList();
  // OnReport edits entries in place, so readers need copies. The problems lists can be shared,
  // because a new verdict replaces the list instead of changing it.
  for (const auto& e : watches_->entries()) watches->push_back(Copy(*e.value.AsObject()));
  out->Set("watches", watches);
  ListPtr others = pyjson::NewList();
  for (const ObjectPtr& n : not_supervised_) {
    others->push_back(O({"key", pyv::GetOr(n, "key"), "publisher", pyv::GetOr(n, "publisher")}));
  }
  out->Set("not_supervised", others);
  return out;
}

void LiveSvMonitor::SetStatus(ObjectPtr status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void LiveSvMonitor::OnEvent(const ObjectPtr& event) {
  const std::string& name = pyv::GetStr(event, "event");
  if (name == "sv_rx") {
    OnReport(event);
  } else if (name == "sv_unknown") {
    ObjectPtr stream = pyjson::NewObject();
    for (const char* k : {"app_id", "mac", "src_mac", "vlan_id", "sv_id", "simulate"}) {
      stream->Set(k, pyv::GetOr(event, k));
    }
    std::lock_guard lock(mu_);
    ListPtr unknown = pyjson::NewList();
    const Value* old = status_->Find("unknown");
    if (old && old->IsList()) *unknown = *old->AsList();
    unknown->push_back(stream);
    status_ = With(status_, "unknown", unknown);
  } else if (name == "sv_unknown_cap") {
    std::lock_guard lock(mu_);
    status_ = With(status_, "unknown_limit", pyv::GetOr(event, "limit"));
  } else if (name == "worker_failed") {
    std::lock_guard lock(mu_);
    // With has made a fresh copy, so the message can still be set on it. Unknown streams heard so
    // far survive the failure.
    ObjectPtr failed = With(status_, "state", "failed");
    const std::string* reason = native::CeilingReason(*event);
    failed->Set("message",
                reason ? *reason : std::string("The Sampled Values listener stopped unexpectedly"));
    status_ = failed;
  }
}

void LiveSvMonitor::OnReport(const ObjectPtr& event) {
  const std::string& key = pyv::GetStr(event, "key");
  ObjectPtr changed;
  {
    std::lock_guard lock(mu_);
    const Value* found = watches_->Find(key);
    if (!found || !found->IsObject()) return;
    const ObjectPtr& entry = found->AsObject();
    // Read before the loop below overwrites the counters; Assess needs the old values to see
    // whether they rose.
    const ObjectPtr previous = O({"lost", pyv::GetOr(entry, "received_lost"), "invalid_quality",
                                  pyv::GetOr(entry, "received_invalid_quality")});
    const ObjectPtr verdict = svdom::Assess(*entry, *event, previous.get());
    const ObjectPtr current =
        O({"state", pyv::GetOr(entry, "state"), "problems", pyv::GetOr(entry, "problems")});
    // Both objects have the same two members, so a change in the problems list counts even when
    // the state stays the same.
    const bool same = pyv::Equal(Value(verdict), Value(current));
    pyv::Update(*entry, *verdict);
    for (const char* k : kReceived) {
      entry->Set(std::string("received_") + k, pyv::GetOr(event, k));
    }
    entry->Set("observed_at", pyv::ISOSeconds(deps_.Now()));
    if (!same) changed = pyv::Merge({O({"key", pyv::GetOr(entry, "key")}).get(), verdict.get()});
  }
  // Emitted after the lock is released, so that a receiver may call Snapshot without a deadlock.
  if (changed && deps_.Events) deps_.Events->Emit("sv_status", changed);
}

}  // namespace acquisition
