// Parses arbitrary bytes with and without kept nodes and writes what parses back out: the
// reader must only ever return a document or throw its Error, and a written document must read
// again (an Error there escapes and counts as a crash). From the second writing on the text is
// stable; the first may still turn an empty CDATA section's text node, written as nothing, into
// "<a></a>".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "scl/xmldoc/xmldoc.h"

namespace {

std::optional<scl::xmldoc::Document> TryParse(std::string_view input, bool keep) {
  try {
    return scl::xmldoc::Parse(input, keep);
  } catch (const scl::xmldoc::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TryParse(input, false);
  if (std::optional<scl::xmldoc::Document> doc = TryParse(input, true)) {
    const std::string once = scl::xmldoc::Parse(doc->Serialize(), true).Serialize();
    if (scl::xmldoc::Parse(once, true).Serialize() != once) __builtin_trap();
  }
  return 0;
}
