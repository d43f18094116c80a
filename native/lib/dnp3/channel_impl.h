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
  const std::shared_ptr<Loop>& loop() const { return loop_; }

  void AddHandles(netio::HandleSet& set) override;
  void OnReady(const netio::HandleSet& set) override;
  void OnTimer(uint64_t now) override;
  uint64_t NextDeadline() override;
  bool WriteBacklog() override { return !out_.empty(); }
  void Shutdown() override;

 private:
  void OnAccept(netio::TcpSocket socket);
  void CloseConnection();
  void Send(std::span<const uint8_t> bytes);
  void Flush();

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
  std::vector<uint8_t> out_;
  mutable std::mutex peer_mutex_;
  std::optional<netio::Endpoint> peer_;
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
  bool WriteBacklog() override { return !out_.empty() || state_ == State::kConnecting; }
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

  std::shared_ptr<Loop> loop_;
  TcpClientConfig config_;
  std::shared_ptr<ChannelListener> callback_;
  std::shared_ptr<SessionUser> user_;
  std::unique_ptr<LinkSession> session_;
  State state_ = State::kWaiting;
  netio::TcpSocket socket_;
  uint64_t next_attempt_ = 0;
  uint64_t attempt_deadline_ = kNever;
  uint32_t delay_ms_;
  std::vector<uint8_t> out_;
  mutable std::mutex stats_mutex_;
  ChannelStatistics stats_;
};

}  // namespace dnp3::detail
