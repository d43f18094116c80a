// The lab-network socket's protocol: one JSON request and one JSON reply per connection, the
// checks a request passes before the handler sees it, and the texts of its refusals.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace labnet {

// The service's socket; the path is a parameter of every user of it.
inline constexpr char kSocketPath[] = "/run/trevalinor/labnet.sock";
// The service's sockets beside `socket` (its name with "-root" or "-users" before ".sock"):
// one that only root may connect to, and one for root and the users the service permits (its
// owner and the members of its group). A flood of connections by anybody else fills only the
// queue of `socket`, which everybody may reach; these queues stay free for their own callers.
std::string RootSocket(const std::string& socket);
std::string UsersSocket(const std::string& socket);
// The version every handler reply carries.
inline constexpr char kVersion[] = "3";
// A request message is at most this long once its line ends are cut.
inline constexpr size_t kMaxRequest = 8192;
inline constexpr size_t kMaxAddresses = 256;

struct Request {
  std::string op;                // "status", "add", "remove" or "rules"
  std::string ip;                // one address
  std::vector<std::string> ips;  // 1 to 256 addresses
  // Whether the message carried "ips" as a list (even an empty one); decoding sets it, and a
  // caller that builds a request with `ips` sets it too. Only a non-empty list is sent.
  bool ips_present = false;
  std::string card;  // an approved real card's GUID in braces; empty: the lab card
};

struct Reply {
  bool ok = false;
  std::string message;
  std::string card;
  std::vector<std::string> addresses;
  std::map<std::string, std::string> failed;
  // "rules": the comments of the firewall table's rules, in listing order.
  std::vector<std::string> rules;
  std::string version;
};

// A request for the card's state ("status").
inline Request StatusRequest() {
  Request r;
  r.op = "status";
  return r;
}

// A request for the names of the rules in the firewall table "inet trevalinor" ("rules"). It
// changes nothing; only root can list the table, and the service runs as root.
inline Request RulesRequest() {
  Request r;
  r.op = "rules";
  return r;
}

// The refusal texts of DecodeRequest, in the order the checks run.
inline constexpr char kTooLong[] = "the request is empty or too long";
inline constexpr char kNotValid[] = "the request is not valid";
inline constexpr char kNotGUID[] = "the card must be a GUID";
inline constexpr char kAddressCount[] = "name one address, or 1 to 256 addresses";
inline constexpr char kStatusAddress[] = "status takes no address";
inline constexpr char kRulesArguments[] = "rules takes no address or card";
// Kept as clients have always seen it, though "rules" is allowed as well.
inline constexpr char kUnknownOp[] = "only status, add and remove are allowed";

// Compact JSON: "op", then "ip", "ips" and "card" when not empty.
std::string EncodeRequest(const Request& r);
// Compact JSON in the order ok, message, card, addresses (always a list), failed (sorted),
// rules, version; empty texts, an empty failure map and an empty rule list are left out. Strings
// are escaped as the service has always written them (<, > and & as \u escapes, other non-ASCII as
// UTF-8).
std::string EncodeReply(const Reply& r);

// Checks one request message (its line ends already cut). Keys match in any letter case, only
// the first JSON value is read, a null field stays empty and a bare null is an empty request.
// Throws labnet::Error with one of the refusal texts above.
Request DecodeRequest(std::string_view message);
// The reply of a service (line ends already cut); unknown keys are ignored. Throws
// labnet::Error for anything that does not read as a reply.
Reply DecodeReply(std::string_view message);

// The JSON string literal of a text as the lab network's programs write it (see EncodeReply).
std::string JSONString(std::string_view text);

// The message with every trailing "\r" and "\n" cut.
std::string_view TrimLineEnds(std::string_view message);

// The request's addresses: `ips` when it holds any, else `ip` alone (also when empty).
std::vector<std::string> Wanted(const Request& r);

// The candidates for a free address in the address's /24: last octets 130..254, then 20..129
// (235 texts); empty for a text that is no plain dotted address.
std::vector<std::string> SameSlash24(std::string_view address);

}  // namespace labnet
