// The request loop of the IED simulator worker: the request envelope, the operation table and
// the two ways the loop ends.
//
// A request is an object {"version": 1, "id": text, "op": name, ...arguments}; the reply is
// {"id", "ok": true, "result"} ("stop" has no "result") or {"error", "id", "ok": false}. A
// failure from the version check on becomes an error reply and the loop goes on; a frame that
// cannot be read, is not an object or has an "id" that is not a text ends the worker with
// status 1.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "framechannel/request_envelope.h"
#include "tavrin_ied/event_sink.h"
#include "tavrin_ied/ied_context.h"

namespace tavrin_ied {

using framechannel::Next;

// Handles one request and writes its one reply through `replies`. Throws, without replying,
// when the frame is not an object or its "id" is present but not a text.
Next HandleRequest(IedContext& context, const nlohmann::json& request, const FrameSink& replies);

// Reads frames with `read` (false at the end of input; throws for a frame that cannot be read)
// and handles them until the end of input or "stop" (status 0) or a fatal frame (status 1,
// after one line with the failure's message on `errors`).
int RunRequestLoop(IedContext& context, const std::function<bool(nlohmann::json&)>& read,
                   const FrameSink& replies, std::FILE* errors);

}  // namespace tavrin_ied
