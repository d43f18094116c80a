// Fuzz target: uploaded workbook bytes; the workbook refusal is the one expected failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apperr/error.h"
#include "gateway/addpoints/rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    gateway::addpoints::ReadWorkbook({reinterpret_cast<const char*>(data), size});
  } catch (const apperr::Error&) {
  }
  return 0;
}
