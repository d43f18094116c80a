#include "labnet/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "labnet/rules.h"

namespace labnet {
namespace {

std::system_error SystemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

Peer PeerOf(int fd) {
  Peer p;
  ucred c{};
  socklen_t len = sizeof(c);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0) {
    p.pid = c.pid;
    p.uid = c.uid;
    p.gid = c.gid;
  } else {
    p.uid = static_cast<uid_t>(-1);
    p.gid = static_cast<gid_t>(-1);
  }
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      p.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(glen / sizeof(gid_t) + 16);
  }
  return p;
}

void SendReply(int fd, const Reply& reply) {
  const std::string text = EncodeReply(reply) + "\n";
  // The client may be gone; nothing is left to tell it then.
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What a declined connection may cost the accepting thread: an honest client has sent one
// request, at most, and then waits for the answer.
constexpr int kDeclineReads = 4;
constexpr auto kDeclineTime = std::chrono::milliseconds(1);

}  // namespace

void DeclineConnection(int fd, const Reply& reply) {
  SendReply(fd, reply);
  // A request that already arrived is read away: closing over an unread message would reset
  // the connection, and the client could no longer read the answer. Only a few messages, for
  // about a millisecond: a peer that keeps sending would never let the queue empty, and every
  // other connection, root's among them, waits while this thread reads. Such a peer gets the
  // reset it asked for.
  const auto until = std::chrono::steady_clock::now() + kDeclineTime;
  char scrap[256];
  for (int reads = 0; reads < kDeclineReads && std::chrono::steady_clock::now() < until; ++reads) {
    if (recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT | MSG_TRUNC) <= 0) break;
  }
}

bool Permitted(const Peer& peer, std::optional<uid_t> owner, std::optional<gid_t> group) {
  if (peer.uid == 0) return true;
  if (owner && peer.uid == *owner) return true;
  if (group) {
    if (peer.gid == *group) return true;
    if (std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end()) return true;
  }
  return false;
}

RefusalLog::RefusalLog(std::function<void(const std::string&)> logf,
                       std::chrono::milliseconds interval, std::function<Clock::time_point()> now)
    : logf_(std::move(logf)), interval_(interval), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void RefusalLog::Refused(const Peer& peer) {
  if (!logf_) return;
  const Clock::time_point now = now_();
  auto it = users_.find(peer.uid);
  if (it == users_.end()) {
    if (users_.size() >= kRefusedUsers) Sweep(now);
    if (users_.size() >= kRefusedUsers) {
      Add(others_, peer, now, true);
      return;
    }
    it = users_.emplace(peer.uid, Count{}).first;
  }
  Add(it->second, peer, now, false);
}

void RefusalLog::Add(Count& count, const Peer& peer, Clock::time_point now, bool shared) {
  ++count.untold;
  count.latest = peer;
  if (count.logged && now < count.next) return;
  Line(count, shared);
  count.next = now + interval_;
}

void RefusalLog::Line(Count& count, bool shared) {
  const std::string latest = "user " + std::to_string(count.latest.uid) + " (process " +
                             std::to_string(count.latest.pid) + ")";
  if (shared) {
    logf_("Refused " + std::to_string(count.untold) + " request(s) of users beyond the " +
          std::to_string(kRefusedUsers) + " counted one by one, the latest of " + latest);
  } else if (!count.logged) {
    logf_("Refused a request of " + latest);
  } else {
    logf_("Refused " + std::to_string(count.untold) + " more request(s) of user " +
          std::to_string(count.latest.uid) + ", the latest of process " +
          std::to_string(count.latest.pid));
  }
  count.logged = true;
  count.untold = 0;
}

void RefusalLog::Sweep(Clock::time_point now) {
  // No followed user's interval is over before the earliest end seen at the last sweep (users
  // followed since then end later): a flood of new users costs no scan each.
  if (now < sweep_after_) return;
  // The quiet users go first; one with a count still to tell only when room is still short,
  // its count then told at once.
  for (const bool telling : {false, true}) {
    for (auto it = users_.begin(); it != users_.end() && users_.size() >= kRefusedUsers;) {
      Count& count = it->second;
      if (now < count.next || (count.untold > 0) != telling) {
        ++it;
        continue;
      }
      if (telling) Line(count, false);
      it = users_.erase(it);
    }
  }
  sweep_after_ = Clock::time_point::max();
  for (const auto& [uid, count] : users_) sweep_after_ = std::min(sweep_after_, count.next);
}

void RefusalLog::Flush() {
  if (!logf_) return;
  for (auto& [uid, count] : users_) {
    if (count.untold > 0) Line(count, false);
  }
  if (others_.untold > 0) Line(others_, true);
}

Server::Server(Options options) : o_(std::move(options)), refusals_(o_.logf) {}

Server::~Server() {
  std::map<uint64_t, std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& [id, t] : tasks) t.join();
  for (const int fd : listen_fds_) {
    if (fd >= 0) close(fd);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

namespace {

// A listening socket at path, of mode `mode` and the owner and group given (-1 keeps them).
int ListenOn(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    throw SystemError("socket " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Only a socket left by an earlier service is replaced, never another kind of file.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw SystemError("socket");
  // Made reachable by nobody, and then given its owner and mode, so that nobody it is not for
  // connects in between.
  const mode_t umask_was = umask(0777);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  umask(umask_was);
  // A short queue: a caller that finds it full waits in the kernel for a place, in the order
  // callers came (see the client), and once in has few connections ahead of it.
  if (bound != 0 ||
      ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
       chown(path.c_str(), uid, gid) != 0) ||
      chmod(path.c_str(), mode) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    throw SystemError("listen " + path);
  }
  return fd;
}

}  // namespace

void Server::Listen() {
  if (listen_fds_[0] >= 0) return;
  // Root's own socket, the permitted users' one, and the one everybody may connect to (the
  // peer check decides who may change anything); a connection is judged the same on each.
  listen_fds_[0] =
      ListenOn(RootSocket(o_.socket), 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  listen_fds_[1] =
      ListenOn(UsersSocket(o_.socket), 0660, o_.users_owner.value_or(static_cast<uid_t>(-1)),
               o_.users_group.value_or(static_cast<gid_t>(-1)));
  listen_fds_[2] = ListenOn(o_.socket, 0666, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw SystemError("eventfd");
}

void Server::Serve(std::stop_token stop) {
  Listen();
  std::stop_callback wake(stop, [this] {
    stopping_ = true;
    const uint64_t one = 1;
    (void)write(wake_fd_, &one, sizeof(one));
    tasks_cv_.notify_all();
  });
  // What the refusal log has not told yet is told when serving ends, in every way it ends.
  struct Tell {
    RefusalLog& log;
    ~Tell() { log.Flush(); }
  } tell{refusals_};
  while (!stopping_) {
    {
      // At most max_connections at once: the queues then fill and clients see a busy service.
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [this] { return live_ < o_.max_connections || stopping_.load(); });
      if (stopping_) break;
    }
    pollfd p[4] = {{listen_fds_[0], POLLIN, 0},
                   {listen_fds_[1], POLLIN, 0},
                   {listen_fds_[2], POLLIN, 0},
                   {wake_fd_, POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      throw SystemError("poll");
    }
    if (stopping_) break;
    // One connection of each socket that has one, root's first: a flood on one socket never
    // keeps the others waiting for more than a connection.
    for (size_t k = 0; k < listen_fds_.size(); ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      const int fd = accept4(listen_fds_[k], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
            errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          continue;
        }
        throw SystemError("accept");
      }
      Take(fd);
    }
  }
}

void Server::Take(int fd) {
  // The peer is judged at once: a user who may change nothing gets the refusal without a
  // task, a slot or the read deadline, so however many such connections are made, the
  // permitted users' requests are accepted as before.
  const Peer peer = PeerOf(fd);
  if (o_.permitted && !o_.permitted(peer)) {
    Refuse(fd, peer);
    close(fd);
    return;
  }
  std::unique_lock lock(tasks_mu_);
  Reap();
  // A user's connections beyond their share are answered at once, as refusals are, so a
  // flood of a permitted user takes neither the slots nor the accepting thread's time.
  if (peer.uid != 0 && users_live_[peer.uid] >= o_.user_connections) {
    lock.unlock();
    Reply busy;
    busy.message = kBusy;
    DeclineConnection(fd, busy);
    close(fd);
    return;
  }
  ++live_;
  ++users_live_[peer.uid];
  const uint64_t id = next_id_++;
  tasks_.emplace(id, std::thread([this, fd, id, uid = peer.uid] {
                   Answer(fd, uid == 0);
                   close(fd);
                   std::lock_guard lock(tasks_mu_);
                   --live_;
                   if (--users_live_[uid] == 0) users_live_.erase(uid);
                   done_.push_back(id);
                   tasks_cv_.notify_all();
                 }));
}

void Server::Refuse(int fd, const Peer& peer) {
  // Any local user may connect as often as they like: the log tells of them, but never grows
  // with the number of their connections.
  refusals_.Refused(peer);
  Reply refused;
  refused.message = kNotPermitted;
  DeclineConnection(fd, refused);
}

void Server::Turns::Take(bool root) {
  std::unique_lock lock(mu_);
  if (root) {
    ++root_waiting_;
    cv_.wait(lock, [this] { return !taken_; });
    --root_waiting_;
  } else {
    const uint64_t ticket = next_++;
    cv_.wait(lock, [this, ticket] { return !taken_ && root_waiting_ == 0 && serving_ == ticket; });
    ++serving_;
  }
  taken_ = true;
}

void Server::Turns::Give() {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  cv_.notify_all();
}

void Server::Reap() {
  for (uint64_t id : done_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    it->second.join();  // the task has only its return left
    tasks_.erase(it);
  }
  done_.clear();
}

void Server::Answer(int fd, bool root) {
  // The whole request within the read deadline, before the server lock: a client that
  // connects and never writes holds up nobody but itself.
  std::vector<char> buffer(kReadBuffer);
  const auto deadline = std::chrono::steady_clock::now() + o_.read_deadline;
  ssize_t n = -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (n <= 0 || stopping_) return;
  const std::string_view message =
      TrimLineEnds(std::string_view(buffer.data(), static_cast<size_t>(n)));

  // The turn as this request holds it, handed to the handler.
  class Held final : public Turn {
   public:
    Held(Turns& turns, bool root, int fd) : turns_(turns), root_(root), fd_(fd) {}
    void Away(const std::function<void()>& work) override {
      turns_.Give();
      struct Again {
        Turns& turns;
        bool root;
        ~Again() { turns.Take(root); }
      } again{turns_, root_};
      work();
    }
    bool Awaited() override {
      // A client that closed its end hangs the connection up; one still waiting has sent its
      // request and reads nothing back yet.
      pollfd p{fd_, 0, 0};
      return poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
    }

   private:
    Turns& turns_;
    bool root_;
    int fd_;
  };

  Reply reply;
  try {
    const Request request = DecodeRequest(message);
    turns_.Take(root);
    struct Given {
      Turns& turns;
      ~Given() { turns.Give(); }
    } given{turns_};
    if (stopping_) return;
    Held held(turns_, root, fd);
    reply = o_.handle(request, held);
  } catch (const std::exception& e) {
    reply = Reply();
    reply.message = e.what();
  }
  SendReply(fd, reply);
}

}  // namespace labnet
