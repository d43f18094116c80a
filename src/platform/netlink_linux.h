// A route-netlink dump (one request, the kernel's answers until it says done) and the walk over
// a message's attributes, shared by the readers of the kernel's neighbour and address tables.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::netlink {

// Sends a dump request of `type` carrying the family message (size bytes) and hands every answer
// of answer_type whose body holds at least body_size bytes to `each`. False when the socket
// cannot be used or the kernel answers an error.
bool Dump(uint16_t type, const void* message, size_t size, uint16_t answer_type, size_t body_size,
          const std::function<void(const nlmsghdr&)>& each);

// Calls each(attribute type, data, data size) for every attribute that follows the body (of
// body_size bytes) of h; each attribute is checked against what is left of the message.
void Attributes(const nlmsghdr& h, size_t body_size,
                const std::function<void(uint16_t, const unsigned char*, size_t)>& each);

}  // namespace platform::netlink
