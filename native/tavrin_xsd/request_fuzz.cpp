// Feeds arbitrary frames to the request reader: it must either fill the record or throw
// RequestError, never read outside the frame or recurse without bound. The reply built from the
// outcome must stay within the frame limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin_xsd/reply.h"
#include "tavrin_xsd/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin_xsd::ValidatorRequest request;
  std::optional<std::string> error;
  try {
    tavrin_xsd::ReadRequest(std::string_view(reinterpret_cast<const char*>(data), size), request);
  } catch (const tavrin_xsd::RequestError& e) {
    error = e.what();
  }
  const std::string reply = tavrin_xsd::BuildReply(request.id, std::nullopt, error);
  if (reply.size() > tavrin_xsd::kMaxFrameLength) __builtin_trap();
  if (request.id.find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
