#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/lock.h"

namespace platform {
namespace {

// Open file description locks: owned by the open file, so two opens in one process exclude
// each other too, unlike classic POSIX record locks.
bool LockByte0(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

std::unique_ptr<ByteLock> ByteLock::Acquire(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    throw std::system_error(err, std::generic_category(), "stat " + path);
  }
  if (st.st_size == 0) {
    // The content is never read; a lock file that is not empty just looks less like debris.
    if (write(fd, "0", 1) != 1) {
      int err = errno;
      close(fd);
      throw std::system_error(err, std::generic_category(), "write " + path);
    }
  }
  if (!LockByte0(fd, F_WRLCK)) {
    int err = errno;
    close(fd);
    throw std::system_error(err, std::generic_category(), "lock " + path);
  }
  return std::unique_ptr<ByteLock>(new ByteLock(fd));
}

void ByteLock::Release() {
  if (fd_ < 0) return;
  LockByte0(fd_, F_UNLCK);
  close(fd_);
  fd_ = -1;
}

ByteLock::~ByteLock() { Release(); }

}  // namespace platform
