/*
 * Routes a simulator event by its name to the bound sinks and shapes it for publishing. Access
 * statistics end at the access view; other events first do their table, pulse or failure work,
 * then go to emit, and an applied control goes last to feedback. ControlApplied edits the event
 * object in place, so the published payload, built afterwards, and the feedback both carry the
 * added keys. A sink that is not bound is skipped.
 */
#include "runtime/run/worker_events.h"

#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

pyjson::Value KeyOrNull(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  return v ? *v : pyjson::Value();
}

void ControlApplied(const WorkerEventSinks& sinks, const std::string& ied_id,
                    pyjson::Object& event) {
  event.Set("external", sinks.access ? sinks.access->Control(ied_id, event) : false);
  const pyjson::Value* status = event.Find("status_ref");
  const std::string* status_ref = status ? status->GetString() : nullptr;
  // Comes before the table lookup, so pulses are cancelled for an IED outside the run too. Without
  // a text status_ref the cancel covers the whole IED.
  if (sinks.cancel_pulses) {
    sinks.cancel_pulses(ied_id, status_ref ? std::optional<std::string>(*status_ref) : std::nullopt,
                        "New MMS control feedback");
  }
  std::shared_ptr<ValueTable> table = sinks.run_table ? sinks.run_table(ied_id) : nullptr;
  if (!table || !status_ref) return;
  const auto [signal, known] = table->model().Lookup(*status_ref);
  if (!known) return;
  const pyjson::Value timestamp = KeyOrNull(event, "timestamp");
  table->SetValueTime(*status_ref, KeyOrNull(event, "value"), timestamp);
  // The companion is a second changed reference: it is written as a value of its own and listed
  // under "updates". A missing timestamp is written as null.
  if (!signal.timestamp_ref.empty()) {
    table->Set(signal.timestamp_ref, timestamp);
    auto updates = pyjson::NewObjectSize(1);
    updates->Set(signal.timestamp_ref, timestamp);
    event.Set("updates", updates);
  }
}

}  // namespace

std::string EventName(const pyjson::Object& event) {
  const pyjson::Value* name = event.Find("event");
  if (!name) return "native_event";
  const std::string* text = name->GetString();
  return text ? *text : std::string();
}

pyjson::ObjectPtr EventPayload(const std::string& ied_id, const pyjson::Object& event) {
  auto payload = pyjson::NewObjectSize(event.Len() + 1);
  payload->Set("ied_id", ied_id);
  for (const auto& e : event.entries()) {
    if (e.key == "event") continue;
    std::string_view key = e.key;
    // The loop goes on after a match, but no new name in the table is also an old one, so a key is
    // renamed at most once.
    for (const auto& [from, to] : kEventKeyRenames) {
      if (key == from) key = to;
    }
    payload->Set(key, e.value);
  }
  return payload;
}

void OnWorkerEvent(const WorkerEventSinks& sinks, const std::string& ied_id,
                   const pyjson::ObjectPtr& event) {
  const std::string name = EventName(*event);
  if (name == "mms_access") {
    if (sinks.access) sinks.access->Update(ied_id, *event);
    return;
  }
  if (name == "control_applied") {
    ControlApplied(sinks, ied_id, *event);
  } else if (name == "deadband_written") {
    std::shared_ptr<ValueTable> table = sinks.run_table ? sinks.run_table(ied_id) : nullptr;
    const std::string* ref = event->Find("ref") ? event->Find("ref")->GetString() : nullptr;
    if (table && ref) table->Set(*ref, KeyOrNull(*event, "value"));
  } else if (name == "worker_failed") {
    if (sinks.cancel_pulses) sinks.cancel_pulses(ied_id, std::nullopt, "IED worker failed");
    const pyjson::Value* error = event->Find("error");
    const std::string* text = error ? error->GetString() : nullptr;
    if (sinks.mark_failed) sinks.mark_failed(ied_id, text ? *text : std::string());
  }
  if (sinks.emit) sinks.emit(name, EventPayload(ied_id, *event));
  // Gets the event itself, not the payload, so its time is still under "timestamp" here.
  if (name == "control_applied" && sinks.feedback) sinks.feedback(ied_id, event);
}

}  // namespace runtime
