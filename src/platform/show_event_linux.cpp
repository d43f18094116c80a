#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/show_event.h"

namespace platform {
namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Makes (or accepts) a folder that only this user can enter. False when it exists but is not
// a folder of this user, or cannot be made.
bool PrivateFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Only the last folder of the path is made here; the one above it (the runtime folder, the
// data folder or /tmp) must exist.
bool FolderExists(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  if (path.size() > kMaxSocketPath) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Connects to the socket at path; -1 with errno set on failure.
int Connect(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool SameUserPeer(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

}  // namespace

std::string ShowEventPath(std::string_view name, const std::string& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path;
  if (runtime != nullptr && runtime[0] == '/') {
    path = std::string(runtime) + "/Trevalinor/" + std::string(name);
  } else {
    path = data_dir + "/run/" + std::string(name);
  }
  if (path.size() <= kMaxSocketPath) return path;
  return "/tmp/Trevalinor-" + std::to_string(geteuid()) + "/" + std::string(name);
}

std::unique_ptr<ShowEvent> ShowEvent::Create(const std::string& path) {
  std::string dir = Folder(path);
  if (!FolderExists(Folder(dir)) || !PrivateFolder(dir)) return nullptr;
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return nullptr;

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return nullptr;
    int probe = Connect(path);
    if (probe >= 0) {
      close(probe);
      return nullptr;  // a live listener keeps its event
    }
    unlink(path.c_str());  // left by a process that ended
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return nullptr;
  }
  // The folder already keeps other users out; the socket's own mode says the same.
  chmod(path.c_str(), 0600);
  unsigned long inode = 0;
  if (lstat(path.c_str(), &st) == 0) inode = st.st_ino;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<ShowEvent>(new ShowEvent(path, fd, wake, inode));
}

ShowEvent::~ShowEvent() {
  close(listen_fd_);
  close(wake_fd_);
  // Remove the file only while it is still ours (a later instance may have replaced it).
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
}

bool ShowEvent::Wait() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
      return true;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    if (fds[0].revents & POLLIN) {
      int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return false;
      }
      bool ours = SameUserPeer(conn);
      close(conn);
      // Drain requests that arrived together: the event is auto-reset, one wake-up for all.
      while ((conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        ours = SameUserPeer(conn) || ours;
        close(conn);
      }
      if (ours) return true;
    }
  }
}

void ShowEvent::Set() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

bool SetShowEvent(const std::string& path) {
  int fd = Connect(path);
  if (fd < 0) return false;
  bool ok = SameUserPeer(fd);
  close(fd);
  return ok;
}

}  // namespace platform
