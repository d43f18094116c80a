// The named show event of the single-instance hand-off: one process listens, a second start of
// the program sets it. On Linux it is a Unix socket in a per-user folder (mode 0700) that only
// the same user can reach; each connection from a process of that user sets the event.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The name prefix of show events ("Local\" names the session namespace on Windows).
inline constexpr std::string_view kShowEventPrefix = "Trevalinor-Show-";

// The socket path of the event `name` (kShowEventPrefix + digest) for an absolute data folder:
// $XDG_RUNTIME_DIR/Trevalinor/<name>, else <data folder>/run/<name>; when that would not fit a
// socket address (108 bytes), a per-user folder in /tmp.
std::string ShowEventPath(std::string_view name, const std::string& data_dir);

// The listening end. Not thread-safe except Set, which may be called from any thread while
// another thread waits.
class ShowEvent {
 public:
  // Creates the folder and the socket (removing a stale socket file of an ended process).
  // nullptr when the event cannot be had: the folder belongs to someone else, the path holds
  // something that is not a socket, or another process still listens there.
  static std::unique_ptr<ShowEvent> Create(const std::string& path);

  // Closes the socket and removes its file.
  ~ShowEvent();
  ShowEvent(const ShowEvent&) = delete;
  ShowEvent& operator=(const ShowEvent&) = delete;

  // Waits without a time limit until the event is set (by another process or by Set); the
  // event is reset by the wait. False when waiting failed.
  bool Wait();
  // Sets the event from inside the process (wakes Wait).
  void Set();

 private:
  ShowEvent(std::string path, int listen_fd, int wake_fd, unsigned long inode)
      : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd), inode_(inode) {}

  std::string path_;
  int listen_fd_;
  int wake_fd_;
  unsigned long inode_;
};

// Sets the event that another process listens on. False when no process listens there.
bool SetShowEvent(const std::string& path);

}  // namespace platform
