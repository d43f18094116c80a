// The launch record launcher.json in the data folder: the engine's address and the process of
// its application window, through which a second start finds the first instance.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

inline constexpr std::string_view kRecordFile = "launcher.json";

// Writes {"url": address, "window_pid": pid} (without window_pid when pid is 0) in the spaced
// text form, replacing the file in place (mode 0644). Throws std::system_error on failure.
void WriteRecord(const std::string& data_dir, const std::string& address, int64_t window_pid);

// The window_pid of the record when the file reads, parses, holds an object and the value is a
// 64-bit integer; 0 in every other case.
int64_t ReadWindowPID(const std::string& data_dir);

}  // namespace launcher
