// The main program's side of the GOOSE engine worker for tests: the program's path, a socket
// that plays a simulated IED on the bus, and one that plays the listener's inbox.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/ied_worker.h"
#include "netio/address.h"
#include "netio/udp.h"

namespace goose_test {

using ied_test::IedWorker;
using nlohmann::json;

inline const std::string kEngine = std::string(TRV_BIN_DIR) + "/native/tavrin_goose";

// A UDP socket on 127.0.0.1 with a port the system picks.
inline netio::UdpSocket LoopbackSocket() {
  return netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
}

// The next datagram on `socket`, empty after `wait_ms`.
inline std::vector<uint8_t> ReceiveOne(netio::UdpSocket& socket, int wait_ms = 10000) {
  pollfd p{socket.fd(), POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return {};
  std::vector<uint8_t> buffer(70000);
  const auto n = socket.ReceiveFrom(buffer);
  buffer.resize(n.value_or(0));
  return buffer;
}

inline void SendTo(netio::UdpSocket& socket, const std::vector<uint8_t>& frame, uint16_t port) {
  socket.SendTo(frame, netio::ParseEndpoint("127.0.0.1", port));
}

// "02-AB-CD-00-00-01" as bytes.
inline std::array<uint8_t, 6> MacOf(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  for (size_t k = 0; k < 6; ++k) {
    mac[k] = static_cast<uint8_t>(std::stoul(text.substr(3 * k, 2), nullptr, 16));
  }
  return mac;
}

}  // namespace goose_test
