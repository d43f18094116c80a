#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/hex.h"

namespace base {

void FillRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Large requests may come back short, and a signal may interrupt the wait for seeding.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<size_t>(n);
  }
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  FillRandom(std::as_writable_bytes(std::span(out.data(), out.size())));
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // variant 10
  return HexLower(b);
}

}  // namespace base
