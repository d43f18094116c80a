// The launcher's file operations on the process's own file system.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "portable/launcher.h"

namespace portable {
namespace {

[[noreturn]] void Throw(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class FileWriter : public Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override {
    if (fd_ >= 0) close(fd_);
  }
  void Write(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        Throw("write " + path_);
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void Close() override {
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Throw("close " + path_);
  }

 private:
  int fd_;
  std::string path_;
};

class SystemFileOps : public Files {
 public:
  Status Lstat(const std::string& path) override {
    struct stat st;
    Status out;
    if (lstat(path.c_str(), &st) != 0) return out;
    if (S_ISREG(st.st_mode)) {
      out.type = Type::kRegular;
    } else if (S_ISDIR(st.st_mode)) {
      out.type = Type::kFolder;
    } else if (S_ISLNK(st.st_mode)) {
      out.type = Type::kLink;
    } else {
      out.type = Type::kOther;
    }
    out.size = st.st_size;
    out.uid = st.st_uid;
    out.mode = st.st_mode & 07777;
    return out;
  }
  uint32_t UserID() override { return geteuid(); }
  void MakeFolders(const std::string& path) override { platform::MakeFolders(path, 0755); }
  void RemoveAll(const std::string& path) override {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  void Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) Throw("rename " + from + " " + to);
  }
  std::unique_ptr<Writer> Create(const std::string& path) override {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) Throw("open " + path);
    // The umask must not leave the file writable by others: Complete would refuse it. A file
    // system without modes (a FAT stick) refuses the change; Complete judges what it shows.
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0755) fchmod(fd, 0755);
    return std::make_unique<FileWriter>(fd, path);
  }
  void Sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
  int ProcessID() override { return static_cast<int>(getpid()); }
  std::unique_ptr<Hold> HoldFolder(const std::string& folder) override {
    // An advisory lock on the folder itself, so nothing is left beside the copies; it goes
    // with the descriptor, which the main program does not inherit.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<FolderHold>(fd);
  }

 private:
  class FolderHold : public Hold {
   public:
    explicit FolderHold(int fd) : fd_(fd) {}
    ~FolderHold() override { close(fd_); }

   private:
    int fd_;
  };
};

}  // namespace

Files& SystemFiles() {
  static SystemFileOps files;
  return files;
}

}  // namespace portable
