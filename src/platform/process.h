// Child programs that the shell starts and watches (the browser of the application window, the
// handler of "open this address").
#pragma once

#include <memory>
#include <string>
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

// Opens an address or file with the desktop's default handler (xdg-open), without waiting for
// it. Failures are ignored.
void OpenWithDefaultHandler(const std::string& address);

}  // namespace platform
