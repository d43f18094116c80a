// Test helper: a live tshark capture of one TCP port on lo, in a child process, and a command
// runner for reading the capture back. Needs tshark and the right to capture (root).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"

namespace peertest {

class TsharkCapture {
 public:
  // Starts tshark on lo for `port`, writing `file` (pcapng), and waits until it is live: tshark
  // says "Capturing on" a little before it captures, so the capture counts as live only once a
  // TCP connect to `server` (which should listen on `port`) shows up in its packet log. Check
  // live() afterwards; log() says what tshark printed.
  TsharkCapture(std::filesystem::path file, const netio::Endpoint& server)
      : file_(std::move(file)), log_(file_.string() + ".log"), server_(server) {
    const uint16_t port = server.port();
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = fopen(log_.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      const std::string filter = "tcp port " + std::to_string(port);
      // -P -l: a summary line per packet, flushed at once, beside the capture file.
      execlp("tshark", "tshark", "-n", "-l", "-P", "-i", "lo", "-f", filter.c_str(), "-w",
             file_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    using namespace std::chrono_literals;
    // tshark takes a second or more to start on a quiet machine, several on a busy one.
    for (int i = 0; i < 1200 && pid_ > 0 && !live_; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (log().find("Capturing on") != std::string::npos) {
        try {
          netio::TcpSocket knock = netio::TcpSocket::Connect(server, 2s);
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(50ms);
      live_ = log().find(" TCP ") != std::string::npos;
    }
  }
  ~TsharkCapture() { Stop(); }
  TsharkCapture(const TsharkCapture&) = delete;
  TsharkCapture& operator=(const TsharkCapture&) = delete;

  bool live() const { return live_; }
  std::string log() const { return ReadFileText(log_); }
  const std::filesystem::path& file() const { return file_; }

  // Lets the last packets reach the capture, then ends tshark cleanly (SIGINT finishes the
  // file; SIGKILL after 5 s) and waits for it. The kernel hands captured packets over in blocks
  // up to a quarter of a second old, later on a busy machine, and what it has not handed over
  // when tshark stops is lost: so a connect from an address of its own (kMarkHost) marks the
  // end, and once tshark has logged it, every packet before it is in the file.
  void Stop() {
    if (pid_ <= 0) return;
    using namespace std::chrono_literals;
    if (live_) {
      try {
        const netio::Endpoint from = netio::ParseEndpoint(kMarkHost, 0);
        netio::TcpSocket mark = netio::TcpSocket::Connect(server_, 2s, &from);
      } catch (const std::exception&) {
      }
      int status;
      for (int i = 0; i < 600 && log().find(kMarkHost) == std::string::npos; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    kill(pid_, SIGINT);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // tshark reading the capture with `decode_as` ("tcp.port==20000,dnp3"), plus `args`
  // (stderr included).
  std::string ReadAs(const std::string& decode_as, const std::string& args) const {
    return RunCommand("tshark -n -r " + file_.string() + " -d " + decode_as + " " + args + " 2>&1");
  }

 private:
  // The source of the connect that marks the end of a capture; no test connects from it.
  static constexpr const char* kMarkHost = "127.0.0.251";

  std::filesystem::path file_;
  std::string log_;
  netio::Endpoint server_;
  pid_t pid_ = -1;
  bool live_ = false;
};

}  // namespace peertest
