// Where the worker's events and replies go: the frame writer in the program, a recorder in tests.
#pragma once

#include "framechannel/request_envelope.h"

namespace tavrin_ied {

// Writes one frame; may be called from any thread, and keeps every frame whole.
using framechannel::FrameSink;

}  // namespace tavrin_ied
