// Small text helpers shared by the lab set-up's files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace labsetup::detail {

// ASCII upper case (GUIDs are compared and keyed without regard to case).
std::string Upper(std::string text);
bool SameGUID(const std::string& a, const std::string& b);
// The journal and session key: the card in upper case, one space, the address.
std::string Key(const std::string& card, const std::string& address);
// "a.b.c.d/p" as (address, prefix); no "/" or no decimal prefix gives prefix 0.
std::pair<std::string, int64_t> Split(const std::string& network);

}  // namespace labsetup::detail
