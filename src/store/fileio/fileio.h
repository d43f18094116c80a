// Durable file writes of the store: synced writes, renames that sync their folder, an append-only
// file that cuts itself back after a failed append, whole-file reads and SHA-256 digests.
//
// Every function throws std::filesystem::filesystem_error carrying the system's error number and
// the path (or both paths of a rename). Files are created with mode 0666 and folders with 0777,
// both before the umask. All functions are safe from any thread; calls on one path must be
// serialised by the caller.
//
// Every change to the file system made here first passes a fault point. Tests install a hook
// there to stop the process at a chosen step (a crash) and, while a hook is installed, each
// write of more than one byte is made in two halves with a fault point between them, so that a
// crash can also leave half a write on disk. Without a hook a fault point costs one atomic load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store::fileio {

// Called before each change with the step ("create", "write", "write.part", "sync", "truncate",
// "rename", "syncdir", "remove") and the path concerned. Test use only.
using FaultHook = void (*)(const char* step, const std::string& path);
// Installs the hook (nullptr removes it). Not meant to change while files are being written.
void SetFaultHook(FaultHook hook);

// Creates or empties the file, writes all bytes, syncs them to disk and closes the file.
void WriteSynced(const std::string& path, std::string_view bytes);
// Renames from over to (replacing it), without syncing the folder.
void Rename(const std::string& from, const std::string& to);
// Renames from over to (replacing it) and syncs the folder of to, so that the rename survives a
// crash of the machine.
void RenameSynced(const std::string& from, const std::string& to);
// WriteSynced(tmp, bytes), then RenameSynced(tmp, path). A failed rename leaves tmp behind.
void ReplaceSynced(const std::string& path, const std::string& tmp, std::string_view bytes);
// Syncs a folder's entries to disk.
void SyncFolder(const std::string& folder);
// Removes a file; false when there was nothing to remove.
bool Remove(const std::string& path);

// The whole file, or nullopt when it does not exist. Other read failures throw.
std::optional<std::string> ReadIfExists(const std::string& path);
// The whole file, refusing (throwing EFBIG) one longer than max_bytes before reading it.
std::optional<std::string> ReadIfExists(const std::string& path, int64_t max_bytes);

// An open file written at its end. Movable, not copyable; closes on destruction.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens an existing file for appending; its size is the file's length.
  static AppendFile Open(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  // Bytes known to be in the file.
  int64_t size() const { return size_; }

  // Writes the bytes at the end and syncs them. On failure the file is cut back to its size
  // before the call and the error is thrown.
  void Append(std::string_view bytes);
  // Cuts the file to n bytes (n not above size()) and syncs it.
  void Truncate(int64_t n);
  // Closes the file; throws when the system reports an error on closing.
  void Close();

 private:
  AppendFile(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace store::fileio
