// Arbitrary octets as what the engine takes from outside: a frame from the bus or the network
// must be read or refused with one of the fixed texts, never read outside the input; a request
// body must decode or fail with a text, and the arguments of every operation must be read or
// refused the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "tavrin_goose/frame.h"
#include "tavrin_goose/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  tavrin_goose::Info info;
  if (tavrin_goose::Parse(input, info) == nullptr) {
    if (info.length != size || info.gocb_ref.size() > size) std::abort();
  }
  tavrin_goose::Request request;
  try {
    request = tavrin_goose::DecodeRequest(std::vector<uint8_t>(data, data + size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!request.body.is_object()) std::abort();
  const auto read = [&](const auto& step) {
    try {
      step();
    } catch (const std::runtime_error&) {
    }
  };
  read([&] { tavrin_goose::IntArg(request.body, "port"); });
  read([&] { tavrin_goose::BoolArg(request.body, "share"); });
  read([&] { tavrin_goose::TextArg(request.body, "adapter_guid"); });
  read([&] { tavrin_goose::TextListArg(request.body, "gocb_refs"); });
  return 0;
}
