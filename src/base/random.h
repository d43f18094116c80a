// Secure random values from the operating system (getrandom). Thread-safe; no state of its own.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace base {

// Fills out with random bytes from the kernel's generator, waiting for it to be seeded at boot
// if need be. Throws std::system_error when the kernel refuses.
void FillRandom(std::span<std::byte> out);
// n random bytes.
std::string RandomBytes(size_t n);
// A random (version 4, RFC 9562 variant) UUID as 32 lower-case hexadecimal digits, no dashes.
std::string NewUUID();

}  // namespace base
