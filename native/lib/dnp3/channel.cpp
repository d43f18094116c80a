#include "dnp3/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dnp3/channel_impl.h"
#include "netio/error.h"
#include "netio/socket.h"

namespace dnp3 {
namespace detail {
namespace {

// The link session that carries `user`'s stack, sending through `send`.
std::unique_ptr<LinkSession> SessionFor(std::shared_ptr<SessionUser> user, Loop& loop,
                                        LinkSession::Sender send) {
  const LinkConfig config = user->link_config();
  return std::make_unique<LinkSession>(
      config, loop, std::move(send),
      [user = std::move(user), &loop](std::span<const uint8_t> fragment) {
        user->OnFragment(fragment, loop.Now());
      });
}

// Hands what waits on the socket to the session while the output has room, and at most
// kReadPerPass bytes, so that a peer that sends without pause cannot hold the I/O thread (its
// timers, other channels and a shutdown wait for the next pass); false when the peer closed or
// the socket failed.
constexpr size_t kReadPerPass = 64 * 1024;

bool ReadInto(netio::TcpSocket& socket, LinkSession& session, const OutputQueue& out, Loop& loop) {
  uint8_t buffer[4096];
  for (size_t read = 0; read < kReadPerPass && !out.full();) {
    const ssize_t n = socket.Read(buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    read += static_cast<size_t>(n);
    session.OnBytes(std::span(buffer, static_cast<size_t>(n)), loop.Now());
  }
  return true;
}

std::string UnreadText(const std::string& peer, const OutputQueue& out, uint32_t timeout_ms) {
  return fmt::format("closed the connection of {}: {} bytes of output left unread for {} ms", peer,
                     out.waiting(), timeout_ms);
}

}  // namespace

void OutputQueue::Append(std::span<const uint8_t> bytes, uint64_t now) {
  // The front already written goes once it is at least half the buffer: each byte is copied a
  // bounded number of times, however the writes split.
  if (sent_ > 0 && sent_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(sent_));
    sent_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  Note(now);
}

bool OutputQueue::Drain(netio::TcpSocket& socket, uint64_t now) {
  bool ok = true;
  while (waiting() > 0) {
    const ssize_t n = socket.Write(std::span(data_).subspan(sent_));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    sent_ += static_cast<size_t>(n);
  }
  if (waiting() == 0) {
    data_.clear();
    sent_ = 0;
  }
  Note(now);
  return ok;
}

void OutputQueue::Release() {
  std::vector<uint8_t>().swap(data_);
  sent_ = 0;
  full_since_ = kNever;
}

void OutputQueue::Note(uint64_t now) {
  peak_ = std::max(peak_, waiting());
  if (!full()) {
    full_since_ = kNever;
  } else if (full_since_ == kNever) {
    full_since_ = now;
  }
}

ServerChannelImpl::ServerChannelImpl(std::shared_ptr<Loop> loop, netio::TcpListener listener,
                                     TcpServerConfig config,
                                     std::shared_ptr<ChannelListener> listener_callback)
    : loop_(std::move(loop)),
      listener_(std::move(listener)),
      config_(std::move(config)),
      callback_(std::move(listener_callback)),
      local_(listener_.local()) {}

void ServerChannelImpl::Report(ChannelState state) {
  if (callback_) callback_->OnStateChange(state);
}

void ServerChannelImpl::SetUser(std::shared_ptr<SessionUser> user) {
  user_ = std::move(user);
  session_ = SessionFor(user_, *loop_, [this](std::span<const uint8_t> bytes) { Send(bytes); });
  if (connection_.is_open()) {
    session_->Reset(loop_->Now());
    user_->OnOpen(session_.get(), loop_->Now());
  }
}

std::optional<netio::Endpoint> ServerChannelImpl::peer() const {
  std::lock_guard lock(peer_mutex_);
  return peer_;
}

ChannelStatistics ServerChannelImpl::statistics() const {
  std::lock_guard lock(peer_mutex_);
  return stats_;
}

void ServerChannelImpl::Publish() {
  std::lock_guard lock(peer_mutex_);
  stats_.output_peak = out_.peak();
  stats_.output_capacity = out_.capacity();
}

void ServerChannelImpl::AddHandles(netio::HandleSet& set) {
  set.Add(listener_);
  // Until a stack is on the channel its bytes wait in the socket, and while the peer leaves
  // too much output unread they wait there too.
  if (connection_.is_open() && session_ && !out_.full()) set.Add(connection_);
}

void ServerChannelImpl::OnReady(const netio::HandleSet& set) {
  if (listener_.is_open() && set.IsReadable(listener_.fd())) {
    while (auto socket = listener_.Accept()) OnAccept(std::move(*socket));
  }
  if (connection_.is_open() && session_ && set.IsReadable(connection_.fd()) &&
      !ReadInto(connection_, *session_, out_, *loop_)) {
    CloseConnection();
  }
  if (connection_.is_open() && user_ && user_->WantsClose()) {
    loop_->Log(LogLevel::kWarning,
               "closed the connection of " + peer_text_ + ": repeated malformed requests");
    CloseConnection();
  }
  Flush();
}

void ServerChannelImpl::OnAccept(netio::TcpSocket socket) {
  const auto peer = netio::PeerEndpointOf(socket.fd());
  const std::string text = peer ? peer->ToString() : "an unknown address";
  if (!peer || (config_.accept_filter && !config_.accept_filter(*peer))) {
    loop_->Log(LogLevel::kWarning, "refused a connection from " + text + ": not an allowed master");
    return;
  }
  if (connection_.is_open()) {
    if (peer->Host() != peer_host_) {
      loop_->Log(LogLevel::kWarning,
                 "refused a connection from " + text + ": another master is connected");
      return;
    }
    loop_->Log(LogLevel::kInfo,
               "a new connection from " + text + " replaces the one from " + peer_text_);
    CloseConnection();
  }
  connection_ = std::move(socket);
  peer_host_ = peer->Host();
  peer_text_ = text;
  {
    std::lock_guard lock(peer_mutex_);
    peer_ = *peer;
    ++stats_.opens;
  }
  out_.Release();
  loop_->Log(LogLevel::kInfo, "connection from " + text);
  Report(ChannelState::kOpen);
  if (session_) {
    session_->Reset(loop_->Now());
    user_->OnOpen(session_.get(), loop_->Now());
  }
}

void ServerChannelImpl::CloseConnection() {
  if (!connection_.is_open()) return;
  if (user_) user_->OnClose();
  connection_.Close();
  out_.Release();
  Publish();
  {
    std::lock_guard lock(peer_mutex_);
    peer_.reset();
    ++stats_.closes;
  }
  loop_->Log(LogLevel::kInfo, "connection from " + peer_text_ + " closed");
  Report(ChannelState::kClosed);
  if (listener_.is_open()) Report(ChannelState::kOpening);
}

void ServerChannelImpl::Send(std::span<const uint8_t> bytes) {
  if (!connection_.is_open()) return;
  out_.Append(bytes, loop_->Now());
  Flush();
}

void ServerChannelImpl::Flush() {
  if (!connection_.is_open()) return;
  if (!out_.Drain(connection_, loop_->Now())) {
    CloseConnection();
    return;
  }
  Publish();
}

void ServerChannelImpl::OnTimer(uint64_t now) {
  if (!connection_.is_open() || !user_) return;
  const uint32_t timeout_ms = user_->link_config().timeout_ms;
  if (now >= out_.UnreadDeadline(timeout_ms)) {
    loop_->Log(LogLevel::kWarning, UnreadText(peer_text_, out_, timeout_ms));
    CloseConnection();
    std::lock_guard lock(peer_mutex_);
    ++stats_.unread_closes;
    return;
  }
  session_->OnTimer(now);
  if (session_->failed()) {
    CloseConnection();
    return;
  }
  user_->OnTimer(now);
  Flush();
}

uint64_t ServerChannelImpl::NextDeadline() {
  if (!connection_.is_open() || !user_) return kNever;
  return std::min({session_->NextDeadline(), user_->NextDeadline(),
                   out_.UnreadDeadline(user_->link_config().timeout_ms)});
}

void ServerChannelImpl::Shutdown() {
  if (user_) user_->OnShutdown();
  listener_.Close();
  CloseConnection();
  Report(ChannelState::kShutdown);
  user_.reset();
  session_.reset();
  callback_.reset();
}

ClientChannelImpl::ClientChannelImpl(std::shared_ptr<Loop> loop, TcpClientConfig config,
                                     std::shared_ptr<ChannelListener> listener_callback)
    : loop_(std::move(loop)),
      config_(std::move(config)),
      callback_(std::move(listener_callback)),
      delay_ms_(config_.min_retry_ms) {}

void ClientChannelImpl::Report(ChannelState state) {
  if (callback_) callback_->OnStateChange(state);
}

void ClientChannelImpl::SetUser(std::shared_ptr<SessionUser> user) {
  user_ = std::move(user);
  session_ = SessionFor(user_, *loop_, [this](std::span<const uint8_t> bytes) { Send(bytes); });
  if (state_ == State::kOpen) {
    session_->Reset(loop_->Now());
    user_->OnOpen(session_.get(), loop_->Now());
  }
}

void ClientChannelImpl::Start() {
  next_attempt_ = loop_->Now();
  Attempt(next_attempt_);
}

ChannelStatistics ClientChannelImpl::statistics() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

void ClientChannelImpl::Publish() {
  std::lock_guard lock(stats_mutex_);
  stats_.output_peak = out_.peak();
  stats_.output_capacity = out_.capacity();
}

void ClientChannelImpl::Attempt(uint64_t now) {
  Report(ChannelState::kOpening);
  try {
    socket_ = netio::TcpSocket::ConnectAsync(config_.remote,
                                             config_.local.empty() ? nullptr : &config_.local);
  } catch (const netio::Error& e) {
    loop_->Log(LogLevel::kWarning, e.what());
    Failed(e.sys_errno() ? e.sys_errno() : EINVAL, now);
    return;
  }
  state_ = State::kConnecting;
  attempt_deadline_ = now + config_.connect_timeout_ms;
  OnTimer(now);  // a refusal the system knew at once
}

void ClientChannelImpl::Failed(int err, uint64_t now) {
  socket_.Close();
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.open_failures;
    stats_.last_open_errno = err;
  }
  loop_->Log(LogLevel::kInfo,
             "connecting to " + config_.remote.ToString() + " failed: " + std::strerror(err));
  state_ = State::kWaiting;
  next_attempt_ = now + delay_ms_;
  delay_ms_ = std::min(config_.max_retry_ms, std::max<uint32_t>(1, delay_ms_) * 2);
  Report(ChannelState::kClosed);
}

void ClientChannelImpl::Opened(uint64_t now) {
  state_ = State::kOpen;
  delay_ms_ = config_.min_retry_ms;
  out_.Release();
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.opens;
  }
  loop_->Log(LogLevel::kInfo, "connected to " + config_.remote.ToString());
  Report(ChannelState::kOpen);
  if (session_) {
    session_->Reset(now);
    user_->OnOpen(session_.get(), now);
  }
}

void ClientChannelImpl::Lost(uint64_t now) {
  if (state_ != State::kOpen) return;
  if (user_) user_->OnClose();
  socket_.Close();
  out_.Release();
  Publish();
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.closes;
  }
  loop_->Log(LogLevel::kInfo, "the connection to " + config_.remote.ToString() + " closed");
  state_ = State::kWaiting;
  next_attempt_ = now + config_.reconnect_delay_ms;
  Report(ChannelState::kClosed);
}

void ClientChannelImpl::AddHandles(netio::HandleSet& set) {
  if (state_ == State::kOpen && session_ && !out_.full()) set.Add(socket_);
}

void ClientChannelImpl::OnReady(const netio::HandleSet& set) {
  if (state_ == State::kOpen && session_ && set.IsReadable(socket_.fd()) &&
      !ReadInto(socket_, *session_, out_, *loop_)) {
    Lost(loop_->Now());
  }
  Flush();
}

void ClientChannelImpl::Send(std::span<const uint8_t> bytes) {
  if (state_ != State::kOpen) return;
  out_.Append(bytes, loop_->Now());
  Flush();
}

void ClientChannelImpl::Flush() {
  if (state_ != State::kOpen) return;
  if (!out_.Drain(socket_, loop_->Now())) {
    Lost(loop_->Now());
    return;
  }
  Publish();
}

void ClientChannelImpl::OnTimer(uint64_t now) {
  switch (state_) {
    case State::kWaiting:
      if (now >= next_attempt_) Attempt(now);
      break;
    case State::kConnecting:
      switch (socket_.CheckConnect()) {
        case netio::ConnectState::kConnected:
          Opened(now);
          break;
        case netio::ConnectState::kFailed:
          Failed(socket_.connect_error(), now);
          break;
        default:
          if (now >= attempt_deadline_) Failed(ETIMEDOUT, now);
          break;
      }
      break;
    case State::kOpen:
      if (session_) {
        const uint32_t timeout_ms = user_->link_config().timeout_ms;
        if (now >= out_.UnreadDeadline(timeout_ms)) {
          loop_->Log(LogLevel::kWarning, UnreadText(config_.remote.ToString(), out_, timeout_ms));
          Lost(now);
          std::lock_guard lock(stats_mutex_);
          ++stats_.unread_closes;
          break;
        }
        session_->OnTimer(now);
        if (session_->failed()) {
          Lost(now);
          break;
        }
        user_->OnTimer(now);
      }
      Flush();
      break;
    default:
      break;
  }
  // A stack that is not yet on the channel still runs its own timers (task start time-outs).
  if (state_ != State::kOpen && user_) user_->OnTimer(now);
}

uint64_t ClientChannelImpl::NextDeadline() {
  uint64_t next = kNever;
  if (state_ == State::kWaiting) next = next_attempt_;
  if (state_ == State::kConnecting) next = attempt_deadline_;
  if (state_ == State::kOpen && session_) {
    next = std::min(session_->NextDeadline(), out_.UnreadDeadline(user_->link_config().timeout_ms));
  }
  if (user_) next = std::min(next, user_->NextDeadline());
  return next;
}

void ClientChannelImpl::Shutdown() {
  if (state_ == State::kOpen && user_) user_->OnClose();
  if (user_) user_->OnShutdown();
  socket_.Close();
  if (state_ == State::kOpen) Report(ChannelState::kClosed);
  state_ = State::kShutdown;
  Report(ChannelState::kShutdown);
  user_.reset();
  session_.reset();
  callback_.reset();
}

}  // namespace detail

TcpClientChannel::TcpClientChannel(std::shared_ptr<detail::ClientChannelImpl> impl)
    : impl_(std::move(impl)) {}

TcpClientChannel::~TcpClientChannel() = default;

ChannelStatistics TcpClientChannel::statistics() const { return impl_->statistics(); }

std::shared_ptr<TcpClientChannel> Manager::AddTcpClient(const TcpClientConfig& config,
                                                        std::shared_ptr<ChannelListener> listener) {
  auto impl = std::make_shared<detail::ClientChannelImpl>(loop_, config, std::move(listener));
  loop_->Add(impl);
  loop_->Post([impl] { impl->Start(); });
  return std::make_shared<TcpClientChannel>(impl);
}

TcpServerChannel::TcpServerChannel(std::shared_ptr<detail::ServerChannelImpl> impl)
    : impl_(std::move(impl)) {}

TcpServerChannel::~TcpServerChannel() = default;

netio::Endpoint TcpServerChannel::local() const { return impl_->local(); }

std::optional<netio::Endpoint> TcpServerChannel::peer() const { return impl_->peer(); }

ChannelStatistics TcpServerChannel::statistics() const { return impl_->statistics(); }

std::shared_ptr<TcpServerChannel> Manager::AddTcpServer(const TcpServerConfig& config,
                                                        std::shared_ptr<ChannelListener> listener) {
  netio::TcpListener socket = netio::TcpListener::Listen(config.endpoint);
  auto impl = std::make_shared<detail::ServerChannelImpl>(loop_, std::move(socket), config,
                                                          std::move(listener));
  loop_->Add(impl);
  loop_->Post([impl] { impl->Report(ChannelState::kOpening); });
  return std::make_shared<TcpServerChannel>(impl);
}

}  // namespace dnp3
