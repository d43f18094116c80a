#include "netio/handle_set.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "netio/error.h"
#include "netio/socket.h"

namespace netio {
namespace {

constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

}  // namespace

Wakeup::Wakeup() {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    throw Error(ErrorKind::kSystem, std::string("cannot create an eventfd: ") + std::strerror(err),
                err);
  }
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Wake() {
  uint64_t one = 1;
  // A full counter (EAGAIN) is already a pending signal.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Wakeup::Drain() {
  uint64_t value = 0;
  ssize_t n;
  do {
    n = ::read(fd_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof value) && value != 0;
}

bool HandleSet::Add(int fd) {
  if (fd < 0 || count_ >= kMaxHandles) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (fds_[i].fd == fd) return false;
  }
  fds_[count_++] = pollfd{fd, POLLIN, 0};
  if (fd > highest_) highest_ = fd;
  return true;
}

bool HandleSet::Add(const TcpSocket& socket) { return Add(socket.fd()); }
bool HandleSet::Add(const TcpListener& listener) { return Add(listener.fd()); }

void HandleSet::Clear() {
  count_ = 0;
  highest_ = -1;
}

int HandleSet::WaitReady(int timeout_ms) {
  if (timeout_ms < 0) return WaitReady(std::chrono::nanoseconds(-1), nullptr);
  return WaitReady(std::chrono::milliseconds(timeout_ms), nullptr);
}

int HandleSet::WaitReady(std::chrono::nanoseconds timeout, Wakeup* wake) {
  if (count_ == 0) return -1;
  size_t n = count_;
  if (wake != nullptr) fds_[n++] = pollfd{wake->fd(), POLLIN, 0};
  for (size_t i = 0; i < n; ++i) fds_[i].revents = 0;
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout.count() >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    tsp = &ts;
  }
  int rc = ::ppoll(fds_.data(), n, tsp, nullptr);
  if (rc < 0) {
    // An interrupted wait counts as an early end, like a wake.
    return errno == EINTR ? 0 : -1;
  }
  if (wake != nullptr && fds_[count_].revents != 0) {
    wake->Drain();
    --rc;
  }
  return rc;
}

bool HandleSet::IsReadable(int fd) const {
  for (size_t i = 0; i < count_; ++i) {
    if (fds_[i].fd == fd) return (fds_[i].revents & kReadable) != 0;
  }
  return false;
}

}  // namespace netio
