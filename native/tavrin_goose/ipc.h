// The request server of the engine program: framed JSON requests on standard input, one at a
// time, replies and events through one frame writer on the reserved standard output.
//
// Requests are objects {"version": 1, "id": text, "op": text, ...arguments}. Arguments are read
// by hand: keys match without regard to ASCII letter case (an exact lower-case key wins), a
// missing key or null leaves the default, and types are strict (1.0 is no integer).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framechannel/frame_stream.h"

namespace tavrin_goose {

class Engine;

using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

// The value of `key` in an object: the exact key if present, else the last key that equals it
// without regard to ASCII case; nullptr when none (or the value is null).
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// Typed arguments; a value of another type throws std::runtime_error naming the key.
std::string TextArg(const nlohmann::json& object, std::string_view key);
bool BoolArg(const nlohmann::json& object, std::string_view key, bool fallback = false);
int64_t IntArg(const nlohmann::json& object, std::string_view key, int64_t fallback = 0);
std::vector<std::string> TextListArg(const nlohmann::json& object, std::string_view key);

struct Request {
  int64_t version = 0;
  std::string id;
  std::string op;
  nlohmann::json body;  // the whole request object
};

// Decodes a frame body into a request; throws std::runtime_error with the decoder's text for a
// body that is not JSON, not an object (null counts as an empty one), or whose "version", "id"
// or "op" has the wrong type.
Request DecodeRequest(const std::vector<uint8_t>& body);

// Runs one operation: "protocol version must be 1", "unknown operation %s", the handler's own
// error (std::runtime_error), or "internal error in %s: %v" for any other failure. Throws
// std::runtime_error with the reply's error text.
nlohmann::json Dispatch(const Request& request, const Handlers& handlers);

// Serves requests from `in_fd` until the input ends or "stop" is answered (returns empty) or a
// fatal failure (returns its text: "invalid frame length", "unexpected EOF", a decoder's text,
// a failed reply write). `stop` is called at the end of input, at "stop" before its reply, and
// on a failed read.
std::string Serve(int in_fd, framechannel::FrameFdWriter& writer, const Handlers& handlers,
                  const std::function<void()>& stop);

// "hello", "open", "deliver", "uplink", "gate" and "stats" of one engine.
Handlers MakeHandlers(Engine& engine);

}  // namespace tavrin_goose
