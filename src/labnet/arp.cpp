#include "labnet/arp.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "labnet/rules.h"
#include "platform/addresses.h"

namespace labnet {
namespace {

struct ARPPacket {
  uint16_t htype, ptype;
  uint8_t hlen, plen;
  uint16_t oper;
  uint8_t sha[6];
  uint8_t spa[4];
  uint8_t tha[6];
  uint8_t tpa[4];
} __attribute__((packed));
static_assert(sizeof(ARPPacket) == 28);

void PutIPv4(uint8_t* to, uint32_t a) {
  const uint32_t n = htonl(a);
  std::memcpy(to, &n, 4);
}

uint32_t GetIPv4(const uint8_t* from) {
  uint32_t n = 0;
  std::memcpy(&n, from, 4);
  return ntohl(n);
}

}  // namespace

std::optional<bool> ARPQuestion(int ifindex, uint32_t sender, uint32_t target,
                                std::chrono::milliseconds wait) {
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) {
    if (errno == EPERM || errno == EACCES) return std::nullopt;
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_ll self{};
  self.sll_family = AF_PACKET;
  self.sll_protocol = htons(ETH_P_ARP);
  self.sll_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) return false;
  socklen_t len = sizeof(self);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sll_halen != 6) {
    return false;
  }
  ARPPacket q{};
  q.htype = htons(1);
  q.ptype = htons(ETH_P_IP);
  q.hlen = 6;
  q.plen = 4;
  q.oper = htons(1);
  std::memcpy(q.sha, self.sll_addr, 6);
  PutIPv4(q.spa, sender);
  PutIPv4(q.tpa, target);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = ifindex;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  if (sendto(fd, &q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ARPPacket a{};
    sockaddr_ll from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        recvfrom(fd, &a, sizeof(a), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < static_cast<ssize_t>(sizeof(a)) || from.sll_pkttype == PACKET_OUTGOING) continue;
    if (a.ptype != htons(ETH_P_IP) || a.hlen != 6 || a.plen != 4) continue;
    // A reply, or a request of the address's holder itself: either way someone has it.
    if (GetIPv4(a.spa) == target && std::memcmp(a.sha, self.sll_addr, 6) != 0) return true;
  }
}

bool AskOn(const std::string& address, const std::string& source, std::chrono::milliseconds wait,
           const std::function<bool(const std::string&)>& fallback) {
  const std::optional<uint32_t> target = Wire(address), sender = Wire(source);
  if (!target || !sender) return false;
  int ifindex = 0;
  try {
    for (const platform::InterfaceAddress& a : platform::IPv4Addresses()) {
      if (a.ip == source) ifindex = a.index;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (ifindex == 0) return false;
  const std::optional<bool> answered = ARPQuestion(ifindex, *sender, *target, wait);
  if (answered) return *answered;
  return fallback ? fallback(address) : false;
}

}  // namespace labnet
