// Test helper: starts its arguments as a piped child, prints the child's process id on a line
// of its own and waits until it is killed, so a test can kill it and watch the child. With
// "--hold-mib N" first it holds N MiB of touched memory before the start, as a large engine does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
