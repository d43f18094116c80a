// Arbitrary octets into a receiver with a subscriber and an observer: every input is taken or
// dropped without reading outside it, and a second copy of the input is judged a repetition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "goose/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  goose::Receiver receiver;
  int subscribed = 0;
  bool last_valid = false;
  receiver.Subscribe("IED1LD0/LLN0$GO$gcb01", 0x1000, {}, [&](const goose::Received& r) {
    ++subscribed;
    last_valid = r.valid;
  });
  receiver.SetObserver([](const goose::Received&) {});
  const std::span<const uint8_t> input(data, size);
  receiver.Handle(input);
  const int first = subscribed;
  receiver.Handle(input);
  if (subscribed != 2 * first) std::abort();
  if (first == 1 && last_valid) std::abort();  // the same stNum and sqNum again
  return 0;
}
