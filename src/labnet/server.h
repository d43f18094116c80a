// The lab-network service's socket server: a Unix sequenced-packet socket, one request and one
// reply per connection, requests handled one at a time. Only root, the user who installed the
// lab network and members of the group "trevalinor" may change the cards; the others are
// refused with a reply that says so.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "labnet/protocol.h"

namespace labnet {

inline constexpr char kNotPermitted[] = "this user may not change the lab network";
inline constexpr char kGroupName[] = "trevalinor";
inline constexpr int kMaxConnections = 255;
// A message is read into this many bytes; a longer one counts as its first 8,193 bytes.
inline constexpr size_t kReadBuffer = kMaxRequest + 1;

// Who is connected: the peer's credentials as the kernel gives them.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Root, the owner uid (when set) and members of the group (primary or supplementary).
bool Permitted(const Peer& peer, std::optional<uid_t> owner, std::optional<gid_t> group);

class Server {
 public:
  struct Options {
    std::string socket = kSocketPath;
    std::function<Reply(const Request&)> handle;
    // Whether the peer may send requests, asked right after the connection is accepted;
    // empty lets everybody.
    std::function<bool(const Peer&)> permitted;
    std::function<void(const std::string&)> logf;
    // The whole request must arrive within this time, before the server lock is taken.
    std::chrono::milliseconds read_deadline{2000};
    int max_connections = kMaxConnections;
  };

  explicit Server(Options options);
  // Waits for the connections still being answered.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the socket (a stale socket file at the path is replaced; mode 0666, the peer check
  // decides) and listens. Throws std::system_error.
  void Listen();
  // Serves until stop is requested; connections accepted after that are closed without a
  // reply, and the one being answered is not waited for. Throws std::system_error when the
  // socket cannot be made or accepting fails for good.
  void Serve(std::stop_token stop);

 private:
  void Answer(int fd);
  // Tells a peer that may change nothing so, without reading its request.
  void Refuse(int fd, const Peer& peer);
  void Reap();  // joins the tasks that have ended; tasks_mu_ held

  Options o_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;  // the server lock: one handler at a time
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int live_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> tasks_;
  std::vector<uint64_t> done_;
};

}  // namespace labnet
