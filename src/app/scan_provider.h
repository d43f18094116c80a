// The IED search behind the shell's Scanner interface, on the data folder's tool settings.
#pragma once

#include <memory>

#include "app/engine.h"
#include "app/services.h"
#include "tools/memory/memory.h"
#include "tools/scan/service.h"

namespace app {

// The engine's one IED search: tavrin_live from the native folder, the shared tool settings
// store (may be null). The push channel's "searching" reads Scanning; Close stops the search.
std::shared_ptr<Scanner> MakeScanner(const Options& options,
                                     std::shared_ptr<tools::memory::Store> store);
// The search service inside a scanner MakeScanner made; null for any other scanner.
tools::scan::Service* ScanService(Scanner& scanner);

}  // namespace app
