// The user preferences file of the data folder, with its read-modify-write serialised.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "pyjson/value.h"

namespace store::settings {

// One per preferences file. Thread-safe: Update holds the lock for its read, merge and write;
// Load takes none (the file is replaced by a rename, so a reader sees the old or the new one).
class Preferences {
 public:
  // Gives the object to store from the file's current value (nullopt when missing or invalid)
  // and the change; throws to refuse the change.
  using Merge = std::function<pyjson::ObjectPtr(const std::optional<pyjson::Value>& current,
                                                const std::optional<pyjson::Value>& change)>;

  explicit Preferences(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The file's value, or nullopt when it cannot be read.
  std::optional<pyjson::Value> Load() const;
  // Merges the change into the file and gives the file's value afterwards (nullopt when it
  // cannot be read back). The merge function's error, or the write's, is thrown and the file is
  // left as it was.
  std::optional<pyjson::Value> Update(const std::optional<pyjson::Value>& change,
                                      const Merge& merge);

 private:
  const std::string path_;
  std::mutex mu_;
};

}  // namespace store::settings
