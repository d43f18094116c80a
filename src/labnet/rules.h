// The address rules that the lab-network service and the main program share: which texts are
// lab addresses, network membership, adapter identifiers and the fixed texts of refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace labnet {

// Every refusal and failure of the lab network is one of these, with a sentence for the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrAddress[] =
    "use an IPv4 address such as 192.168.216.1; loopback (127.x), 169.254.x.x, multicast, 0.x "
    "and broadcast addresses cannot be used";
inline constexpr char kErrNoCard[] =
    "the Trevalinor Lab card is missing; use Repair on the lab network page";

// The canonical dotted text of a lab address: white space at both ends trimmed, four decimal
// parts without leading zeros, and none of 127/8, 169.254/16, 224/4, 0/8 or 240/4 and above.
// Throws Error(kErrAddress) for anything else (IPv6 forms included).
std::string ParseAddress(std::string_view text);
// The address of a plain dotted text (no trimming, no class rules); nullopt otherwise.
std::optional<uint32_t> Wire(std::string_view text);
std::string Dotted(uint32_t address);

// Whether `address` lies in the network of `ip` cut to `prefix` bits; false for a text that is
// no address or a prefix outside 1..32.
bool InNetwork(std::string_view address, std::string_view ip, int prefix);

// 38 characters: "{", 8-4-4-4-12 hexadecimal digits of either case with "-" between, "}".
bool IsGUID(std::string_view text);
std::string Upper(std::string_view text);

}  // namespace labnet
