// Non-blocking TCP sockets: a listener and a connection.
//
// Every socket is non-blocking and close-on-exec; connections have TCP_NODELAY on. Objects own
// their descriptor (move-only) and close it when destroyed. A socket object is used by one
// thread at a time; TakeSendBacklog may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "netio/address.h"

namespace netio {

enum class ConnectState { kConnecting = 0, kFailed = 1, kConnected = 2 };

class TcpSocket {
 public:
  TcpSocket() = default;
  // Adopts a connected descriptor (made non-blocking, close-on-exec, TCP_NODELAY here).
  explicit TcpSocket(int fd);
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  // Starts a connect without waiting. With `local` the socket is first bound to it (port 0 lets
  // the system choose). Throws Error(kBind) when binding fails and Error(kSystem) when the
  // system rejects the attempt at once (no route, no socket); a refusal by the peer that the
  // system reports at once is kept and read back by CheckConnect as kFailed, like a later one.
  // So kAddress, kBind and kSystem mean the attempt could not start; kConnect and kTimeout
  // that it was made and failed.
  static TcpSocket ConnectAsync(const Endpoint& remote, const Endpoint* local = nullptr);
  // ConnectAsync, then waits at most `timeout` for the result. Throws Error(kTimeout) when the
  // time runs out and Error(kConnect) when the connection fails.
  static TcpSocket Connect(const Endpoint& remote, std::chrono::milliseconds timeout,
                           const Endpoint* local = nullptr);

  // Whether an asynchronous connect has completed; does not wait.
  ConnectState CheckConnect();
  // The errno of a failed connect, once CheckConnect reported kFailed (0 otherwise).
  int connect_error() const { return connect_errno_; }

  // Bytes received (> 0), 0 when nothing is waiting, -1 when the peer closed or on an error
  // (at_end tells which).
  ssize_t Read(std::span<uint8_t> buffer);
  // Whether a Read has met the end of the stream (the peer closed in order), as opposed to a
  // failure such as a reset.
  bool at_end() const { return at_end_; }
  // Bytes taken (possibly fewer than given), 0 when the socket would block, -1 on an error
  // (never SIGPIPE). Whenever fewer bytes than given are taken the send-backlog flag is set.
  ssize_t Write(std::span<const uint8_t> data);

  // TCP keep-alive with the idle time and probe interval in seconds; `count` probes when > 0,
  // else the system's count. Returns false when the system refused an option.
  bool SetKeepAlive(int idle_s, int interval_s, int count = 0);
  bool SetNoDelay(bool on);

  // "%s:%i" / "[%s]:%i" texts of the two ends; empty on error.
  std::string LocalText() const;
  std::string PeerText() const;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Shuts both directions down but keeps the descriptor, so that another thread waiting on it
  // wakes (it reads the end of the stream) without racing a reuse of the number.
  void Shutdown();
  // Shuts both directions down and closes; safe to call twice.
  void Close();

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
  bool at_end_ = false;
};

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds with SO_REUSEADDR and listens. Throws Error(kBind) or Error(kSystem).
  static TcpListener Listen(const Endpoint& local, int backlog = 10);

  // The next pending connection, or nullopt when none is waiting (or accepting it failed).
  std::optional<TcpSocket> Accept();

  // The bound address (with the port the system chose for port 0).
  Endpoint local() const;
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// Whether any Write since the last call took fewer bytes than it was given; clears the flag.
bool TakeSendBacklog();

}  // namespace netio
