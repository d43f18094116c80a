/*
 * Wraps stream sockets so that setup failures are thrown as Error, while reads and writes answer
 * with return values. A connection starts in ConnectAsync and is polled to its result by
 * CheckConnect (Connect is that loop with a deadline), or comes from Accept on a listener. During
 * setup an FdGuard holds the descriptor, so a throw closes it; after that the socket object owns
 * it, with -1 meaning closed. Read and Write retry on EINTR and turn "would block" into 0, which
 * keeps -1 for the end of the stream or a failure.
 */
#include "netio/socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "netio/clock.h"
#include "netio/error.h"

namespace netio {
namespace {

// One flag for the whole process: it tells that some socket fell behind, not which one. Atomic
// because sockets on different threads may set it while another thread takes it.
std::atomic<bool> send_backlog{false};

// The current flags are read first so that F_SETFL adds O_NONBLOCK without dropping the others.
void MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::string SysText(int err) { return std::strerror(err); }

// The descriptor closes unless release() hands it on.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor has nothing to close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Both flags go into the socket call itself, so no other thread can fork and exec in between and
// leak the descriptor.
int NewStreamSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    // Saved first, since building the message may overwrite errno.
    int err = errno;
    throw Error(ErrorKind::kSystem, "cannot create a TCP socket: " + SysText(err), err);
  }
  return fd;
}

}  // namespace

// Reads and clears in one step, so a short write landing in between is not lost.
bool TakeSendBacklog() { return send_backlog.exchange(false); }

// ---- TcpSocket

TcpSocket::TcpSocket(int fd) : fd_(fd) {
  if (fd_ >= 0) {
    MakeNonBlocking(fd_);
    SetNoDelay(true);
  }
}

// The source is left at -1 and closes nothing; its connect error and end mark are copied, not
// reset.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connect_errno_(other.connect_errno_),
      at_end_(other.at_end_) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // The old connection must go before its number is overwritten, or the descriptor would leak.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    connect_errno_ = other.connect_errno_;
    at_end_ = other.at_end_;
  }
  return *this;
}

TcpSocket::~TcpSocket() { Close(); }

void TcpSocket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Makes a second Close do nothing; by then the system may have given the number to another file.
  fd_ = -1;
}

TcpSocket TcpSocket::ConnectAsync(const Endpoint& remote, const Endpoint* local) {
  if (remote.empty()) throw Error(ErrorKind::kAddress, "no address to connect to");
  FdGuard fd(NewStreamSocket(remote.family()));
  if (local != nullptr && !local->empty()) {
    if (::bind(fd.get(), local->addr(), local->size()) != 0) {
      int err = errno;
      throw Error(ErrorKind::kBind,
                  fmt::format("cannot bind to {}: {}", local->ToString(), SysText(err)), err);
    }
  }
  // Set here because the descriptor is put straight into fd_ below, bypassing the adopting
  // constructor.
  SetIntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  int deferred = 0;
  int rc;
  do {
    rc = ::connect(fd.get(), remote.addr(), remote.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    // These errors are the outcome of the attempt, not a failure to start it. On ECONNREFUSED, for
    // example, the caller still gets an open socket, and its first CheckConnect returns kFailed
    // without polling.
    if (err == ECONNREFUSED || err == ETIMEDOUT || err == ECONNRESET) {
      deferred = err;
    } else {
      throw Error(ErrorKind::kSystem,
                  fmt::format("cannot connect to {}: {}", remote.ToString(), SysText(err)), err);
    }
  }
  TcpSocket s;
  s.fd_ = fd.release();
  s.connect_errno_ = deferred;
  return s;
}

TcpSocket TcpSocket::Connect(const Endpoint& remote, std::chrono::milliseconds timeout,
                             const Endpoint* local) {
  TcpSocket s = ConnectAsync(remote, local);
  // A negative timeout is raised to 0 before the cast, which would otherwise turn it into a huge
  // wait. The state is checked before the clock, so even a timeout of 0 gets one look.
  const uint64_t deadline =
      MonotonicMs() + static_cast<uint64_t>(std::max<int64_t>(0, timeout.count()));
  for (;;) {
    ConnectState state = s.CheckConnect();
    if (state == ConnectState::kConnected) return s;
    if (state == ConnectState::kFailed) {
      int err = s.connect_error();
      throw Error(ErrorKind::kConnect,
                  fmt::format("cannot connect to {}: {}", remote.ToString(), SysText(err)), err);
    }
    uint64_t now = MonotonicMs();
    if (now >= deadline) {
      throw Error(ErrorKind::kTimeout, fmt::format("connecting to {} timed out", remote.ToString()),
                  ETIMEDOUT);
    }
    // Each wait is capped at a second, which also keeps the value within int: with 2500 ms left it
    // waits at most 1000, 1000 and 500. The result of poll is not needed, as the loop asks
    // CheckConnect again.
    pollfd p{s.fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
  }
}

ConnectState TcpSocket::CheckConnect() {
  // A failure sticks: later calls repeat it without touching the system. A closed socket gets
  // EBADF, so connect_error is not 0 after kFailed.
  if (connect_errno_ != 0 || fd_ < 0) {
    if (connect_errno_ == 0) connect_errno_ = EBADF;
    return ConnectState::kFailed;
  }
  pollfd p{fd_, POLLOUT, 0};
  int rc = ::poll(&p, 1, 0);
  if (rc < 0) {
    connect_errno_ = errno;
    return ConnectState::kFailed;
  }
  if (rc == 0) return ConnectState::kConnecting;
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means the attempt is over; SO_ERROR tells how it ended. Reading it clears it, so
  // the value has to be kept in connect_errno_.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0 && (p.revents & (POLLERR | POLLHUP)) != 0) err = ECONNRESET;
  if (err != 0) {
    connect_errno_ = err;
    return ConnectState::kFailed;
  }
  return ConnectState::kConnected;
}

ssize_t TcpSocket::Read(std::span<uint8_t> buffer) {
  if (fd_ < 0) return -1;
  // Asking recv for zero bytes could return 0, which below would count as the end of the stream.
  if (buffer.empty()) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) return n;
    if (n == 0) {
      at_end_ = true;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

ssize_t TcpSocket::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return -1;
  if (data.empty()) return 0;
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // Given 1000 bytes and taking 400, this sets the flag and returns 400; sending the other 600
      // is up to the caller.
      if (static_cast<size_t>(n) < data.size()) send_backlog.store(true);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      send_backlog.store(true);
      return 0;
    }
    return -1;
  }
}

bool TcpSocket::SetKeepAlive(int idle_s, int interval_s, int count) {
  if (fd_ < 0) return false;
  bool ok = SetIntOption(fd_, SOL_SOCKET, SO_KEEPALIVE, 1);
  // The call stands before "&& ok" so that each requested option is still tried after an earlier
  // one failed. Zero or less leaves the system's value in place.
  if (idle_s > 0) ok = SetIntOption(fd_, IPPROTO_TCP, TCP_KEEPIDLE, idle_s) && ok;
  if (interval_s > 0) ok = SetIntOption(fd_, IPPROTO_TCP, TCP_KEEPINTVL, interval_s) && ok;
  if (count > 0) ok = SetIntOption(fd_, IPPROTO_TCP, TCP_KEEPCNT, count) && ok;
  return ok;
}

bool TcpSocket::SetNoDelay(bool on) {
  return fd_ >= 0 && SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

std::string TcpSocket::LocalText() const {
  auto e = fd_ >= 0 ? LocalEndpointOf(fd_) : std::nullopt;
  return e ? e->ToString() : std::string();
}

std::string TcpSocket::PeerText() const {
  auto e = fd_ >= 0 ? PeerEndpointOf(fd_) : std::nullopt;
  return e ? e->ToString() : std::string();
}

// ---- TcpListener

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

TcpListener TcpListener::Listen(const Endpoint& local, int backlog) {
  if (local.empty()) throw Error(ErrorKind::kAddress, "no address to listen on");
  FdGuard fd(NewStreamSocket(local.family()));
  // Must come before bind to have effect. It lets a restarted server take its port again while old
  // connections linger in TIME_WAIT.
  SetIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (::bind(fd.get(), local.addr(), local.size()) != 0) {
    int err = errno;
    throw Error(ErrorKind::kBind,
                fmt::format("cannot listen on {}: {}", local.ToString(), SysText(err)), err);
  }
  if (::listen(fd.get(), backlog) != 0) {
    int err = errno;
    throw Error(ErrorKind::kSystem,
                fmt::format("cannot listen on {}: {}", local.ToString(), SysText(err)), err);
  }
  TcpListener l;
  l.fd_ = fd.release();
  return l;
}

std::optional<TcpSocket> TcpListener::Accept() {
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is asked
    // for here.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return TcpSocket(fd);
    // ECONNABORTED concerns one peer that gave up while queued; the next in the queue may be fine,
    // so it goes on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::nullopt;
  }
}

Endpoint TcpListener::local() const {
  auto e = fd_ >= 0 ? LocalEndpointOf(fd_) : std::nullopt;
  return e ? *e : Endpoint();
}

}  // namespace netio
