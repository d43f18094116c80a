#include "tavrin_master/iec104_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "netio/address.h"
#include "netio/error.h"

namespace tavrin_master {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> connection_refused{false};
std::atomic<int> attempts{0};

// What one attempt yields besides an errno: connected, could not be started, no answer by the
// deadline.
constexpr int kConnected = 0;
constexpr int kNotStarted = -2;
constexpr int kNoAnswer = -1;

std::optional<netio::Endpoint> FirstIPv4(const std::string& host, int port) {
  try {
    netio::Endpoint e = netio::Resolve(host, static_cast<uint16_t>(port));
    if (e.family() == AF_INET) return e;
  } catch (const netio::Error&) {
  }
  return std::nullopt;
}

int OpenStream() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

class LinuxSocket final : public iec104::Socket {
 public:
  explicit LinuxSocket(int fd) : fd_(fd) {}
  ~LinuxSocket() override { CloseFd(); }

  void SetConnectTimeout(int ms) override { timeout_ms_ = ms; }

  bool Bind(const std::string& address, int port) override {
    const std::optional<netio::Endpoint> local = FirstIPv4(address, port);
    if (!local) return false;  // the connect goes on from any local address
    if (fd_ < 0 || ::bind(fd_, local->addr(), local->size()) != 0) {
      CloseFd();  // the connect that follows fails at once
      return false;
    }
    bound_ = true;
    return true;
  }

  bool Connect(const std::string& host, int port) override {
    connection_refused = false;  // a socket whose bind failed is no refusal either
    if (fd_ < 0) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    // Linux's nearest form of "no SYN retransmission" is one retransmission (its minimum);
    // a bound socket keeps the system's behaviour.
    bool single_syn = false;
    if (!bound_) {
      const int one = 1;
      single_syn = ::setsockopt(fd_, IPPROTO_TCP, TCP_SYNCNT, &one, sizeof one) == 0;
    }
    int result = Attempt(host, port, deadline);
    if (result == kConnected) return true;
    if (result == kNotStarted) return false;
    CloseFd();
    if (single_syn && result != ECONNREFUSED && result != kNoAnswer) {
      if (Clock::now() >= deadline) {
        connection_refused = false;
        return false;
      }
      fd_ = OpenStream();
      if (fd_ < 0) return false;
      result = Attempt(host, port, deadline);
      if (result == kConnected) return true;
      if (result == kNotStarted) return false;
      CloseFd();
    }
    connection_refused = result == ECONNREFUSED;
    if (result != ECONNREFUSED) std::this_thread::sleep_until(deadline);
    return false;
  }

  int Read(uint8_t* buffer, int size) override {
    if (fd_ < 0) return -1;
    const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }

  int Write(const uint8_t* data, int size) override {
    if (fd_ < 0) return -1;
    const ssize_t n = ::send(fd_, data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }

  int WaitReadable(int ms) override {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc;
  }

 private:
  void CloseFd() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }

  int Attempt(const std::string& host, int port, Clock::time_point deadline) {
    ++attempts;
    const std::optional<netio::Endpoint> remote = FirstIPv4(host, port);
    if (!remote) return kNotStarted;
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    const int one = 1;
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return kNotStarted;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, remote->addr(), remote->size()) != 0 && errno != EINPROGRESS) {
      // Loopback may refuse at once; that is still "nothing listens".
      if (errno == ECONNREFUSED) return ECONNREFUSED;
      CloseFd();
      return kNotStarted;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return kNoAnswer;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      return errno > 0 ? errno : EINVAL;
    }
    if ((p.revents & POLLOUT) != 0 && pending == 0) return kConnected;
    return pending > 0 ? pending : EINVAL;
  }

  int fd_;
  int timeout_ms_ = 5000;
  bool bound_ = false;
};

class LinuxLayer final : public iec104::SocketLayer {
 public:
  std::unique_ptr<iec104::Socket> Create() override {
    const int fd = OpenStream();
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxSocket>(fd);
  }
};

}  // namespace

std::shared_ptr<iec104::SocketLayer> LinuxConnectLayer() {
  static const std::shared_ptr<iec104::SocketLayer> layer = std::make_shared<LinuxLayer>();
  return layer;
}

bool ConnectionRefused() { return connection_refused; }

int ConnectAttempts() { return attempts; }

}  // namespace tavrin_master
