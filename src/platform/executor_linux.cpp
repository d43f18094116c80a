#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/executor.h"
#include "platform/process.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A bare program name searched in PATH (and the system folders, which a user's PATH may lack);
// a name with a "/" or one found nowhere is used as it is.
std::string FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

struct Captured {
  std::optional<ExitStatus> exit;  // nullopt: still running at the deadline
  std::string out, err;
};

// Reads both outputs until they close, then waits for the end, all before the deadline.
Captured Capture(PipedChild& child, Clock::time_point deadline) {
  Captured c;
  pollfd fds[2] = {{child.OutputFD(), POLLIN, 0}, {child.ErrorFD(), POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return c;
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[k].fd = -1;  // closed
        --open;
      }
    }
  }
  c.exit = child.WaitUntil(deadline);
  return c;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= s.size()) return false;
    for (size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < lo || b > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    i += need + 1;
  }
  return true;
}

// Children left running by an elevation that was not waited for to its end; they are killed
// when this process ends (their parent-death signal), not before.
void KeepRunning(std::unique_ptr<PipedChild> child) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<PipedChild>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(child));
}

// Whether an argument would be cut short at a NUL character by the system.
bool HoldsNUL(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return true;
  }
  return false;
}

// Starts argv and waits up to `wait` for its exit code; the elevators' shared part.
uint32_t RunElevated(std::vector<std::string> argv, std::chrono::milliseconds wait) {
  if (HoldsNUL(argv)) {
    throw ElevationError("This PC could not start the network helper (error " +
                         std::to_string(EINVAL) + ")");
  }
  argv[0] = FindProgram(argv[0]);
  std::unique_ptr<PipedChild> child;
  try {
    child = PipedChild::Start(argv);
  } catch (const std::system_error& e) {
    throw ElevationError("This PC could not start the network helper (error " +
                         std::to_string(e.code().value()) + ")");
  }
  child->CloseInput();
  const Captured c = Capture(*child, Clock::now() + wait);
  if (!c.exit) {
    KeepRunning(std::move(child));
    throw ElevationError(kElevationTimedOut);
  }
  return c.exit->Signaled() ? 0xFFFFFFFFu : static_cast<uint32_t>(c.exit->code);
}

}  // namespace

std::string SecondsText(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000.0);
  return text;
}

std::string DecodeConsole(std::string_view bytes) {
  if (ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

Output SystemExecutor::Run(const Command& command) {
  if (command.argv.empty()) throw RunError("no program to run", Output{});
  if (HoldsNUL(command.argv)) {
    throw RunError("an argument holds a NUL character, which no program can be given", Output{});
  }
  std::vector<std::string> argv = command.argv;
  argv[0] = FindProgram(argv[0]);
  const auto deadline = Clock::now() + command.timeout;
  std::unique_ptr<PipedChild> child;
  try {
    child = PipedChild::Start(argv);
  } catch (const std::system_error& e) {
    throw RunError(e.what(), Output{});
  }
  child->CloseInput();
  Captured c = Capture(*child, deadline);
  if (!c.exit || Clock::now() > deadline) {
    child->Kill();
    child->Wait();
    throw RunError("Command '" + command.argv[0] + "' timed out after " +
                       SecondsText(command.timeout) + " seconds",
                   Output{});
  }
  Output out;
  out.exit_code = c.exit->Signaled() ? -1 : c.exit->code;
  out.stdout_text = DecodeConsole(c.out);
  out.stderr_text = DecodeConsole(c.err);
  return out;
}

Executor& DefaultExecutor() {
  static SystemExecutor executor;
  return executor;
}

NotPermitted::NotPermitted() : std::runtime_error(kNotPermittedText) {}

const NotPermitted& ErrNotPermitted() {
  static const NotPermitted value;
  return value;
}

bool IsNotPermitted(const std::exception& e) { return dynamic_cast<const NotPermitted*>(&e); }

uint32_t PkexecElevator::Elevate(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{pkexec_, program};
  argv.insert(argv.end(), args.begin(), args.end());
  const uint32_t code = RunElevated(std::move(argv), wait_);
  // pkexec's own answers when the rights were not given (dismissed, not authorised, no agent).
  if (code == 126 || code == 127) throw ErrNotPermitted();
  return code;
}

uint32_t DirectElevator::Elevate(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunElevated(std::move(argv), wait_);
}

uint32_t RefusingElevator::Elevate(const std::string&, const std::vector<std::string>&) {
  throw ErrNotPermitted();
}

std::unique_ptr<Elevator> SystemElevator() {
  if (::geteuid() == 0) return std::make_unique<DirectElevator>();
  return std::make_unique<PkexecElevator>();
}

}  // namespace platform
