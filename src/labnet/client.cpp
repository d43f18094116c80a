#include "labnet/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "labnet/handler.h"
#include "labnet/params.h"
#include "labnet/rules.h"

namespace labnet {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int Remaining(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false at the deadline.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, Remaining(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the following call reports the failure
  }
}

// A connected, non-blocking socket to path, or -errno. A full queue is waited on in the
// kernel for `wait` at most (not at all when it is not positive).
int Connect(const std::string& path, std::chrono::microseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool waits = wait.count() > 0;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (waits ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -errno;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(wait.count() / 1000000);
  limit.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
  if ((waits && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

}  // namespace

Client::Client(Options options) : o_(std::move(options)) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
  if (!o_.sleep) o_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Reply Client::Call(const Request& request) const {
  if (o_.socket.size() >= sizeof(sockaddr_un::sun_path)) throw Error(kNotRunning);
  // 1-3. Connect, retrying while the socket is absent (1 s); a full queue is waited on in the
  // kernel (10 s), where connecting callers take the places the service frees in the order
  // they came. Root connects to its own socket, other users to the permitted users' one when
  // they may: a flood by anybody else fills only the socket everybody reaches, which serves
  // the others (and an older service that has only that one).
  const std::string own = geteuid() == 0 ? RootSocket(o_.socket) : UsersSocket(o_.socket);
  const Clock::time_point first = o_.now();
  int fd = -1;
  for (;;) {
    const auto passed = o_.now() - first;
    const auto busy_left =
        std::chrono::duration_cast<std::chrono::microseconds>(o_.busy_budget - passed);
    int err = 0;
    for (const std::string* path : {&own, &o_.socket}) {
      fd = Connect(*path, busy_left);
      if (fd >= 0) break;
      err = -fd;
      if (err != ENOENT && err != ECONNREFUSED && err != EACCES && err != ENAMETOOLONG) break;
    }
    if (fd >= 0) break;
    const bool absent = err == ENOENT || err == ECONNREFUSED;
    if (err == EINTR || (absent && o_.now() - first < o_.absent_budget)) {
      if (absent) o_.sleep(o_.retry);
      continue;
    }
    throw Error(kNotRunning);
  }
  FD conn(fd);

  // 4. The server must be the service's own process, running as the service's user, before
  // anything of the request leaves this process.
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) throw Error(kNotRunning);
  uint32_t service_pid = 0;
  try {
    if (!o_.manager) throw Error(kNotRunning);
    service_pid = o_.manager->MainPID();
  } catch (const std::exception&) {
    throw Error(kNotRunning);
  }
  if (service_pid == 0) throw Error(kNotRunning);
  if (static_cast<uint32_t>(peer.pid) != service_pid || peer.uid != o_.server_uid) {
    throw Error(kForeignServer);
  }

  // 5-7. One message out, one message back within the reply wait.
  const SteadyClock::time_point deadline = SteadyClock::now() + o_.reply_wait;
  const std::string message = EncodeRequest(request) + "\n";
  for (;;) {
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    // The service may have answered and closed before the request went out (it refuses a
    // user at once): that answer is still to be read below; without one the call fails there.
    if (errno != EAGAIN) break;
    if (!WaitFor(fd, POLLOUT, deadline)) throw Error(kNoAnswer);
  }
  std::vector<char> buffer(65536);
  ssize_t n = -1;
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) throw Error(kNoAnswer);
    n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  // A failed read, the service closing without a reply, or a reply longer than the buffer.
  if (n <= 0 || static_cast<size_t>(n) > buffer.size()) throw Error(kNotRunning);
  return DecodeReply(TrimLineEnds(std::string_view(buffer.data(), static_cast<size_t>(n))));
}

ServiceManager::State Client::ServiceState() const {
  if (!o_.manager) return {};
  return o_.manager->Query();
}

std::string Client::InstalledCard() const {
  try {
    return ParamStore(o_.param_dir).CardGUID();
  } catch (const std::exception&) {
    return "";
  }
}

std::map<std::string, std::map<std::string, int>> Client::ReadApproved() const {
  return ReadApprovals(o_.param_dir);
}

std::optional<std::vector<std::string>> ListedRules(const Reply& reply) {
  // A reply without a version was made before the handler: a refusal of the user or of an op
  // an older service does not know.
  if (reply.version.empty()) return std::nullopt;
  if (reply.ok) return reply.rules;
  if (reply.message.rfind(kFirewallUnreadable, 0) == 0) throw Error(reply.message);
  return std::nullopt;
}

std::map<std::string, std::map<std::string, int>> ReadApprovals(const std::string& param_dir) {
  std::map<std::string, std::map<std::string, int>> out;
  std::map<std::string, int64_t> stored;
  try {
    stored = ParamStore(param_dir).Approved();
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& [name, prefix] : stored) {
    const size_t space = name.find(' ');
    if (space == std::string::npos) continue;
    const std::string guid = name.substr(0, space), ip = name.substr(space + 1);
    if (!IsGUID(guid) || prefix < 8 || prefix > 32) continue;
    try {
      if (ParseAddress(ip) != ip) continue;
    } catch (const Error&) {
      continue;
    }
    out[Upper(guid)][ip] = static_cast<int>(prefix);
  }
  return out;
}

Pinged Ping(const std::string& address, uint32_t timeout_ms) {
  const std::optional<uint32_t> target = Wire(address);
  if (!target) throw Error(kErrAddress);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "ICMP socket");
  FD sock(fd);
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));

  static constexpr char kPayload[] = "Trevalinor lab ping 0123456789ab";
  static_assert(sizeof(kPayload) - 1 == 32);
  unsigned char packet[sizeof(icmphdr) + 32] = {};
  icmphdr* h = reinterpret_cast<icmphdr*>(packet);
  h->type = ICMP_ECHO;
  h->un.echo.sequence = htons(1);  // the kernel sets the identifier and the checksum
  std::memcpy(packet + sizeof(icmphdr), kPayload, 32);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(*target);

  const SteadyClock::time_point sent = SteadyClock::now();
  const SteadyClock::time_point deadline = sent + std::chrono::milliseconds(timeout_ms);
  if (sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) <
      0) {
    return {};
  }
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return {};
    unsigned char reply[80];
    alignas(cmsghdr) char control[64];
    iovec io{reply, sizeof(reply)};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {};
    }
    if (static_cast<size_t>(n) < sizeof(icmphdr)) continue;
    const icmphdr* r = reinterpret_cast<const icmphdr*>(reply);
    if (r->type != ICMP_ECHOREPLY || r->un.echo.sequence != htons(1)) continue;
    Pinged p;
    p.ok = true;
    p.ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent).count());
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        int ttl = 0;
        std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
        p.ttl = static_cast<uint8_t>(ttl);
      }
    }
    return p;
  }
}

}  // namespace labnet
