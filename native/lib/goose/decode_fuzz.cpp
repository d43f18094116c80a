// Arbitrary octets as a GOOSE frame: the decoder must accept them or throw DecodeError, never
// read outside the input or recurse without bound; an accepted frame must encode back to a frame
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "goose/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  goose::DecodeOptions lenient;
  lenient.keep_bad_data = true;
  try {
    goose::DecodeFrame(input, lenient);
  } catch (const goose::DecodeError&) {
  }
  goose::Frame frame;
  try {
    frame = goose::DecodeFrame(input);
  } catch (const goose::DecodeError&) {
    return 0;
  }
  std::vector<uint8_t> again;
  try {
    again = goose::EncodeFrame(frame);
  } catch (const std::length_error&) {
    return 0;  // a valid frame can be longer than the encoder sends
  }
  if (!(goose::DecodeFrame(again) == frame)) std::abort();
  return 0;
}
