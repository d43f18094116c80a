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

#include "platform/netlink_linux.h"
#include "platform/netprobe.h"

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
  return (state &
          (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP)) != 0;
}

}  // namespace

std::set<std::string> Neighbours() {
  std::set<std::string> out;
  ndmsg request{};
  request.ndm_family = AF_INET;
  const bool ok = netlink::Dump(
      RTM_GETNEIGH, &request, sizeof request, RTM_NEWNEIGH, sizeof(ndmsg), [&](const nlmsghdr& h) {
        const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(&h));
        if (nd->ndm_family != AF_INET || !Counts(nd->ndm_state)) return;
        std::string address;
        bool has_link_address = false;
        netlink::Attributes(h, sizeof(ndmsg),
                            [&](uint16_t type, const unsigned char* data, size_t size) {
                              if (type == NDA_DST && size == 4) {
                                char text[INET_ADDRSTRLEN];
                                if (::inet_ntop(AF_INET, data, text, sizeof text)) address = text;
                              } else if (type == NDA_LLADDR && size > 0) {
                                for (size_t i = 0; i < size; ++i) {
                                  has_link_address = has_link_address || data[i] != 0;
                                }
                              }
                            });
        if (!address.empty() && has_link_address) out.insert(address);
      });
  return ok ? out : std::set<std::string>{};
}

std::optional<uint16_t> NeighbourState(std::string_view address) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, std::string(address).c_str(), &wanted) != 1) return std::nullopt;
  std::optional<uint16_t> state;
  ndmsg request{};
  request.ndm_family = AF_INET;
  const bool ok = netlink::Dump(
      RTM_GETNEIGH, &request, sizeof request, RTM_NEWNEIGH, sizeof(ndmsg), [&](const nlmsghdr& h) {
        const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(&h));
        if (nd->ndm_family != AF_INET) return;
        netlink::Attributes(
            h, sizeof(ndmsg), [&](uint16_t type, const unsigned char* data, size_t size) {
              if (type == NDA_DST && size == 4 && std::memcmp(data, &wanted, 4) == 0) {
                state = nd->ndm_state;
              }
            });
      });
  return ok ? state : std::nullopt;
}

bool NeighbourAnswered(uint16_t state) {
  return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

bool NeighbourFailed(uint16_t state) { return (state & NUD_FAILED) != 0; }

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
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // One decimal, halves to even (the default rounding mode).
  return {std::nearbyint(ms * 10) / 10, true};
}

}  // namespace platform
