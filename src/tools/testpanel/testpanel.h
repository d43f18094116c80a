// The checks of the signal test panel's saved controls (buttons that pulse one writable signal
// of a simulated IED, optionally tied to a report whose dataset carries it) before the list is
// stored in the project. Refusals are kind-0 apperr::Error with the code "validation"; the
// errors of the signal value check pass through unchanged (kind 1). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "pyjson/value.h"

namespace tools::testpanel {

inline constexpr size_t kMaxSavedControls = 500;

// The clean list: one new {id, label (trimmed), ied_id, ref, report_ref (null when falsy),
// duration_ms (1000 when missing), active_value (true when missing)} per saved control, in
// input order; every other member dropped. ieds: the project's IED objects.
pyjson::ListPtr Validate(const pyjson::Value& controls, const pyjson::List& ieds);

// Refuses a report reference that is neither null nor a text ("Report reference must be text
// or null"), and a non-empty one whose dataset does not hold the signal. ied may be null.
void ValidateMapping(const pyjson::Object* ied, const pyjson::Value& signal_ref,
                     const pyjson::Value& report_ref);

// The signal references of the dataset of the IED's report (non-texts in their printed form);
// empty when no dataset matches. Throws "Unknown report reference". ied may be null.
std::unordered_set<std::string> ReportMembers(const pyjson::Object* ied,
                                              std::string_view report_ref);

}  // namespace tools::testpanel
