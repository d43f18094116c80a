// The lab-network service's socket server: a Unix sequenced-packet socket, one request and one
// reply per connection, requests handled one at a time (a handler may give its turn up while it
// only waits). Only root, the user who installed the
// lab network and members of the group "trevalinor" may change the cards; the others are
// refused with a reply that says so.
#pragma once

#include <sys/types.h>

#include <array>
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
#include <unordered_map>
#include <vector>

#include "labnet/protocol.h"
#include "labnet/turn.h"

namespace labnet {

inline constexpr char kNotPermitted[] = "this user may not change the lab network";
inline constexpr char kGroupName[] = "trevalinor";
inline constexpr int kMaxConnections = 255;
// A user other than root has at most this many connections being read or answered at once;
// the next is told kBusy at once. One user's flood then holds up everybody else's calls by a
// few requests at most, and never fills the service's slots or its queue.
inline constexpr int kUserConnections = 8;
inline constexpr char kBusy[] =
    "the lab network service is busy with other requests of this user; try again";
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

// Answers a connection that will not be served (refused, or over its user's share), then reads
// away at most a few of the messages it already sent, for about a millisecond, so that closing
// it does not reset the answer away: a peer that keeps sending never holds the caller longer.
void DeclineConnection(int fd, const Reply& reply);

// How many users the refusal log follows one by one.
inline constexpr size_t kRefusedUsers = 64;

// The service's log of refused peers, which any local user can make as often as they like:
// a user's first refusal is logged at once, later ones at most once an interval, as the count
// since that user's last line. At most kRefusedUsers users are followed at once (a user whose
// interval is over makes room, with the count still to tell); the refusals of users beyond
// them share one line an interval. Not thread-safe: the accepting thread alone uses it.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(std::function<void(const std::string&)> logf,
                      std::chrono::milliseconds interval = std::chrono::minutes(1),
                      std::function<Clock::time_point()> now = nullptr);

  void Refused(const Peer& peer);
  // Logs the counts that no line has told yet (the service is stopping).
  void Flush();
  // The users followed one by one just now.
  size_t Followed() const { return users_.size(); }

 private:
  struct Count {
    bool logged = false;     // a line was written for this user (or these users)
    Clock::time_point next;  // no line before this
    uint64_t untold = 0;     // refusals since the last line
    Peer latest;
  };
  void Add(Count& count, const Peer& peer, Clock::time_point now, bool shared);
  void Line(Count& count, bool shared);
  // Drops the users whose interval is over, logging what is untold of them.
  void Sweep(Clock::time_point now);

  std::function<void(const std::string&)> logf_;
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<uid_t, Count> users_;
  Clock::time_point sweep_after_{};
  Count others_;
};

class Server {
 public:
  struct Options {
    std::string socket = kSocketPath;
    // Called with the turn held; see Turn for giving it up and for the client's wait.
    std::function<Reply(const Request&, Turn&)> handle;
    // Whether the peer may send requests, asked right after the connection is accepted;
    // empty lets everybody.
    std::function<bool(const Peer&)> permitted;
    std::function<void(const std::string&)> logf;
    // The whole request must arrive within this time, before the server lock is taken.
    std::chrono::milliseconds read_deadline{2000};
    int max_connections = kMaxConnections;
    int user_connections = kUserConnections;
    // The owner and group of UsersSocket(socket) (this process's when unset).
    std::optional<uid_t> users_owner;
    std::optional<gid_t> users_group;
  };

  explicit Server(Options options);
  // Waits for the connections still being answered.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the sockets (stale socket files at their paths are replaced): `socket` of mode 0666
  // (the peer check decides), RootSocket(socket) of mode 0600 and UsersSocket(socket) of mode
  // 0660 with the users' owner and group, and listens on them. Throws std::system_error.
  void Listen();
  // Serves until stop is requested; connections accepted after that are closed without a
  // reply, and the one being answered is not waited for. Throws std::system_error when the
  // socket cannot be made or accepting fails for good.
  void Serve(std::stop_token stop);

 private:
  // Judges an accepted connection and gives it a task, an answer at once, or neither.
  void Take(int fd);
  // Reads and answers one request; root's go first to the server lock.
  void Answer(int fd, bool root);
  // Tells a peer that may change nothing so, without reading its request.
  void Refuse(int fd, const Peer& peer);
  void Reap();  // joins the tasks that have ended; tasks_mu_ held

  // The server lock, taken in turn: root's requests first, the others in the order they came
  // (a request that gave it up waits again as a newcomer).
  class Turns {
   public:
    void Take(bool root);
    void Give();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool taken_ = false;
    int root_waiting_ = 0;
    uint64_t next_ = 0;     // the next ticket of a request that is not root's
    uint64_t serving_ = 0;  // the ticket whose turn comes next
  };

  Options o_;
  RefusalLog refusals_;
  std::array<int, 3> listen_fds_{-1, -1, -1};  // root's, the users', everybody's
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  Turns turns_;  // the server lock: one handler at a time
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int live_ = 0;
  std::unordered_map<uid_t, int> users_live_;  // the tasks of each user
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> tasks_;
  std::vector<uint64_t> done_;
};

}  // namespace labnet
