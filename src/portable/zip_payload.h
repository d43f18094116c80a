// The payload as a ZIP archive appended to the launcher's own program file, with its offsets
// counted from the start of the file (so that standard unzip tools read the launcher as it is).
#pragma once

#include <memory>
#include <string>

#include "portable/launcher.h"

namespace portable {

// Opens the archive at the end of the file. Throws Error(kNoFiles) when the file holds no
// readable archive. Reading an entry throws Error with the archive library's reason. The file
// stays open until the payload is destroyed.
std::unique_ptr<Payload> OpenZipPayload(const std::string& file);

}  // namespace portable
