// Internal: the channels as the I/O thread drives them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dnp3/channel.h"
#include "dnp3/loop.h"
#include "dnp3/session.h"
#include "netio/socket.h"

namespace dnp3::detail {

// What waits to be written to a connection. A partial write moves an offset instead of copying
// the backlog; the connection stops reading while more than kReadBound waits, and the channel
// closes it when the peer has not taken that much within the link time-out, so a peer that
// sends requests and never reads cannot make the output grow without bound.
class OutputQueue {
 public:
  static constexpr size_t kReadBound = 64 * 1024;

  void Append(std::span<const uint8_t> bytes, uint64_t now);
  // Writes what the socket takes; false when the socket failed.
  bool Drain(netio::TcpSocket& socket, uint64_t now);
  // Forgets what waits and gives the memory back (the connection ended).
  void Release();

  size_t waiting() const { return data_.size() - sent_; }
  bool full() const { return waiting() > kReadBound; }
  // When the peer, leaving more than the bound unread, will have done so for `timeout_ms`
  // (the connection then closes); kNever while the output is within the bound.
  uint64_t UnreadDeadline(uint32_t timeout_ms) const {
    return full_since_ == kNever ? kNever : full_since_ + timeout_ms;
  }
  size_t capacity() const { return data_.capacity(); }
  size_t peak() const { return peak_; }

 private:
  void Note(uint64_t now);

  std::vector<uint8_t> data_;
  size_t sent_ = 0;               // the front of data_ already written
  uint64_t full_since_ = kNever;  // since when more than the bound has waited
  size_t peak_ = 0;
};

class ServerChannelImpl : public IoClient {
 public:
  ServerChannelImpl(std::shared_ptr<Loop> loop, netio::TcpListener listener, TcpServerConfig config,
                    std::shared_ptr<ChannelListener> listener_callback);

  // I/O thread.
  void SetUser(std::shared_ptr<SessionUser> user);
  void Report(ChannelState state);
  bool has_user() const { return user_ != nullptr; }

  // Any thread.
  netio::Endpoint local() const { return local_; }
  std::optional<netio::Endpoint> peer() const;
  ChannelStatistics statistics() const;
  const std::shared_ptr<Loop>& loop() const { return loop_; }

  void AddHandles(netio::HandleSet& set) override;
  void OnReady(const netio::HandleSet& set) override;
  void OnTimer(uint64_t now) override;
  uint64_t NextDeadline() override;
  bool WriteBacklog() override { return out_.waiting() > 0; }
  void Shutdown() override;

 private:
  void OnAccept(netio::TcpSocket socket);
  void CloseConnection();
  void Send(std::span<const uint8_t> bytes);
  void Flush();
  void Publish();

  std::shared_ptr<Loop> loop_;
  netio::TcpListener listener_;
  TcpServerConfig config_;
  std::shared_ptr<ChannelListener> callback_;
  const netio::Endpoint local_;
  std::shared_ptr<SessionUser> user_;
  std::unique_ptr<LinkSession> session_;
  netio::TcpSocket connection_;
  std::string peer_host_;
  std::string peer_text_;
  OutputQueue out_;
  mutable std::mutex peer_mutex_;  // guards peer_ and stats_
  std::optional<netio::Endpoint> peer_;
  ChannelStatistics stats_;
};

class ClientChannelImpl : public IoClient {
 public:
  ClientChannelImpl(std::shared_ptr<Loop> loop, TcpClientConfig config,
                    std::shared_ptr<ChannelListener> listener_callback);

  // I/O thread.
  void SetUser(std::shared_ptr<SessionUser> user);
  void Start();

  // Any thread.
  ChannelStatistics statistics() const;
  const std::shared_ptr<Loop>& loop() const { return loop_; }

  void AddHandles(netio::HandleSet& set) override;
  void OnReady(const netio::HandleSet& set) override;
  void OnTimer(uint64_t now) override;
  uint64_t NextDeadline() override;
  bool WriteBacklog() override { return out_.waiting() > 0 || state_ == State::kConnecting; }
  void Shutdown() override;

 private:
  enum class State { kWaiting, kConnecting, kOpen, kShutdown };

  void Report(ChannelState state);
  void Attempt(uint64_t now);
  void Failed(int err, uint64_t now);
  void Opened(uint64_t now);
  void Lost(uint64_t now);
  void Send(std::span<const uint8_t> bytes);
  void Flush();
  void Publish();

  std::shared_ptr<Loop> loop_;
  TcpClientConfig config_;
  std::shared_ptr<ChannelListener> callback_;
  std::shared_ptr<SessionUser> user_;
  std::unique_ptr<LinkSession> session_;
  State state_ = State::kWaiting;
  netio::TcpSocket socket_;
  // No attempt is due before Start: the loop may run the channel's timers between adding it
  // and starting it, and an attempt there would be one the retry plan never counted.
  uint64_t next_attempt_ = kNever;
  uint64_t attempt_deadline_ = kNever;
  uint32_t delay_ms_;
  OutputQueue out_;
  mutable std::mutex stats_mutex_;
  ChannelStatistics stats_;
};

}  // namespace dnp3::detail
