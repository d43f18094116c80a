// The validator worker as a child process: started without a shell and without arguments, its
// standard input, output and error on pipes, killed with SIGKILL and reaped by its owner.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace store::xsd::detail {

class Child {
 public:
  // Starts the program at path with no arguments, the process environment and the current
  // folder. Throws std::system_error when it cannot be started.
  static std::unique_ptr<Child> Start(const std::string& path);

  // Kills and reaps the program when that has not happened yet; closes the pipes.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all bytes to the program's standard input; false (errno set) when that fails, also
  // when the input was closed or the program has gone (no SIGPIPE reaches the process). Not
  // safe against itself or CloseInput: the caller serialises them.
  bool WriteInput(std::string_view bytes);
  void CloseInput();

  // The read ends of standard output and error, for one reader each.
  int OutputFD() const { return stdout_; }
  int ErrorFD() const { return stderr_; }

  // Sends SIGKILL unless the program has been reaped. Safe from any thread.
  void Kill();
  // Waits for the program to end and reaps it: "" for exit code 0, otherwise a report such as
  // "exit status 1" or "signal: Killed". Called once, by the one waiting task.
  std::string Wait();

 private:
  Child() = default;

  std::mutex mu_;  // guards reaped_ against Kill, so no other process is ever signalled
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

}  // namespace store::xsd::detail
