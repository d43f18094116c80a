// Archive bytes from outside: the reader must refuse damaged ones with its own errors only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apperr/error.h"
#include "store/archive/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    store::archive::Decode(bytes);
  } catch (const apperr::Error&) {
  }
  try {
    store::archive::DecodeText(bytes);
  } catch (const apperr::Error&) {
  }
  return 0;
}
