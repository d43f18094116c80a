// Test helper: starts its arguments as a piped child, prints the child's process id on a line
// of its own and waits until it is killed, so a test can kill it and watch the child. With
// "--hold-mib N" first it holds N MiB of touched memory before the start, as a large engine does.
// With "--grow STEP_MIB GAP_MS MAX_MIB [exit]" it starts nothing: it touches STEP_MIB MiB more
// every GAP_MS ms (0: as fast as it can) up to MAX_MIB, then waits to be killed or, with "exit",
// ends by itself with code 0.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

[[noreturn]] void Grow(size_t step_mib, unsigned gap_ms, size_t max_mib, bool exit_after) {
  for (size_t held = 0; held < max_mib; held += step_mib) {
    const size_t bytes = step_mib << 20;
    void* more = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (more == MAP_FAILED) std::_Exit(2);
    std::memset(more, 1, bytes);
    if (gap_ms > 0) usleep(gap_ms * 1000);
  }
  if (exit_after) std::_Exit(0);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "--grow") {
    Grow(std::strtoull(args[1].c_str(), nullptr, 10),
         static_cast<unsigned>(std::strtoul(args[2].c_str(), nullptr, 10)),
         std::strtoull(args[3].c_str(), nullptr, 10), args.size() > 4 && args[4] == "exit");
  }
  if (args.size() >= 2 && args[0] == "--hold-mib") {
    const size_t bytes = std::strtoull(args[1].c_str(), nullptr, 10) << 20;
    void* held = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) return 2;
    std::memset(held, 1, bytes);
    args.erase(args.begin(), args.begin() + 2);
  }
  auto child = platform::PipedChild::Start(args);
  std::printf("%d\n", child->PID());
  std::fflush(stdout);
  for (;;) pause();
}
