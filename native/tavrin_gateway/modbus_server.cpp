#include "tavrin_gateway/modbus_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netio/address.h"
#include "netio/clock.h"
#include "netio/error.h"
#include "netio/handle_set.h"
#include "netio/slots.h"
#include "netio/socket.h"
#include "scadacommon/allowed.h"
#include "tavrin_gateway/listen.h"
#include "tavrin_gateway/modbus_map.h"

namespace tavrin_gateway {
namespace {

using nlohmann::json;

enum class ReadOutcome { kDone, kClosed, kTimedOut };

// What the accept thread needs to know of a connection to choose one to evict: written by the
// connection's thread, read by the accept thread.
struct Activity {
  explicit Activity(uint64_t now) : opened_ms(now), last_ms(now) {}
  const uint64_t opened_ms;         // the accept
  std::atomic<uint64_t> last_ms;    // the last byte received, or the accept
  std::atomic<bool> proven{false};  // a request the server serves has been read whole
  // Held over each read and its note, so that what waits in the socket is walked from a frame's
  // start only: bytes of a frame half read would pass for a header.
  std::mutex read_mu;
  bool mid_frame = false;  // part of a frame has been read; under read_mu
};

class ModbusServer : public ProtocolServer {
 public:
  ModbusServer(PointTable& table, CommandRouter& router, ModbusServerOptions options)
      : handler_(table, router), router_(router), options_(options) {}
  ~ModbusServer() override { Stop(); }

  json Start(const json& settings) override;
  void ValuesChanged(const std::vector<GatewayPoint>&) override {}
  void Stop() override;

 private:
  struct Connection {
    std::shared_ptr<netio::TcpSocket> socket;
    std::shared_ptr<Activity> activity;
    std::string peer;
    std::thread thread;
    bool evicted = false;  // its slot went to a newcomer; its thread is ending
    bool finished = false;
  };

  void AcceptLoop();
  void Serve(std::shared_ptr<netio::TcpSocket> socket, std::shared_ptr<Activity> activity,
             std::string peer);
  ReadOutcome ReadExact(netio::TcpSocket& socket, Activity& activity, uint8_t* out, size_t n,
                        uint64_t& frame_deadline);
  bool WriteAll(netio::TcpSocket& socket, const std::vector<uint8_t>& frame);
  void JoinFinished();  // under conn_mu_
  // Under conn_mu_: serves, refuses or drops the newcomers waiting in `room` as the slots allow;
  // returns how long to wait at most before the next pass (0 when none waits).
  uint64_t Admit(netio::WaitingRoom& room);
  // Whether this server serves a request for `unit` (other units get exception 11).
  bool UnitServed(uint8_t unit) const { return unit_id_ == 0 || unit == 0 || unit == unit_id_; }
  // The whole frames waiting unread on `fd`, walked as Serve reads them.
  netio::Proof WalkRequests(int fd) const;
  // Whether a request the server serves waits unread on a holder's socket, seen from a frame's
  // start (its thread may still be reporting the connection, or be between two frames).
  bool RequestWaiting(Activity& activity, int fd) const;

  ModbusHandler handler_;
  CommandRouter& router_;
  ModbusServerOptions options_;
  netio::TcpListener listener_;
  std::unique_ptr<netio::Wakeup> wake_;
  std::atomic<bool> running_{false};
  std::thread accept_thread_;
  std::mutex conn_mu_;
  std::list<Connection> connections_;  // open ones have a socket
  int open_ = 0;                       // open connections that hold a slot (not evicted)
  int64_t unit_id_ = 1;
  int64_t max_connections_ = 4;
  std::string allowed_;
};

json ModbusServer::Start(const json& settings) {
  handler_.CheckRegisters();
  const std::string bind = settings.value("bind", std::string("127.0.0.1"));
  const int64_t port = settings.value("port", int64_t{502});
  const int64_t unit = settings.value("unit_id", int64_t{1});
  if (static_cast<uint64_t>(unit) > 255) throw std::runtime_error("Unit ID must be 0 to 255");
  max_connections_ = settings.value("max_connections", int64_t{4});
  allowed_ = settings.value("allowed", std::string());
  unit_id_ = unit;
  in_addr probe{};
  if (inet_pton(AF_INET, bind.c_str(), &probe) != 1) {
    throw std::runtime_error("Listen address " + bind + " is not an IPv4 address");
  }
  const uint16_t wire_port = static_cast<uint16_t>(port);
  try {
    // The system's longest listen queue: a burst of connects must not push a master's out.
    listener_ = netio::TcpListener::Listen(netio::ParseEndpoint(bind, wire_port), SOMAXCONN);
  } catch (const netio::Error& e) {
    throw std::runtime_error(DescribeListenError(bind, static_cast<int32_t>(port), e.sys_errno()));
  }
  wake_ = std::make_unique<netio::Wakeup>();
  running_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return json{{"protocol", "modbus"}, {"bind", bind}, {"port", port}, {"unit_id", unit}};
}

void ModbusServer::Stop() {
  if (!running_.exchange(false)) return;
  if (wake_) wake_->Wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.Close();
  std::list<Connection> all;
  {
    std::lock_guard lock(conn_mu_);
    // Shutting down wakes each connection thread at its next wait; the descriptor stays valid
    // until the thread is joined, so its number cannot be reused under it.
    for (Connection& c : connections_) {
      if (c.socket) c.socket->Shutdown();
    }
    all.swap(connections_);
  }
  for (Connection& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void ModbusServer::JoinFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ModbusServer::AcceptLoop() {
  netio::WaitingRoom room;
  uint64_t wait_ms = 0;
  while (running_) {
    // While newcomers wait, look again soon: one whose request arrives, one that goes, or a
    // holder that proves itself is seen at the next pass.
    const uint64_t now = netio::MonotonicMs();
    const bool listen = room.Vacancies(now) > 0;
    uint64_t timeout = room.empty() ? 1000 : std::min<uint64_t>(wait_ms, 50);
    if (!listen) timeout = std::min(timeout, std::max<uint64_t>(room.NextVacancyMs(now), 1));
    pollfd fds[2] = {{listen ? listener_.fd() : -1, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(timeout));
    if (!running_) break;
    if (rc > 0 && fds[1].revents != 0) wake_->Drain();
    // A burst of connects is taken in with one look at the room afterwards.
    const size_t batch = std::min(room.Vacancies(now), netio::WaitingRoom::kAcceptBatch);
    for (size_t i = 0; rc > 0 && (fds[0].revents & POLLIN) != 0 && i < batch; ++i) {
      std::optional<netio::TcpSocket> accepted = listener_.Accept();
      if (!accepted) {
        // Out of descriptors or memory (the first was announced): the pending connection stays
        // readable, so back off instead of spinning on it. Later ones: none left.
        pollfd wake_only{wake_->fd(), POLLIN, 0};
        if (i == 0) ::poll(&wake_only, 1, 100);
        break;
      }
      const std::optional<netio::Endpoint> remote = netio::PeerEndpointOf(accepted->fd());
      if (scadacommon::AddressAllowed(allowed_, remote ? remote->Host() : std::string())) {
        room.Add(std::move(*accepted), netio::MonotonicMs());
      } else {
        router_.EmitTraffic(
            "rx", accepted->PeerText(),
            "connection refused: only the allowed SCADA address " + allowed_ + " may connect");
      }
    }
    if (room.empty()) continue;
    std::lock_guard lock(conn_mu_);
    JoinFinished();
    if (!running_) break;
    wait_ms = Admit(room);
  }
}

netio::Proof ModbusServer::WalkRequests(int fd) const {
  uint8_t buf[netio::kWalkedBytes];
  const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  for (size_t at = 0; at + 4 <= n;) {
    const uint8_t* f = buf + at;
    if (((f[2] << 8) | f[3]) != 0) return netio::Proof::kRefuted;
    if (at + 6 > n) break;
    const int length = (f[4] << 8) | f[5];
    if (length < 2 || length > 254) return netio::Proof::kRefuted;
    if (at + 6 + static_cast<size_t>(length) > n) break;
    const std::span<const uint8_t> pdu(f + 7, static_cast<size_t>(length) - 1);
    if (UnitServed(f[6]) && ModbusHandler::Serves(pdu)) return netio::Proof::kShown;
    at += 6 + static_cast<size_t>(length);
  }
  return netio::Proof::kNone;
}

bool ModbusServer::RequestWaiting(Activity& activity, int fd) const {
  std::lock_guard lock(activity.read_mu);
  return !activity.mid_frame && WalkRequests(fd) == netio::Proof::kShown;
}

uint64_t ModbusServer::Admit(netio::WaitingRoom& room) {
  auto answer = [this](bool newcomer_proven) -> netio::SlotAnswer {
    if (open_ < max_connections_) return {};
    const uint64_t now = netio::MonotonicMs();
    std::vector<Connection*> holders;
    for (Connection& c : connections_) {
      if (c.socket && !c.evicted) holders.push_back(&c);
    }
    // A request waiting unread counts as proof (its thread may still be reporting the
    // connection); other bytes waiting count as heard now.
    const netio::SlotTimes times{static_cast<uint64_t>(options_.slot_grace.count()),
                                 static_cast<uint64_t>(options_.slot_window.count())};
    const auto choice = netio::EvictionCandidate(
        holders.begin(), holders.end(), now, times.For(newcomer_proven),
        [this, now](const Connection* c) {
          const netio::PeerInput input = netio::PeekPeer(c->socket->fd());
          netio::SlotHolder h;
          h.proven = c->activity->proven.load() || RequestWaiting(*c->activity, c->socket->fd());
          h.gone = input.gone;
          h.opened_ms = c->activity->opened_ms;
          h.last_active_ms = input.waiting ? now : c->activity->last_ms.load();
          return h;
        });
    if (choice.victim == holders.end()) {
      if (choice.wait_ms > 0) return {netio::SlotAnswer::kWait, choice.wait_ms};
      return {netio::SlotAnswer::kRefuse};
    }
    Connection& victim = **choice.victim;
    victim.evicted = true;
    --open_;
    router_.EmitTraffic("rx", victim.peer,
                        "no complete request yet: connection closed to free the slot for another "
                        "master");
    // Its thread wakes at the end of the stream, ends and closes the descriptor.
    victim.socket->Shutdown();
    return {};
  };
  auto take = [this](netio::TcpSocket accepted) {
    auto socket = std::make_shared<netio::TcpSocket>(std::move(accepted));
    const std::string peer = socket->PeerText();
    ++open_;
    Connection& c = connections_.emplace_back();
    c.socket = socket;
    c.activity = std::make_shared<Activity>(netio::MonotonicMs());
    c.peer = peer;
    c.thread =
        std::thread([this, socket, activity = c.activity, peer] { Serve(socket, activity, peer); });
  };
  auto refuse = [this](netio::TcpSocket socket) {
    router_.EmitTraffic("rx", socket.PeerText(),
                        "connection refused: the connection limit is reached");
  };
  return room.Admit(
      netio::MonotonicMs(), [this](int fd) { return WalkRequests(fd); }, answer, take, refuse);
}

// `frame_deadline` is when the frame being read must be whole: 0 until its first byte, whose
// arrival sets it to that time plus the idle time-out; until then the wait for that byte is the
// idle time-out. A frame sent a byte at a time thus cannot hold its slot for longer than that.
ReadOutcome ModbusServer::ReadExact(netio::TcpSocket& socket, Activity& activity, uint8_t* out,
                                    size_t n, uint64_t& frame_deadline) {
  const uint64_t idle = static_cast<uint64_t>(options_.idle_timeout.count());
  uint64_t until = frame_deadline != 0 ? frame_deadline : netio::MonotonicMs() + idle;
  size_t got = 0;
  while (got < n) {
    ssize_t r;
    {
      std::lock_guard lock(activity.read_mu);
      r = socket.Read(std::span<uint8_t>(out + got, n - got));
      if (r > 0) activity.mid_frame = true;
    }
    if (r > 0) {
      got += static_cast<size_t>(r);
      const uint64_t now = netio::MonotonicMs();
      activity.last_ms = now;
      if (frame_deadline == 0) until = frame_deadline = now + idle;
      continue;
    }
    if (r < 0) return ReadOutcome::kClosed;
    const uint64_t now = netio::MonotonicMs();
    if (now >= until) return ReadOutcome::kTimedOut;
    pollfd p{socket.fd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(until - now, 60'000)));
    if (rc < 0 && errno != EINTR) return ReadOutcome::kClosed;
  }
  return ReadOutcome::kDone;
}

bool ModbusServer::WriteAll(netio::TcpSocket& socket, const std::vector<uint8_t>& frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t w =
        socket.Write(std::span<const uint8_t>(frame.data() + sent, frame.size() - sent));
    if (w < 0) return false;
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    pollfd p{socket.fd(), POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(options_.idle_timeout.count()));
    if (rc == 0 || !running_) return false;
  }
  return true;
}

void ModbusServer::Serve(std::shared_ptr<netio::TcpSocket> socket,
                         std::shared_ptr<Activity> activity, std::string peer) {
  router_.EmitClient("open", peer);
  router_.EmitTraffic("rx", peer, "Master connected");
  bool timed_out = false;
  while (running_) {
    uint8_t header[7];
    uint64_t frame_deadline = 0;
    ReadOutcome got = ReadExact(*socket, *activity, header, sizeof header, frame_deadline);
    if (got != ReadOutcome::kDone) {
      timed_out = got == ReadOutcome::kTimedOut;
      break;
    }
    const uint16_t protocol = static_cast<uint16_t>((header[2] << 8) | header[3]);
    const uint16_t length = static_cast<uint16_t>((header[4] << 8) | header[5]);
    if (protocol != 0 || length < 2 || length > 254) {
      router_.EmitTraffic("rx", peer, "invalid MBAP header: connection closed");
      break;
    }
    std::vector<uint8_t> pdu(length - 1u);
    got = ReadExact(*socket, *activity, pdu.data(), pdu.size(), frame_deadline);
    if (got != ReadOutcome::kDone) {
      timed_out = got == ReadOutcome::kTimedOut;
      break;
    }
    const uint8_t unit = header[6];
    {
      // Only a request this server serves proves a master: another unit's, or a function it
      // does not serve, is answered with an exception and proves nothing.
      std::lock_guard lock(activity->read_mu);
      if (UnitServed(unit) && ModbusHandler::Serves(pdu)) activity->proven = true;
      activity->mid_frame = false;
    }
    ModbusAnswer answer;
    if (!UnitServed(unit)) {
      answer = {{static_cast<uint8_t>(pdu[0] | 0x80), 11},
                "request for unit " + std::to_string(unit) + ", this gateway is unit " +
                    std::to_string(unit_id_) + " (exception 11)"};
    } else {
      answer = handler_.HandlePdu(pdu, peer);
    }
    router_.EmitTraffic("rx", peer, answer.text);
    std::vector<uint8_t> frame(header, header + 7);
    const size_t len = answer.pdu.size() + 1;
    frame[2] = 0;
    frame[3] = 0;
    frame[4] = static_cast<uint8_t>(len >> 8);
    frame[5] = static_cast<uint8_t>(len & 0xFF);
    frame.insert(frame.end(), answer.pdu.begin(), answer.pdu.end());
    if (!WriteAll(*socket, frame)) break;
  }
  if (timed_out && running_) {
    router_.EmitTraffic("rx", peer,
                        "no request for " + std::to_string(options_.idle_timeout.count() / 1000) +
                            " s: connection closed to free the slot for another master");
  }
  {
    std::lock_guard lock(conn_mu_);
    for (Connection& c : connections_) {
      if (c.socket == socket) {
        // Closed here while the server runs; after a stop the stopping thread owns the close.
        if (running_) socket->Close();
        c.socket.reset();
        if (!c.evicted) --open_;
      }
    }
  }
  router_.EmitClient("closed", peer);
  router_.EmitTraffic("rx", peer, "Master disconnected");
  {
    std::lock_guard lock(conn_mu_);
    for (Connection& c : connections_) {
      if (c.thread.get_id() == std::this_thread::get_id()) c.finished = true;
    }
  }
  wake_->Wake();  // a newcomer may be waiting for this slot
}

}  // namespace

std::unique_ptr<ProtocolServer> MakeModbusServer(PointTable& table, CommandRouter& router,
                                                 ModbusServerOptions options) {
  return std::make_unique<ModbusServer>(table, router, options);
}

}  // namespace tavrin_gateway
