// Small JSON settings files of the data folder: indented JSON with CR LF line ends, written
// through a ".tmp" file renamed over the file, read leniently. Safe from any thread; writes of
// one path must be serialised by the caller (they share the ".tmp" name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pyjson/value.h"

namespace store::jsonfile {

// The file text: insertion order, 2 spaces per level, every line ended by CR LF, nothing after
// the last bracket. Throws for a value outside the model (a null list or object pointer).
std::string Encode(const pyjson::Value& value);

// Encodes the value, creates the file's folder when needed and replaces the file through
// path + ".tmp", synced. Throws std::filesystem::filesystem_error; a failed rename leaves the
// ".tmp" file behind.
void Write(const std::string& path, const pyjson::Value& value);

// The longest file read: settings files take a few KiB, and a longer one is taken as unreadable
// before a byte of it is read or decoded (so decoding one builds at most
// pyjson::Budget::ForInput of this).
inline constexpr int64_t kMaxFileBytes = int64_t{4} << 20;

// The file's value, or nullopt when it is missing, unreadable, longer than kMaxFileBytes, not
// UTF-8 or not JSON.
std::optional<pyjson::Value> Read(const std::string& path);

}  // namespace store::jsonfile
