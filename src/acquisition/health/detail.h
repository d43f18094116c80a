// Internal helpers of the health rows.
#pragma once

#include <string>

#include "acquisition/pyv/pyv.h"

namespace acquisition::health::detail {

using pyv::TextOf;

inline bool Is(const pyjson::Value& v, std::string_view text) {
  return pyv::Equal(v, pyjson::Value(text));
}

}  // namespace acquisition::health::detail
