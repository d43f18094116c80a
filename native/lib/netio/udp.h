// Non-blocking UDP sockets: one datagram per send and per receive.
//
// The socket is non-blocking and close-on-exec and owns its descriptor (move-only). Sends and
// receives may come from different threads at once (each call is one system call); Close must
// not race them.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netio/address.h"

namespace netio {

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // A socket bound to `local` (port 0 lets the system choose). Throws Error(kSystem) when no
  // socket can be made and Error(kBind) with "cannot bind ADDRESS: reason" when binding fails.
  static UdpSocket Bind(const Endpoint& local);

  struct BufferSizes {
    int receive = 0;
    int send = 0;
  };
  // Asks for `bytes` of receive and send buffer: beyond the system's limit where the process
  // may (SO_RCVBUFFORCE/SO_SNDBUFFORCE), else within it. Returns the sizes the system reports
  // afterwards (Linux counts its bookkeeping too, so they may be twice the request).
  BufferSizes SetBuffers(int bytes);

  // Sends `head` followed by `body` as one datagram to `to` without waiting; false when the
  // datagram was not sent (a full buffer included).
  bool SendTo(std::span<const uint8_t> head, std::span<const uint8_t> body, const Endpoint& to);
  bool SendTo(std::span<const uint8_t> datagram, const Endpoint& to) {
    return SendTo({}, datagram, to);
  }

  // One datagram into `buffer` (a longer one is cut to its size): its length (0 for an empty
  // datagram), or nullopt when none waits or on an error. `from` gets the sender.
  std::optional<size_t> ReceiveFrom(std::span<uint8_t> buffer, Endpoint* from = nullptr);

  // Lets the system hand over a segmented send (several datagrams of one length sent as one
  // message) as it was sent, in one receive, instead of splitting it into datagrams on the way
  // in, which on loopback is done in the sender's time. After it a receive may hold several
  // datagrams back to back: ReceiveMany says so in `segment`. False where the system cannot;
  // datagrams then arrive one by one as before.
  bool ReceiveSegmented();

  struct Received {
    std::span<uint8_t> buffer;  // where the datagram goes (a longer one is cut)
    size_t size = 0;            // its length
    Endpoint from;
    // With ReceiveSegmented: the length of each datagram of a segmented send, the buffer
    // holding them back to back (the last may be shorter); 0: the buffer holds one datagram.
    size_t segment = 0;
  };
  // The waiting datagrams, at most received.size() of them, with one system call and without
  // waiting: how many were read (0 when none waits or on an error).
  size_t ReceiveMany(std::span<Received> received);

  // Calls each(datagram) for every datagram of one receive, in the order they were sent.
  template <typename Each>
  static void ForEachDatagram(const Received& r, Each&& each) {
    const size_t step = r.segment == 0 ? r.size : r.segment;
    size_t at = 0;
    do {
      const size_t length = std::min(step, r.size - at);
      each(std::span<const uint8_t>(r.buffer.data() + at, length));
      at += length;
    } while (at < r.size);
  }

  struct Outgoing {
    std::span<const uint8_t> head;
    std::span<const uint8_t> body;
  };
  // Sends each as one datagram (head then body) to `to`, with one system call where the system
  // takes them all, without waiting: how many were sent, counted from the first.
  size_t SendMany(std::span<const Outgoing> datagrams, const Endpoint& to);

  // The bound port (0 when closed).
  uint16_t port() const;
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void Close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace netio
