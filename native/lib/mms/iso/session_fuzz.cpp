// Session SPDU decoding of arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "mms/iso/error.h"
#include "mms/iso/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    mms::iso::Spdu s = mms::iso::DecodeSpdu(std::span<const uint8_t>(data, size));
    // The views must lie inside the input.
    volatile uint8_t sink = 0;
    for (uint8_t b : s.user_data) sink = sink + b;
    for (uint8_t b : s.calling_ssel) sink = sink + b;
    for (uint8_t b : s.called_ssel) sink = sink + b;
  } catch (const mms::iso::IsoError&) {
  }
  return 0;
}
