// A threadless MMS server: the caller's thread waits for socket readiness, lets the server
// process incoming data and run its periodic tasks, and asks when it must turn next.
//
//   mms::server::Server server(vmd, options);
//   server.Start("127.0.0.1", 102);                  // throws netio::Error(kBind, kAddress...)
//   while (running) {
//     uint64_t now = netio::NowMs();
//     uint64_t due = server.NextDueMs(now);          // kNoDueTime when nothing is scheduled
//     server.WaitReady(std::chrono::milliseconds(std::min<uint64_t>(due - now, 50)), &wake);
//     server.ProcessIncoming();
//     server.RunPeriodicTasks(netio::NowMs());
//   }
//   server.Stop();
//
// Everything except the constructor runs on one thread at a time (the server thread); handlers,
// periodic tasks and the VMD are called on that thread, from inside ProcessIncoming,
// RunPeriodicTasks and Stop. Handlers and tasks may call SendInformationReport, Connections and
// the other queries, but not Start or Stop.
//
// Behaviour towards peers:
// - At most `max_connections` TCP connections are served. A connection beyond that waits; when
//   it asks to associate, it takes the place of one that has not associated yet (one that never
//   sent a byte first, else the oldest), which is closed. Only when every place is associated is
//   its association refused (an AARE rejection carrying an Initiate-ErrorPDU, class resource,
//   capability-unavailable). When too many wait, the longest-waiting silent one is closed for a
//   newcomer; when none of them is silent, the newcomer is closed at once.
// - A connection that has not completed its association within `association_timeout` is closed,
//   so that silent connections cannot hold the places; an associated one is never cut for
//   idling.
// - Initiate: the PDU size is the client's proposal capped at `max_pdu_size` (ours when the client
//   proposes none), the nesting level and outstanding-request counts likewise; the services
//   supported name exactly the services answered below.
// - Confirmed requests are answered in order: Identify, GetNameList, Read, Write,
//   GetVariableAccessAttributes (by name), GetNamedVariableListAttributes. Any other service is
//   rejected (confirmed-request, unrecognized-service); a confirmed request that does not decode
//   is rejected with its invoke id (invalid-argument), any other PDU that does not decode with a
//   pdu-error reject (invalid-pdu). Conclude is answered with a Conclude response (as data or as
//   the user data of the release).
// - Errors of a request as a whole are confirmed errors: an unknown domain, variable or list is
//   definition/object-undefined; a response that would exceed the negotiated PDU size is not sent
//   but answered with resource/other (GetNameList instead stops early with moreFollows); Read
//   and Write stop making results at the first one that passes that size, so a request that
//   names a large variable many times costs no more than one answer; a VMD failure is
//   others/other.
// - Per-item failures of Read and Write are data-access errors: a read with alternate access is
//   the VMD's to answer (object-access-unsupported unless it reaches into its arrays), a write
//   with alternate access is object-access-unsupported; a read-access handler may deny a read
//   with its own code.
// - An MMS PDU larger than the negotiated size, and anything the ISO layers refuse (garbage, a
//   bad TPKT, an oversized length, a unit out of order), aborts that association and closes its
//   connection; the other connections and the process go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mms/iso/association.h"
#include "mms/pdu.h"
#include "mms/server/vmd.h"
#include "netio/address.h"
#include "netio/handle_set.h"
#include "netio/socket.h"

namespace mms::server {

struct ServerOptions {
  // Connections served at once (1..kMaxConnectionsLimit).
  size_t max_connections = 8;
  // Longest time from accepting a connection to its association (zero: no limit).
  std::chrono::milliseconds association_timeout{2000};
  // The largest MMS PDU we send or accept, and the upper bound of the negotiation.
  int32_t max_pdu_size = 65000;
  // The nesting level of structures and arrays we announce (the client's proposal caps it).
  int32_t max_nesting_level = 10;
  // Requests outstanding in each direction that we announce (capped by the client's proposal).
  int32_t max_outstanding = 10;
  // Selectors and titles of the responder.
  iso::AssociationOptions iso;
  // TCP keep-alive on accepted connections (idle time and probe interval in seconds; 0: off).
  int keepalive_idle_s = 5;
  int keepalive_interval_s = 2;
  // Output that may wait for a peer that does not read, per connection; beyond it the
  // connection is dropped.
  size_t max_pending_output = 8 * 1024 * 1024;
};

// The number of connections one server handles at most (so that a HandleSet holds them all).
inline constexpr size_t kMaxConnectionsLimit = 48;

// "No due time" for NextDueMs and periodic tasks.
inline constexpr uint64_t kNoDueTime = std::numeric_limits<uint64_t>::max();

// Called when an association is accepted (connected true) and when it ends (false), with the same
// connection. A connection that never associates is not reported.
using ConnectionHandler = std::function<void(const ConnectionInfo& connection, bool connected)>;

// Called before every read of a named variable, also of each member of a list that is read. Any
// result other than kSuccess denies the read: that code becomes the item's access result.
using ReadAccessHandler =
    std::function<DataAccessError(const ObjectName& variable, const ConnectionInfo& connection)>;

// A periodic task: `run` is called by every RunPeriodicTasks (it decides itself what is due);
// `next_due` gives its next due time in milliseconds since the epoch, or kNoDueTime.
struct PeriodicTask {
  std::function<void(uint64_t now_ms)> run;
  std::function<uint64_t(uint64_t now_ms)> next_due;
};
using TaskId = uint64_t;

enum class SendResult {
  kSent,
  kNoConnection,  // no associated connection with that id
  kTooLarge,      // the encoded PDU exceeds the connection's negotiated size; nothing sent
};

class Server {
 public:
  // `vmd` must outlive the server. Throws std::invalid_argument for options out of range.
  explicit Server(Vmd& vmd, ServerOptions options = {});
  // Closes everything without calling any handler (call Stop first for the closed events).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening (port 0: the system chooses; see local_endpoint). `host` is a numeric
  // address or a host name. Throws netio::Error (kAddress, kBind, kSystem), and
  // std::logic_error when already listening.
  void Start(const netio::Endpoint& local);
  void Start(std::string_view host, uint16_t port);
  // Stops listening and closes every connection (associations are aborted), calling the
  // connection handlers for each associated one. Periodic tasks and handlers stay installed;
  // Start may run again.
  void Stop();
  bool is_listening() const;
  netio::Endpoint local_endpoint() const;

  // Adds the listener and every connection to `set` (readability only). A caller that waits on
  // it instead of WaitReady should still turn now and then (say every 50 ms): output that a slow
  // peer left unread moves on only when ProcessIncoming runs.
  void FillHandleSet(netio::HandleSet& set) const;
  // Waits at most `timeout` (negative: without limit) until the listener or a connection is
  // readable, a connection with pending output becomes writable, or `wake` fires. Returns the
  // number of ready sockets (0 at the time-out or on a wake), -1 on error or when there is
  // nothing to wait on.
  int WaitReady(std::chrono::nanoseconds timeout, netio::Wakeup* wake = nullptr);

  // Accepts, reads, decodes, dispatches and writes, without blocking.
  void ProcessIncoming();
  // Runs every periodic task.
  void RunPeriodicTasks(uint64_t now_ms);
  // The earliest due time of the periodic tasks, or kNoDueTime.
  uint64_t NextDueMs(uint64_t now_ms) const;

  TaskId AddPeriodicTask(PeriodicTask task);
  void RemovePeriodicTask(TaskId id);

  // Handlers are called in the order they were added. Every connection handler sees every
  // event; read-access handlers run until the first one that denies.
  void AddConnectionHandler(ConnectionHandler handler);
  void AddReadAccessHandler(ReadAccessHandler handler);

  // Sends an unconfirmed InformationReport on an associated connection.
  SendResult SendInformationReport(ConnectionId connection, const InformationReport& report);

  // The associated connections, in the order they were accepted.
  std::vector<ConnectionInfo> Connections() const;
  // All open TCP connections, associated or not (refused ones excluded).
  size_t connection_count() const;
  // The negotiated PDU size of an associated connection.
  std::optional<int32_t> NegotiatedPduSize(ConnectionId connection) const;
  // Whether output of the connection still waits for the peer's TCP to take it (false for an
  // unknown connection).
  bool HasPendingOutput(ConnectionId connection) const;

 private:
  struct Connection;

  void AcceptPending();
  void Serve(Connection& c);
  // Drops the connections whose association time is over.
  void CloseUnassociated(uint64_t now_mono_ms);
  void OnEvent(Connection& c, const iso::Event& event);
  void OnInitiate(Connection& c, const iso::Event& event);
  void OnData(Connection& c, const std::vector<uint8_t>& bytes);
  // Aborts the association (best effort) and marks the connection for closing.
  void Drop(Connection& c);
  // The connection that gives its place to a newcomer when all are taken, or nullptr.
  Connection* EvictionCandidate();
  // Whether the connection has never sent a byte (or its peer has gone).
  bool Silent(Connection& c);
  // Closes and removes finished and dropped connections, calling the handlers.
  void Reap();
  void NotifyClosed(Connection& c);
  Connection* Find(ConnectionId id) const;

  Vmd& vmd_;
  ServerOptions options_;
  netio::TcpListener listener_;
  std::vector<std::unique_ptr<Connection>> connections_;
  ConnectionId next_connection_id_ = 1;
  std::vector<ConnectionHandler> connection_handlers_;
  std::vector<ReadAccessHandler> read_access_handlers_;
  struct TaskEntry {
    PeriodicTask task;
    bool removed;
  };
  std::map<TaskId, TaskEntry> tasks_;
  TaskId next_task_id_ = 1;
  bool running_tasks_ = false;
};

}  // namespace mms::server
