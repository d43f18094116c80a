// How diagram symbols are tied to the simulated plant, and the rules that judge those ties:
// signal bindings {ied_id, ref, report_ref} resolved to an IED's signal, state mappings per
// equipment kind, control bindings {ied_id, ref} and their command classes, command options,
// the two-way button with its Off and On halves, the point panel with its points, and the tap
// changer with its voltage regulator.
//
// Every check reads the equipment data (the `data` object of one diagram node after the
// contract) and the IED objects and changes nothing. A check returns when the data passes and
// throws apperr::Error kind 0 "validation" with its first failure otherwise; errors of the
// report mapping rule pass through unchanged. Safe on any thread.
#pragma once

#include <functional>
#include <string_view>

#include "project/document.h"
#include "project/lookup.h"

namespace project {

// Whether the basic type holds a number (INT8 ... INT128, the unsigned kinds, FLOAT32, FLOAT64).
bool IsNumberKind(std::string_view kind);
// Whether the basic type holds a whole number (the number kinds without INT128 and the floats).
bool IsWholeNumberKind(std::string_view kind);

// The signal a binding names (binding may be null: no binding). Throws "A signal binding
// references an unknown IED" / "... unknown signal", or the report mapping's error when
// `report_ref` is truthy.
Object* BindingSignal(const Object* binding, const Lookup& lookup);
// The signal of a state mapping: BindingSignal, then of kind `wanted` when that is not empty,
// writable and not of FC "CF".
Object* ValidateSignalBinding(const Object* binding, const Lookup& lookup, std::string_view wanted);

// The state mapping rules of each kind (nothing judged without a truthy `state_mapping`).
void ValidateState(const Object& data, std::string_view kind, const Lookup& lookup);
// The control binding rules: who may carry one and of which class.
void ValidateControl(const Object& data, std::string_view kind, const Lookup& lookup);
// Only a breaker, disconnector or earth switch keeps a non-null `command_options`.
void CheckCommandOptions(const Object& data, std::string_view kind);
// Only a "DOUBLE_BUTTON" holds the keys off_label, on_label, off_control, on_control.
void CheckDoubleButton(const Object& data, std::string_view kind);
// The Off and On halves of a "DOUBLE_BUTTON" (other kinds pass).
void ValidateButtonCommands(const Object& data, std::string_view kind, const Lookup& lookup);

// The extended (typed) controls of the IED {ref, cdc, ...} of the classes INC, ENC, APC, BAC,
// BSC and ISC, or nullptr when they cannot be had. Never throws. The standard source reads the
// SCL reader's cache with the IED's id, name and source text and treats its failure as none.
ListPtr ExtendedControlsOf(const Object& ied);
// Replaces the source of ExtendedControlsOf (an empty function restores the standard one) and
// returns the previous one. For tests and the composer; not to be called while checks run.
using ExtendedControlsSource = std::function<ListPtr(const Object& ied)>;
ExtendedControlsSource SetExtendedControlsOf(ExtendedControlsSource source);

// The point panel rules (kind "POINT_PANEL": its IED and every point; "IED": no points; every
// other kind: neither an IED nor points).
void CheckPointPanel(const Object& data, std::string_view kind, const Lookup& lookup);

// The tap changer rules (kind "TAP_TRANSFORMER": range, signals, commands and regulator; every
// other kind: no tap changer object).
void CheckTapChanger(const Object& data, std::string_view kind, const Lookup& lookup);
// Whether the tap changer can be commanded: mode "step" with a step control object, or
// "spc_pair" with both a raise and a lower control object. Never throws.
bool TapCommandReady(const Object& tap);

}  // namespace project
