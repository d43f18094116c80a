// Test helpers: a temporary folder for one test (removed with everything in it at the end),
// reading a whole file, and running a body in namespaces of its own.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/paths.h"

namespace platform::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs body in a forked child inside new namespaces (CLONE_NEWNET, with CLONE_NEWNS added
// when a test also changes mounts); the child's exit code is the result: 0 passed, 77 could not
// set up, anything else failed.
inline int InNamespace(const std::function<int()>& body, int flags = CLONE_NEWNET) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(flags) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class TempFolder {
 public:
  TempFolder() : path_(MakeTempDir("trv-test-")) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace platform::testing
