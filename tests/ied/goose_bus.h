// The bus side of the worker's GOOSE publishing for tests: a UDP socket on 127.0.0.1 that
// collects its datagrams and decodes them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "goose/frame.h"
#include "../support/ied_worker.h"
#include "netio/clock.h"

namespace ied_test {

inline const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_ied";
inline const std::string kTwoBlocks =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/goosepub/testdata/two_blocks.cfg";
inline const std::string kNoBlocks =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/worked_example.cfg";
inline const char kSourceMac[] = "020000000001";
inline constexpr milliseconds kEventWait{5000};

// The bus side: a UDP socket on 127.0.0.1 that collects the worker's datagrams.
class Bus {
 public:
  Bus() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bus socket");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Bus() { ::close(fd_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  std::string Interface() const { return "udp:" + std::to_string(port_) + ":" + kSourceMac; }

  // The next datagram, or an empty one after `wait`.
  std::vector<uint8_t> Receive(milliseconds wait = kEventWait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::vector<uint8_t> datagram(2048);
    const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return datagram;
  }
  // Decoded frames until one of `gocb` (a suffix of its reference) matches st/sq; the raw
  // datagrams seen on the way are appended to `seen`.
  std::optional<goose::Frame> WaitFor(const std::string& gocb, uint32_t st, uint32_t sq,
                                      std::vector<std::vector<uint8_t>>* seen = nullptr) {
    const uint64_t until = netio::NowMs() + static_cast<uint64_t>(kEventWait.count());
    while (netio::NowMs() < until) {
      std::vector<uint8_t> datagram = Receive();
      if (datagram.empty()) return std::nullopt;
      goose::Frame frame = goose::DecodeFrame(datagram);
      if (seen) seen->push_back(datagram);
      const std::string& ref = frame.pdu.gocb_ref;
      if (ref.size() >= gocb.size() &&
          ref.compare(ref.size() - gocb.size(), gocb.size(), gocb) == 0 && frame.pdu.st_num == st &&
          frame.pdu.sq_num == sq) {
        return frame;
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline json StartArgs(const std::string& cfg, json goose) {
  return json{{"cfg", cfg}, {"ip", "127.0.0.1"}, {"port", 0}, {"goose", std::move(goose)}};
}

}  // namespace ied_test
