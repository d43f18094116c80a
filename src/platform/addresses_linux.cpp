/*
 * Asks the kernel for its IPv4 addresses over rtnetlink and turns the reply messages into
 * InterfaceAddress records. Dump passes each message to the outer callback, and Attributes passes
 * the message's attributes to the inner one. The record is built only after all attributes are
 * read, because both the address and the full flags may come from them.
 */
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "platform/addresses.h"
#include "platform/netlink_linux.h"

namespace platform {

std::vector<InterfaceAddress> IPv4Addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrmsg request{};
  request.ifa_family = AF_INET;
  const bool ok = netlink::Dump(
      RTM_GETADDR, &request, sizeof request, RTM_NEWADDR, sizeof(ifaddrmsg),
      [&](const nlmsghdr& h) {
        const auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
        if (m->ifa_family != AF_INET) return;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
        // point-to-point link and stands for the own one only when IFA_LOCAL is missing.
        std::string local, address;
        // The header field holds only the low 8 flag bits; it serves as the start value and stays
        // when no IFA_FLAGS attribute comes.
        uint32_t flags = m->ifa_flags;
        netlink::Attributes(h, sizeof(ifaddrmsg),
                            [&](uint16_t type, const unsigned char* data, size_t size) {
                              char text[INET_ADDRSTRLEN];
                              // inet_ntop reads four bytes for AF_INET, so an attribute of another
                              // size is passed over.
                              if ((type == IFA_LOCAL || type == IFA_ADDRESS) && size == 4 &&
                                  ::inet_ntop(AF_INET, data, text, sizeof text)) {
                                (type == IFA_LOCAL ? local : address) = text;
                              } else if (type == IFA_FLAGS && size == 4) {
                                std::memcpy(&flags, data, 4);  // the full flags word
                              }
                            });
        InterfaceAddress a;
        a.index = static_cast<int>(m->ifa_index);
        a.ip = local.empty() ? address : local;
        a.prefix = m->ifa_prefixlen;
        a.permanent = (flags & IFA_F_PERMANENT) != 0;
        a.deprecated = (flags & IFA_F_DEPRECATED) != 0;
        // A message that gave no readable address is dropped, so ip is never empty in the result.
        if (!a.ip.empty()) out.push_back(std::move(a));
      });
  if (!ok) throw std::runtime_error("the system's IPv4 address table could not be read");
  return out;
}

}  // namespace platform
