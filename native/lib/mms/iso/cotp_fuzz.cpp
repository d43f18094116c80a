// TPKT reassembly and COTP decoding of arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "mms/iso/cotp.h"
#include "mms/iso/error.h"
#include "mms/iso/tpkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  try {
    mms::iso::DecodeTpdu(in);
  } catch (const mms::iso::IsoError&) {
  }
  try {
    mms::iso::TpktReader reader(4096);
    // Feed in two cuts so that reassembly across reads is exercised.
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    reader.Feed(in.first(cut));
    while (auto p = reader.Next()) mms::iso::DecodeTpdu(*p);
    reader.Feed(in.subspan(cut));
    while (auto p = reader.Next()) mms::iso::DecodeTpdu(*p);
  } catch (const mms::iso::IsoError&) {
  }
  return 0;
}
