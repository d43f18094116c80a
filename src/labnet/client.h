// The main program's side of the lab-network service: one request and one reply per
// connection of the service's socket, after checking that the socket's server is the
// service's own root process; the service's state, the lab card and the approvals as the
// service reads them; one ICMP echo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "labnet/manager.h"
#include "labnet/protocol.h"

namespace labnet {

inline constexpr char kNotRunning[] =
    "the lab network service is not running; use Repair on the lab network page";
inline constexpr char kForeignServer[] =
    "another program answers on the lab network pipe; nothing was sent";
inline constexpr char kNoAnswer[] = "the lab network service did not answer";
inline constexpr char kUnreadable[] = "the lab network service answered something unreadable";

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string socket = kSocketPath;
    std::string param_dir = "/var/lib/trevalinor/labnet";
    // Asked for the service's process before a byte is sent; not owned, must outlive the client.
    ServiceManager* manager = nullptr;
    uint32_t server_uid = 0;                        // the user the service runs as
    std::chrono::milliseconds absent_budget{1000};  // no socket, or nobody listening
    std::chrono::milliseconds busy_budget{10000};   // waiting in the service's full queue
    std::chrono::milliseconds reply_wait{10000};
    std::chrono::milliseconds retry{10};
    // The clock and pause of the retries while the socket is absent (tests drive them).
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  explicit Client(Options options);

  // One exchange. A reply with ok false is a reply; the failures (kNotRunning, kForeignServer,
  // kNoAnswer, kUnreadable) are thrown as labnet::Error. Safe to call from several threads.
  Reply Call(const Request& request) const;

  // What the service manager says: {false, false} when it cannot be asked.
  ServiceManager::State ServiceState() const;
  // The lab card's GUID exactly as stored; "" when there is none or it cannot be read.
  std::string InstalledCard() const;
  // Upper-case card GUID -> address -> prefix (8..32), read by the service's rules.
  std::map<std::string, std::map<std::string, int>> ReadApproved() const;

 private:
  Options o_;
};

// The rule names of a reply to RulesRequest when the service listed the firewall table;
// nullopt when the reply is no listing (the user was refused, or the service is older than the
// request or cannot list the table). Throws labnet::Error with the service's text when it
// could not read the table.
std::optional<std::vector<std::string>> ListedRules(const Reply& reply);

// The approvals of a parameter folder by the service's rules: a key is a GUID (isGUID), one
// space and a canonical lab address; the prefix lies in 8..32; anything else is skipped, and
// an unreadable store is no approval.
std::map<std::string, std::map<std::string, int>> ReadApprovals(const std::string& param_dir);

struct Pinged {
  bool ok = false;
  uint32_t ms = 0;
  uint8_t ttl = 0;
};

// One ICMP echo (an unprivileged ICMP socket) to a plain dotted address. A text that is no
// such address throws labnet::Error(kErrAddress); a socket the system refuses (the user is
// outside net.ipv4.ping_group_range) throws std::system_error; no reply in time is {false, 0, 0}.
Pinged Ping(const std::string& address, uint32_t timeout_ms);

}  // namespace labnet
