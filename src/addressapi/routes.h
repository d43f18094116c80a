// The two address routes: PUT /api/v1/network/address/ied/{id} and
// PUT /api/v1/network/address/snmp/{id}, each with the body {"ip": text}.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/route.h"
#include "netaddr/service.h"

namespace addressapi {

// The bytes of a body read at most.
inline constexpr size_t kMaxBodyBytes = 65536;

// The two routes over the address service (which must outlive them).
std::vector<api::Route> Routes(std::shared_ptr<netaddr::Addresses> addresses);

// The "ip" of the first JSON value in the bytes: an object whose key matches "ip" without
// regard to case (the last such key wins), a text. Throws the validation errors "The request is
// not valid JSON for an address." and "Type the new address, for example 192.168.1.21.".
std::string ReadAddress(std::string_view bytes);

}  // namespace addressapi
