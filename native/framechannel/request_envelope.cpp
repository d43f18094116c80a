/*
 * Checks a request's envelope, hands its operation to the worker's dispatch function and turns
 * exceptions into error replies. RunRequestLoop repeats this for each request read. A failure that
 * HandleRequest cannot answer reaches the loop as an exception and ends it with status 1.
 */
#include "framechannel/request_envelope.h"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace framechannel {
namespace {

using nlohmann::json;

// Converting a double outside the target's range is undefined in C++, so NaN and both ends are
// handled before the cast.
int64_t SaturatedTruncation(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; everything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  // The comparison is strict because -2^63 itself fits in an int64_t.
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t TruncatedInt64(const json& value) {
  if (value.is_number_float()) return SaturatedTruncation(value.get<double>());
  return value.get<int64_t>();
}

int64_t TruncatedInt64OrBoolean(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return TruncatedInt64(value);
}

std::string RequestId(const json& request) { return request.value("id", std::string()); }

json ResultReply(const std::string& id, json result) {
  return json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

json DoneReply(const std::string& id) { return json{{"id", id}, {"ok", true}}; }

json ErrorReply(const std::string& id, std::string_view text) {
  return json{{"error", text}, {"id", id}, {"ok", false}};
}

Next HandleRequest(const json& request, const EnvelopeRules& rules, const Dispatch& dispatch,
                   const FrameSink& replies) {
  // Stays outside the try block: without a usable id no reply can be addressed, so the exception
  // must go to the caller.
  const std::string id = RequestId(request);
  try {
    // A missing version stays 0 and fails the check below. Fractions are cut first, so 1.7 passes
    // as 1 and 0.99 fails as 0.
    int64_t version = 0;
    if (request.contains("version")) {
      const json& v = request.at("version");
      version = rules.boolean_version ? TruncatedInt64OrBoolean(v) : TruncatedInt64(v);
    }
    if (version != 1) throw std::runtime_error("Protocol version must be 1");
    const std::string op = request.at("op").get<std::string>();
    const std::optional<Next> next = dispatch(request, id, op);
    // An unknown operation joins the other failures by throwing, so the catch below writes its
    // reply.
    if (!next) {
      throw std::runtime_error(rules.unknown_operation ? rules.unknown_operation(op)
                                                       : "Unknown operation");
    }
    return *next;
  } catch (const std::exception& e) {
    replies(ErrorReply(id, e.what()));
  }
  return Next::kContinue;
}

int RunRequestLoop(const std::function<bool(json&)>& read,
                   const std::function<Next(const json&)>& handle, std::FILE* errors) {
  for (;;) {
    try {
      json request;
      if (!read(request)) return 0;
      if (handle(request) == Next::kStop) return 0;
    } catch (const std::exception& e) {
      std::fprintf(errors, "%s\n", e.what());
      std::fflush(errors);
      return 1;
    }
  }
}

}  // namespace framechannel
