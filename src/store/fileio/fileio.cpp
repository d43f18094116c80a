#include "store/fileio/fileio.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/hex.h"

namespace store::fileio {
namespace {

namespace fs = std::filesystem;

std::atomic<FaultHook> g_hook{nullptr};

void Fault(const char* step, const std::string& path) {
  if (FaultHook hook = g_hook.load(std::memory_order_acquire)) hook(step, path);
}

[[noreturn]] void Fail(const char* what, const std::string& path, int err) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::system_category()));
}

[[noreturn]] void Fail2(const char* what, const std::string& a, const std::string& b, int err) {
  throw fs::filesystem_error(what, fs::path(a), fs::path(b),
                             std::error_code(err, std::system_category()));
}

void WriteAllRaw(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes every byte; under a fault hook in two halves with a fault point between them.
void WriteAll(int fd, const std::string& path, std::string_view bytes) {
  Fault("write", path);
  if (g_hook.load(std::memory_order_acquire) != nullptr && bytes.size() > 1) {
    const size_t half = bytes.size() / 2;
    WriteAllRaw(fd, path, bytes.substr(0, half));
    Fault("write.part", path);
    bytes.remove_prefix(half);
  }
  WriteAllRaw(fd, path, bytes);
}

void Sync(int fd, const std::string& path) {
  Fault("sync", path);
  if (::fsync(fd) != 0) Fail("fsync", path, errno);
}

// Closes fd; the error of closing, or 0.
int CloseFd(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

void SetFaultHook(FaultHook hook) { g_hook.store(hook, std::memory_order_release); }

std::string FolderOf(const std::string& path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

void WriteSynced(const std::string& path, std::string_view bytes) {
  Fault("create", path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Fail("open", path, errno);
  try {
    WriteAll(fd, path, bytes);
    Sync(fd, path);
  } catch (...) {
    CloseFd(fd);
    throw;
  }
  if (const int err = CloseFd(fd)) Fail("close", path, err);
}

void SyncFolder(const std::string& folder) {
  Fault("syncdir", folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open", folder, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  CloseFd(fd);
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) Fail("fsync", folder, err);
}

void Rename(const std::string& from, const std::string& to) {
  Fault("rename", to);
  if (::rename(from.c_str(), to.c_str()) != 0) Fail2("rename", from, to, errno);
}

void RenameSynced(const std::string& from, const std::string& to) {
  Rename(from, to);
  SyncFolder(FolderOf(to));
}

void ReplaceSynced(const std::string& path, const std::string& tmp, std::string_view bytes) {
  WriteSynced(tmp, bytes);
  RenameSynced(tmp, path);
}

bool Remove(const std::string& path) {
  Fault("remove", path);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  Fail("remove", path, errno);
}

std::optional<std::string> ReadIfExists(const std::string& path, int64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    Fail("open", path, errno);
  }
  std::string out;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (max_bytes >= 0 && st.st_size > max_bytes) {
    err = EFBIG;
  } else {
    // The size is only a hint: the file is read to its end, also when it grows meanwhile.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (max_bytes >= 0 && static_cast<int64_t>(out.size()) > max_bytes) {
        err = EFBIG;
        break;
      }
    }
  }
  CloseFd(fd);
  if (err != 0) Fail("read", path, err);
  return out;
}

std::optional<std::string> ReadIfExists(const std::string& path) { return ReadIfExists(path, -1); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_) {
  other.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseFd(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) CloseFd(fd_);
}

AppendFile AppendFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail("open", path, errno);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const int err = errno;
    CloseFd(fd);
    Fail("lseek", path, err);
  }
  return AppendFile(fd, path, end);
}

void AppendFile::Append(std::string_view bytes) {
  if (fd_ < 0) Fail("write", path_, EBADF);
  try {
    WriteAll(fd_, path_, bytes);
    Sync(fd_, path_);
  } catch (...) {
    // Cut back to the last good length so that the next append continues a whole file.
    if (::ftruncate(fd_, size_) == 0) ::lseek(fd_, size_, SEEK_SET);
    throw;
  }
  size_ += static_cast<int64_t>(bytes.size());
}

void AppendFile::Truncate(int64_t n) {
  if (fd_ < 0) Fail("truncate", path_, EBADF);
  Fault("truncate", path_);
  if (::ftruncate(fd_, n) != 0 || ::lseek(fd_, n, SEEK_SET) < 0) Fail("truncate", path_, errno);
  size_ = n;
  Sync(fd_, path_);
}

void AppendFile::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (const int err = CloseFd(fd)) Fail("close", path_, err);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace store::fileio
