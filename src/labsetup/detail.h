// Small text helpers shared by the lab set-up's files.
#pragma once

#include <string>
#include <vector>

#include "labnet/protocol.h"

namespace labsetup::detail {

// GUIDs are compared and keyed without regard to letter case.
bool SameGUID(const std::string& a, const std::string& b);
// The journal and session key: the card in upper case, one space, the address.
std::string Key(const std::string& card, const std::string& address);

// A request for one address, and for several (on a real card when `card` is not empty).
labnet::Request One(const std::string& op, const std::string& address);
labnet::Request Several(const std::string& op, const std::vector<std::string>& addresses,
                        const std::string& card);

}  // namespace labsetup::detail
