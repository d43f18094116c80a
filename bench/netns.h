// Benchmarks that change network links run in a network and mount namespace of their own: the
// program starts itself again under `unshare -n -m` (sysfs mounted again, so /sys shows the
// namespace's links) and never touches a link of the PC.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace benchns {

inline constexpr char kMark[] = "TRV_BENCH_NETNS";

inline bool Inside() { return std::getenv(kMark) != nullptr; }

// Outside: runs this program again inside new namespaces with the same arguments and returns
// its exit code (or -1 when that is not possible: not root, no unshare). Inside: returns -2 at
// once and the caller goes on. `setup` (shell commands, e.g. mounts over the PC's state folders)
// runs in the new namespaces before the program.
inline int RunInside(int argc, char** argv, const std::string& setup = "") {
  if (Inside()) return -2;
  if (geteuid() != 0) return -1;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && ") +
                        (setup.empty() ? "" : setup + " && ") + kMark +
                        "=1 exec \"$0\" \"$@\"' '" + self + "'";
  for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace benchns
