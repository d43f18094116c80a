// Internal helpers of the health rows.
#pragma once

#include <string>

#include "acquisition/pyv/pyv.h"

namespace acquisition::health::detail {

// The display text of a value: a text as it is, anything else by its quoted form.
inline std::string TextOf(const pyjson::Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : pyv::Repr(v);
}

inline bool Is(const pyjson::Value& v, std::string_view text) {
  return pyv::Equal(v, pyjson::Value(text));
}

}  // namespace acquisition::health::detail
