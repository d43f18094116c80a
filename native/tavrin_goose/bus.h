// The GOOSE bus: the UDP socket on 127.0.0.1 to which the simulated IEDs send one Ethernet
// frame per datagram, and from which the engine hands every accepted frame to the listener's
// inbox as one datagram: an origin byte (0 from a simulated IED, 1 from the network) followed
// by the frame.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netio/address.h"
#include "netio/handle_set.h"
#include "netio/udp.h"

namespace tavrin_goose {

inline constexpr uint8_t kOriginApp = 0;
inline constexpr uint8_t kOriginWire = 1;

// Whether a datagram on the bus may be taken: any local user could otherwise put frames on a
// real network through the engine. A sender must be on 127.0.0.0/8 and its port must belong to
// a UDP socket of `uid` (found in the socket table `proc_net_udp`). Verdicts are kept for a few
// seconds per sender. Used by the bus receive thread only.
class SenderCheck {
 public:
  explicit SenderCheck(std::string proc_net_udp = "/proc/net/udp", uid_t uid = ::geteuid());
  bool Accept(const netio::Endpoint& from, uint64_t now_ns);

 private:
  struct Verdict {
    bool accept = false;
    uint64_t at_ns = 0;
  };
  // The sockets of `uid` in the table as it was read once: all senders whose verdicts run out
  // together are checked against one reading, not one reading each.
  struct Table {
    std::unordered_set<uint64_t> bound;  // address << 16 | port
    std::unordered_set<uint16_t> any;    // ports bound to every address
    uint64_t read_at_ns = 0;
    bool read = false;
    bool Has(uint32_t address, uint16_t port) const {
      return any.count(port) != 0 || bound.count(uint64_t{address} << 16 | port) != 0;
    }
  };
  void ReadTable(uint64_t now_ns);

  std::string path_;
  uid_t uid_;
  std::unordered_map<uint64_t, Verdict> cache_;
  Table table_;
};

class Bus {
 public:
  // Opens the socket on 127.0.0.1 with a port the system picks and asks for 4 MiB buffers each
  // way (logging what it got). Throws std::runtime_error with the socket's text.
  static std::unique_ptr<Bus> Listen();

  uint16_t Port() const { return socket_.port(); }
  // Sets the inbox to 127.0.0.1:port; throws std::runtime_error("inbox port is out of range")
  // for a port outside 1..65535 and keeps the previous one.
  void SetInbox(int64_t port);
  // Sends one inbox datagram; false without an inbox or when the send failed. Any thread.
  bool Deliver(uint8_t origin, std::span<const uint8_t> frame);

  // Sends one inbox datagram for each frame, with as few system calls as the system allows: one
  // sendmmsg per batch, where each run of frames of one length travels as one segmented
  // message that the receiving side splits into the same datagrams; sets delivered[k] for each
  // frame that was sent (false for all without an inbox).
  void DeliverMany(uint8_t origin, std::span<const std::span<const uint8_t>> frames,
                   std::vector<bool>& delivered);

  struct Datagram {
    std::span<const uint8_t> frame;  // exactly the received bytes, in the bus's receive buffer
    netio::Endpoint from;
  };
  // Called with the datagrams (at most 65,536 bytes each) that were waiting together, in the
  // order of arrival. The frames are views of the receive buffers, valid during the call only:
  // a frame kept longer is copied.
  using Callback = std::function<void(std::vector<Datagram>& batch)>;
  // Receives until Close, on one thread. Under steady traffic the frames that arrive after a
  // batch gather for up to 0.2 ms before they are taken together (the thread's timer slack is
  // made tight for that); an idle bus waits on its socket alone.
  void Run(const Callback& callback);
  // Ends Run (from any thread); the socket itself is closed with the bus.
  void Close();

 private:
  explicit Bus(netio::UdpSocket socket) : socket_(std::move(socket)) {}
  // The inbox as an address; empty without one or once closed.
  netio::Endpoint InboxEndpoint() const;

  netio::UdpSocket socket_;
  const netio::Endpoint loopback_ = netio::ParseEndpoint("127.0.0.1", 0);
  netio::Wakeup stop_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> segmented_{true};  // cleared when the system refuses segmented sends
  std::atomic<uint32_t> inbox_{0};     // 0: none
};

}  // namespace tavrin_goose
