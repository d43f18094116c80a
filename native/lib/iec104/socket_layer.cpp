#include "iec104/socket_layer.h"

#include <chrono>
#include <optional>
#include <span>

#include "netio/address.h"
#include "netio/error.h"
#include "netio/handle_set.h"
#include "netio/socket.h"

namespace iec104 {
namespace {

class NetioSocket final : public Socket {
 public:
  void SetConnectTimeout(int ms) override { timeout_ms_ = ms; }

  bool Bind(const std::string& address, int port) override {
    try {
      local_ = netio::Resolve(address, static_cast<uint16_t>(port));
      return true;
    } catch (const netio::Error&) {
      return false;  // the connect goes on from any local address
    }
  }

  bool Connect(const std::string& host, int port) override {
    try {
      const netio::Endpoint remote = netio::Resolve(host, static_cast<uint16_t>(port));
      socket_ = netio::TcpSocket::Connect(remote, std::chrono::milliseconds(timeout_ms_),
                                          local_ ? &*local_ : nullptr);
      return true;
    } catch (const netio::Error&) {
      return false;
    }
  }

  int Read(uint8_t* buffer, int size) override {
    if (!socket_.is_open()) return -1;
    return static_cast<int>(socket_.Read(std::span<uint8_t>(buffer, static_cast<size_t>(size))));
  }

  int Write(const uint8_t* data, int size) override {
    if (!socket_.is_open()) return -1;
    return static_cast<int>(
        socket_.Write(std::span<const uint8_t>(data, static_cast<size_t>(size))));
  }

  int WaitReadable(int ms) override {
    netio::HandleSet set;
    if (!set.Add(socket_)) return -1;
    return set.WaitReady(ms);
  }

 private:
  int timeout_ms_ = 5000;
  std::optional<netio::Endpoint> local_;
  netio::TcpSocket socket_;
};

class NetioLayer final : public SocketLayer {
 public:
  std::unique_ptr<Socket> Create() override { return std::make_unique<NetioSocket>(); }
};

}  // namespace

std::shared_ptr<SocketLayer> DefaultSocketLayer() {
  static const std::shared_ptr<SocketLayer> layer = std::make_shared<NetioLayer>();
  return layer;
}

}  // namespace iec104
