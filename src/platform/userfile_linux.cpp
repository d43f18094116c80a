#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/userfile.h"

namespace platform {

long InvokingUser(long given) {
  if (given >= 0) return given;
  if (const char* p = std::getenv("PKEXEC_UID"); p && *p) {
    char* end = nullptr;
    const long uid = std::strtol(p, &end, 10);
    if (end && *end == '\0' && uid >= 0) return uid;
  }
  return static_cast<long>(getuid());
}

namespace {

// The folder of path when user uid owns it and nobody else may write in it (the folder itself
// not a link); -1 otherwise.
int OpenUserFolder(const std::string& path, long uid) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const std::string folder = parent.empty() ? "." : parent;
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st {};
  if (fstat(dir, &st) != 0 || static_cast<long>(st.st_uid) != uid || (st.st_mode & 022) != 0) {
    close(dir);
    return -1;
  }
  return dir;
}

}  // namespace

int OpenUserFile(const std::string& path, long uid) {
  const int dir = OpenUserFolder(path, uid);
  if (dir < 0) return -1;
  const std::string name = std::filesystem::path(path).filename().string();
  const int fd =
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  // One name only: a hard link the user made to a file of root or of another user (where the
  // system does not protect hard links) is that file, whoever owns the name.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<long>(st.st_uid) != uid ||
      st.st_nlink != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

bool UserFileAbsent(const std::string& path, long uid) {
  const int dir = OpenUserFolder(path, uid);
  if (dir < 0) return false;
  const std::string name = std::filesystem::path(path).filename().string();
  struct stat st {};
  const bool absent = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  close(dir);
  return absent;
}

bool WriteUserFile(const std::string& path, std::string_view text, long uid, bool replace) {
  namespace fs = std::filesystem;
  const int dir = OpenUserFolder(path, uid);
  if (dir < 0) return false;
  const std::string name = fs::path(path).filename().string();
  std::string written = name;
  if (replace) written = "." + name + "." + std::to_string(std::random_device{}()) + ".tmp";
  const int fd =
      openat(dir, written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    close(dir);
    return false;
  }
  bool ok = fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) {
      ok = false;
    } else {
      at += static_cast<size_t>(n);
    }
  }
  ok = close(fd) == 0 && ok;
  if (ok && replace) ok = renameat(dir, written.c_str(), dir, name.c_str()) == 0;
  if (!ok) unlinkat(dir, written.c_str(), 0);
  close(dir);
  return ok;
}

}  // namespace platform
