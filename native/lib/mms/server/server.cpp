#include "mms/server/server.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>

#include "mms/iso/connection.h"
#include "mms/iso/error.h"
#include "mms/server/services.h"
#include "netio/clock.h"

namespace mms::server {
namespace {

// Connections beyond the limit that may wait at one time for their association request (which
// takes a place from an unassociated connection, or is refused).
constexpr size_t kMaxRefusing = 64;
// Connections accepted per ProcessIncoming, so that a flood cannot starve the served ones.
constexpr int kAcceptsPerPass = 16;

ServiceError Error(ErrorClass error_class, int32_t code) {
  return ServiceError{error_class, code, std::nullopt, std::nullopt};
}

}  // namespace

struct Server::Connection {
  Connection(ConnectionId id, netio::TcpSocket socket, const ServerOptions& options)
      : iso(std::move(socket), options.iso, options.max_pending_output) {
    info.id = id;
    info.peer = iso.peer_text();
  }

  iso::ServerConnection iso;
  ConnectionInfo info;
  bool refusing = false;    // beyond the limit: waits; refused unless it can take a place
  bool associated = false;  // accepted, and the connection handlers know it
  bool dropped = false;     // to be closed by the next Reap
  bool heard = false;       // the peer has sent something (or hung up)
  size_t pdu_size = 0;      // negotiated
  uint64_t associate_by = 0;  // monotonic milliseconds; 0: no limit
};

Server::Server(Vmd& vmd, ServerOptions options) : vmd_(vmd), options_(std::move(options)) {
  if (options_.max_connections < 1 || options_.max_connections > kMaxConnectionsLimit) {
    throw std::invalid_argument("max_connections must lie in 1..48");
  }
  if (options_.max_pdu_size < 64) throw std::invalid_argument("max_pdu_size must be at least 64");
  if (options_.max_nesting_level < 0) throw std::invalid_argument("negative max_nesting_level");
  if (options_.max_outstanding < 1) throw std::invalid_argument("max_outstanding must be >= 1");
  // Room for the session and presentation headers around the largest MMS PDU.
  options_.iso.max_tsdu_size =
      std::max(options_.iso.max_tsdu_size, static_cast<size_t>(options_.max_pdu_size) + 1024);
}

Server::~Server() {
  for (auto& c : connections_) c->iso.Close();
}

void Server::Start(const netio::Endpoint& local) {
  if (listener_.is_open()) throw std::logic_error("the MMS server is already listening");
  listener_ = netio::TcpListener::Listen(local);
}

void Server::Start(std::string_view host, uint16_t port) { Start(netio::Resolve(host, port)); }

void Server::Stop() {
  listener_.Close();
  std::vector<std::unique_ptr<Connection>> closing = std::move(connections_);
  connections_.clear();
  for (auto& c : closing) {
    Drop(*c);
    c->iso.Close();
  }
  for (auto& c : closing) NotifyClosed(*c);
}

bool Server::is_listening() const { return listener_.is_open(); }

netio::Endpoint Server::local_endpoint() const {
  return listener_.is_open() ? listener_.local() : netio::Endpoint{};
}

void Server::FillHandleSet(netio::HandleSet& set) const {
  set.Add(listener_);
  for (const auto& c : connections_) set.Add(c->iso.fd());
}

int Server::WaitReady(std::chrono::nanoseconds timeout, netio::Wakeup* wake) {
  std::vector<pollfd> fds;
  fds.reserve(connections_.size() + 2);
  if (listener_.is_open()) fds.push_back({listener_.fd(), POLLIN, 0});
  for (const auto& c : connections_) {
    if (c->iso.fd() < 0) continue;
    short events = POLLIN;
    if (c->iso.has_pending_output()) events |= POLLOUT;
    fds.push_back({c->iso.fd(), events, 0});
  }
  const size_t own = fds.size();
  if (wake) fds.push_back({wake->fd(), POLLIN, 0});
  if (fds.empty()) return -1;

  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout.count() >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    tsp = &ts;
  }
  int n = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (wake && fds.back().revents != 0) wake->Drain();
  int ready = 0;
  for (size_t i = 0; i < own; ++i) {
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

void Server::ProcessIncoming() {
  if (listener_.is_open()) AcceptPending();
  // Handlers cannot add connections, so the count is fixed during the loop.
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = *connections_[i];
    if (!c.dropped) Serve(c);
  }
  CloseUnassociated(netio::MonotonicMs());
  Reap();
}

void Server::CloseUnassociated(uint64_t now_mono_ms) {
  for (auto& c : connections_) {
    if (!c->associated && !c->dropped && c->associate_by != 0 && now_mono_ms >= c->associate_by) {
      Drop(*c);
    }
  }
}

void Server::AcceptPending() {
  // A failed accept still costs the kernel a socket allocation, and an idle server passes here
  // on every turn: look first whether anybody is waiting.
  pollfd listening{listener_.fd(), POLLIN, 0};
  if (::poll(&listening, 1, 0) <= 0 || !(listening.revents & POLLIN)) return;
  for (int i = 0; i < kAcceptsPerPass; ++i) {
    std::optional<netio::TcpSocket> socket = listener_.Accept();
    if (!socket) return;
    size_t served = 0, refusing = 0;
    for (const auto& c : connections_) {
      if (c->dropped) continue;
      (c->refusing ? refusing : served) += 1;
    }
    // Beyond the places a newcomer waits for its association request (see OnInitiate). When
    // too many wait, the longest-waiting one that never sent a byte makes room; a newcomer that
    // finds only talking ones waiting is closed at once.
    const bool refuse = served >= options_.max_connections;
    if (refuse && refusing >= kMaxRefusing) {
      Connection* quiet = nullptr;
      for (const auto& c : connections_) {
        if (!c->dropped && c->refusing && Silent(*c)) {
          quiet = c.get();
          break;
        }
      }
      if (!quiet) {
        socket->Close();
        continue;
      }
      Drop(*quiet);
    }
    if (options_.keepalive_idle_s > 0) {
      socket->SetKeepAlive(options_.keepalive_idle_s, options_.keepalive_interval_s);
    }
    auto c = std::make_unique<Connection>(next_connection_id_++, std::move(*socket), options_);
    c->refusing = refuse;
    if (options_.association_timeout.count() > 0) {
      c->associate_by =
          netio::MonotonicMs() + static_cast<uint64_t>(options_.association_timeout.count());
    }
    connections_.push_back(std::move(c));
  }
}

bool Server::Silent(Connection& c) {
  if (c.heard) return false;
  pollfd p{c.iso.fd(), POLLIN | POLLRDHUP, 0};
  if (c.iso.fd() >= 0 && ::poll(&p, 1, 0) > 0) {
    // Its peer has gone: as good as silent, it only waits for its close.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Input this pass has not served yet: not silent.
    c.heard = true;
    return false;
  }
  return true;
}

Server::Connection* Server::EvictionCandidate() {
  // First a connection that never sent a byte (or whose peer has gone), then the oldest one that
  // has not associated; an associated connection is never evicted.
  Connection* oldest = nullptr;
  for (const auto& c : connections_) {
    if (c->dropped || c->refusing || c->associated) continue;
    if (Silent(*c)) return c.get();
    if (!oldest) oldest = c.get();
  }
  return oldest;
}

void Server::Serve(Connection& c) {
  c.heard = true;
  try {
    for (const iso::Event& event : c.iso.OnReadable()) {
      OnEvent(c, event);
      if (c.dropped) return;
    }
    c.iso.Flush();
  } catch (const std::exception&) {
    // Whatever the peer sent that the layers refuse (or output it leaves unread) ends its
    // association, and only that one.
    Drop(c);
  }
}

void Server::OnEvent(Connection& c, const iso::Event& event) {
  switch (event.type) {
    case iso::EventType::kConnectIndication:
      OnInitiate(c, event);
      break;
    case iso::EventType::kData:
      OnData(c, event.data);
      break;
    case iso::EventType::kReleaseIndication: {
      // A Conclude may travel as the user data of the release; it is answered the same way.
      std::vector<uint8_t> answer;
      if (!event.data.empty()) {
        try {
          if (std::holds_alternative<ConcludeRequest>(Decode(event.data))) {
            answer = Encode(ConcludeResponse{});
          }
        } catch (const std::exception&) {
          // Anything else in the release is of no concern to us.
        }
      }
      c.iso.AcceptRelease(answer);
      break;
    }
    default:  // abort and disconnect: the connection is finished and goes in Reap
      break;
  }
}

void Server::OnInitiate(Connection& c, const iso::Event& event) {
  if (c.refusing) {
    // A connection that waited beyond the places asks to associate: it takes a place that has
    // become free, or that of a connection that has not associated yet, so clients that connect
    // and stay silent (or reconnect at once) cannot lock others out.
    size_t served = 0;
    for (const auto& other : connections_) {
      if (!other->dropped && !other->refusing) served++;
    }
    if (served < options_.max_connections) {
      c.refusing = false;
    } else if (Connection* evict = EvictionCandidate()) {
      Drop(*evict);
      c.refusing = false;
    }
  }
  if (c.refusing) {
    c.iso.Refuse(
        Encode(InitiateError{Error(ErrorClass::kResource, error_code::kCapabilityUnavailable)}));
    return;
  }
  std::optional<InitiateRequest> request;
  try {
    Pdu pdu = Decode(event.data);
    if (auto* r = std::get_if<InitiateRequest>(&pdu)) request = std::move(*r);
  } catch (const std::exception&) {
  }
  if (!request) {
    c.iso.Refuse(Encode(InitiateError{Error(ErrorClass::kInitiate, error_code::kOther)}));
    return;
  }
  InitiateResponse response = detail::Negotiate(*request, options_);
  c.iso.Accept(Encode(response));
  c.pdu_size = static_cast<size_t>(*response.local_detail);
  c.associated = true;
  for (const auto& handler : connection_handlers_) handler(c.info, true);
}

void Server::OnData(Connection& c, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > c.pdu_size) {
    Drop(c);
    return;
  }
  detail::RequestContext context{vmd_, read_access_handlers_, c.info, c.pdu_size};
  std::optional<std::vector<uint8_t>> answer = detail::AnswerPdu(context, bytes);
  if (answer) c.iso.Send(*answer);
}

void Server::Drop(Connection& c) {
  if (!c.dropped) {
    c.dropped = true;
    try {
      c.iso.Abort();
    } catch (const std::exception&) {
      // Too much output already waits for this peer; closing is all that is left.
    }
  }
}

void Server::Reap() {
  std::vector<std::unique_ptr<Connection>> closing;
  auto done = [](const std::unique_ptr<Connection>& c) { return c->dropped || c->iso.finished(); };
  for (auto& c : connections_) {
    if (done(c)) closing.push_back(std::move(c));
  }
  if (closing.empty()) return;
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return !c; });
  for (auto& c : closing) {
    c->iso.Flush();
    c->iso.Close();
  }
  for (auto& c : closing) NotifyClosed(*c);
}

void Server::NotifyClosed(Connection& c) {
  if (!c.associated) return;
  c.associated = false;
  for (const auto& handler : connection_handlers_) handler(c.info, false);
}

void Server::RunPeriodicTasks(uint64_t now_ms) {
  // A task may add or remove tasks (itself included): removals wait for the end of the pass,
  // and tasks added during the pass run from the next one.
  running_tasks_ = true;
  const TaskId end = next_task_id_;
  for (auto& [id, task] : tasks_) {
    if (id >= end) break;
    if (!task.removed && task.task.run) task.task.run(now_ms);
  }
  running_tasks_ = false;
  std::erase_if(tasks_, [](const auto& entry) { return entry.second.removed; });
  Reap();
}

uint64_t Server::NextDueMs(uint64_t now_ms) const {
  uint64_t due = kNoDueTime;
  // The turn that closes a connection whose association time is over.
  const uint64_t mono = netio::MonotonicMs();
  for (const auto& c : connections_) {
    if (c->associated || c->dropped || c->associate_by == 0) continue;
    due = std::min(due, now_ms + (c->associate_by > mono ? c->associate_by - mono : 0));
  }
  for (const auto& [id, task] : tasks_) {
    if (!task.removed && task.task.next_due) due = std::min(due, task.task.next_due(now_ms));
  }
  return due;
}

TaskId Server::AddPeriodicTask(PeriodicTask task) {
  TaskId id = next_task_id_++;
  tasks_.emplace(id, TaskEntry{std::move(task), false});
  return id;
}

void Server::RemovePeriodicTask(TaskId id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (running_tasks_) {
    it->second.removed = true;
  } else {
    tasks_.erase(it);
  }
}

void Server::AddConnectionHandler(ConnectionHandler handler) {
  connection_handlers_.push_back(std::move(handler));
}

void Server::AddReadAccessHandler(ReadAccessHandler handler) {
  read_access_handlers_.push_back(std::move(handler));
}

SendResult Server::SendInformationReport(ConnectionId connection, const InformationReport& report) {
  Connection* c = Find(connection);
  if (!c) return SendResult::kNoConnection;
  std::vector<uint8_t> bytes = Encode(report);
  if (bytes.size() > c->pdu_size) return SendResult::kTooLarge;
  try {
    c->iso.Send(bytes);
  } catch (const std::exception&) {
    Drop(*c);
    return SendResult::kNoConnection;
  }
  return SendResult::kSent;
}

std::vector<ConnectionInfo> Server::Connections() const {
  std::vector<ConnectionInfo> out;
  for (const auto& c : connections_) {
    if (c && c->associated && !c->dropped) out.push_back(c->info);
  }
  return out;
}

size_t Server::connection_count() const {
  return static_cast<size_t>(std::count_if(
      connections_.begin(), connections_.end(),
      [](const std::unique_ptr<Connection>& c) { return c && !c->refusing && !c->dropped; }));
}

std::optional<int32_t> Server::NegotiatedPduSize(ConnectionId connection) const {
  Connection* c = Find(connection);
  if (!c) return std::nullopt;
  return static_cast<int32_t>(c->pdu_size);
}

bool Server::HasPendingOutput(ConnectionId connection) const {
  Connection* c = Find(connection);
  return c != nullptr && c->iso.has_pending_output();
}

Server::Connection* Server::Find(ConnectionId id) const {
  for (const auto& c : connections_) {
    if (c && c->info.id == id && c->associated && !c->dropped &&
        c->iso.association().state() == iso::AssociationState::kAssociated) {
      return c.get();
    }
  }
  return nullptr;
}

}  // namespace mms::server
