// An exclusive, non-waiting lock on byte 0 of a file, held through an open file.
//
// The lock belongs to the open file, not to the thread or the process: closing the file (or the
// process ending) drops it. A second ByteLock on the same file fails at once, also in the same
// process.
#pragma once

#include <memory>
#include <string>

namespace platform {

class ByteLock {
 public:
  // Opens path for reading and appending (created with mode 0644 when missing; a symbolic link
  // is refused, not followed), writes the single character "0" when the file is empty, and
  // locks byte 0 (length 1) exclusively without waiting. Throws std::system_error when the
  // file cannot be opened or the byte is locked by someone else; the file is closed again then.
  static std::unique_ptr<ByteLock> Acquire(const std::string& path);

  ~ByteLock();
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

  // Unlocks and closes the file. A second call does nothing.
  void Release();

 private:
  explicit ByteLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
