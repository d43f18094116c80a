// Test helper: a raw TCP client on loopback, so tests see the exact bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace httpapi::wire {

class Client {
 public:
  // A receive buffer of rcvbuf bytes (0: the system's) makes a client that does not read hold
  // the server's writes back early.
  explicit Client(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `until` appears in what was read, the peer closes, or the time runs out.
  std::string ReadUntil(std::string_view until,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buffer_.find(until) == std::string::npos) {
      if (!ReadSome(end)) break;
    }
    size_t at = buffer_.find(until);
    size_t cut = at == std::string::npos ? buffer_.size() : at + until.size();
    std::string out = buffer_.substr(0, cut);
    buffer_.erase(0, cut);
    return out;
  }
  // Every byte that came within the time, until the peer closed.
  std::string ReadAll(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (ReadSome(end)) {
    }
    return std::exchange(buffer_, {});
  }
  bool eof() const { return eof_; }
  // True when the peer closed the connection within the time.
  bool Closed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (ReadSome(end)) {
    }
    return eof_;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace httpapi::wire
