// Test helper: tshark's view of the ARP requests (who-has) sent on one card, in a child process.
// Needs tshark and the right to capture (root, or a namespace of the test's own).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "peertest/tools.h"

namespace peertest {

class ArpWatch {
 public:
  // Starts tshark on `card`, writing "opcode<TAB>target" lines to `file`, and waits until it
  // captures: tshark is ready some time after it starts, and later still on a busy machine, so
  // the watch counts as live only once a request that `ask(i)` sends (for the address it
  // returns, one nobody answers on the card's network) shows up. Check live() afterwards.
  ArpWatch(const std::string& card, std::filesystem::path file,
           const std::function<std::string(int)>& ask)
      : file_(std::move(file)) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = fopen(file_.c_str(), "w");
      if (out) dup2(fileno(out), 1);
      FILE* err = fopen("/dev/null", "w");
      if (err) dup2(fileno(err), 2);
      // -l: each packet's line is flushed at once.
      execlp("tshark", "tshark", "-n", "-l", "-i", card.c_str(), "-f", "arp", "-T", "fields", "-e",
             "arp.opcode", "-e", "arp.dst.proto_ipv4", static_cast<char*>(nullptr));
      _exit(127);
    }
    using namespace std::chrono_literals;
    for (int i = 0; i < 60 && pid_ > 0 && !live_; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      live_ = Saw(ask(i), 500ms);
    }
  }
  ~ArpWatch() { Stop(); }
  ArpWatch(const ArpWatch&) = delete;
  ArpWatch& operator=(const ArpWatch&) = delete;

  bool live() const { return live_; }
  // What tshark has written so far.
  std::string seen() const { return ReadFileText(file_); }

  // Whether a request for `address` shows up within `wait`.
  bool Saw(const std::string& address, std::chrono::milliseconds wait) const {
    const std::string line = "1\t" + address + "\n";
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (seen().find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool live_ = false;
};

}  // namespace peertest
