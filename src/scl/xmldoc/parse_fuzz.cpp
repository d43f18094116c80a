// Parses arbitrary bytes with and without kept nodes and writes what parses back out: the
// reader must only ever return a document or throw its Error, and a written document must
// read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scl/xmldoc/xmldoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool keep : {false, true}) {
    try {
      scl::xmldoc::Document doc = scl::xmldoc::Parse(input, keep);
      if (keep) {
        const std::string out = doc.Serialize();
        scl::xmldoc::Document again = scl::xmldoc::Parse(out, true);
        if (again.Serialize() != out) __builtin_trap();
      }
    } catch (const scl::xmldoc::Error&) {
    }
  }
  return 0;
}
