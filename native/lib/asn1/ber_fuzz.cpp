// Walks an arbitrary BER tree: the decoder must either accept it or throw DecodeError, never
// read outside the input or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "asn1/ber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    asn1::WalkTree(std::span<const uint8_t>(data, size), asn1::Limits{64});
  } catch (const asn1::DecodeError&) {
  }
  return 0;
}
