// Pieces shared between the package's own files.
#pragma once

#include <string>

#include "pyjson/value.h"

namespace pyjson::detail {

// Appends the object in the given style; throws like AppendValue.
std::string& AppendObject(std::string& dst, const Object& o, const Style& style);

}  // namespace pyjson::detail
