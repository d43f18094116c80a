#include "netio/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "netio/error.h"

namespace netio {

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { Close(); }

UdpSocket UdpSocket::Bind(const Endpoint& local) {
  const int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    throw Error(ErrorKind::kSystem,
                std::string("cannot create a UDP socket: ") + std::strerror(err), err);
  }
  UdpSocket socket(fd);
  if (::bind(fd, local.addr(), local.size()) != 0) {
    const int err = errno;
    throw Error(ErrorKind::kBind, "cannot bind " + local.ToString() + ": " + std::strerror(err),
                err);
  }
  return socket;
}

UdpSocket::BufferSizes UdpSocket::SetBuffers(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  BufferSizes sizes;
  socklen_t len = sizeof sizes.receive;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sizes.receive, &len);
  len = sizeof sizes.send;
  ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sizes.send, &len);
  return sizes;
}

bool UdpSocket::SendTo(std::span<const uint8_t> head, std::span<const uint8_t> body,
                       const Endpoint& to) {
  iovec parts[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.addr());
  message.msg_namelen = to.size();
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent) == head.size() + body.size();
    if (errno != EINTR) return false;
  }
}

std::optional<size_t> UdpSocket::ReceiveFrom(std::span<uint8_t> buffer, Endpoint* from) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  for (;;) {
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&address), &size);
    if (got >= 0) {
      if (from != nullptr) {
        *from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&address), size)
                    .value_or(Endpoint());
      }
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return std::nullopt;
  }
}

bool UdpSocket::ReceiveSegmented() {
  const int on = 1;
  return ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

size_t UdpSocket::ReceiveMany(std::span<Received> received) {
  constexpr size_t kMax = 64;
  // Room for the segment length that a segmented receive comes with.
  constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int));
  const size_t n = std::min(received.size(), kMax);
  mmsghdr messages[kMax] = {};
  iovec parts[kMax];
  sockaddr_storage addresses[kMax];
  alignas(cmsghdr) uint8_t controls[kMax][kControlBytes];
  for (size_t k = 0; k < n; ++k) {
    parts[k] = {received[k].buffer.data(), received[k].buffer.size()};
    messages[k].msg_hdr.msg_iov = &parts[k];
    messages[k].msg_hdr.msg_iovlen = 1;
    messages[k].msg_hdr.msg_name = &addresses[k];
    messages[k].msg_hdr.msg_namelen = sizeof addresses[k];
    messages[k].msg_hdr.msg_control = controls[k];
    messages[k].msg_hdr.msg_controllen = kControlBytes;
  }
  int got;
  do {
    got = ::recvmmsg(fd_, messages, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (int k = 0; k < got; ++k) {
    received[k].size = std::min<size_t>(messages[k].msg_len, received[k].buffer.size());
    received[k].from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addresses[k]),
                                              messages[k].msg_hdr.msg_namelen)
                           .value_or(Endpoint());
    received[k].segment = 0;
    msghdr& header = messages[k].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        if (segment > 0 && static_cast<size_t>(segment) < received[k].size) {
          received[k].segment = static_cast<size_t>(segment);
        }
      }
    }
  }
  return static_cast<size_t>(got);
}

size_t UdpSocket::SendMany(std::span<const Outgoing> datagrams, const Endpoint& to) {
  constexpr size_t kMax = 64;
  size_t done = 0;
  while (done < datagrams.size()) {
    const size_t n = std::min(datagrams.size() - done, kMax);
    mmsghdr messages[kMax] = {};
    iovec parts[kMax][2];
    for (size_t k = 0; k < n; ++k) {
      const Outgoing& d = datagrams[done + k];
      parts[k][0] = {const_cast<uint8_t*>(d.head.data()), d.head.size()};
      parts[k][1] = {const_cast<uint8_t*>(d.body.data()), d.body.size()};
      messages[k].msg_hdr.msg_iov = parts[k];
      messages[k].msg_hdr.msg_iovlen = 2;
      messages[k].msg_hdr.msg_name = const_cast<sockaddr*>(to.addr());
      messages[k].msg_hdr.msg_namelen = to.size();
    }
    int sent;
    do {
      sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) return done;
    done += static_cast<size_t>(sent);
    if (static_cast<size_t>(sent) < n) return done;
  }
  return done;
}

uint16_t UdpSocket::port() const {
  if (fd_ < 0) return 0;
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  const auto endpoint = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&address), size);
  return endpoint ? endpoint->port() : 0;
}

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace netio
