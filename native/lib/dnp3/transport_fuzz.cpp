// Splits arbitrary octets into segments (each led by its length octet) and pushes them through
// the reassembler; a completed fragment never exceeds the largest size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dnp3/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dnp3::Reassembler reassembler(512);
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    const auto result = reassembler.Push(std::span(data + pos, n));
    if (result == dnp3::Reassembler::Result::kFragment && reassembler.fragment().size() > 512) {
      std::abort();
    }
    pos += n;
  }
  return 0;
}
