// Request arguments as every operation of the control worker reads them: a required key must be
// there, a missing optional key takes its default, a present key (null included) must have the
// right type. Failures throw the JSON library's own exceptions, whose texts the caller answers
// with ("[json.exception.out_of_range.403] key 'ip' not found", "... type must be boolean, but
// is number", ...).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin_control {

std::string RequiredText(const nlohmann::json& request, const char* key);
std::string OptionalText(const nlohmann::json& request, const char* key, std::string fallback);
// Numbers accept any JSON number and a Boolean (true 1, false 0); fractions are cut.
int64_t RequiredNumber(const nlohmann::json& request, const char* key);
int64_t OptionalNumber(const nlohmann::json& request, const char* key, int64_t fallback);
// Booleans accept only true and false.
bool RequiredBool(const nlohmann::json& request, const char* key);
bool OptionalBool(const nlohmann::json& request, const char* key, bool fallback);
// A required key of any type.
const nlohmann::json& Required(const nlohmann::json& request, const char* key);

}  // namespace tavrin_control
