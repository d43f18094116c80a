#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

int PidFd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& args) {
  if (args.empty()) throw std::system_error(EINVAL, std::generic_category(), "start");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own process group: Ctrl+C in the program's terminal does not reach the child.
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "start " + args[0]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::ChildProcess(int pid) : pid_(pid) {
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

ChildProcess::~ChildProcess() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void ChildProcess::Watch(std::stop_token stop) {
  // A pidfd lets the wait end on the program's exit or on our stop without polling.
  int pidfd = PidFd(pid_);
  int wake = eventfd(0, EFD_CLOEXEC);
  {
    // Unregistered before `wake` is closed, so a late stop request never writes to a stale fd.
    std::stop_callback on_stop(stop, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        done_.Set();
        break;
      }
      pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
      // Without a pidfd (old kernels) the end is noticed by polling every 100 ms.
      poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
    }
  }
  if (pidfd >= 0) close(pidfd);
  close(wake);
}

void OpenWithDefaultHandler(const std::string& address) {
  // The shell starts xdg-open in the background and ends at once, so nothing waits for the
  // handler (which may run as long as the browser does). The address is an argument of the
  // shell, never part of its script.
  try {
    auto sh = ChildProcess::Start(
        {"/bin/sh", "-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", address});
    sh->Wait();
  } catch (const std::system_error&) {
  }
}

}  // namespace platform
