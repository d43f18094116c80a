// Scenarios (timed scripts that write or compare signals of simulated IEDs during a run) and the
// test panel's saved controls (a pulse on one writable signal, optionally tied to a report that
// carries the signal). Both lists are checked and normalised before they are stored. The
// scenario checks refuse with kind-1 apperr::Error, the panel checks with kind 0 ("validation");
// errors of the value rules and of the signal value checks pass through unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "project/document.h"
#include "project/sources.h"

namespace project {

inline constexpr size_t kMaxScenarios = 100;
inline constexpr size_t kMaxSteps = 1000;
inline constexpr size_t kMaxSavedControls = 500;

// The normalised scenarios: new {id, name (trimmed), enabled, steps} objects in input order,
// each scenario's steps {id, at (float), ied_id, ref, action, value} sorted by time (stable).
ListPtr ValidateScenarios(const Value& value, const List& ieds);
// The signal keys that the object steps of a candidate scenarios list name with two texts.
SignalKeys StepKeys(const List& scenarios);
// The normalised steps of one scenario, sorted by time.
ListPtr ValidateSteps(const List& steps, const SignalIndex& signals);

// The normalised saved controls: new {id, label (trimmed), ied_id, ref, report_ref,
// duration_ms, active_value} objects in input order.
// check_value: the check of a signal's current value against its basic type (the SCL value
// rule unless another is given).
using SignalValueCheck = std::function<Value(const Object& signal, const Value& value)>;
ListPtr ValidatePanel(const Value& value, const List& ieds,
                      const SignalValueCheck& check_value = nullptr);
// Refuses a report reference that is neither null, absent, empty nor the reference of an IED
// report whose dataset holds the signal.
void ValidateMapping(const Object& ied, std::string_view signal_ref, const Value& report);
// The signal references of the dataset of the IED's report (texts as they are, other values in
// their printed form); empty when no dataset matches. Throws "Unknown report reference".
std::unordered_set<std::string> ReportMembers(const Object& ied, std::string_view report_ref);

}  // namespace project
