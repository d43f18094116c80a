// Child programs: those that the shell starts and watches (the browser of the application
// window, the handler of "open this address"), and worker programs spoken to over pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/latch.h"

namespace platform {

// A started program. A watcher thread notices its end (and reaps it); the program itself is
// never ended by this object, also not when it is destroyed.
class ChildProcess {
 public:
  // Starts args[0] (a path, or a name searched in PATH) with the other arguments, with the
  // process environment, in a new process group, with standard input, output and error on the
  // null device. Throws std::system_error when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args);

  // Stops watching; the program runs on.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int PID() const { return pid_; }
  // Whether the program has ended, without waiting.
  bool Exited() const { return done_.IsSet(); }
  // Waits until the program has ended.
  void Wait() const { done_.Wait(); }
  // Waits until the program has ended or stop is requested; true when it has ended.
  bool Wait(std::stop_token stop) const { return done_.Wait(stop); }

 private:
  explicit ChildProcess(int pid);
  void Watch(std::stop_token stop);

  int pid_;
  base::Latch done_;
  std::jthread watcher_;
};

// How a child program ended: by its own exit (signal 0, code its exit code) or by a signal.
struct ExitStatus {
  int code = 0;    // the exit code; 0 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 when it exited by itself
  bool Signaled() const { return signal != 0; }
  bool operator==(const ExitStatus&) const = default;
};

// The memory ceiling of worker programs, for the process: what a worker started with it may hold
// in resident memory before the memory watcher ends it. A setting of the engine; 0 (as at the
// start) restores the default, which is well above the largest honest use measured of every
// worker program. Any thread.
inline constexpr uint64_t kDefaultWorkerMemoryCeiling = uint64_t{1} << 30;
void SetWorkerMemoryCeiling(uint64_t bytes);
uint64_t WorkerMemoryCeiling();

// How the memory watcher ended a child: the ceiling it passed and the resident memory it saw.
struct MemoryStop {
  uint64_t ceiling = 0;
  uint64_t seen = 0;
};

// A worker program whose standard input, output and error are pipes to this process.
//
// The program never outlives this process: it is the leader of its own process group, gets
// SIGKILL as its parent-death signal (and gives up before exec when its parent has already
// gone), and the destructor kills the whole group and reaps the leader unless it has been
// reaped already. Every start is made by one long-lived spawner thread of the process, since
// the parent-death signal follows the thread that started the child, and a start asked for
// from a short-lived task must not end with that task. The start does not copy this process's
// memory (the child shares it until its exec), so its cost does not grow with the size of the
// engine. The child holds only its three pipes: every
// other descriptor is closed before exec, and it starts with default signal dispositions and
// nothing blocked. The parent's pipe ends are close-on-exec.
//
// Thread safety: Kill, the waits and Exit may be called from any thread at any time, also at
// once. WriteInput and CloseInput are serialised against each other by the object (a
// CloseInput waits for a write in progress; Kill first to break a write to a stuck program).
// The output and error descriptors are for one reader each; they stay open until destruction,
// which must come after every reader has finished.
class PipedChild {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the program args[0] (a path used as it is, never searched in PATH) with the further
  // arguments, the process environment and the current folder. Throws std::system_error when
  // the pipes cannot be made or the program cannot be executed (ENOENT, EACCES, ...); nothing
  // runs then.
  //
  // With a memory ceiling (bytes, 0 for none) the process's one memory watcher samples the
  // program's resident memory from its start to its end, more often the nearer it comes, and
  // kills the group once it holds more (MemoryStop then says so, before the output ends).
  static std::unique_ptr<PipedChild> Start(const std::vector<std::string>& args,
                                           uint64_t memory_ceiling = 0);

  // Kills the group unless the leader has been reaped, reaps it, closes the pipes.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  int PID() const { return pid_; }
  // The read ends of the program's standard output and standard error.
  int OutputFD() const { return stdout_; }
  int ErrorFD() const { return stderr_; }

  // Writes all bytes to the program's standard input, retrying short writes. The empty code on
  // success, else the write's error: EPIPE when the program has closed its input or gone (the
  // process must ignore SIGPIPE, see IgnoreBrokenPipe; this never raises one otherwise either),
  // EBADF after CloseInput.
  std::error_code WriteInput(std::string_view bytes);
  // Closes the writing end of standard input; idempotent.
  void CloseInput();

  // Sends SIGKILL to the program's whole process group (grandchildren included) unless the
  // leader has been reaped, so no reused process id is ever signalled.
  void Kill();

  // Set when the memory watcher killed the program for passing its ceiling.
  std::optional<MemoryStop> MemoryStopped() const;

  // The end of the program once reaped by one of the waits, without waiting.
  std::optional<ExitStatus> Exit() const;
  // Waits for the end of the program and reaps it.
  ExitStatus Wait();
  // Waits up to the deadline; nullopt when the program still runs then.
  std::optional<ExitStatus> WaitUntil(Clock::time_point deadline);
  template <typename Rep, typename Period>
  std::optional<ExitStatus> WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitUntil(Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }

 private:
  friend class MemoryWatcher;
  PipedChild() = default;
  // Reaps the program if it has ended; true when it is reaped.
  bool TryReap();
  // One sample of the memory watcher: kills the program past its ceiling. The room left below
  // the ceiling; 0 once the program has ended or been stopped.
  uint64_t SampleMemory();

  int pid_ = -1;
  int pidfd_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::mutex in_mu_;  // guards stdin_ and serialises writes
  int stdin_ = -1;
  uint64_t memory_ceiling_ = 0;
  mutable std::mutex mu_;  // guards exit_ and memory_stop_ against Kill, the reaping, sampling
  std::optional<ExitStatus> exit_;
  std::optional<MemoryStop> memory_stop_;
};

// Opens an address or file with the desktop's default handler (xdg-open), without waiting for
// it. Failures are ignored.
void OpenWithDefaultHandler(const std::string& address);

}  // namespace platform
