// Running a program to completion with its output captured (the read-only system queries and
// network changes of the network set-up, the self-test's checks), and starting a program with
// administrator rights (the elevated helpers). Both are interfaces so that services can be given
// fakes; the implementations keep no state and may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Command {
  std::vector<std::string> argv;  // the program (a path, or a name searched in PATH), then its
                                  // arguments, each passed as one argument (never shell text)
  std::chrono::milliseconds timeout{20000};
};

struct Output {
  int64_t exit_code = 0;  // the exit status; -1 when a signal ended the program
  std::string stdout_text;
  std::string stderr_text;
};

// A failed run: the program could not be started (output.exit_code 0, what() the reason; an
// argument holding a NUL character is refused so, since the system would cut it short) or
// did not end before its time-out ("Command '<program>' timed out after <seconds> seconds").
class RunError : public std::runtime_error {
 public:
  RunError(const std::string& what, Output output)
      : std::runtime_error(what), output(std::move(output)) {}
  Output output;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs the command to its end. A non-zero exit is no failure. Throws RunError.
  virtual Output Run(const Command& command) = 0;
};

// Runs programs as children with the null device as standard input, both outputs captured in
// full and decoded by DecodeConsole; at the deadline the child's whole process group is killed.
class SystemExecutor final : public Executor {
 public:
  Output Run(const Command& command) override;
};

// The process-wide system executor.
Executor& DefaultExecutor();

// Valid UTF-8 as it is; anything else read as Latin-1 (each byte the character of its value).
std::string DecodeConsole(std::string_view bytes);

// The number in its shortest form for messages (20 gives "20", 1.5 gives "1.5").
std::string SecondsText(std::chrono::milliseconds d);

// The refusal of administrator rights (the prompt was refused or no way to ask exists). One
// value, recognised by identity: IsNotPermitted.
inline constexpr char kNotPermittedText[] =
    "Administrator permission was not given, so nothing was changed";
class NotPermitted : public std::runtime_error {
 public:
  NotPermitted();
};
// The one refusal value; thrown as it is.
const NotPermitted& ErrNotPermitted();
bool IsNotPermitted(const std::exception& e);

// The failure of an elevation that is not a refusal (kind 3 errors up the stack).
class ElevationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds kElevationWait{600000};
inline constexpr char kElevationTimedOut[] = "The network helper did not finish within ten minutes";

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts the program with administrator rights and waits for its end (at most ten minutes):
  // its exit code, unjudged. Throws ErrNotPermitted() when the rights were refused, and
  // ElevationError when the program could not be started (an argument holding a NUL character
  // included: nothing starts) or did not end in time (it then runs on).
  virtual uint32_t Elevate(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Through pkexec, which asks the desktop's authentication agent. pkexec's own 126 (not
// authorised, prompt dismissed) and 127 (no agent, not authorised) are the refusal.
class PkexecElevator final : public Elevator {
 public:
  explicit PkexecElevator(std::string pkexec = "pkexec",
                          std::chrono::milliseconds wait = kElevationWait)
      : pkexec_(std::move(pkexec)), wait_(wait) {}
  uint32_t Elevate(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::string pkexec_;
  std::chrono::milliseconds wait_;
};

// Runs the program directly, for a process that already has the rights (effective user 0).
class DirectElevator final : public Elevator {
 public:
  explicit DirectElevator(std::chrono::milliseconds wait = kElevationWait) : wait_(wait) {}
  uint32_t Elevate(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::chrono::milliseconds wait_;
};

// Refuses every elevation and starts nothing (tests, and machines without a way to ask).
class RefusingElevator final : public Elevator {
 public:
  uint32_t Elevate(const std::string& program, const std::vector<std::string>& args) override;
};

// The elevator for this process: direct when it runs as root, else pkexec.
std::unique_ptr<Elevator> SystemElevator();

}  // namespace platform
