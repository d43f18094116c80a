#include "tavrin_xsd/dispatcher.h"

#include <libxml/parser.h>
#include <libxml/xmlversion.h>

#include <cstdlib>
#include <new>

#include "tavrin_xsd/reply.h"
#include "tavrin_xsd/validation.h"

namespace tavrin_xsd {

std::string HelloResult() {
  // The run-time version number text ("20914") as major.minor.patch.
  const long v = std::strtol(xmlParserVersion, nullptr, 10);
  std::string out = R"({"protocol":1,"capabilities":["xsd_validate_v1"],"libxml2":)";
  std::string runtime;
  AppendInteger(runtime, v / 10000);
  runtime += '.';
  AppendInteger(runtime, (v / 100) % 100);
  runtime += '.';
  AppendInteger(runtime, v % 100);
  AppendJsonString(out, runtime);
  out += ",\"libxml2_compiled\":";
  AppendJsonString(out, LIBXML_DOTTED_VERSION);
  out += ",\"build\":";
  AppendJsonString(out, kBuild);
  out += ",\"parse_options\":";
  AppendInteger(out, kParseOptions);
  out += '}';
  return out;
}

bool Dispatcher::SendReply(std::string_view id, const std::optional<std::string>& result,
                           const std::optional<std::string>& error) {
  std::string reply;
  try {
    reply = BuildReply(id, result, error);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return write_(reply);
}

Next Dispatcher::HandleFrame(std::string_view frame) {
  ValidatorRequest request;
  try {
    ReadRequest(frame, request);
  } catch (const RequestError& e) {
    return SendReply(request.id, std::nullopt, std::string(e.what())) ? Next::kContinue
                                                                      : Next::kWriteFailed;
  }
  return Dispatch(request);
}

Next Dispatcher::Dispatch(const ValidatorRequest& request) {
  std::optional<std::string> result;
  std::optional<std::string> error;
  bool stop = false;
  try {
    if (request.version != 1) {
      error = "Protocol version must be 1";
    } else if (!request.op) {
      error = "Missing operation";
    } else if (*request.op == "stop") {
      stop = true;
    } else if (*request.op == "hello") {
      result = HelloResult();
    } else if (*request.op == "validate") {
      if (!request.source_path || !request.schema_path) {
        error = "validate needs source_path and schema_path";
      } else {
        try {
          result = validate_(*request.source_path, *request.schema_path);
        } catch (const ValidationError& e) {
          error = e.what();
        }
      }
    } else {
      error = "Unknown operation " + *request.op;
    }
  } catch (const std::bad_alloc&) {
    result.reset();
    error = "Out of memory building the reply";
  }
  if (!SendReply(request.id, result, error)) return Next::kWriteFailed;
  return stop ? Next::kStop : Next::kContinue;
}

}  // namespace tavrin_xsd
