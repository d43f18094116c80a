// Decodes an arbitrary MMS PDU; whatever decodes must encode and decode again to the same PDU.
// The input also goes through the alternate-access reader a server applies to read requests:
// what it understands must encode back to the same steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mms/alternate_access.h"
#include "mms/pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)mms::PeekInvokeId(input);
  if (auto steps = mms::DecodeAlternateAccess(input)) {
    if (mms::DecodeAlternateAccess(mms::EncodeAlternateAccess(*steps)) != steps) std::abort();
  }
  mms::Pdu pdu;
  try {
    pdu = mms::Decode(input);
  } catch (const asn1::DecodeError&) {
    return 0;
  }
  const std::vector<uint8_t> again = mms::Encode(pdu);
  if (!(mms::Decode(again) == pdu)) std::abort();
  return 0;
}
