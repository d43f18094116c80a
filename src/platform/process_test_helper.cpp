// Test helper: starts its arguments as a piped child, prints the child's process id on a line
// of its own and waits until it is killed, so a test can kill it and watch the child.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto child = platform::PipedChild::Start(args);
  std::printf("%d\n", child->PID());
  std::fflush(stdout);
  for (;;) pause();
}
