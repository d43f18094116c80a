#include "mms/iso/connection.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <utility>

#include "mms/iso/error.h"
#include "netio/clock.h"

namespace mms::iso {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Bytes taken from one socket per OnReadable, so that one busy peer cannot starve the others.
constexpr size_t kServerReadBudget = kClientReadBudget;

bool IsTerminal(EventType t) {
  return t == EventType::kRefused || t == EventType::kReleaseConfirm || t == EventType::kAbort ||
         t == EventType::kDisconnect;
}

int PollMs(uint64_t remaining_ms) {
  return static_cast<int>(std::min<uint64_t>(remaining_ms, 1000));
}

}  // namespace

// ---- ClientConnection

ClientConnection::~ClientConnection() { Close(); }

std::vector<uint8_t> ClientConnection::Connect(const netio::Endpoint& remote,
                                               std::span<const uint8_t> initiate_request,
                                               const ClientOptions& options) {
  const uint64_t deadline = netio::MonotonicMs() + static_cast<uint64_t>(std::max<int64_t>(
                                                       0, options.connect_timeout.count()));
  {
    std::lock_guard lock(mu_);
    if (!closed_) throw IsoError(IsoErrorKind::kUsage, "already connected");
    const netio::Endpoint* local = options.local ? &*options.local : nullptr;
    socket_ = netio::TcpSocket::Connect(remote, options.connect_timeout, local);
    if (options.keepalive_idle_s > 0) {
      socket_.SetKeepAlive(options.keepalive_idle_s, options.keepalive_interval_s);
    }
    local_text_ = socket_.LocalText();
    peer_text_ = socket_.PeerText();
    if (!wake_) wake_.emplace();
    wake_->Drain();
    association_.emplace(options.iso);
    pending_.clear();
    refusal_pdu_.clear();
    write_timeout_ = options.write_timeout;
    overrun_limit_ = options.overrun_limit;
    behind_since_ms_.reset();
    closed_ = false;
    end_reported_ = false;
    association_->Connect(initiate_request);
    FlushLocked(options.connect_timeout);
  }
  for (;;) {
    uint64_t now = netio::MonotonicMs();
    if (now >= deadline) {
      Close();
      throw IsoError(IsoErrorKind::kTimeout,
                     fmt::format("no association with {} within {} ms", remote.ToString(),
                                 options.connect_timeout.count()));
    }
    auto events = Receive(std::chrono::milliseconds(deadline - now));
    for (size_t i = 0; i < events.size(); ++i) {
      Event& e = events[i];
      switch (e.type) {
        case EventType::kConnectConfirm: {
          std::lock_guard lock(mu_);
          pending_.assign(events.begin() + static_cast<ptrdiff_t>(i) + 1, events.end());
          return std::move(e.data);
        }
        case EventType::kRefused:
          refusal_pdu_ = std::move(e.data);
          Close();
          throw IsoError(IsoErrorKind::kRefused,
                         fmt::format("{} refused the association", remote.ToString()));
        case EventType::kAbort:
          Close();
          throw IsoError(IsoErrorKind::kAborted,
                         fmt::format("{} aborted the association", remote.ToString()));
        case EventType::kDisconnect:
          Close();
          throw IsoError(
              IsoErrorKind::kClosed,
              fmt::format("{} closed the connection while associating", remote.ToString()));
        default:
          break;
      }
    }
  }
}

void ClientConnection::Send(std::span<const uint8_t> mms_pdu) {
  std::lock_guard lock(mu_);
  if (closed_ || !association_) throw IsoError(IsoErrorKind::kClosed, "not connected");
  association_->Send(mms_pdu);
  FlushLocked(write_timeout_);
}

std::vector<Event> ClientConnection::Receive(std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) return std::exchange(pending_, {});
    if (closed_) {
      socket_.Close();
      if (end_reported_ || !association_) return {};
      end_reported_ = true;
      return {Event{EventType::kDisconnect, {}}};
    }
    fd = socket_.fd();
  }
  // The descriptor stays valid while we wait: Close only shuts it down, and only this thread,
  // the one that waits on it, closes it.
  netio::HandleSet set;
  set.Add(fd);
  int ready = set.WaitReady(timeout, &*wake_);
  std::lock_guard lock(mu_);
  if (closed_) {
    socket_.Close();
    if (end_reported_) return {};
    end_reported_ = true;
    return {Event{EventType::kDisconnect, {}}};
  }
  if (ready <= 0) return {};
  return ReadLocked();
}

std::vector<Event> ClientConnection::ReadLocked() {
  std::vector<Event> events;
  std::array<uint8_t, kReadChunk> buf;
  size_t taken = 0;
  bool drained = false;
  for (;;) {
    ssize_t n = socket_.Read(buf);
    if (n == 0) {
      drained = true;
      break;
    }
    std::vector<Event> got;
    try {
      if (n > 0) {
        taken += static_cast<size_t>(n);
        got = association_->Receive(std::span(buf.data(), static_cast<size_t>(n)));
      } else {
        got = association_->ReceiveEnd();
      }
      if (association_->HasOutput()) FlushLocked(write_timeout_);
    } catch (...) {
      EndLocked();
      throw;
    }
    for (auto& e : got) events.push_back(std::move(e));
    if (n < 0) {
      drained = true;  // nothing more will come
      break;
    }
    if (association_->state() == AssociationState::kClosed) break;
    // The rest waits for the next call: the caller hands these on first, and Send gets in.
    if (taken >= kClientReadBudget || events.size() >= kClientReadEvents) break;
  }
  if (association_->state() == AssociationState::kClosed) {
    bool reported = std::any_of(events.begin(), events.end(),
                                [](const Event& e) { return IsTerminal(e.type); });
    if (!reported) events.push_back({EventType::kDisconnect, {}});
    EndLocked();
    return events;
  }
  if (drained) {
    behind_since_ms_.reset();
    return events;
  }
  const uint64_t now = netio::MonotonicMs();
  if (!behind_since_ms_) behind_since_ms_ = now;
  if (now - *behind_since_ms_ >=
      static_cast<uint64_t>(std::max<int64_t>(0, overrun_limit_.count()))) {
    EndLocked();
    throw IsoError(IsoErrorKind::kOverrun,
                   fmt::format("{} sent faster than it could be read for {} ms; the association "
                               "was ended",
                               peer_text_, now - *behind_since_ms_));
  }
  return events;
}

void ClientConnection::FlushLocked(std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out = association_->TakeOutput();
  const uint64_t deadline =
      netio::MonotonicMs() + static_cast<uint64_t>(std::max<int64_t>(0, timeout.count()));
  size_t pos = 0;
  while (pos < out.size()) {
    ssize_t n = socket_.Write(std::span(out).subspan(pos));
    if (n > 0) {
      pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      CloseLocked();
      throw IsoError(IsoErrorKind::kClosed, "the connection was lost while sending");
    }
    uint64_t now = netio::MonotonicMs();
    if (now >= deadline) {
      CloseLocked();
      throw IsoError(IsoErrorKind::kTimeout,
                     fmt::format("the peer took no data for {} ms", timeout.count()));
    }
    pollfd p{socket_.fd(), POLLOUT, 0};
    ::poll(&p, 1, PollMs(deadline - now));
  }
}

void ClientConnection::Interrupt() {
  std::lock_guard lock(mu_);
  if (wake_) wake_->Wake();
}

void ClientConnection::Release() {
  std::lock_guard lock(mu_);
  if (closed_ || !association_) throw IsoError(IsoErrorKind::kClosed, "not connected");
  association_->Release();
  FlushLocked(write_timeout_);
}

void ClientConnection::Abort() {
  std::lock_guard lock(mu_);
  if (closed_ || !association_) return;
  association_->Abort();
  try {
    FlushLocked(std::chrono::milliseconds(1000));
  } catch (const IsoError&) {
    // The peer is gone or not reading: closing is all that is left.
  }
  CloseLocked();
}

void ClientConnection::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void ClientConnection::EndLocked() {
  CloseLocked();
  // Closed, not only shut down: a peer that goes on sending into what is left unread would
  // otherwise face a closed window for as long as this object lives, and never learn that the
  // association is gone. Closing with input unread resets the connection.
  socket_.Close();
  end_reported_ = true;
}

void ClientConnection::CloseLocked() {
  if (!closed_) {
    socket_.Shutdown();
    closed_ = true;
  }
  if (wake_) wake_->Wake();
}

bool ClientConnection::is_open() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

bool ClientConnection::behind() const {
  std::lock_guard lock(mu_);
  if (behind_since_ms_ || !pending_.empty()) return true;
  if (closed_ || socket_.fd() < 0) return false;
  pollfd p{socket_.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

AssociationState ClientConnection::state() const {
  std::lock_guard lock(mu_);
  return association_ ? association_->state() : AssociationState::kIdle;
}

PeerInfo ClientConnection::peer() const {
  std::lock_guard lock(mu_);
  return association_ ? association_->peer() : PeerInfo{};
}

// ---- ServerConnection

ServerConnection::ServerConnection(netio::TcpSocket socket, AssociationOptions options,
                                   size_t max_pending_output)
    : socket_(std::move(socket)),
      association_(std::move(options)),
      max_pending_output_(max_pending_output),
      peer_text_(socket_.PeerText()) {}

std::vector<Event> ServerConnection::OnReadable() {
  std::vector<Event> events;
  std::array<uint8_t, kReadChunk> buf;
  size_t taken = 0;
  while (taken < kServerReadBudget && !socket_gone_) {
    ssize_t n = socket_.Read(buf);
    if (n == 0) break;
    std::vector<Event> got;
    if (n < 0) {
      socket_gone_ = true;
      got = association_.ReceiveEnd();
    } else {
      taken += static_cast<size_t>(n);
      got = association_.Receive(std::span(buf.data(), static_cast<size_t>(n)));
    }
    for (auto& e : got) events.push_back(std::move(e));
  }
  Queue();
  return events;
}

void ServerConnection::Accept(std::span<const uint8_t> initiate_response) {
  association_.Accept(initiate_response);
  Queue();
}

void ServerConnection::Refuse(std::span<const uint8_t> mms_pdu) {
  association_.Refuse(mms_pdu);
  Queue();
}

void ServerConnection::Send(std::span<const uint8_t> mms_pdu) {
  association_.Send(mms_pdu);
  Queue();
}

void ServerConnection::AcceptRelease(std::span<const uint8_t> user_data) {
  association_.AcceptRelease(user_data);
  Queue();
}

void ServerConnection::Abort() {
  association_.Abort();
  Queue();
}

void ServerConnection::Queue() {
  if (association_.HasOutput()) {
    std::vector<uint8_t> out = association_.TakeOutput();
    if (socket_gone_) return;
    if (output_.size() - output_pos_ + out.size() > max_pending_output_) {
      throw IsoError(IsoErrorKind::kTooLarge, fmt::format("{} leaves more than {} octets unread",
                                                          peer_text_, max_pending_output_));
    }
    output_.insert(output_.end(), out.begin(), out.end());
  }
  Flush();
}

bool ServerConnection::Flush() {
  while (output_pos_ < output_.size() && !socket_gone_) {
    ssize_t n = socket_.Write(std::span(output_).subspan(output_pos_));
    if (n == 0) break;
    if (n < 0) {
      socket_gone_ = true;
      break;
    }
    output_pos_ += static_cast<size_t>(n);
  }
  if (socket_gone_ || output_pos_ == output_.size()) {
    output_.clear();
    output_pos_ = 0;
  } else if (output_pos_ > 64 * 1024) {
    output_.erase(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(output_pos_));
    output_pos_ = 0;
  }
  return output_.empty();
}

bool ServerConnection::finished() const {
  return socket_gone_ || (association_.state() == AssociationState::kClosed && output_.empty());
}

}  // namespace mms::iso
