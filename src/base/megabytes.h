// The size figures of the limit texts. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// One MB of the texts the user reads: 2^20 bytes, the unit every size limit is defined in, so
// that a 128 MiB limit is written "128 MB" and a size counted against it uses the same MB.
inline constexpr int64_t kMegabyte = int64_t{1} << 20;

// A byte count in MB with one decimal ("130.2"), rounded up so that a size just past a limit
// never prints as the limit itself; "0.0" for none.
std::string Megabytes(int64_t bytes);

}  // namespace base
