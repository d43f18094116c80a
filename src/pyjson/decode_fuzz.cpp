// Decode any bytes; whatever parses must come back unchanged through Compact and Decode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pyjson/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pyjson::Value v;
  try {
    v = pyjson::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const pyjson::Error&) {
    return 0;
  }
  std::string once = pyjson::Compact(v);
  std::string twice = pyjson::Compact(pyjson::Decode(once));
  if (once != twice) {
    std::fprintf(stderr, "unstable:\n%s\n%s\n", once.c_str(), twice.c_str());
    std::abort();
  }
  pyjson::Answer(v);
  pyjson::Dumps(v);
  return 0;
}
