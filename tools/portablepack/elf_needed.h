// The shared libraries (DT_NEEDED names) that a 64-bit ELF program or library links.
#pragma once

#include <string>
#include <vector>

namespace portablepack {

// The names in the file's dynamic section, in order; empty for a file that is not a 64-bit
// ELF file with a dynamic section (a text, a static program) or cannot be read.
std::vector<std::string> NeededLibraries(const std::string& file);

}  // namespace portablepack
