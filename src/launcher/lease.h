// The data-folder lease: only one instance of the program works on a data folder at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/lock.h"

namespace launcher {

inline constexpr std::string_view kLockFile = "tavrin.lock";
inline constexpr std::string_view kLinkedLockMessage =
    "Trevalinor lock file is a link; inspect the data folder before starting";
inline constexpr std::string_view kLeaseBusyMessage =
    "This Trevalinor data folder is already open or cannot be locked. Close its other launcher "
    "before opening it again.";

// A refused lease; what() is the text shown to the user.
class LeaseError : public std::runtime_error {
 public:
  explicit LeaseError(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// An exclusive lock on byte 0 of tavrin.lock in the data folder, held while the object lives
// or until Release. The lock file itself stays in the folder.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::unique_ptr<platform::ByteLock> lock) : lock_(std::move(lock)) {}
  // Unlocks and closes the lock file; a second call does nothing.
  void Release() {
    if (lock_) lock_->Release();
    lock_.reset();
  }
  bool Held() const { return lock_ != nullptr; }

 private:
  std::unique_ptr<platform::ByteLock> lock_;
};

// Makes the data folder (with its parents, mode 0755) and takes the lease without waiting.
// Throws std::system_error when the folder cannot be made, and LeaseError when the lock file is
// a symbolic link or is locked by another instance (or cannot be opened).
Lease AcquireLease(const std::string& data_dir);

}  // namespace launcher
