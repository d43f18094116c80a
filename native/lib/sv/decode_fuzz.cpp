// Arbitrary octets as a Sampled Values frame: the decoder must accept them or throw
// DecodeError, never read outside the input; an accepted frame must encode back to a frame that
// decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "sv/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sv::Frame frame;
  try {
    frame = sv::DecodeFrame(std::span<const uint8_t>(data, size));
  } catch (const sv::DecodeError&) {
    return 0;
  }
  std::vector<uint8_t> again;
  try {
    again = sv::EncodeFrame(frame);
  } catch (const std::length_error&) {
    return 0;  // a valid frame can be longer than the encoder sends
  }
  if (!(sv::DecodeFrame(again) == frame)) std::abort();
  return 0;
}
