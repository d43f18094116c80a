// Typed select, operate and cancel of the controls of running simulated IEDs, sent through the
// command client's worker as a station controller would send them.
#include <string>

#include "runtime/coordinator.h"
#include "scl/cache.h"

namespace runtime {
namespace {

// What Resolve learns about one command: the control description, the endpoint the request is
// addressed to, and the value that Wire may need besides the commanded one.
struct TypedTarget {
  typedcmd::Control control;
  std::string host;
  int64_t port = 0;
  pyjson::Value current;  // the status value, null when unknown
};

// Never returns null: a missing project store, no current project and an unknown id all end in the
// same "not_found" refusal.
pyjson::ObjectPtr ProjectIed(Project* project, const std::string& ied_id) {
  auto current = project ? project->Current() : nullptr;
  pyjson::ObjectPtr ied = current ? FindIed(*current, ied_id) : nullptr;
  if (!ied) throw apperr::Coded("not_found", "Unknown IED");
  return ied;
}

// The common gate of select, operate, cancel and the simulated checks. It refuses, in this order,
// an IED outside the project, one that is not running, an unknown reference and a status-only
// control, so callers can rely on a model other than 0 and on a filled endpoint.
TypedTarget Resolve(Coordinator& c, const std::string& ied_id, const std::string& ref) {
  pyjson::ObjectPtr ied = ProjectIed(c.options().project.get(), ied_id);
  auto [run, state] = c.RunAndState(ied_id);
  if (!run || !run->worker || state != "running") {
    throw apperr::ValueError("IED must be running to operate equipment");
  }
  TypedTarget target;
  target.host = run->host;
  target.port = run->port;
  bool found = false;
  // The run's own model is asked first; the SCL typed controls are searched when it has no control
  // with this reference.
  if (auto standard = run->model->Control(ref)) {
    target.control = typedcmd::FromStandard(*standard);
    found = true;
  } else {
    pyjson::ListPtr typed;
    try {
      typed = scl::CachedExtendedControls(*ied);
    } catch (const std::exception&) {
      // A failed import is treated like an empty list, so the caller gets the "Unknown control
      // object" refusal below.
      typed = nullptr;
    }
    if (auto entry = typed ? ControlByRef(*typed, ref) : nullptr) {
      target.control = typedcmd::FromExtended(*entry);
      const pyjson::Value* status = entry->Find("status");
      if (const std::string* s = status ? status->GetString() : nullptr) {
        // The status value comes from the run's value table, not from the device. It stays null
        // when the control names no status reference or the table has no entry for it.
        if (auto v = run->table->Get(*s)) target.current = *v;
      }
      found = true;
    }
  }
  if (!found) throw apperr::ValueError("Unknown control object");
  if (target.control.model == 0) {
    throw apperr::ValueError("This object is status-only; it cannot be operated");
  }
  return target;
}

// "ip", "port", "ref" and the option keys, an originator category of 0 sent as 3.
pyjson::ObjectPtr Request(const TypedTarget& target, const std::string& ref,
                          typedcmd::Options options) {
  if (options.or_cat == 0) options.or_cat = 3;
  auto request = pyjson::NewObject();
  request->Set("ip", target.host).Set("port", target.port).Set("ref", ref);
  typedcmd::Fields(options, *request);
  return request;
}

// Turns a failure found in the reply into an exception, so the lines after a call to this run for
// a successful reply.
void Succeed(const pyjson::Object& reply) {
  if (auto failure = typedcmd::Outcome(reply)) throw *failure;
}

}  // namespace

// Resolves, checks the options and builds the wire value before the worker is used, so a refused
// command sends nothing. The selection is remembered after the reply is known to be good, which
// lets OperateTyped find it by the same IED and reference.
SelectResult Coordinator::SelectTyped(const TypedCommand& command) {
  TypedTarget target = Resolve(*this, command.ied_id, command.ref);
  typedcmd::Check(command.options);
  auto request = Request(target, command.ref, command.options);
  // Model 4 carries the value in its select, so Wire is called for it even with a null value; for
  // the other models a value is sent when the caller gave one.
  if (!command.value.IsNull() || target.control.model == 4) {
    typedcmd::WireValue wire = typedcmd::Wire(command.value, target.current, target.control);
    request->Set("value", wire.value).Set("kind", wire.kind);
  }
  auto worker = commands().TypedWorker();
  // The mark is set before the send, so it is already there when the device reacts to the request.
  access_.MarkOwn(command.ied_id, command.ref);
  pyjson::ObjectPtr reply = commands().SendTyped(*worker, "typed_select", request);
  Succeed(*reply);
  SelectResult result;
  result.model = ModelName(target.control.model);
  const pyjson::Value* expires = reply->Find("expires_ms");
  // A missing or non-integer window leaves 0, and a negative one is set to 0 below. In neither
  // case is a selection remembered, so a later operate goes out with "require_select" false.
  if (expires && expires->IsInt()) result.expires_ms = expires->AsInt();
  if (result.expires_ms > 0) {
    commands().selects().Remember(command.ied_id, command.ref, result.expires_ms);
  } else {
    result.expires_ms = 0;
  }
  return result;
}

// Wire runs before Take, so a value it refuses leaves the remembered selection in place for
// another try.
pyjson::ObjectPtr Coordinator::OperateTyped(const TypedCommand& command) {
  TypedTarget target = Resolve(*this, command.ied_id, command.ref);
  typedcmd::Check(command.options);
  auto request = Request(target, command.ref, command.options);
  typedcmd::WireValue wire = typedcmd::Wire(command.value, target.current, target.control);
  auto worker = commands().TypedWorker();
  // Take removes the entry as it reads it. The selection is therefore used up even when the send
  // or the device fails, and of two simultaneous operates just one gets "require_select" true.
  TypedSelects::Taken held = commands().selects().Take(command.ied_id, command.ref);
  // Nothing is sent for an expired selection. Its entry is already gone, so a repeated operate is
  // treated as one without a selection.
  if (held.found && held.expired) throw typedcmd::SelectExpired(held.span_ms);
  request->Set("value", wire.value).Set("kind", wire.kind).Set("require_select", held.found);
  access_.MarkOwn(command.ied_id, command.ref);
  pyjson::ObjectPtr reply = commands().SendTyped(*worker, "typed_operate", request);
  Succeed(*reply);
  return reply;
}

void Coordinator::CancelTyped(const std::string& ied_id, const std::string& ref) {
  TypedTarget target = Resolve(*this, ied_id, ref);
  auto worker = commands().TypedWorker();
  auto request = Request(target, ref, typedcmd::Options{});
  pyjson::ObjectPtr reply = commands().SendTyped(*worker, "typed_cancel", request);
  const pyjson::Value* code = reply->Find("client_error");
  const pyjson::Value* ok = reply->Find("ok");
  const bool succeeded = ok && ok->IsBool() && ok->AsBool();
  // This code gets its own explanation, and the remembered selection stays, so an operate that
  // follows still goes out with "require_select" true.
  if (code && code->IsInt() && code->AsInt() == 22 && !succeeded) {
    throw apperr::Coded("conflict", "This device's model has no Cancel for " + ref +
                                        ", so the device keeps the selection until its time runs "
                                        "out. Press Operate to send the command, or wait.");
  }
  Succeed(*reply);
  // Reached after success only: a cancel that failed must not erase a selection the device may
  // still hold.
  commands().selects().Forget(ied_id, ref);
}

// Unlike Resolve, this lets a failure of the SCL import reach the caller. A "controls" entry that
// is missing or no list is returned as an empty list.
pyjson::ObjectPtr Coordinator::TypedControls(const std::string& ied_id) {
  pyjson::ObjectPtr ied = ProjectIed(opt_.project.get(), ied_id);
  pyjson::ListPtr typed = scl::CachedExtendedControls(*ied);
  pyjson::Value controls = pyjson::NewList();
  if (const pyjson::Value* v = ied->Find("controls"); v && v->IsList()) controls = *v;
  auto out = pyjson::NewObjectSize(2);
  out->Set("controls", controls).Set("extended_controls", typed ? typed : pyjson::NewList());
  return out;
}

// Resolve supplies the refusals and the control class here; the request itself goes to the IED's
// own worker, not through the command client.
void Coordinator::SetControlChecks(const std::string& ied_id, const std::string& ref,
                                   const pyjson::Object& checks) {
  TypedTarget target = Resolve(*this, ied_id, ref);
  if (target.control.cdc == "SPC" || target.control.cdc == "DPC") {
    throw apperr::ValueError(
        "Simulated checks are for typed controls (INC, ENC, APC, BAC, BSC, ISC)");
  }
  auto request = pyjson::NewObject();
  request->Set("ref", ref);
  for (std::string_view key : {"blocked", "interlock_blocked", "synchro_blocked"}) {
    const pyjson::Value* v = checks.Find(key);
    // An absent flag is left out of the request instead of being sent as false.
    if (!v) continue;
    if (!v->IsBool()) throw apperr::ValueError(std::string(key) + " is true or false");
    request->Set(key, *v);
  }
  auto [run, state] = RunAndState(ied_id);
  if (!run || !run->worker) throw apperr::ValueError("IED is not running");
  run->actor.Do([&] {
    // Tested again inside the job, because the worker may have gone between the check above and
    // the moment the actor runs this.
    if (!run->worker) throw apperr::ValueError("IED is not running");
    run->worker->Request("control_checks", native::kIedTimeout, request);
  });
}

}  // namespace runtime
