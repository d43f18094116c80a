// Test helpers for the connection slots of the SCADA servers: peers that squat on the slots,
// and the listen queue of a port as the system reports it.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peertest/stall_meter.h"

namespace tavrin_gateway {

using peertest::StallMeter;

// The length of the listen queue of the TCP socket listening on `port` (ss's Send-Q column), or
// -1 when ss does not list one.
inline int ListenQueueOf(int port) {
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  char state[32];
  int recv_q = 0;
  int send_q = -1;
  if (std::fscanf(out, "%31s %d %d", state, &recv_q, &send_q) != 3) send_q = -1;
  ::pclose(out);
  return send_q;
}

// The listen queue a server asking for the system's longest gets: SOMAXCONN, capped by the
// system's setting.
inline int LongestListenQueue() {
  int setting = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%d", &setting) != 1) setting = SOMAXCONN;
    std::fclose(f);
  }
  return std::min(setting, SOMAXCONN);
}

// A TCP connection to 127.0.0.1:`port` from a random address of 127.0.0.0/8 (other than
// 127.0.0.1, the masters' address), as a crowd of peers from many hosts; -1 when it failed.
// Non-blocking: the connect may still be in progress (writable once it is done).
inline int StartConnectFromAnywhere(int port, bool nonblocking) {
  thread_local uint32_t seed = static_cast<uint32_t>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  seed = seed * 1664525u + 1013904223u;
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000000u | (((seed >> 8) % 0xFFFFFDu) + 2));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
       !(nonblocking && errno == EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}
inline int ConnectFromAnywhere(int port) { return StartConnectFromAnywhere(port, false); }

// Peers that squat on a server's slots: each connects, sends its opening bytes, then only reads
// (answering IEC 104 test frames when asked, sending its keep-alive bytes every 20 ms when it
// has some) and reconnects at once whenever its connection ends, until the squatters are
// destroyed.
struct SquatterKind {
  explicit SquatterKind(std::string name, std::vector<uint8_t> opening = {},
                        bool answer_test_frames = false, std::chrono::milliseconds renew = {},
                        std::vector<uint8_t> keep_alive = {})
      : name(std::move(name)),
        opening(std::move(opening)),
        answer_test_frames(answer_test_frames),
        renew(renew),
        keep_alive(std::move(keep_alive)) {}
  std::string name;
  std::vector<uint8_t> opening;     // sent once connected
  bool answer_test_frames;          // an IEC 104 TESTFR act is answered with TESTFR con
  std::chrono::milliseconds renew;  // > 0: also closes and reconnects this long after connecting
  std::vector<uint8_t> keep_alive;  // sent every 20 ms, so that the squatter is heard
};

class Squatters {
 public:
  Squatters(int port, int count, SquatterKind kind)
      : port_(port), kind_(std::move(kind)), thread_([this, count] { Run(count); }) {}
  ~Squatters() {
    stop_ = true;
    thread_.join();
  }
  Squatters(const Squatters&) = delete;
  Squatters& operator=(const Squatters&) = delete;

  // Waits up to 20 s until `count` connects have completed.
  bool WaitConnects(int count) {
    for (int i = 0; i < 2000 && connects_ < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return connects_ >= count;
  }
  int connects() const { return connects_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Peer {
    int fd = -1;
    bool connecting = false;
    Clock::time_point opened, heard, retry;
  };

  void Close(Peer& p) {
    ::close(p.fd);
    p.fd = -1;
    p.connecting = false;
  }

  // All the peers on one thread with one poll, so that a crowd of hundreds costs the machine
  // (and the server under test, on a loaded machine) no more than one busy peer.
  void Run(int count) {
    std::vector<Peer> peers(static_cast<size_t>(count));
    std::vector<pollfd> fds;
    std::vector<Peer*> polled;
    while (!stop_) {
      auto now = Clock::now();
      fds.clear();
      polled.clear();
      for (Peer& p : peers) {
        if (p.fd < 0 && now >= p.retry) {
          p.fd = StartConnectFromAnywhere(port_, true);
          p.connecting = p.fd >= 0;
          if (p.fd < 0) p.retry = now + std::chrono::milliseconds(10);
        }
        if (p.fd < 0) continue;
        if (!p.connecting) {
          if (kind_.renew.count() > 0 && now - p.opened >= kind_.renew) {
            Close(p);  // reconnects at the next pass
            continue;
          }
          if (!kind_.keep_alive.empty() && now - p.heard >= std::chrono::milliseconds(20)) {
            ::send(p.fd, kind_.keep_alive.data(), kind_.keep_alive.size(), MSG_NOSIGNAL);
            p.heard = now;
          }
        }
        fds.push_back({p.fd, static_cast<short>(p.connecting ? POLLOUT : POLLIN), 0});
        polled.push_back(&p);
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      now = Clock::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Peer& p = *polled[i];
        if (p.connecting) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            Close(p);
            p.retry = now + std::chrono::milliseconds(10);
            continue;
          }
          p.connecting = false;
          p.opened = p.heard = now;
          ++connects_;
          if (!kind_.opening.empty()) {
            ::send(p.fd, kind_.opening.data(), kind_.opening.size(), MSG_NOSIGNAL);
          }
          continue;
        }
        uint8_t buf[512];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          Close(p);  // reconnects at once
          continue;
        }
        const uint8_t test_act[] = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
        if (kind_.answer_test_frames &&
            std::search(buf, buf + n, test_act, test_act + sizeof test_act) != buf + n) {
          const uint8_t test_con[] = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};
          ::send(p.fd, test_con, sizeof test_con, MSG_NOSIGNAL);
        }
      }
    }
    for (Peer& p : peers) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  const int port_;
  const SquatterKind kind_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;  // last: started once the rest exists
};

// A peer that proves itself and leaves, again and again: it connects, sends `proof` (a
// request, a STARTDT act, or a malformed one) and closes, every `period`, until destroyed.
class Kicker {
 public:
  Kicker(int port, std::vector<uint8_t> proof, std::chrono::milliseconds period)
      : thread_([this, port, proof = std::move(proof), period] {
          while (!stop_) {
            const int fd = ConnectFromAnywhere(port);
            if (fd >= 0) {
              ::send(fd, proof.data(), proof.size(), MSG_NOSIGNAL);
              ::close(fd);
              ++kicks_;
            }
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Kicker() {
    stop_ = true;
    thread_.join();
  }
  Kicker(const Kicker&) = delete;
  Kicker& operator=(const Kicker&) = delete;
  int kicks() const { return kicks_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> kicks_{0};
  std::thread thread_;  // last: started once the counters exist
};

}  // namespace tavrin_gateway
