// Where the worker's events and replies go: the frame writer in the program, a recorder in tests.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

namespace tavrin_ied {

// Writes one frame; may be called from any thread, and keeps every frame whole.
using FrameSink = std::function<void(const nlohmann::json& frame)>;

}  // namespace tavrin_ied
