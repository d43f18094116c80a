// Reading a whole file with a descriptor that worker programs never inherit (the standard
// streams open theirs without close-on-exec, so a worker started meanwhile by another thread
// would keep it).
#pragma once

#include <optional>
#include <string>

namespace base {

// The file's bytes, or nullopt when it cannot be opened or read (errno tells why).
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace base
