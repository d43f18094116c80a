/*
 * Drives one engine process by named requests and mirrors its condition in link_ and conflicts_. A
 * call that needs the engine goes through EnsureLocked, which takes the spare or greets a new
 * process and then opens the bus. The other calls use the process already held, if there is one.
 * Replies and worker events both update the mirrored state under mu_, and Snapshot copies it out.
 * Stop drops the process and puts the state back to its start.
 */
#include "acquisition/goose_engine.h"

#include <set>
#include <utility>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "native/ceiling.h"
#include "platform/paths.h"

namespace acquisition {

using pyv::O;

namespace {

// Builds a new object on each call, because link_ is edited in place and must not carry edits over
// a reset.
ObjectPtr InitialLink() {
  return O({"adapter_guid", "", "uplink", "closed", "share", "off", "message", ""});
}

std::string ProgramName() { return platform::ProgramFile("tavrin_goose"); }

Value Or(const Object& o, std::string_view key, Value def = Value()) {
  return pyv::GetOr(&o, key, std::move(def));
}

}  // namespace

GooseEngine::GooseEngine(std::string executable, Deps deps)
    : deps_(std::move(deps)),
      executable_(std::move(executable)),
      link_(InitialLink()),
      conflicts_(pyjson::NewObject()) {}

// Discard goes first, so no spare is still being greeted when the members go away; the worker
// callbacks hold `this`.
GooseEngine::~GooseEngine() {
  Discard();
  Stop();
}

void GooseEngine::Emit(std::string_view name, const ObjectPtr& payload) {
  if (deps_.Events) deps_.Events->Emit(name, payload);
}

bool GooseEngine::Running() {
  std::lock_guard lock(mu_);
  return process_.has_value();
}

WorkerPtr GooseEngine::Current() {
  std::lock_guard lock(mu_);
  return process_ ? process_->worker : nullptr;
}

GooseEngine::Process GooseEngine::Greet() {
  if (!runtime::StampOf(executable_)) {
    throw apperr::ValueError("The GOOSE engine (" + ProgramName() + ") is not built yet");
  }
  // Each process has its own callback, so the driver knows which process an end belongs to.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  WorkerPtr worker =
      deps_.Start(executable_, [this, ended](const ObjectPtr& e) { OnEvent(e, ended); });
  Value reply;
  // No member holds this worker yet, so a failed hello has to close it here before the failure
  // goes on unchanged.
  try {
    reply = worker->Request("hello", kRequestTimeout, pyjson::NewObject());
  } catch (...) {
    worker->Close();
    throw;
  }
  std::set<std::string> capabilities;
  const Object* r = reply.GetObject();
  // Entries that are not text are passed over. A null reply gives an empty set and so ends as
  // "outdated" below.
  for (const Value& c : pyv::GetList(r, "capabilities")) {
    if (const std::string* s = c.GetString()) capabilities.insert(*s);
  }
  // Both capabilities are required: an engine that reports just goose_engine_v1 is closed and
  // refused.
  if (!capabilities.count("goose_engine_v1") || !capabilities.count("goose_engine_v2")) {
    worker->Close();
    throw apperr::ValueError("The GOOSE engine is outdated. Rebuild it before Run");
  }
  return {worker, ended};
}

// The caller holds calls_ but not mu_. Greeting waits for a reply while events need mu_, so mu_ is
// taken only to read and to store process_; calls_ keeps a second caller from starting another
// process in between.
void GooseEngine::EnsureLocked() {
  {
    std::lock_guard lock(mu_);
    if (process_) return;
  }
  std::optional<Process> p = TakeSpare();
  if (!p) p = Greet();
  {
    std::lock_guard lock(mu_);
    process_ = p;
  }
  // Opens the bus with no publishers; BusFor sends a second open with the real list.
  p->worker->Request("open", kRequestTimeout, O({"ieds", pyjson::NewList()}));
}

void GooseEngine::Ensure() {
  std::lock_guard calls(calls_);
  EnsureLocked();
}

ListPtr GooseEngine::GoosePublishers(const List& ieds) {
  ListPtr out = pyjson::NewList();
  for (const Value& item : ieds) {
    const Object* ied = item.GetObject();
    if (!ied) continue;
    ObjectPtr goose = pyv::GetObj(ied, "goose");
    Value publishes = pyv::GetOr(goose, "publishes");
    // A missing goose_publish counts as true and a missing role as "simulated", so an IED with
    // just an id and a filled publishes list qualifies.
    if (!pyv::Truthy(publishes) || !pyv::Truthy(Or(*ied, "goose_publish", true)) ||
        !pyv::Equal(Or(*ied, "role", "simulated"), Value("simulated"))) {
      continue;
    }
    ListPtr refs = pyjson::NewList();
    // A truthy publishes that is no list still yields an entry, with empty gocb_refs. Within a
    // list, non-objects are skipped and a block without gocb_ref adds null.
    if (const List* blocks = publishes.GetList()) {
      for (const Value& b : *blocks) {
        if (const Object* block = b.GetObject()) refs->push_back(Or(*block, "gocb_ref"));
      }
    }
    out->push_back(O({"id", Or(*ied, "id"), "gocb_refs", refs}));
  }
  return out;
}

ObjectPtr GooseEngine::BusFor(const List& ieds) {
  ListPtr publishers = GoosePublishers(ieds);
  ObjectPtr result = pyjson::NewObject();
  // Returns before calls_ is taken, so a project without publishers starts no engine.
  if (publishers->empty()) return result;
  std::lock_guard calls(calls_);
  EnsureLocked();
  // Current() cannot be null here: EnsureLocked has set process_, and Stop needs calls_ to clear
  // it.
  Value reply = Current()->Request("open", kRequestTimeout, O({"ieds", publishers}));
  const Object* r = reply.GetObject();
  std::string port = goosedom::TextOf(r ? Or(*r, "port") : Value());
  ObjectPtr sources = pyv::GetObj(r, "sources");
  if (!sources) return result;
  for (const auto& [id, mac_value] : sources->entries()) {
    std::string mac = goosedom::TextOf(mac_value);
    // Port 50123 and MAC "02-A0-B1-00-00-01" become "udp:50123:02A0B1000001".
    std::erase(mac, '-');
    result->Set(id, "udp:" + port + ":" + mac);
  }
  return result;
}

void GooseEngine::Deliver(const Value& port) {
  std::lock_guard calls(calls_);
  EnsureLocked();
  Current()->Request("deliver", kRequestTimeout, O({"port", port}));
}

ObjectPtr GooseEngine::Uplink(const std::string& adapter_guid, bool share, bool confirm_real) {
  std::lock_guard calls(calls_);
  WorkerPtr w = Current();
  if (w) {
    Value reply =
        w->Request("uplink", kRequestTimeout,
                   O({"adapter_guid", adapter_guid, "share", share, "confirm_real", confirm_real}));
    std::lock_guard lock(mu_);
    // Merges every key of the reply, also ones InitialLink does not have. A request that throws
    // leaves link_ as it was.
    if (const Object* r = reply.GetObject()) pyv::Update(*link_, *r);
  }
  std::lock_guard lock(mu_);
  return pyv::Merge({link_.get()});
}

Value GooseEngine::Gate(const std::string& ied_id, const std::string& choice) {
  std::lock_guard calls(calls_);
  WorkerPtr w = Current();
  if (!w) throw apperr::ValueError("Press Run first: GOOSE is not running");
  Value reply = w->Request("gate", kRequestTimeout, O({"ied_id", ied_id, "choice", choice}));
  std::lock_guard lock(mu_);
  // Looked up after the reply, so a conflict that arrived during the request gets the choice too.
  // An IED without a recorded conflict stores nothing.
  if (ObjectPtr stored = pyv::GetObj(conflicts_, ied_id)) {
    ObjectPtr copy = pyv::Merge({stored.get()});
    copy->Set("choice", choice);
    conflicts_->Set(ied_id, copy);
  }
  return reply;
}

ObjectPtr GooseEngine::Stats() {
  std::lock_guard calls(calls_);
  WorkerPtr w = Current();
  if (!w) return pyjson::NewObject();
  Value reply = w->Request("stats", kRequestTimeout, pyjson::NewObject());
  return reply.IsObject() ? reply.AsObject() : pyjson::NewObject();
}

void GooseEngine::Stop() {
  std::optional<Process> held;
  {
    std::lock_guard calls(calls_);
    std::lock_guard lock(mu_);
    held = std::exchange(process_, std::nullopt);
    conflicts_ = pyjson::NewObject();
    link_ = InitialLink();
  }
  // Closed after both locks are released, because events of the closing worker still need mu_.
  if (held) held->worker->Close();
}

// ---- Events and snapshot -------------------------------------------------------------------

void GooseEngine::OnEvent(const ObjectPtr& event, const std::shared_ptr<std::atomic<bool>>& ended) {
  // Runs on the worker's thread. Each branch changes state under mu_ and emits after releasing it,
  // so a receiver may call Snapshot without a deadlock. Unknown event names are ignored.
  const std::string& name = pyv::GetStr(event, "event");
  const Object& e = *event;
  if (name == "goose_share") {
    Value state = Or(e, "state", "off");
    {
      std::lock_guard lock(mu_);
      link_->Set("share", state);
    }
    Emit(name, O({"state", state}));
  } else if (name == "goose_uplink") {
    {
      std::lock_guard lock(mu_);
      link_->Set("uplink", Or(e, "state", ""));
      link_->Set("message", Or(e, "message", ""));
    }
    Emit(name, O({"state", Or(e, "state"), "message", Or(e, "message", "")}));
  } else if (name == "goose_storm") {
    Emit(name, O({"ied_id", Or(e, "ied_id"), "limit_per_second", Or(e, "limit_per_second")}));
  } else if (name == "goose_conflict") {
    ObjectPtr payload = O({"ied_id", Or(e, "ied_id"), "gocb_ref", Or(e, "gocb_ref"), "src_mac",
                           Or(e, "src_mac"), "sharing", Or(e, "sharing")});
    // The map key is the text form of the id, so a numeric 5 is filed under "5" while the payload
    // keeps the number.
    std::string key = goosedom::TextOf(Or(e, "ied_id"));
    {
      std::lock_guard lock(mu_);
      ObjectPtr stored = pyv::GetObj(conflicts_, key);
      // The choice goes into a copy, which keeps it out of the emitted payload. A repeated
      // conflict keeps the earlier answer; a first one gets null.
      ObjectPtr copy = pyv::Merge({payload.get()});
      copy->Set("choice", pyv::GetOr(stored, "choice"));
      conflicts_->Set(key, copy);
    }
    Emit(name, payload);
  } else if (name == "worker_failed") {
    // Marks the process that this callback was made for, which may be a spare. process_ is left
    // set, so Running stays true until Stop.
    ended->store(true);
    {
      std::lock_guard lock(mu_);
      link_ = InitialLink();
      link_->Set("uplink", "failed");
      // Null unless the worker was ended at its memory ceiling; the state then shows the fixed
      // sentence. The emitted message below comes from the event's own error, and an empty one
      // falls back to the default text.
      const std::string* reason = native::CeilingReason(e);
      link_->Set("message",
                 reason ? *reason : std::string("The GOOSE engine stopped unexpectedly"));
    }
    Value error = Or(e, "error");
    Emit("goose_listener_failed",
         O({"message", pyv::Truthy(error) ? error : Value("The GOOSE engine stopped")}));
  }
}

ObjectPtr GooseEngine::Snapshot() {
  std::lock_guard lock(mu_);
  ObjectPtr out = O({"running", process_.has_value()});
  pyv::Update(*out, *link_);
  ListPtr conflicts = pyjson::NewList();
  for (const auto& [key, c] : conflicts_->entries()) {
    // Merging a single object makes a new one, so callers can edit the result without touching
    // conflicts_.
    if (const Object* o = c.GetObject()) conflicts->push_back(pyv::Merge({o}));
  }
  out->Set("conflicts", conflicts);
  return out;
}

}  // namespace acquisition
