// The capture library's state as the live worker reports it, and the capture adapters.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavrin_live {

// {"available", "reason"} and "version" when the capture library is loaded; it is loaded at
// the first call, once per process ("reason" is then "" or the loader's failure text).
nlohmann::json CaptureStatus();

// {"adapters": [{"index", "name", "guid", "description"}]}: the capture devices that are
// network interfaces, "guid" the interface's adapter identifier. Empty without the capture
// library; throws std::runtime_error when listing fails.
nlohmann::json Adapters();

}  // namespace tavrin_live
