// Wire samples shared by the codec test and the dissector test: golden frames with their
// hand-checked octets, and one response per object variation for the round trip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dnp3/objects.h"

namespace dnp3::test {

inline constexpr uint16_t kMaster = 1;
inline constexpr uint16_t kOutstation = 10;

struct GoldenSample {
  std::string name;
  std::string hex;                     // the frame as checked by hand, CRCs included
  std::vector<uint8_t> wire;           // the frame as our encoder builds it
  std::vector<std::string> dissected;  // texts the dissector must show
};

std::vector<GoldenSample> GoldenSamples();

// One response fragment (application header, a CTO where the variation needs one, then one
// object header) per variation, with the values it carries.
struct RoundTripSample {
  std::string name;  // "g30v1"
  ObjectHeader header;
  std::vector<ObjectValue> values;
  std::vector<uint8_t> octets;  // octet objects
  uint64_t cto_ms = 0;          // relative-time variations
  std::vector<uint8_t> fragment;
};

std::vector<RoundTripSample> RoundTripSamples();

// Link frames (outstation to master) carrying a fragment.
std::vector<uint8_t> ResponseFrames(const std::vector<uint8_t>& fragment);

}  // namespace dnp3::test
