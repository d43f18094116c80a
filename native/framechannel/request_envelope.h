// The request envelope that the native workers share: what a request frame must hold before its
// operation runs, the replies, and the loop that reads requests until the end of input, "stop"
// or a frame that cannot be served.
//
// A request is an object {"version": 1, "id": text, "op": name, ...arguments}. The reply is
// {"id", "ok": true, "result"}, {"id", "ok": true} (an operation without a result, such as
// "stop") or {"error", "id", "ok": false}; keys leave in ascending byte order. A missing "id"
// counts as "", a missing "version" as 0. A frame that is not an object, or whose "id" is
// present but not a text, cannot be answered: it ends the worker with one line on standard
// error and status 1, like a frame that cannot be read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace framechannel {

// Writes one frame; may be called from any thread, and keeps every frame whole.
using FrameSink = std::function<void(const nlohmann::json& frame)>;

enum class Next { kContinue, kStop };

// A JSON number as a signed 64-bit integer: integers as they are (unsigned ones above the
// signed range wrap), floats truncated towards zero and saturated at the range (NaN gives 0).
// Throws nlohmann::json::type_error ("type must be number, but is ...") for anything that is
// not a number, a Boolean included.
int64_t TruncatedInt64(const nlohmann::json& value);
// The same, with true counting 1 and false 0.
int64_t TruncatedInt64OrBoolean(const nlohmann::json& value);

// The request's "id", "" when missing. Throws the JSON library's type_error when the request is
// not an object (306) or the id is not a text (302): the frame cannot be answered.
std::string RequestId(const nlohmann::json& request);

nlohmann::json ResultReply(const std::string& id, nlohmann::json result);
nlohmann::json DoneReply(const std::string& id);
nlohmann::json ErrorReply(const std::string& id, std::string_view text);

struct EnvelopeRules {
  // Whether a Boolean "version" counts as the number 1 (true) or 0 (false); otherwise it is a
  // type error like a text.
  bool boolean_version = false;
  // The error text for an operation that the worker does not know, given the name as received.
  std::function<std::string(const std::string& op)> unknown_operation;
};

// Runs one operation whose envelope has been read; writes its replies itself (or leaves the
// reply to another thread) and says whether the loop goes on. std::nullopt: the worker does not
// know `op`. A throw before any reply was written becomes the error reply.
using Dispatch = std::function<std::optional<Next>(const nlohmann::json& request,
                                                   const std::string& id, const std::string& op)>;

// Reads the envelope of `request` and dispatches it. Every failure from the version check on
// (version, "op", the unknown operation, the operation itself) is answered with an error reply
// through `replies` and the loop goes on. Throws, without replying, what RequestId throws.
Next HandleRequest(const nlohmann::json& request, const EnvelopeRules& rules,
                   const Dispatch& dispatch, const FrameSink& replies);

// Reads frames with `read` (false at the end of input; throws for a frame that cannot be read)
// and passes each to `handle` until the end of input or kStop (status 0), or until `read` or
// `handle` throws (status 1, after one line with the failure's message on `errors`).
int RunRequestLoop(const std::function<bool(nlohmann::json&)>& read,
                   const std::function<Next(const nlohmann::json&)>& handle, std::FILE* errors);

}  // namespace framechannel
