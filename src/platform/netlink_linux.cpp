#include "platform/netlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::netlink {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool Dump(uint16_t type, const void* message, size_t size, uint16_t answer_type, size_t body_size,
          const std::function<void(const nlmsghdr&)>& each) {
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return false;
  std::vector<char> request(NLMSG_SPACE(size));
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(header), message, size);
  if (::send(sock.fd, request.data(), header->nlmsg_len, 0) < 0) return false;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    const auto received = static_cast<size_t>(n);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
      offset += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type == answer_type && h->nlmsg_len >= NLMSG_LENGTH(body_size)) each(*h);
    }
  }
}

int Change(uint16_t type, uint16_t flags, const void* message, size_t size,
           const std::vector<Attribute>& attributes) {
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return errno;
  size_t total = NLMSG_SPACE(size);
  for (const Attribute& a : attributes) total += RTA_SPACE(a.data.size());
  std::vector<char> request(total);
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  header->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(header), message, size);
  size_t offset = NLMSG_SPACE(size);
  for (const Attribute& a : attributes) {
    auto* rta = reinterpret_cast<rtattr*>(request.data() + offset);
    rta->rta_type = a.type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(a.data.size()));
    std::memcpy(RTA_DATA(rta), a.data.data(), a.data.size());
    offset += RTA_SPACE(a.data.size());
  }
  header->nlmsg_len = static_cast<uint32_t>(offset);
  if (::send(sock.fd, request.data(), offset, 0) < 0) return errno;
  std::vector<char> buffer(1 << 14);
  while (true) {
    const ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return errno;
    if (n == 0) return EIO;
    const auto received = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return -e->error;  // 0 is the acknowledgement
      }
    }
  }
}

void Attributes(const nlmsghdr& h, size_t body_size,
                const std::function<void(uint16_t, const unsigned char*, size_t)>& each) {
  const char* begin = static_cast<const char*>(NLMSG_DATA(&h)) + NLMSG_ALIGN(body_size);
  const char* end = reinterpret_cast<const char*>(&h) + h.nlmsg_len;
  for (const char* p = begin; p + sizeof(rtattr) <= end;) {
    const auto* a = reinterpret_cast<const rtattr*>(p);
    if (a->rta_len < sizeof(rtattr) || a->rta_len > static_cast<size_t>(end - p)) break;
    each(a->rta_type, reinterpret_cast<const unsigned char*>(p) + RTA_LENGTH(0),
         a->rta_len - RTA_LENGTH(0));
    p += RTA_ALIGN(a->rta_len);
  }
}

}  // namespace platform::netlink
