// Internals shared by the gateway model's sources.
#pragma once

#include "gateway/values.h"
#include "project/pyval/pyval.h"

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

}  // namespace gateway::internal
