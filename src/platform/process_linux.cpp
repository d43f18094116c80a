#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <system_error>
#include <vector>

#include "base/queue.h"
#include "platform/paths.h"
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

void CloseFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The one thread that starts every piped child, for the life of the process: the parent-death
// signal is tied to the thread that started the child, so the thread asking for a start (often
// a short task) must not be that thread. The thread also owns the small stack the children run
// on until their exec.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner spawner;
    return spawner;
  }
  // Runs job on the spawner thread and waits for it.
  void Run(const std::function<void()>& job) {
    std::promise<void> done;
    auto finished = done.get_future();
    if (!jobs_.Push([&] {
          job();
          done.set_value();
        })) {
      throw std::system_error(ECANCELED, std::generic_category(), "start after shutdown");
    }
    finished.get();
  }

  // The top of the child stack; only for the spawner thread. Null when it could not be mapped.
  void* StackTop() const { return stack_ ? static_cast<char*>(stack_) + kStackBytes : nullptr; }

 private:
  // The child runs a handful of system calls on it: a page or two would do.
  static constexpr size_t kStackBytes = 64 * 1024;

  Spawner() {
    void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    stack_ = stack == MAP_FAILED ? nullptr : stack;
    thread_ = std::jthread([this] {
      while (auto job = jobs_.Pop()) (*job)();
    });
  }
  ~Spawner() {
    jobs_.Close();
    thread_.join();
    if (stack_) munmap(stack_, kStackBytes);
  }

  base::Queue<std::function<void()>> jobs_;
  void* stack_ = nullptr;
  std::jthread thread_;
};

// What the child needs between its start and its exec, prepared by the parent: the child shares
// the parent's memory until the exec, so it must not allocate, lock or run any C++ code.
struct ChildPlan {
  int in_r, out_w, err_w, report;
  pid_t parent;
  char* const* argv;
  int open_max;
};

#define TRV_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

// Sends errno to the parent and ends the child.
[[noreturn]] TRV_CHILD_CODE void FailChild(int report) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
  ::_exit(127);
}

// Closes every descriptor from `from` on except `keep`. Only async-signal-safe calls: runs
// between the start and the exec.
TRV_CHILD_CODE void CloseFrom(int from, int keep, int open_max) {
#ifdef SYS_close_range
  bool ok = true;
  if (keep > from) ok = syscall(SYS_close_range, from, keep - 1, 0) == 0;
  if (ok && syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
  for (int fd = from; fd < open_max; fd++) {
    if (fd != keep) ::close(fd);
  }
}

// The child's side between its start and exec; never returns. It runs on the spawner's child
// stack in the parent's memory while the parent waits, so only async-signal-safe system calls.
// An errno that ends the start goes to `report`, whose end at the exec (close-on-exec) tells the
// parent that the start worked.
TRV_CHILD_CODE int ExecChild(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  int report = plan.report;
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(report);
  // The parent may have gone before the death signal was armed.
  if (getppid() != plan.parent) ::_exit(127);
  // Move everything out of the way of 0, 1 and 2 first (the parent may have closed one of them,
  // so a pipe end can sit there).
  const int fds[3] = {plan.in_r, plan.out_w, plan.err_w};
  int high[3];
  for (int i = 0; i < 3; i++) {
    high[i] = fcntl(fds[i], F_DUPFD, 3);
    if (high[i] < 0) FailChild(report);
  }
  report = fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  for (int i = 0; i < 3; i++) {
    if (dup2(high[i], i) < 0) FailChild(report);
  }
  CloseFrom(3, report, plan.open_max);
  // The handlers are this child's own copy (no CLONE_SIGHAND); every signal is still blocked
  // from the parent's side, so no handler of the parent can run here before they are reset.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.argv[0], plan.argv, environ);
  FailChild(report);
}

// Starts the child without copying this process's address space: it shares the memory until its
// exec while the calling thread waits (vfork semantics), so the cost does not grow with the
// size of the engine. Falls back to fork when no child stack could be mapped. -1 with errno
// when the start failed.
pid_t StartChild(ChildPlan& plan, void* stack_top) {
  // Every signal blocked across the start: a handler of this process must never run on the
  // child's side while it shares our memory. The child unblocks once its handlers are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  if (stack_top) {
    pid = clone(ExecChild, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  } else {
    pid = fork();
    if (pid == 0) ExecChild(&plan);
  }
  const int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
}

// The resident memory of a process in bytes, from /proc/<pid>/statm; nullopt when it cannot be
// read (the process is gone).
std::optional<uint64_t> ResidentBytes(int pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<uint64_t>(resident) * page;
}

std::atomic<uint64_t> worker_memory_ceiling{0};

ExitStatus StatusOf(int status) {
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {-1, 0};
}

}  // namespace

// The one thread that watches the memory of every child started with a ceiling. It samples all of
// them in one sweep, and sleeps for as long as the fastest growth a program can reach would need
// to cover the smallest room left below a ceiling: a program far below it is looked at every
// kMemorySample, one close to it every kMinMemorySample, so that a program that fills its memory
// as fast as the machine lets it still passes its ceiling by a bounded amount.
class MemoryWatcher {
 public:
  static MemoryWatcher& Get() {
    // Never destroyed: children may still end while the process exits.
    static MemoryWatcher* watcher = new MemoryWatcher();
    return *watcher;
  }
  void Add(PipedChild* child) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(child);
    }
    cv_.notify_one();
  }
  // After it returns the child is never sampled again.
  void Remove(PipedChild* child) {
    std::lock_guard lock(mu_);
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
  }

 private:
  static constexpr auto kMemorySample = std::chrono::milliseconds(100);
  static constexpr auto kMinMemorySample = std::chrono::milliseconds(2);
  // Bytes per second a program can make resident, with room for several threads doing it.
  static constexpr uint64_t kFastestGrowth = uint64_t{16} << 30;

  MemoryWatcher() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !children_.empty(); });
      uint64_t room = UINT64_MAX;
      for (PipedChild* child : children_) room = std::min(room, child->SampleMemory());
      // The time the fastest growth takes to fill the smallest room, within the two bounds.
      const std::chrono::microseconds fill(
          std::min<uint64_t>(room / (kFastestGrowth / 1'000'000), 1'000'000));
      cv_.wait_for(lock,
                   std::clamp<std::chrono::microseconds>(fill, kMinMemorySample, kMemorySample));
    }
  }

  std::mutex mu_;  // guards children_; held across a sweep
  std::condition_variable cv_;
  std::vector<PipedChild*> children_;
  std::thread thread_;
};

void SetWorkerMemoryCeiling(uint64_t bytes) { worker_memory_ceiling.store(bytes); }

uint64_t WorkerMemoryCeiling() {
  const uint64_t set = worker_memory_ceiling.load();
  return set > 0 ? set : kDefaultWorkerMemoryCeiling;
}

uint64_t PipedChild::SampleMemory() {
  std::lock_guard lock(mu_);
  if (exit_ || memory_stop_) return UINT64_MAX;
  const std::optional<uint64_t> resident = ResidentBytes(pid_);
  if (!resident) return UINT64_MAX;
  if (*resident <= memory_ceiling_) return memory_ceiling_ - *resident;
  // Recorded before the kill, so whoever sees the end also sees why.
  memory_stop_ = MemoryStop{memory_ceiling_, *resident};
  ::kill(-pid_, SIGKILL);
  return UINT64_MAX;
}

std::optional<MemoryStop> PipedChild::MemoryStopped() const {
  std::lock_guard lock(mu_);
  return memory_stop_;
}

std::unique_ptr<PipedChild> PipedChild::Start(const std::vector<std::string>& args,
                                              uint64_t memory_ceiling) {
  if (args.empty()) throw std::system_error(EINVAL, std::generic_category(), "start");
  // A write to a worker that has gone must fail with EPIPE, never end this process.
  static const bool ignored = (IgnoreBrokenPipe(), true);
  (void)ignored;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  rlimit limit{};
  const int open_max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                           : 65536;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      CloseFD(p[0]);
      CloseFD(p[1]);
    }
  };
  for (int* p : {in, out, err, report}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      throw std::system_error(e, std::generic_category(), "pipe");
    }
  }
  pid_t pid = -1;
  int start_error = 0;
  Spawner::Get().Run([&] {
    ChildPlan plan{in[0], out[1], err[1], report[1], getpid(), argv.data(), open_max};
    pid = StartChild(plan, Spawner::Get().StackTop());
    if (pid < 0) {
      start_error = errno;
      return;
    }
    // The report pipe reaches its end at the exec (close-on-exec) or carries the errno.
    CloseFD(report[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (n == sizeof e) {
      start_error = e;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  });
  CloseFD(in[0]);
  CloseFD(out[1]);
  CloseFD(err[1]);
  if (pid < 0 || start_error != 0) {
    close_all();
    throw std::system_error(start_error, std::generic_category(), "start " + args[0]);
  }
  CloseFD(report[0]);
  CloseFD(report[1]);
  std::unique_ptr<PipedChild> child(new PipedChild());
  child->pid_ = pid;
  child->pidfd_ = PidFd(pid);
  if (child->pidfd_ >= 0) fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
  child->stdin_ = in[1];
  child->stdout_ = out[0];
  child->stderr_ = err[0];
  if (memory_ceiling > 0) {
    child->memory_ceiling_ = memory_ceiling;
    MemoryWatcher::Get().Add(child.get());
  }
  return child;
}

PipedChild::~PipedChild() {
  if (memory_ceiling_ > 0) MemoryWatcher::Get().Remove(this);
  Kill();
  Wait();
  CloseFD(stdin_);
  CloseFD(stdout_);
  CloseFD(stderr_);
  CloseFD(pidfd_);
}

std::error_code PipedChild::WriteInput(std::string_view bytes) {
  std::lock_guard lock(in_mu_);
  if (stdin_ < 0) return std::error_code(EBADF, std::generic_category());
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void PipedChild::CloseInput() {
  std::lock_guard lock(in_mu_);
  CloseFD(stdin_);
}

void PipedChild::Kill() {
  std::lock_guard lock(mu_);
  if (!exit_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

std::optional<ExitStatus> PipedChild::Exit() const {
  std::lock_guard lock(mu_);
  return exit_;
}

bool PipedChild::TryReap() {
  std::lock_guard lock(mu_);
  if (exit_) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    exit_ = StatusOf(status);
  } else if (r < 0) {
    // Reaped behind our back (SIGCHLD ignored): the end is known, its status is not.
    exit_ = ExitStatus{-1, 0};
  }
  return exit_.has_value();
}

ExitStatus PipedChild::Wait() { return *WaitUntil(Clock::time_point::max()); }

std::optional<ExitStatus> PipedChild::WaitUntil(Clock::time_point deadline) {
  for (;;) {
    if (TryReap()) return Exit();
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      timeout_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      ::poll(&fd, 1, timeout_ms);
    } else {
      // Without a pidfd (old kernels) the end is noticed by polling every 10 ms.
      ::poll(nullptr, 0, timeout_ms < 0 ? 10 : std::min(timeout_ms, 10));
    }
  }
}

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
