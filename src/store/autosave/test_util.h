// Helpers of the autosave tests: documents, files and the failing-step hook.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/test_util.h"
#include "pyjson/value.h"
#include "store/fileio/fileio.h"

namespace store::autosave::testing {

using platform::testing::ReadFile;
using platform::testing::TempFolder;

inline pyjson::ObjectPtr Doc(std::string_view json) { return pyjson::Decode(json).AsObject(); }

inline void WriteFile(const std::string& path, std::string_view bytes) {
  fileio::WriteSynced(path, bytes);
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// While alive, makes every file-system step named `step` on a path ending with `suffix` fail
// as a full disk would.
class FailStep {
 public:
  FailStep(const char* step, const char* suffix) {
    step_ = step;
    suffix_ = suffix;
    fileio::SetFaultHook(&Hook);
  }
  ~FailStep() { fileio::SetFaultHook(nullptr); }

 private:
  static void Hook(const char* step, const std::string& path) {
    if (std::string_view(step) == step_ && path.ends_with(suffix_)) {
      throw std::filesystem::filesystem_error(step, path,
                                              std::make_error_code(std::errc::no_space_on_device));
    }
  }
  static inline const char* step_ = nullptr;
  static inline const char* suffix_ = nullptr;
};

}  // namespace store::autosave::testing
