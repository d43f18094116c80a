// Presentation and ACSE decoding of arbitrary bytes: the first octet picks the decoder.
#include <cstddef>
#include <cstdint>

#include "mms/iso/acse.h"
#include "mms/iso/error.h"
#include "mms/iso/presentation.h"

using namespace mms::iso;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  try {
    switch (data[0] % 9) {
      case 0:
        DecodeConnectPpdu(in);
        break;
      case 1:
        DecodeAcceptPpdu(in);
        break;
      case 2:
        DecodeRefusePpdu(in);
        break;
      case 3:
        DecodeAbortPpdu(in);
        break;
      case 4:
        DecodeUserData(in);
        break;
      case 5:
        DecodeAarq(in);
        break;
      case 6:
        DecodeAare(in);
        break;
      case 7:
        DecodeRelease(in, ApduType::kRlrq);
        break;
      default:
        DecodeAbrt(in);
        PeekApduType(in);
        break;
    }
  } catch (const IsoError&) {
  }
  return 0;
}
