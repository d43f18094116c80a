// The TCP socket operations the client connection runs on, so that a program can bring its
// own connect behaviour. Every call comes from the connection's thread, except Write, which
// the sending thread also calls; the connection serialises Read and Write with its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace iec104 {

class Socket {
 public:
  virtual ~Socket() = default;  // shuts the socket down and closes it
  virtual void SetConnectTimeout(int ms) = 0;
  // Binds to a local address (port 0: any) before Connect; false when that fails.
  virtual bool Bind(const std::string& address, int port) = 0;
  // Blocks until the connection is up (true) or has failed or timed out (false).
  virtual bool Connect(const std::string& host, int port) = 0;
  // Bytes read (> 0), 0 when nothing is waiting, -1 when the peer closed or on an error.
  virtual int Read(uint8_t* buffer, int size) = 0;
  // Bytes taken (> 0), 0 when the socket would block, -1 on an error.
  virtual int Write(const uint8_t* data, int size) = 0;
  // Waits at most `ms` for readable data (or a close): > 0 readable, 0 time-out, -1 error.
  virtual int WaitReadable(int ms) = 0;
};

class SocketLayer {
 public:
  virtual ~SocketLayer() = default;
  // A new unconnected socket (connect time-out 5,000 ms), or nullptr when none can be made.
  virtual std::unique_ptr<Socket> Create() = 0;
};

// The plain layer on netio: host names resolved by netio::Resolve, a non-blocking connect
// bounded by the connect time-out.
std::shared_ptr<SocketLayer> DefaultSocketLayer();

}  // namespace iec104
