// Internals shared by the gateway model's sources.
#pragma once

#include <string>
#include <string_view>

#include "gateway/values.h"
#include "project/pyval/pyval.h"
#include "tools/pytext/pytext.h"

namespace gateway::internal {

// Runs f, turning a failure of the project's value rules into the Crash of the same class
// and text: the edge of this package.
template <typename F>
auto AsCrash(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const project::pyval::Error& e) {
    throw Crash(e.class_name(), e.message());
  }
}

// A value as text in messages and cells: a text as it is, anything else printed.
inline std::string TextOrRepr(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : tools::pytext::Repr(v);
}

// The TypeError of a value that is used as a key but is an object or a list.
[[noreturn]] inline void Unhashable(const Value& v) {
  throw Crash("TypeError", std::string("unhashable type: '") + pyjson::TypeName(v) + "'");
}
inline void CheckHashable(const Value& v) {
  if (v.IsObject() || v.IsList()) Unhashable(v);
}

// Whether a header cell names the column: trimmed of white space, ASCII capitals read as
// small letters and the Kelvin sign as k; any other non-ASCII character matches nothing.
// The one header rule of both CSV imports (point list and master labels).
bool HeaderIs(std::string_view cell, std::string_view name);

}  // namespace gateway::internal
