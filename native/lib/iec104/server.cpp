#include "iec104/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "netio/address.h"
#include "netio/clock.h"
#include "netio/error.h"
#include "netio/slots.h"

namespace iec104 {
namespace detail {
namespace {

constexpr int kLongestPollMs = 500;
constexpr int kReadsPerPass = 16;
// Received ASDUs waiting for a busy handler; beyond this the connection stops reading until
// the handler catches up (the master's own window then holds it back).
constexpr size_t kMaxWaitingAsdus = 1024;
constexpr size_t kMaxPeerText = 63;

// What the frames waiting unread on `fd` do to the link that `probe` stands for (a copy of the
// connection's machine, or a fresh one for a newcomer): a STARTDT act that leaves data
// transfer on proves a master, and so does, for a link that holds a slot, a standby link that
// was started once and keeps answering its test frames; bytes that close the link (a wrong
// start octet or length, a U frame that is not four octets with one function) refute one.
netio::Proof WalkFrames(int fd, Apci probe, bool holder, uint64_t now_ms) {
  uint8_t buf[netio::kWalkedBytes];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) probe.Receive(std::span<const uint8_t>(buf, static_cast<size_t>(n)), 0);
  if (probe.closed()) return netio::Proof::kRefuted;
  const bool shown = holder ? probe.vouched(now_ms) : probe.active();
  return shown ? netio::Proof::kShown : netio::Proof::kNone;
}

}  // namespace

class ServerConnectionCore {
 public:
  ServerConnectionCore(Server& server, netio::TcpSocket socket)
      : server_(server),
        socket_(std::move(socket)),
        peer_(socket_.PeerText().substr(0, kMaxPeerText)),
        apci_(ApciRole::kControlled, server.apci_, netio::MonotonicMs()),
        handle_(this) {}

  void Start() {
    inbound_.push_back(Work{Work::kEvent, ServerEvent::kOpened, {}});
    handler_thread_ = std::jthread([this] { HandlerLoop(); });
    io_thread_ = std::jthread([this](std::stop_token stop) { IoLoop(stop); });
  }

  void RequestStop() {
    io_thread_.request_stop();
    wake_.Wake();
  }

  void Join() {
    RequestStop();
    if (io_thread_.joinable()) io_thread_.join();
    if (handler_thread_.joinable()) handler_thread_.join();
  }

  bool finished() const { return finished_; }
  bool closing() const { return io_done_ || evicted_; }
  // What the slot rule needs to know of this connection at `now`. Proven is a link in data
  // transfer, or one whose STARTDT act waits unread, or a standby link: started once, stopped
  // again and since then kept up with test frames, as a redundant master keeps its spare links.
  // One that never started, or whose test frames went unanswered, is not.
  netio::SlotHolder Holder(uint64_t now) {
    netio::SlotHolder h;
    h.opened_ms = opened_ms_;
    std::lock_guard lock(mu_);
    if (!socket_.is_open()) {
      h.gone = true;
      return h;
    }
    const netio::PeerInput input = netio::PeekPeer(socket_.fd());
    // The probe holds the octets the machine has of a partial frame, so the walk goes on from
    // where the machine stands.
    h.proven = input.waiting
                   ? WalkFrames(socket_.fd(), apci_.Probe(), true, now) == netio::Proof::kShown
                   : apci_.vouched(now);
    h.gone = input.gone;
    h.last_active_ms = input.waiting ? now : heard_ms_;
    return h;
  }
  // Gives the slot up for a new connection: closed as by Stop, no longer counted as open; its
  // handlers see kEvicted before kClosed.
  void Evict() {
    {
      std::lock_guard lock(in_mu_);
      if (!io_done_) inbound_.push_back(Work{Work::kEvent, ServerEvent::kEvicted, {}});
    }
    in_cv_.notify_all();
    evicted_ = true;
    RequestStop();
  }

  void Enqueue(const std::shared_ptr<const std::vector<uint8_t>>& asdu, size_t limit) {
    {
      std::lock_guard lock(mu_);
      if (apci_.closed()) return;
      if (limit == 0) {
        ++server_.dropped_;
        return;
      }
      while (queue_.size() >= limit) {
        queue_.pop_front();
        ++server_.dropped_;
      }
      queue_.push_back(asdu);
    }
    wake_.Wake();
  }

  bool Send(const Asdu& asdu) {
    std::unique_lock lock(mu_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max(server_.apci_.t1, 0));
    while (!apci_.CanSend()) {
      if (apci_.closed()) return false;
      if (window_cv_.wait_until(lock, deadline) == std::cv_status::timeout && !apci_.CanSend()) {
        return false;
      }
    }
    apci_.SendAsdu(asdu.bytes(), netio::MonotonicMs());
    Flush();
    const bool left = !apci_.pending_output().empty();
    lock.unlock();
    if (left) wake_.Wake();
    return true;
  }

  const std::string& peer() const { return peer_; }
  const AppLayerParameters& app() const { return server_.app_; }

 private:
  struct Work {
    enum Kind { kEvent, kAsdu } kind = kEvent;
    ServerEvent event = ServerEvent::kOpened;
    std::vector<uint8_t> asdu;
  };

  // With mu_ held.
  void Flush() {
    while (true) {
      const std::span<const uint8_t> out = apci_.pending_output();
      if (out.empty()) return;
      const ssize_t n = socket_.Write(out);
      if (n > 0) {
        apci_.OutputWritten(static_cast<size_t>(n));
      } else {
        if (n < 0) apci_.Close("the connection failed while sending");
        return;
      }
    }
  }

  // With mu_ held: queued ASDUs go out while the window allows.
  void SendQueued(uint64_t now) {
    while (apci_.CanSend() && !queue_.empty()) {
      apci_.SendAsdu(*queue_.front(), now);
      queue_.pop_front();
    }
  }

  void IoLoop(const std::stop_token& stop) {
    std::vector<uint8_t> buffer(4096);
    bool closed = false;
    while (!closed && !stop.stop_requested()) {
      int wait_ms;
      bool want_write;
      bool want_read;
      {
        std::lock_guard lock(mu_);
        const uint64_t now = netio::MonotonicMs();
        SendQueued(now);
        Flush();
        const uint64_t due = apci_.NextDueMs();
        wait_ms = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, kLongestPollMs));
        want_write = !apci_.pending_output().empty();
        want_read = !apci_.output_full();
      }
      {
        std::lock_guard lock(in_mu_);
        want_read = want_read && inbound_.size() < kMaxWaitingAsdus;
      }
      if (!want_read) wait_ms = std::min(wait_ms, 20);
      pollfd fds[2] = {
          {socket_.fd(), static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)),
           0},
          {wake_.fd(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, wait_ms);
      if (rc > 0 && fds[1].revents != 0) wake_.Drain();
      const bool readable = rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      std::vector<ApciEvent> events;
      {
        std::lock_guard lock(mu_);
        const uint64_t now = netio::MonotonicMs();
        for (int i = 0; readable && i < kReadsPerPass && !apci_.closed() && !apci_.output_full();
             ++i) {
          const ssize_t n = socket_.Read(buffer);
          if (n == 0) break;
          if (n < 0) {
            apci_.Close("the peer closed the connection");
            break;
          }
          apci_.Receive(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), now);
          heard_ms_ = now;
        }
        apci_.Tick(now);
        SendQueued(now);
        Flush();
        events = apci_.TakeEvents();
        closed = apci_.closed();
      }
      window_cv_.notify_all();
      if (!events.empty()) Deliver(std::move(events));
    }
    {
      std::lock_guard lock(mu_);
      apci_.Close("closed by this side");
      (void)apci_.TakeEvents();
      socket_.Close();
      queue_.clear();
    }
    window_cv_.notify_all();
    {
      std::lock_guard lock(in_mu_);
      inbound_.push_back(Work{Work::kEvent, ServerEvent::kClosed, {}});
      io_done_ = true;
    }
    in_cv_.notify_all();
    server_.wake_->Wake();  // a newcomer may be waiting for this slot
  }

  void Deliver(std::vector<ApciEvent> events) {
    {
      std::lock_guard lock(in_mu_);
      for (ApciEvent& e : events) {
        switch (e.kind) {
          case ApciEvent::Kind::kAsdu:
            inbound_.push_back(Work{Work::kAsdu, ServerEvent::kOpened, std::move(e.asdu)});
            break;
          case ApciEvent::Kind::kActivated:
            inbound_.push_back(Work{Work::kEvent, ServerEvent::kActivated, {}});
            break;
          case ApciEvent::Kind::kDeactivated:
            inbound_.push_back(Work{Work::kEvent, ServerEvent::kDeactivated, {}});
            break;
          case ApciEvent::Kind::kStartDtCon:
          case ApciEvent::Kind::kStopDtCon:
          case ApciEvent::Kind::kClosed:
            break;
        }
      }
    }
    in_cv_.notify_all();
  }

  void HandlerLoop() {
    while (true) {
      Work work;
      {
        std::unique_lock lock(in_mu_);
        in_cv_.wait(lock, [this] { return !inbound_.empty(); });
        work = std::move(inbound_.front());
        inbound_.pop_front();
      }
      if (work.kind == Work::kAsdu) {
        server_.HandleAsdu(handle_, Asdu::Parse(work.asdu));  // checked by the machine already
        continue;
      }
      if (server_.on_event_) server_.on_event_(handle_, work.event);
      if (work.event == ServerEvent::kClosed) break;
    }
    finished_ = true;
  }

  Server& server_;
  const uint64_t opened_ms_ = netio::MonotonicMs();
  netio::TcpSocket socket_;
  const std::string peer_;
  netio::Wakeup wake_;

  std::mutex mu_;  // apci_, queue_, socket writes
  std::condition_variable window_cv_;
  Apci apci_;
  std::deque<std::shared_ptr<const std::vector<uint8_t>>> queue_;

  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<Work> inbound_;
  std::atomic<bool> io_done_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> evicted_{false};
  uint64_t heard_ms_ = opened_ms_;  // when the master last sent anything; under mu_

  ServerConnection handle_;
  std::jthread handler_thread_;
  std::jthread io_thread_;  // last: joined first
};

}  // namespace detail

bool ServerConnection::SendAsdu(const Asdu& asdu) { return core_->Send(asdu); }

bool ServerConnection::SendActCon(const Asdu& request, bool negative) {
  Asdu answer = request;
  answer.SetCot(request.cot() == cot::kDeactivation ? cot::kDeactivationCon : cot::kActivationCon);
  answer.SetNegative(negative);
  return core_->Send(answer);
}

bool ServerConnection::SendActTerm(const Asdu& request) {
  Asdu answer = request;
  answer.SetCot(cot::kActivationTerm);
  answer.SetNegative(false);
  return core_->Send(answer);
}

const std::string& ServerConnection::peer_text() const { return core_->peer(); }

const AppLayerParameters& ServerConnection::app_parameters() const { return core_->app(); }

Server::Server(int queue_size) : queue_size_(std::max(queue_size, 0)) {}

Server::~Server() { Stop(); }

void Server::SetConnectionRequestHandler(std::function<bool(const std::string&)> handler) {
  on_request_ = std::move(handler);
}
void Server::SetConnectionEventHandler(
    std::function<void(ServerConnection&, ServerEvent)> handler) {
  on_event_ = std::move(handler);
}
void Server::SetInterrogationHandler(
    std::function<bool(ServerConnection&, const Asdu&, int)> handler) {
  on_interrogation_ = std::move(handler);
}
void Server::SetReadHandler(std::function<bool(ServerConnection&, const Asdu&, uint32_t)> handler) {
  on_read_ = std::move(handler);
}
void Server::SetClockSyncHandler(
    std::function<bool(ServerConnection&, const Asdu&, Cp56Time&)> handler) {
  on_clock_ = std::move(handler);
}
void Server::SetAsduHandler(std::function<bool(ServerConnection&, const Asdu&)> handler) {
  on_asdu_ = std::move(handler);
}

int Server::Start() {
  if (running_) return 0;
  netio::Endpoint local;
  try {
    local = netio::Resolve(local_address_, static_cast<uint16_t>(port_));
  } catch (const netio::Error&) {
    return EADDRNOTAVAIL;
  }
  try {
    wake_ = std::make_unique<netio::Wakeup>();
    // The system's longest listen queue: a burst of connects must not push a master's out.
    listener_ = netio::TcpListener::Listen(local, SOMAXCONN);
  } catch (const netio::Error& e) {
    return e.sys_errno() != 0 ? e.sys_errno() : EINVAL;
  }
  bound_port_ = listener_.local().port();
  running_ = true;
  accept_thread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return 0;
}

void Server::Stop() {
  if (accept_thread_.joinable()) {
    accept_thread_.request_stop();
    wake_->Wake();
    accept_thread_.join();
  }
  listener_.Close();
  Reap(true);
  running_ = false;
}

int Server::open_connections() const {
  std::lock_guard lock(connections_mu_);
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->closing(); }));
}

void Server::Reap(bool all) {
  std::vector<std::shared_ptr<detail::ServerConnectionCore>> done;
  {
    std::lock_guard lock(connections_mu_);
    auto keep = std::partition(connections_.begin(), connections_.end(),
                               [all](const auto& c) { return !all && !c->finished(); });
    done.assign(keep, connections_.end());
    connections_.erase(keep, connections_.end());
  }
  for (auto& c : done) c->RequestStop();
  for (auto& c : done) c->Join();
}

void Server::AcceptLoop(const std::stop_token& stop) {
  netio::WaitingRoom room;
  uint64_t wait_ms = 0;
  while (!stop.stop_requested()) {
    // While newcomers wait, look again soon: one whose STARTDT arrives, one that goes, or a
    // holder that starts data transfer is seen at the next pass.
    const uint64_t now = netio::MonotonicMs();
    const bool listen = room.Vacancies(now) > 0;
    uint64_t timeout = room.empty() ? detail::kLongestPollMs : std::min<uint64_t>(wait_ms, 50);
    if (!listen) timeout = std::min(timeout, std::max<uint64_t>(room.NextVacancyMs(now), 1));
    pollfd fds[2] = {{listen ? listener_.fd() : -1, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(timeout));
    if (rc > 0 && fds[1].revents != 0) wake_->Drain();
    Reap(false);
    // A burst of connects is taken in with one look at the room afterwards.
    const size_t batch = std::min(room.Vacancies(now), netio::WaitingRoom::kAcceptBatch);
    for (size_t i = 0; rc > 0 && (fds[0].revents & POLLIN) != 0 && i < batch; ++i) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        room.Add(netio::TcpSocket(fd), netio::MonotonicMs());
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the pending connection stays readable, so back off
        // instead of spinning on it.
        pollfd wake_only{wake_->fd(), POLLIN, 0};
        if (::poll(&wake_only, 1, 100) > 0) wake_->Drain();
      }
      break;
    }
    if (!room.empty()) wait_ms = Admit(room);
  }
}

uint64_t Server::Admit(netio::WaitingRoom& room) {
  std::shared_ptr<detail::ServerConnectionCore> evict;
  auto answer = [&](bool newcomer_proven) -> netio::SlotAnswer {
    evict.reset();
    if (open_connections() < max_connections_) return {};
    const uint64_t now = netio::MonotonicMs();
    std::lock_guard lock(connections_mu_);
    std::vector<detail::ServerConnectionCore*> holders;
    for (const auto& c : connections_) {
      if (!c->closing()) holders.push_back(c.get());
    }
    const netio::SlotTimes times{SlotGraceMs(), slot_window_ms_};
    const auto choice =
        netio::EvictionCandidate(holders.begin(), holders.end(), now, times.For(newcomer_proven),
                                 [now](detail::ServerConnectionCore* c) { return c->Holder(now); });
    if (choice.victim == holders.end()) {
      // With every slot held by a link in data transfer the newcomers are closed.
      if (choice.wait_ms > 0) return {netio::SlotAnswer::kWait, choice.wait_ms};
      return {netio::SlotAnswer::kRefuse};
    }
    for (const auto& c : connections_) {
      if (c.get() == *choice.victim) evict = c;
    }
    return {};
  };
  auto take = [&](netio::TcpSocket socket) {
    const std::string peer = socket.PeerText().substr(0, detail::kMaxPeerText);
    if (on_request_ && !on_request_(peer)) return;  // nobody gives up a slot for it
    if (evict) evict->Evict();
    auto core = std::make_shared<detail::ServerConnectionCore>(*this, std::move(socket));
    {
      std::lock_guard lock(connections_mu_);
      connections_.push_back(core);
    }
    core->Start();
  };
  const ApciParameters fresh = apci_;
  return room.Admit(
      netio::MonotonicMs(),
      [&fresh](int fd) {
        const uint64_t now = netio::MonotonicMs();
        return detail::WalkFrames(fd, Apci(ApciRole::kControlled, fresh, now), false, now);
      },
      answer, take, [](netio::TcpSocket) {});
}

uint64_t Server::SlotGraceMs() const {
  // The time a peer has to answer: a master takes its time over STARTDT within it. A master
  // whose STARTDT arrives while it waits for a slot waits for the window at most.
  return static_cast<uint64_t>(std::max(apci_.t1, 1)) * 1000;
}

void Server::Enqueue(const Asdu& asdu) {
  auto bytes =
      std::make_shared<const std::vector<uint8_t>>(asdu.bytes().begin(), asdu.bytes().end());
  std::lock_guard lock(connections_mu_);
  for (const auto& c : connections_) {
    if (!c->closing()) c->Enqueue(bytes, static_cast<size_t>(queue_size_));
  }
}

namespace {

// The request sent back with a refusing cause and the negative bit.
void Refuse(ServerConnection& connection, const Asdu& request, int cause) {
  Asdu answer = request;
  answer.SetCot(cause);
  answer.SetNegative(true);
  connection.SendAsdu(answer);
}

}  // namespace

void Server::HandleAsdu(ServerConnection& connection, const Asdu& asdu) {
  switch (asdu.type()) {
    case C_IC_NA_1:
      if (asdu.element_count() == 1 && asdu.cot() != cot::kActivation) {
        Refuse(connection, asdu, cot::kUnknownCause);
        return;
      }
      if (asdu.element_count() == 1 && on_interrogation_ &&
          on_interrogation_(connection, asdu, asdu.Element(0).qualifier)) {
        return;
      }
      break;
    case C_RD_NA_1:
      if (asdu.element_count() == 1 && asdu.cot() != cot::kRequest) {
        Refuse(connection, asdu, cot::kUnknownCause);
        return;
      }
      if (asdu.element_count() == 1 && on_read_ &&
          on_read_(connection, asdu, asdu.Element(0).ioa)) {
        return;
      }
      break;
    case C_CS_NA_1:
      if (asdu.element_count() == 1 && asdu.cot() == cot::kActivation && on_clock_) {
        InformationObject object = asdu.Element(0);
        Cp56Time time = object.time.value_or(Cp56Time{});
        const bool accepted = on_clock_(connection, asdu, time);
        Asdu answer = asdu;
        object.time = time;
        answer.SetElement(0, object);
        connection.SendActCon(answer, !accepted);
        return;
      }
      break;
    default:
      break;
  }
  if (on_asdu_ && on_asdu_(connection, asdu)) return;
  Refuse(connection, asdu, cot::kUnknownType);
}

}  // namespace iec104
