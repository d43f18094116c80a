// Reads arbitrary octets as an APDU stream. Every APDU read must encode back to its octets, and
// every element of its ASDU must decode and re-encode to the same octets.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"

namespace {
// The seven-octet time holds the years 2000 to 2099; a decoded time outside them (fields carried
// into a neighbouring month or year) cannot be written back as it was read.
constexpr uint64_t kYear2000Ms = 946684800000;
constexpr uint64_t kYear2100Ms = 4102444800000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  while (!input.empty()) {
    size_t used = 0;
    std::optional<iec104::Apdu> apdu;
    try {
      apdu = iec104::ReadApdu(input, &used);
    } catch (const iec104::CodecError&) {
      return 0;
    }
    if (!apdu) return 0;
    // Reserved control-field bits are not kept; everything else reads back the same.
    const std::vector<uint8_t> again = iec104::Encode(*apdu);
    size_t again_used = 0;
    if (!(iec104::ReadApdu(again, &again_used) == apdu) || again_used != used) std::abort();
    if (apdu->format == iec104::FrameFormat::kI) {
      const iec104::Asdu asdu = iec104::Asdu::Parse(apdu->asdu);
      (void)asdu.FirstIoa();
      if (iec104::IsCodedType(asdu.type())) {
        iec104::Asdu rebuilt =
            iec104::Asdu::Create(asdu.type(), asdu.sequence(), asdu.cot(), asdu.oa(), asdu.ca(),
                                 asdu.test(), asdu.negative());
        for (int i = 0; i < asdu.element_count(); ++i) {
          if (!rebuilt.AddObject(asdu.Element(i))) std::abort();
        }
        // Decoding drops nothing a sender can set except reserved bits, so the rebuilt ASDU
        // decodes to the same objects (NaN compares by being NaN; times outside 2000-2099 wrap).
        for (int i = 0; i < asdu.element_count(); ++i) {
          iec104::InformationObject a = asdu.Element(i);
          iec104::InformationObject b = rebuilt.Element(i);
          if (std::isnan(a.value) && std::isnan(b.value)) a.value = b.value = 0;
          if (a.time && (a.time->ms < kYear2000Ms || a.time->ms >= kYear2100Ms)) {
            a.time.reset();
            b.time.reset();
          }
          if (!(a == b)) std::abort();
        }
      }
    }
    input = input.subspan(used);
  }
  return 0;
}
