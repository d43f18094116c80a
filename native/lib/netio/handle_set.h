// Readiness waits on a set of sockets, with an eventfd that other threads use to end a wait.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>

namespace netio {

class TcpSocket;
class TcpListener;

// Ends a HandleSet wait from any thread. Auto-reset: a wait that it ends consumes the signal,
// and several Wake calls before a wait count as one.
class Wakeup {
 public:
  Wakeup();  // throws Error(kSystem) when the eventfd cannot be made
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Wake();
  // Consumes a pending signal; returns whether there was one.
  bool Drain();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Up to 64 descriptors waited on for readability (data, an incoming connection, or a close or
// error that a read will report). Not thread-safe; the set is unchanged by a wait.
class HandleSet {
 public:
  static constexpr size_t kMaxHandles = 64;

  // Adds a descriptor; ignores a closed one (< 0), one already present and any beyond 64.
  // Returns whether it was added.
  bool Add(int fd);
  bool Add(const TcpSocket& socket);
  bool Add(const TcpListener& listener);
  void Clear();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The highest descriptor held, -1 when none.
  int highest() const { return highest_; }

  // Waits at most `timeout_ms` (negative: without limit) for a readable descriptor. Returns the
  // number of readable ones, 0 at the time-out, -1 on error or for an empty set.
  int WaitReady(int timeout_ms);
  // The same with a nanosecond time-out; with `wake`, a Wake from another thread ends the wait
  // and the result counts only the set's own descriptors (0 when only the wake fired).
  int WaitReady(std::chrono::nanoseconds timeout, Wakeup* wake);

  // Whether `fd` was found readable by the last wait.
  bool IsReadable(int fd) const;

 private:
  std::array<pollfd, kMaxHandles + 1> fds_{};  // the last slot holds the wake descriptor
  size_t count_ = 0;
  int highest_ = -1;
};

}  // namespace netio
