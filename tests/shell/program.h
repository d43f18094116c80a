// Test helper: the main program as a child process with its own environment and captured
// standard output and error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace shell_test {

// One run of a program. Ends the process (by its id) if the test did not wait for it.
class Program {
 public:
  // env: variables to set; a nullopt value removes the variable.
  Program(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s = {path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; e++) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name)) env_s.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_s.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0)
        << path;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Program() {
    if (!exited_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  int pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  // Reads standard output until a line begins with prefix; gives that line (without the line
  // feed), or nullopt when the time runs out or the output ends.
  std::optional<std::string> LineStartingWith(
      const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = out_text_.find('\n', scanned_)) != std::string::npos) {
        std::string line = out_text_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (!ReadSome(out_, out_text_, end)) return std::nullopt;
    }
  }

  // Waits for the exit and gives the exit code (-1 when it did not end in time or was killed
  // by a signal), reading the rest of both outputs.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Drain();
    return exited_ ? code_ : -1;
  }

  const std::string& out() {
    Drain();
    return out_text_;
  }
  const std::string& err() {
    Drain();
    return err_text_;
  }

 private:
  static bool ReadSome(int fd, std::string& into, std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads whatever is ready now on both outputs.
  void Drain() {
    for (auto [fd, into] : {std::pair{out_, &out_text_}, std::pair{err_, &err_text_}}) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      ssize_t n;
      while (poll(&p, 1, 0) == 1 && (n = read(fd, buf, sizeof buf)) > 0) {
        into->append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  size_t scanned_ = 0;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace shell_test
