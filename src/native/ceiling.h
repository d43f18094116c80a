// What the engine says when it ends a worker for passing its memory ceiling: the text of the
// loss, and how a worker's consumer finds it in the worker's `worker_failed` event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace native {

// The key of `worker_failed` that marks an end at the memory ceiling: the ceiling in bytes.
inline constexpr std::string_view kMemoryCeilingKey = "memory_ceiling";

// "tavrin_live used more than 1 GB while talking to 127.0.0.5 and was stopped"; without the
// words about the peer when it is empty. program: the worker's path or name.
std::string CeilingText(std::string_view program, uint64_t ceiling, std::string_view peer);

// The `worker_failed` event of a worker ended for passing its memory ceiling: {"event":
// "worker_failed", "error": text, "memory_ceiling": ceiling}.
pyjson::ObjectPtr CeilingFailure(const std::string& text, uint64_t ceiling);

// The text of a `worker_failed` event when the worker was ended at its memory ceiling; null for
// every other end (whose consumer keeps its own text of the loss).
const std::string* CeilingReason(const pyjson::Object& event);

}  // namespace native
