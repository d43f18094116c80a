#include "base/megabytes.h"

namespace base {

std::string Megabytes(int64_t bytes) {
  if (bytes <= 0) return "0.0";
  // Tenths of a MB, rounded up; no byte count a process holds comes near the overflow of the
  // product.
  const int64_t tenths = (bytes * 10 + kMegabyte - 1) / kMegabyte;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace base
