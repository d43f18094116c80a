#include "platform/netprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool Counts(uint16_t state) {
  return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP)) !=
         0;
}

}  // namespace

std::set<std::string> Neighbours() {
  std::set<std::string> out;
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return {};
  struct {
    nlmsghdr header;
    ndmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.ndm_family = AF_INET;
  if (::send(sock.fd, &request, request.header.nlmsg_len, 0) < 0) return {};
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return {};
    const auto received = static_cast<size_t>(n);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
      offset += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return {};
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != AF_INET || !Counts(nd->ndm_state)) continue;
      // The attributes follow the message; each is checked against what is left.
      const auto* begin = reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg));
      const auto* end = reinterpret_cast<const char*>(h) + h->nlmsg_len;
      std::string address;
      bool has_link_address = false;
      for (const char* p = begin; p + sizeof(rtattr) <= end;) {
        const auto* a = reinterpret_cast<const rtattr*>(p);
        if (a->rta_len < sizeof(rtattr) || a->rta_len > static_cast<size_t>(end - p)) break;
        const auto* data = reinterpret_cast<const unsigned char*>(p) + RTA_LENGTH(0);
        const size_t size = a->rta_len - RTA_LENGTH(0);
        if (a->rta_type == NDA_DST && size == 4) {
          char text[INET_ADDRSTRLEN];
          if (::inet_ntop(AF_INET, data, text, sizeof text)) address = text;
        } else if (a->rta_type == NDA_LLADDR && size > 0) {
          for (size_t i = 0; i < size; ++i) has_link_address = has_link_address || data[i] != 0;
        }
        p += RTA_ALIGN(a->rta_len);
      }
      if (!address.empty() && has_link_address) out.insert(address);
    }
  }
}

ProbeResult ProbeTCP(std::string_view local, std::string_view host, int port,
                     std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) return {};
  sockaddr_storage target{};
  socklen_t target_size = 0;
  const std::string host_text(host);
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
      ::inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    target_size = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
             ::inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    target_size = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return {};
  }
  Fd sock{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return {};
  const std::string local_text(local);
  if (family == AF_INET && !local_text.empty()) {
    sockaddr_in bind_to{};
    if (::inet_pton(AF_INET, local_text.c_str(), &bind_to.sin_addr) == 1) {
      bind_to.sin_family = AF_INET;
      if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return {};
    }
  }
  const auto start = std::chrono::steady_clock::now();
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&target), target_size) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{sock.fd, POLLOUT, 0};
    int ready;
    do {
      const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) return {};
      ready = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start)
                        .count();
  // One decimal, halves to even (the default rounding mode).
  return {std::nearbyint(ms * 10) / 10, true};
}

}  // namespace platform
