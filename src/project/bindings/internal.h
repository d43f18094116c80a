// Readers shared by the binding, point panel and tap changer checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "project/document.h"
#include "project/lookup.h"

namespace project::bindings_detail {

// Throws apperr::Error kind 0 "validation" with the message.
[[noreturn]] void Refuse(std::string message);

// The value under key when it is an object, else nullptr (also for a null object).
const Object* ObjectAt(const Object* o, std::string_view key);
// Whether the value under key is truthy (a missing key is not).
bool TruthyAt(const Object& o, std::string_view key);
// The value under key when it is a 64-bit integer or a float, as a float; any other value 0.
double NumberAt(const Object& o, std::string_view key);

// The control named ref: the entry of the IED's `controls`, else the first of its extended
// controls with that `ref`, else null. `extended` tells which list it came from. The pointer
// keeps an extended control alive; an entry of `controls` lives as long as its IED.
std::shared_ptr<const Object> ControlOrExtended(const Object& ied, std::string_view ref,
                                                const Lookup& lookup, bool* extended = nullptr);

}  // namespace project::bindings_detail
