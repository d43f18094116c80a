// The engine's log: one line per record on standard error, "YYYY/MM/DD HH:MM:SS message" in
// local time. Standard output carries frames only.
#pragma once

#include <string_view>

namespace tavrin_goose {

void Log(std::string_view message);

}  // namespace tavrin_goose
