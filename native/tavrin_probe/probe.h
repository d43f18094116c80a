// tavrin_probe: a one-shot command-line MMS client. It connects to one IEC 61850 MMS server,
// carries out one command, prints one JSON object (compact, keys in ascending byte order,
// UTF-8, invalid bytes replaced by U+FFFD) and a line end, and exits 0 when the object's "ok"
// is true, 1 otherwise.
//
//   tavrin_probe IP PORT browse|read|control|reports|sbo-* [REFERENCE] [FC|VALUE] [WAIT_MS]
//                [ORIDENT]
//
// Too few arguments, a PORT that is no decimal port number, or a WAIT_MS of an SBO test that is
// no 32-bit decimal number, print the usage text on standard error without a
// line end and exit 2, connecting nothing. A failed connect prints {"error":code,"ok":false}
// without a line end and exits 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iec61850/client/connection.h"

namespace tavrin_probe {

inline constexpr char kUsage[] =
    "usage: tavrin_probe IP PORT browse|read|control|reports|sbo-* [REFERENCE] [FC|VALUE]";

// A decimal argument as the probe reads it: leading white space and a sign allowed, text after
// the digits ignored; nothing without digits or outside the 32-bit range.
std::optional<int32_t> ParseDecimal(std::string_view text);
// The same for PORT, which must also be in 0..65535.
std::optional<uint16_t> ParsePort(std::string_view text);

// `args` without the program name. Output and usage text go to `out` and `err`.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The commands on an open connection; `args` as for Run. Each returns the result object.
nlohmann::json Browse(iec61850::client::IedConnection& connection);
nlohmann::json Read(iec61850::client::IedConnection& connection,
                    const std::vector<std::string>& args);
nlohmann::json Control(iec61850::client::IedConnection& connection,
                       const std::vector<std::string>& args);
// Prints the "ready" line on `out` when the block could be enabled.
nlohmann::json Reports(iec61850::client::IedConnection& connection,
                       const std::vector<std::string>& args, std::FILE* out);
// The select-before-operate test sequences ("sbo-sequence", "sbo-cancel", "sbo-timeout",
// "sbo-fail", "sbo-disconnect").
nlohmann::json SboTest(iec61850::client::IedConnection& connection,
                       const std::vector<std::string>& args);

}  // namespace tavrin_probe
