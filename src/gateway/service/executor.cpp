/*
 * Takes gateway commands from a queue and runs them one after another on the Loop thread, then
 * answers the worker process with "command_result". Execute sends plain on/off commands down one
 * road and selects, cancels and typed values down another; both end at an own point, the converter
 * or an IED. A log entry is made first, and its seq is used to fill in "applied" and "observed"
 * later. After an on/off operate, an Observation watches the status through runtime notices and
 * timers. An observation's mu and obs_mu_ are not held together.
 */
#include "gateway/service/executor.h"

#include <cmath>

#include "apperr/error.h"
#include "gateway/points.h"
#include "gateway/service/manager.h"
#include "native/frame.h"
#include "project/netset/netset.h"
#include "tools/control/control.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;
using tools::worker::Process;

namespace {

constexpr const char* kStopped = "the gateway stopped before this command ran";
constexpr const char* kTooMany = "too many commands are waiting; the gateway refused this one";
constexpr const char* kStale =
    "this command waited longer than 15 s; SCADA was already told it failed, so it was not run";
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// Used for processes that are going away, so a dead one holds the thread for 1 s and not for 10 s.
constexpr auto kShortAnswer = std::chrono::seconds(1);

// A missing key reads as null, so log entries and events can be filled without a check.
Value Get(const Object& o, std::string_view key) { return o.Get(key).value_or(Value()); }

// These points are named by their description in the log; the others are named by their object
// reference.
bool OwnOrRemote(const Object& point) {
  std::string source = Text(&point, "source");
  return source == "manual" || source == "remote";
}

// The name part of a command's label.
std::string CommandName(const Object* point, const Value& point_id) {
  // Falls back to the point id when the point is unknown or its description or reference is
  // missing or empty.
  if (point) {
    const Value* v = point->Find(OwnOrRemote(*point) ? "description" : "ref");
    if (v && pyjson::Truthy(*v)) return Plain(*v);
  }
  return Plain(point_id);
}

// Walks down the chain of causes, as a timeout may be wrapped in several errors. The walk ends at
// the first link that is not an apperr::Error, and after 16 links at the latest.
bool IsTimeout(const std::exception& e) {
  const std::exception* at = &e;
  for (int depth = 0; at && depth < 16; ++depth) {
    if (dynamic_cast<const native::TimeoutError*>(at)) return true;
    const apperr::Error* err = dynamic_cast<const apperr::Error*>(at);
    if (!err) return false;
    at = apperr::Held(err->cause());
  }
  return false;
}

std::string IEDName(const Object& ied) { return Plain(Get(ied, "name")); }

bool CommandKind(const std::string& kind) { return kind.starts_with("command_"); }

}  // namespace

// One wait for a status to reach its expected value. mu guards done, wake_pending, deadline and
// cancel; the other fields are set before the object is shared and do not change. Whoever sets
// done first ends the wait.
struct Executor::Observation {
  int64_t seq = 0;
  std::string ied_id, ref;
  Value expected;
  std::mutex mu;
  bool done = false, wake_pending = false;
  base::TimerQueue::Id deadline = 0;
  std::function<void()> cancel;
};

// Integers and floats that stand for 0 to 3 get the name of a double-point position, so 2 reads
// "closed (ON)". Another number, such as 7, is printed as it is.
std::string PositionText(const Value& v) {
  if (v.IsBool()) return v.AsBool() ? "ON" : "OFF";
  if (v.IsString()) return v.AsString();
  if (v.IsInteger() || v.IsFloat()) {
    if (auto key = DictKey(v)) {
      static constexpr const char* kNames[] = {"intermediate", "open (OFF)", "closed (ON)",
                                               "bad state"};
      if (*key >= 0 && *key <= 3) return kNames[*key];
    }
  }
  return pt::Repr(v);
}

// Strict on type: an expected true is not met by the integer 1. A null or any other expected type
// matches nothing, so such a wait would run to its deadline.
bool SameTypeAndValue(const Value& v, const Value& expected) {
  if (expected.IsNull()) return false;
  if (expected.IsBool()) return v.IsBool() && v.AsBool() == expected.AsBool();
  if (expected.IsInteger()) {
    if (!v.IsInteger()) return false;
    auto a = pt::Int64(v), b = pt::Int64(expected);
    return a && b && *a == *b;
  }
  return false;
}

Executor::Executor(Manager& manager, const base::Clock& clock, base::TimerQueue& timers)
    : m_(manager), clock_(clock), timers_(timers) {
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  refusal_loop_ = std::jthread([this](std::stop_token stop) { RefusalLoop(stop); });
}

Executor::~Executor() { Close(); }

// Joins both threads, so it must not be called from either of them. A second call returns at once.
void Executor::Close() {
  std::set<std::shared_ptr<Observation>> observations;
  {
    std::lock_guard lock(obs_mu_);
    if (closed_) return;
    // Set before the threads are stopped, so a command still running cannot register a new
    // observation behind the swap.
    closed_ = true;
    // Takes the set out under the lock, because Finish may erase from observations_ on another
    // thread while this loop runs.
    observations.swap(observations_);
  }
  loop_.request_stop();
  refusal_loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  if (refusal_loop_.joinable()) refusal_loop_.join();
  for (const auto& o : observations) {
    std::function<void()> cancel;
    {
      std::lock_guard lock(o->mu);
      // A Check or deadline already on its way sees this and leaves the log alone.
      o->done = true;
      if (o->deadline) timers_.Cancel(o->deadline);
      cancel = std::move(o->cancel);
    }
    // Called with the lock released, since the notice callback being cancelled takes the same
    // lock.
    if (cancel) cancel();
  }
}

// ---- Queue ----------------------------------------------------------------------------------

void Executor::Submit(std::shared_ptr<Process> process, ObjectPtr event) {
  if (!event) return;
  if (!process) {
    // Without a process there is nobody to answer, so the refusal goes to the log and the event
    // alone.
    RefuseUnrun(*event, kStopped);
    return;
  }
  // Keeps the arrival time, from which Loop works out how long the command has waited.
  Job job{process, event, clock_.Monotonic()};
  // Does not wait for room: a full queue turns into a refusal and the caller is not held up.
  if (jobs_.TryPush(job)) return;
  RefuseUnrun(*event, kTooMany);
  // One task answers these refusals; when even its queue is full the worker's own wait ends
  // the command for SCADA.
  refusals_.TryPush(std::move(job));
}

void Executor::RefusalLoop(std::stop_token stop) {
  // On a thread of its own, because an answer may take up to 10 s and would delay both Submit's
  // caller and the commands in Loop.
  while (auto job = refusals_.Pop(stop))
    Answer(job->process.get(), *job->event, false, kTooMany, kAnswerTimeout);
}

void Executor::Loop(std::stop_token stop) {
  while (auto job = jobs_.Pop(stop)) {
    // The process may have been stopped or replaced while the command waited. Its command is
    // refused and not run for the new one.
    if (!m_.Serving(job->process)) {
      RefuseUnrun(*job->event, kStopped);
      Answer(job->process.get(), *job->event, false, kStopped, kShortAnswer);
      continue;
    }
    // SCADA has had its negative answer already; running it now would operate a command that
    // a retry may send again.
    if (clock_.Monotonic() - job->arrived > kWorkerWait) {
      // No answer is sent here: the worker has given up waiting, so only the log and the event
      // tell of it.
      RefuseUnrun(*job->event, kStale);
      continue;
    }
    Outcome out = Run(*job->event);
    Answer(job->process.get(), *job->event, out.ok, out.reason, kAnswerTimeout);
  }
}

// Empties the queue without running anything. After the first failed answer the rest are only
// logged, so a dead process costs one 1 s wait and not one for each command.
void Executor::Drain() {
  bool answering = true;
  while (auto job = jobs_.TryPop()) {
    RefuseUnrun(*job->event, kStopped);
    if (answering) {
      try {
        Object args;
        args.Set("token", Get(*job->event, "token")).Set("ok", false).Set("reason", kStopped);
        // The process is not null here, since Submit does not queue a job without one.
        job->process->Request("command_result", kShortAnswer, &args);
      } catch (const std::exception&) {
        answering = false;
      }
    }
  }
}

void Executor::Answer(Process* process, const Object& event, bool ok, const std::string& reason,
                      std::chrono::milliseconds timeout) {
  if (!process) return;
  Object args;
  args.Set("token", Get(event, "token")).Set("ok", ok).Set("reason", reason);
  try {
    // A failed answer is dropped: the outcome is already in the log, and an exception leaving the
    // loop thread would end the program.
    process->Request("command_result", timeout, &args);
  } catch (const std::exception&) {
  }
}

// Writes a finished entry in one go, as no later step will update it. The label is the bare point
// id because the point is not looked up.
void Executor::RefuseUnrun(const Object& event, const std::string& reason) {
  std::string label = Plain(Get(event, "point_id"));
  auto entry = pyjson::NewObject();
  entry->Set("point_id", Get(event, "point_id"))
      .Set("label", label)
      .Set("protocol", Get(event, "protocol"))
      .Set("peer", Get(event, "peer"))
      .Set("request", "received")
      .Set("applied", "refused: " + reason)
      .Set("observed", "");
  m_.Commands().Add(entry);
  auto payload = pyjson::NewObject();
  payload->Set("point", label).Set("result", "refused").Set("reason", reason);
  Emit(payload);
}

// ---- Outcomes and the log -------------------------------------------------------------------

void Executor::Emit(const ObjectPtr& payload) { m_.RuntimeRef().Emit("gateway_command", payload); }

// Leaves "applied" and "observed" empty and returns the seq by which Update finds the entry again,
// or 0 if it has none.
int64_t Executor::AddEntry(const Object& event, const std::string& label,
                           const std::string& request) {
  auto entry = pyjson::NewObject();
  entry->Set("point_id", Get(event, "point_id"))
      .Set("label", label)
      .Set("protocol", Get(event, "protocol"))
      .Set("peer", Get(event, "peer"))
      .Set("request", request)
      .Set("applied", "")
      .Set("observed", "");
  auto kept = m_.Commands().Add(entry);
  return pt::Int64(Get(*kept, "seq")).value_or(0);
}

void Executor::Update(int64_t seq, std::initializer_list<std::pair<const char*, Value>> fields) {
  Object o;
  for (const auto& [k, v] : fields) o.Set(k, v);
  m_.Commands().Update(seq, o);
}

// Ends a command that already has an entry: the reason goes to the log, to the event and, through
// the Outcome, to SCADA.
Outcome Executor::Refuse(int64_t seq, const std::string& label, const std::string& reason) {
  Update(seq, {{"applied", "refused: " + reason}});
  auto payload = pyjson::NewObject();
  payload->Set("point", label).Set("result", "refused").Set("reason", reason);
  Emit(payload);
  return {false, reason};
}

// Logs a success without sending an event, which suits steps such as a select where no device has
// moved.
Outcome Executor::Confirm(int64_t seq, const std::string& text) {
  Update(seq, {{"applied", text}});
  return {true, ""};
}

// A timeout is kept apart from a failure: the command may have reached the IED, so its result is
// called unknown. SCADA gets a negative answer in both cases.
Outcome Executor::ControlFailed(int64_t seq, const std::string& label, const Object& ied,
                                const std::exception& error) {
  bool timeout = IsTimeout(error);
  std::string reason =
      timeout ? IEDName(ied) +
                    " did not answer in time; result unknown \u2014 check the position before "
                    "trying again"
              : std::string(error.what());
  Update(seq, {{"applied", (timeout ? "result unknown: " : "failed: ") + reason}});
  auto payload = pyjson::NewObject();
  payload->Set("point", label)
      .Set("ied", Get(ied, "name"))
      .Set("result", timeout ? "unknown" : "failed")
      .Set("reason", reason);
  Emit(payload);
  return {false, reason};
}

// ---- Rules ----------------------------------------------------------------------------------

ObjectPtr Executor::FindControl(const Object* ied, const Value& ref) {
  // Returns an empty object and not null when nothing is found, so callers test Has("ref") or read
  // a field. Typed relies on this for own and remote points, where ied is null.
  if (!ied) return pyjson::NewObject();
  auto match = [&](const Value& c) {
    if (!c.IsObject()) return false;
    const Value* r = c.AsObject()->Find("ref");
    return r && r->kind() == ref.kind() && pt::Equal(*r, ref);
  };
  // The plain controls are searched before the typed ones, so a reference in both lists yields the
  // plain entry.
  if (const Value* controls = ied->Find("controls"); controls && controls->IsList()) {
    for (const Value& c : *controls->AsList())
      if (match(c)) return c.AsObject();
  }
  if (ListPtr typed = TypedControlsOf(*ied)) {
    for (const Value& c : *typed)
      if (match(c)) return c.AsObject();
  }
  return pyjson::NewObject();
}

// The live address wins; if it is empty, the one from the station file is used. Without live
// settings the port is 102. The address may still be empty, which Refusal checks.
std::pair<Value, Value> Executor::RealEndpoint(const Object& ied) {
  ObjectPtr live;
  if (const Value* v = ied.Find("live"); v && v->IsObject() && pyjson::Truthy(*v)) {
    live = v->AsObject();
  } else {
    live = pyjson::NewObject();
    live->Set("ip", "").Set("port", int64_t{102});
  }
  std::string scl;
  if (const Value* a = ied.Find("scl_address"); a && a->IsObject()) scl = Text(a->AsObject(), "ip");
  std::string ip = Text(live, "ip");
  return {Value(ip.empty() ? scl : ip), Get(*live, "port")};
}

std::pair<Value, Value> Executor::EndpointOf(const Object& ied) {
  if (Text(&ied, "role") == "real") return RealEndpoint(ied);
  auto [host, port] = m_.RuntimeRef().Endpoint(Text(&ied, "id"));
  return {Value(host), port};
}

// Gives the first reason against the command, or an empty string when it may run. It goes from the
// point to the IED, its role and address, and last to the control object, so the user reads the
// most basic cause first.
std::string Executor::Refusal(const Object* point, const Object* ied, bool allowed) {
  if (!point) return "this point is not in the gateway point list";
  std::string kind = Text(point, "kind");
  if (kind != "command_single" && kind != "command_double" && kind != "command_step" &&
      kind != "command_setpoint")
    return "this point is not a command";
  if (!ied) return "its IED is not in the project";
  std::string name = IEDName(*ied);
  const Value* role_value = ied->Find("role");
  bool role_text = !role_value || role_value->IsString();
  std::string role = role_value && role_value->IsString() ? role_value->AsString() : "";
  // A missing role counts as simulated. One that is not a string skips the role checks, but still
  // needs a matching control.
  if (!role_value) role = "simulated";
  if (role_text) {
    if (role == "off") return name + " is switched off in Devices";
    if (role == "real" && !allowed)
      return "commands to real IEDs are switched off in the gateway settings";
    // A real IED needs two permissions: the gateway's switch, tested just before, and its own.
    if (role == "real" && !project::netset::AllowsCommands(*ied))
      return name + " is a real device with commands off; turn on Allow commands in Devices";
    if (role == "simulated" && Text(ied, "state") != "running")
      return name + " is not running; press Run first";
    if (role == "real") {
      Value host = RealEndpoint(*ied).first;
      if (!host.IsString() || host.AsString().empty())
        return name + " has no address; type it in Devices";
    }
  }
  Value ref = Get(*point, "ref");
  if (!FindControl(ied, ref)->Has("ref")) return name + " has no controllable object " + Plain(ref);
  return "";
}

// ---- Running one command --------------------------------------------------------------------

Outcome Executor::Run(const Object& event) {
  // Turns whatever is thrown into a negative outcome, so one bad command cannot end the loop
  // thread.
  try {
    return Execute(event);
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "<unknown>"};
  }
}

Outcome Executor::Execute(const Object& event) {
  Value point_id = Get(event, "point_id");
  ObjectPtr point = m_.Point(point_id);
  const Value* wire = event.Find("wire");
  Phase phase = PhaseOf(Text(&event, "protocol"),
                        wire && wire->IsObject() ? wire->AsObject().get() : nullptr);
  // An execute on a point with a selection goes the typed way even if it is plain on/off, so that
  // OperateIED uses the selection up. An unknown point stays on this road, where Refusal names the
  // reason.
  if (point && (!phase.problem.empty() || phase.phase != "execute" ||
                TypedKind(Text(point, "kind")) || m_.Selected().Has(Text(point, "id"))))
    return Typed(event, point, phase);

  bool on = pyjson::Truthy(Get(event, "value"));
  std::string label = CommandName(point.get(), point_id) + (on ? " ON / close" : " OFF / open");
  // Made before the checks, so a refused command is in the log as well.
  int64_t seq = AddEntry(event, label, "received");
  bool allowed = RealCommands(*m_.Config());
  // Own and remote points leave here, before the IED is looked up, as they have none.
  if (point && IsOwn(Value(point))) return OwnCommand(*point, on, seq, label);
  if (point && Text(point, "source") == "remote") {
    Converter* conv = m_.ConverterPtr();
    if (!conv) throw apperr::RuntimeError("the protocol converter is not set up");
    // The permission is handed over and not tested here; the converter refuses with its own text.
    auto [ok, text] = conv->Relay(*point, on, allowed);
    Update(seq, {{"applied", std::string(ok ? "operated" : "refused") + " by the device: " + text},
                 {"observed", "see the device value in Points"}});
    auto payload = pyjson::NewObject();
    payload->Set("point", label).Set("result", "relayed").Set("ok", ok).Set("reason", text);
    Emit(payload);
    return ok ? Outcome{true, ""} : Outcome{false, text};
  }

  ObjectPtr ied = point ? m_.IED(Get(*point, "ied")) : nullptr;
  std::string refusal = Refusal(point.get(), ied.get(), allowed);
  if (!refusal.empty()) return Refuse(seq, label, refusal);
  std::pair<Value, Value> at;
  try {
    at = EndpointOf(*ied);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  ObjectPtr control = FindControl(ied.get(), Get(*point, "ref"));
  auto options = pyjson::NewObject();
  // A manual command counts as coming from the station, one from a protocol as coming from remote.
  options->Set("originator", Text(&event, "protocol") == "manual" ? "station" : "remote");
  ObjectPtr result;
  try {
    tools::control::Operator* op = m_.Control();
    if (!op) throw apperr::RuntimeError("the control client is not available");
    result = op->Operate(Plain(at.first), at.second, Text(point, "ref"), Value(on), Value(options));
  } catch (const std::exception& e) {
    // Reached when no proper reply came; a device that replies with a refusal is handled further
    // down.
    return ControlFailed(seq, label, *ied, e);
  }
  if (!result) result = pyjson::NewObject();
  std::string summary = tools::control::Summary(*result);
  auto payload = pyjson::NewObject();
  payload->Set("point", label)
      .Set("ied", Get(*ied, "name"))
      .Set("role", Get(*ied, "role"))
      .Set("ok", Get(*result, "ok"))
      .Set("result", summary);
  Emit(payload);
  // The event above went out for both results and carries "ok"; from here on they differ.
  if (!pyjson::Truthy(Get(*result, "ok"))) {
    Update(seq, {{"applied", "refused by the device: " + summary}});
    return {false, summary};
  }
  // Written before the watch starts, so "applied" is there when "observed" is filled in.
  Update(seq, {{"applied", "operated: " + summary}});
  // A control without a status reference cannot be watched, but it did operate.
  const Value* status = control->Find("status");
  if (!status) return {true, ""};
  // A DPC status reports a position, so on expects the integer 2 and off the integer 1. Other
  // classes expect the boolean itself.
  Value expected = Text(control, "cdc") == "DPC" ? Value(int64_t{on ? 2 : 1}) : Value(on);
  Observe(seq, Text(ied, "id"), Plain(*status), expected);
  return {true, ""};
}

// ---- The typed road -------------------------------------------------------------------------

Outcome Executor::Typed(const Object& event, const ObjectPtr& point, const Phase& phase) {
  // Works out the value before anything is refused, because the label in the log shows it. Then
  // come the phase problem, the value problem, own and remote points, and last the checks for an
  // IED.
  std::string id = Text(point, "id"), kind = Text(point, "kind");
  bool own = IsOwn(Value(point)), remote = Text(point, "source") == "remote";
  ObjectPtr ied = own || remote ? nullptr : m_.IED(Get(*point, "ied"));
  double scale = 1.0;
  // Without a scale the value is used as it is, with factor 1.
  if (const Value* s = point->Find("scale")) scale = pt::Float(*s).value_or(0);
  std::string cdc = Text(FindControl(ied.get(), Get(*point, "ref")), "cdc");
  CommandValueResult cv = CommandValue(kind, Get(event, "value"), cdc, scale);
  std::string label =
      CommandName(point.get(), Get(event, "point_id")) + " " + cv.text + PhaseSuffix(phase.phase);
  int64_t seq = AddEntry(event, label, PhaseRequest(phase.phase));
  // Past these two checks cv.value is dereferenced, so a value with a problem must not get
  // through.
  if (!phase.problem.empty()) return Refuse(seq, label, phase.problem);
  if (!cv.problem.empty()) return Refuse(seq, label, cv.problem);
  if (own) return OwnTyped(*point, phase.phase, *cv.value, seq, label);
  if (remote)
    return Confirm(seq, phase.phase + " confirmed by Trevalinor; the device gets the execute");
  std::string refusal = Refusal(point.get(), ied.get(), RealCommands(*m_.Config()));
  if (!refusal.empty()) return Refuse(seq, label, refusal);

  TypedRequest request;
  request.ied_id = Text(ied, "id");
  request.ref = Text(point, "ref");
  request.value = *cv.value;
  const Value* wire = event.Find("wire");
  if (wire && wire->IsObject()) request.test = pyjson::Truthy(Get(*wire->AsObject(), "test"));
  std::string protocol = Text(&event, "protocol");
  if (protocol == "manual") {
    // The identity tells the IED who operates: the station for a manual command, or the gateway
    // with its protocol, for example "Trevalinor gateway iec104".
    request.or_cat = 2;
    request.or_ident = "Trevalinor station";
  } else {
    request.or_cat = 3;
    request.or_ident = "Trevalinor gateway " + protocol;
  }
  if (phase.phase == "cancel") return CancelIED(id, seq, label, request);
  if (phase.phase == "select") return SelectIED(id, kind, seq, label, request);
  return OperateIED(id, seq, label, *ied, *point, request);
}

namespace {

// Stands in while no typed command service is wired: every operation is "not_available".
class Unavailable final : public TypedCommands {
 public:
  // Throws and does not return a failure, so the callers handle a missing service in the same
  // catch as an IED's refusal and can tell it by its code.
  int64_t Select(const TypedRequest&) override { throw Error(); }
  ObjectPtr Operate(const TypedRequest&) override { throw Error(); }
  void Cancel(const std::string&, const std::string&) override { throw Error(); }

 private:
  static apperr::Error Error() {
    return apperr::Coded("not_available",
                         "typed IEC 61850 commands are not available in this engine");
  }
};

TypedCommands& ServiceOf(TypedCommands* typed) {
  // One shared object is enough, as it holds no state.
  static Unavailable unavailable;
  return typed ? *typed : unavailable;
}

}  // namespace

// Selects in the IED if it can. When SelectFallback accepts the error, the select is confirmed
// although nothing is held in the IED, and no selection is stored.
Outcome Executor::SelectIED(const std::string& id, const std::string& kind, int64_t seq,
                            const std::string& label, const TypedRequest& request) {
  int64_t ms;
  try {
    ms = ServiceOf(m_.TypedPtr()).Select(request);
  } catch (const std::exception& e) {
    if (SelectFallback(kind, e))
      return Confirm(seq, "select confirmed by Trevalinor; the execute operates the IED");
    return Refuse(seq, label, std::string("the IED refused the select: ") + e.what());
  }
  // Stored after success only: Execute looks here to send the following execute down the typed
  // road.
  m_.Selected().Put(id, ms);
  return Confirm(seq, "selected in the IED");
}

Outcome Executor::CancelIED(const std::string& id, int64_t seq, const std::string& label,
                            const TypedRequest& request) {
  // Take also removes the selection, so it is forgotten even if the IED then refuses the cancel.
  // Cancelling with nothing selected is confirmed and not refused.
  if (!m_.Selected().Take(id))
    return Confirm(seq, "cancel confirmed; nothing was selected in the IED");
  try {
    ServiceOf(m_.TypedPtr()).Cancel(request.ied_id, request.ref);
  } catch (const std::exception& e) {
    if (!HasCode(e, "not_available"))
      return Refuse(seq, label, std::string("the IED refused the cancel: ") + e.what());
  }
  return Confirm(seq, "selection cancelled in the IED");
}

Outcome Executor::OperateIED(const std::string& id, int64_t seq, const std::string& label,
                             const Object& ied, const Object& point, const TypedRequest& request) {
  // The selection is used up whatever the operate brings; another attempt has to select again.
  m_.Selected().Take(id);
  ObjectPtr result;
  try {
    result = ServiceOf(m_.TypedPtr()).Operate(request);
  } catch (const std::exception& e) {
    return Refuse(seq, label, std::string("the IED did not operate: ") + e.what());
  }
  if (!result) result = pyjson::NewObject();
  std::string text = "The IED operated it.";
  // Only a boolean false is a refusal. A null result, or one without a boolean "ok", counts as
  // operated with the general text.
  if (const Value* ok = result->Find("ok"); ok && ok->IsBool()) {
    text = tools::control::Summary(*result);
    if (!ok->AsBool()) return Refuse(seq, label, "refused by the device: " + text);
  }
  Update(seq, {{"applied", "operated: " + text}, {"observed", "see the IED value in Points"}});
  auto payload = pyjson::NewObject();
  payload->Set("point", label)
      .Set("ied", Get(ied, "name"))
      .Set("role", Get(ied, "role"))
      .Set("ok", true)
      .Set("result", text);
  Emit(payload);
  // On/off values alone have a status to compare with. For the others the hint to look in Points
  // stays as the observed text; for these Finish replaces it.
  if (request.value.IsBool()) {
    ObjectPtr control = FindControl(&ied, Get(point, "ref"));
    if (const Value* status = control->Find("status")) {
      bool on = request.value.AsBool();
      Value expected = Text(control, "cdc") == "DPC" ? Value(int64_t{on ? 2 : 1}) : Value(on);
      Observe(seq, Text(&ied, "id"), Plain(*status), expected);
    }
  }
  return {true, ""};
}

// ---- Own points -----------------------------------------------------------------------------

namespace {

// Uses the id when the description is missing, null or empty.
std::string OwnTitle(const Object& point) {
  const Value* d = point.Find("description");
  if (d && !d->IsNull()) {
    std::string t = Plain(*d);
    if (!t.empty()) return t;
  }
  return Text(&point, "id");
}

}  // namespace

Outcome Executor::OwnCommand(const Object& point, bool on, int64_t seq, const std::string& label) {
  std::string kind = Text(&point, "kind");
  if (!CommandKind(kind)) {
    const std::string reason = "this point is not a command";
    Update(seq, {{"applied", "refused: " + reason}});
    auto payload = pyjson::NewObject();
    payload->Set("point", label).Set("result", "refused").Set("reason", reason);
    Emit(payload);
    return {false, reason};
  }
  std::map<std::string, Value> values;
  // A double command stores 2 for on and 1 for off, any other kind 1 and 0.
  values[Text(&point, "id")] = kind == "command_double" ? int64_t{on ? 2 : 1} : int64_t{on ? 1 : 0};
  std::string observed;
  std::string target_id = Text(&point, "target");
  if (!target_id.empty()) {
    ObjectPtr target = m_.Point(target_id);
    // The driven point must be an own point and not a command. If it is not, the command still
    // succeeds and "observed" says why nothing followed.
    if (target && IsOwn(Value(target)) && !CommandKind(Text(target, "kind"))) {
      bool dbl = Text(target, "kind") == "double";
      // Coded by the target's kind and not the command's: a single command switched on sets a
      // double target to 2, shown as "closed (ON)".
      Value v = dbl ? int64_t{on ? 2 : 1} : int64_t{on ? 1 : 0};
      values[target_id] = v;
      observed = OwnTitle(*target) + " is now " + (dbl ? PositionText(v) : (on ? "ON" : "OFF"));
    } else {
      observed = "the status point it drives (" + target_id + ") is not in the point list";
    }
  }
  try {
    // Command and target go in one call, so both values are handed over together.
    m_.ApplyOwn(values);
  } catch (const std::exception& e) {
    Update(seq, {{"applied", std::string("refused: ") + e.what()}});
    return {false, e.what()};
  }
  Update(seq, {{"applied", "done: own point, no device is operated"}, {"observed", observed}});
  auto payload = pyjson::NewObject();
  payload->Set("point", label).Set("result", "own point").Set("ok", true);
  Emit(payload);
  return {true, ""};
}

Outcome Executor::OwnTyped(const Object& point, const std::string& phase, const Value& value,
                           int64_t seq, const std::string& label) {
  // A select or cancel leaves the values as they are, since there is no device to hold a
  // selection.
  if (phase != "execute")
    return Confirm(seq, "done: own point, " + phase + " confirmed, no device is operated");
  std::string kind = Text(&point, "kind");
  // On/off values take the same path as untyped commands, so both roads store and log alike. Steps
  // and set points keep their value as sent.
  if (value.IsBool() && kind != "step_position" && kind != "command_step" &&
      kind != "command_setpoint")
    return OwnCommand(point, value.AsBool(), seq, label);
  std::map<std::string, Value> values;
  values[Text(&point, "id")] = value;
  std::string observed;
  std::string target_id = Text(&point, "target");
  if (!target_id.empty()) {
    ObjectPtr target = m_.Point(target_id);
    if (auto v = OwnTarget(kind, target, value)) {
      values[target_id] = *v;
      observed = OwnTitle(*target) + " is now " + Plain(*v);
    } else {
      observed = "the point it drives (" + target_id + ") is not in the point list";
    }
  }
  try {
    m_.ApplyOwn(values);
  } catch (const std::exception& e) {
    return Refuse(seq, label, e.what());
  }
  Update(seq, {{"applied", "done: own point, no device is operated"}, {"observed", observed}});
  auto payload = pyjson::NewObject();
  payload->Set("point", label).Set("result", "own point").Set("ok", true);
  Emit(payload);
  return {true, ""};
}

// Works out what a typed command writes to the point it drives, or nothing if that point is
// missing, not an own point, a command, or of a kind that takes no number.
std::optional<Value> Executor::OwnTarget(const std::string& kind, const ObjectPtr& target,
                                         const Value& value) {
  if (!target || !IsOwn(Value(target)) || CommandKind(Text(target, "kind"))) return std::nullopt;
  double x = pt::Float(value).value_or(0);
  if (kind == "command_step") {
    Value now = m_.Own().Current(Text(target, "id"), Get(*target, "value")).value;
    // A step is relative to the target's current value: from 5, "higher" gives 6 and anything else
    // 4.
    x = pt::Float(now).value_or(0) + (value.IsString() && value.AsString() == "higher" ? 1 : -1);
  }
  std::string tkind = Text(target, "kind");
  auto whole = [&](double lo, double hi) {
    // Limits before the cast, as casting a double outside the integer's range is undefined. A step
    // position at 63 stays 63 on "higher"; plus infinity gives the upper limit, minus infinity and
    // NaN the lower.
    double r = std::isfinite(x) ? std::round(x) : (x > 0 ? hi : lo);
    return Value(static_cast<int64_t>(std::clamp(r, lo, hi)));
  };
  if (tkind == "integer") return whole(-2147483648.0, 2147483647.0);
  if (tkind == "step_position") return whole(-64, 63);
  if (tkind == "float") return Value(x);
  return std::nullopt;
}

// ---- Observation ----------------------------------------------------------------------------

void Executor::Observe(int64_t seq, const std::string& ied_id, const std::string& ref,
                       Value expected) {
  // Sets up three triggers: a notice of a change, a check right away and a deadline. They meet in
  // Finish, where the first one wins.
  auto o = std::make_shared<Observation>();
  o->seq = seq;
  o->ied_id = ied_id;
  o->ref = ref;
  o->expected = std::move(expected);
  {
    std::lock_guard lock(obs_mu_);
    // After Close nothing would clean the observation up, so none is started.
    if (closed_) return;
    observations_.insert(o);
  }
  // The subscription holds it weakly, so a notice arriving after the end finds nothing and does
  // not keep it alive.
  std::weak_ptr<Observation> weak = o;
  // The runtime's notice task only asks for a check; the read happens on the timer thread.
  auto cancel = m_.RuntimeRef().Subscribe([this, weak](const Change& c) {
    auto obs = weak.lock();
    if (!obs) return;
    // A notice without an IED concerns all of them, and one without a reference the whole IED;
    // both ask for a check.
    if (!c.ied_id.empty() && !(c.ied_id == obs->ied_id && (c.ref.empty() || c.ref == obs->ref)))
      return;
    {
      std::lock_guard lock(obs->mu);
      // Joins a burst of notices: ten of them before the timer runs lead to one check.
      if (obs->done || obs->wake_pending) return;
      obs->wake_pending = true;
    }
    timers_.After(std::chrono::nanoseconds(0), [this, obs] { Check(obs); });
  });
  {
    std::lock_guard lock(o->mu);
    o->cancel = std::move(cancel);
    // Stands for the check queued below, so a notice arriving in between does not add a second
    // one.
    o->wake_pending = true;
    o->deadline = timers_.After(kObserveTime,
                                [this, o] { Finish(o, o->ref + " did not change within 3 s"); });
  }
  // The status may have changed before the subscription existed, in which case no further notice
  // need come.
  timers_.After(std::chrono::nanoseconds(0), [this, o] { Check(o); });
}

void Executor::Check(const std::shared_ptr<Observation>& o) {
  {
    std::lock_guard lock(o->mu);
    // Cleared before the signal is read, so a change during the read asks for a new check and is
    // not lost.
    o->wake_pending = false;
    if (o->done) return;
  }
  auto sig = m_.RuntimeRef().GetSignal(o->ied_id, o->ref);
  // A signal that is not known yet reads as null, which matches nothing, and the wait goes on.
  Value v = sig ? sig->value : Value();
  if (SameTypeAndValue(v, o->expected)) Finish(o, o->ref + " is now " + PositionText(v));
}

void Executor::Finish(const std::shared_ptr<Observation>& o, const std::string& observed) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(o->mu);
    // Check and the deadline may arrive together; the second finds done set and leaves the first
    // one's text in the log.
    if (o->done) return;
    o->done = true;
    timers_.Cancel(o->deadline);
    cancel = std::move(o->cancel);
  }
  // Runs with mu released, for the same reason as in Close.
  if (cancel) cancel();
  Update(o->seq, {{"observed", observed}});
  std::lock_guard lock(obs_mu_);
  // Close may have swapped the set out already; erasing a missing entry does nothing.
  observations_.erase(o);
}

}  // namespace gateway::service
