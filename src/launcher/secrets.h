// The two random values drawn at every start: the launch token that opens the session and the
// secret that signs its cookie. Both come from the kernel's secure random source; a failing
// source throws std::system_error, which stops the program.
#pragma once

#include <string>

namespace launcher {

// 32 random bytes in the URL-safe Base64 alphabet without "=" padding (43 characters).
std::string LaunchToken();
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string SecretKey();

}  // namespace launcher
