// What the runtime does with each event of an IED simulator worker (and the worker channel's
// own native_diagnostic and worker_failed): access statistics feed the access view, applied
// controls and written deadbands update the value tables, a failed worker marks its IED
// failed, and every event but the access statistics is published with the IED's id in front.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pyjson/value.h"
#include "runtime/record/mms_access.h"
#include "runtime/values/value_table.h"

namespace runtime {

// Keys of a worker's event that the published record has itself: published under another name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEventKeyRenames = {{
    {"kind", "native_kind"},
    {"id", "native_id"},
    {"timestamp", "source_timestamp"},
}};

// The event's name: its "event" text, "native_event" without the key, "" for another value.
std::string EventName(const pyjson::Object& event);
// The published payload: "ied_id" first (a worker's own "ied_id" replaces its value there),
// then every key but "event" in order, renamed by kEventKeyRenames.
pyjson::ObjectPtr EventPayload(const std::string& ied_id, const pyjson::Object& event);

// The runtime's parts an event reaches, bound by the Coordinator.
struct WorkerEventSinks {
  MmsAccess* access = nullptr;
  // The IED's value table when the IED is part of the current run (looked up under the state
  // lock), else nullptr.
  std::function<std::shared_ptr<ValueTable>(const std::string& ied_id)> run_table;
  // Cancels the IED's pending pulses, only those on ref when one is given, with the reason.
  std::function<void(const std::string& ied_id, const std::optional<std::string>& ref,
                     const std::string& reason)>
      cancel_pulses;
  // Sets the IED's run state "failed" with the failure text the event carries (empty when it
  // carries none) and announces the IED to the hub (under the state lock).
  std::function<void(const std::string& ied_id, const std::string& error)> mark_failed;
  // Publishes on the event bus and appends to the open run log.
  std::function<void(const std::string& name, const pyjson::ObjectPtr& payload)> emit;
  // Hands an applied control to the equipment feedback queue.
  std::function<void(const std::string& ied_id, const pyjson::ObjectPtr& event)> feedback;
};

// Handles one event of the worker serving ied_id, on that worker's dispatcher. Adds "external"
// (and "updates") to an applied control's event object before publishing it.
void OnWorkerEvent(const WorkerEventSinks& sinks, const std::string& ied_id,
                   const pyjson::ObjectPtr& event);

}  // namespace runtime
