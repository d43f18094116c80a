// Drives the APCI machine of both roles with arbitrary input: each chunk is a time step, a
// send, or received octets. The machine must never crash, never write a frame it cannot read
// back, and never exceed its window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "iec104/apci.h"
#include "iec104/apdu.h"

namespace {

void CheckOutput(iec104::Apci& apci) {
  const auto out = apci.pending_output();
  std::span<const uint8_t> rest = out;
  while (!rest.empty()) {
    size_t used = 0;
    const auto apdu = iec104::ReadApdu(rest, &used);  // throws (and so crashes) on a bad frame
    if (!apdu) std::abort();
    rest = rest.subspan(used);
  }
  apci.OutputWritten(out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  iec104::ApciParameters p;
  p.k = 1 + (data[0] & 7);
  p.w = 1 + ((data[0] >> 3) & 7);
  const auto role =
      (data[0] & 0x80) ? iec104::ApciRole::kControlling : iec104::ApciRole::kControlled;
  iec104::Apci apci(role, p, 0);
  const std::vector<uint8_t> asdu = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20};
  uint64_t now = 0;
  size_t at = 1;
  while (at < size && !apci.closed()) {
    const uint8_t op = data[at++];
    switch (op % 4) {
      case 0:
        now += static_cast<uint64_t>(op) * 250;
        apci.Tick(now);
        break;
      case 1:
        apci.SendAsdu(asdu, now);
        break;
      case 2:
        if (op & 0x10) {
          apci.SendStartDt(now);
        } else {
          apci.SendStopDt(now);
        }
        break;
      default: {
        const size_t n = std::min<size_t>(op / 4, size - at);
        apci.Receive(std::span<const uint8_t>(data + at, n), now);
        at += n;
        break;
      }
    }
    if (apci.unacknowledged() > p.k) std::abort();
    if (apci.NextDueMs() < now && !apci.closed()) {
      apci.Tick(now);
      if (apci.NextDueMs() < now && !apci.closed()) std::abort();  // a timer that never fires
    }
    CheckOutput(apci);
    (void)apci.TakeEvents();
  }
  return 0;
}
