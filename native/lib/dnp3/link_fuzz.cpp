// Feeds arbitrary octets to the link stream parser in two pieces; every frame it accepts must
// encode to a frame that parses back to the same header and user data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dnp3/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  dnp3::LinkParser parser;
  parser.Feed(input.first(cut));
  while (auto frame = parser.Next()) (void)frame;
  parser.Feed(input.subspan(cut));
  while (auto frame = parser.Next()) {
    const auto wire = dnp3::EncodeLinkFrame(frame->header, frame->user_data);
    dnp3::LinkParser again;
    again.Feed(wire);
    auto back = again.Next();
    if (!back || !(back->header == frame->header) || back->user_data != frame->user_data) {
      std::abort();
    }
  }
  return 0;
}
