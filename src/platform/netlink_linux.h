// A route-netlink dump (one request, the kernel's answers until it says done) and the walk over
// a message's attributes, shared by the readers of the kernel's neighbour and address tables.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::netlink {

// Sends a dump request of `type` carrying the family message (size bytes) and hands every answer
// of answer_type whose body holds at least body_size bytes to `each`. False when the socket
// cannot be used or the kernel answers an error.
bool Dump(uint16_t type, const void* message, size_t size, uint16_t answer_type, size_t body_size,
          const std::function<void(const nlmsghdr&)>& each);

// One attribute of a change request: its type and its bytes.
struct Attribute {
  uint16_t type;
  std::vector<unsigned char> data;
};

// Sends one change request of `type` (NLM_F_REQUEST | NLM_F_ACK | flags) carrying the family
// message (size bytes) and the attributes, and waits for the kernel's acknowledgement: 0 when
// it was done, else the errno the kernel (or the socket) gave.
int Change(uint16_t type, uint16_t flags, const void* message, size_t size,
           const std::vector<Attribute>& attributes);

// Calls each(attribute type, data, data size) for every attribute that follows the body (of
// body_size bytes) of h; each attribute is checked against what is left of the message.
void Attributes(const nlmsghdr& h, size_t body_size,
                const std::function<void(uint16_t, const unsigned char*, size_t)>& each);

}  // namespace platform::netlink
