// The controlled station's side: a TCP server for several masters at once. Every connection is
// its own redundancy group (its own queue; all may be in data transfer at the same time) and
// has two threads: an I/O thread that runs the APCI machine and its timers, and a handler
// thread that calls the handlers. A handler may block (a forwarded command waits up to 15 s)
// without stopping acknowledgements or test frames; that master's next ASDUs wait for it.
// Handlers are set before Start and must not call Stop or throw. Received ASDUs waiting for a busy
// handler are bounded: past 1024 the connection stops reading until the handler catches up.
// Output a master leaves unread is bounded too: past Apci::kOutputBound the connection stops
// reading, and it closes when the output stays above the bound for t1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec104/apci.h"
#include "iec104/asdu.h"
#include "iec104/types.h"
#include "netio/handle_set.h"
#include "netio/slots.h"
#include "netio/socket.h"

namespace iec104 {

// kEvicted: the connection gives its slot up to a newcomer (its kClosed follows).
enum class ServerEvent { kOpened = 0, kClosed = 1, kActivated = 2, kDeactivated = 3, kEvicted = 4 };

namespace detail {
class ServerConnectionCore;
}

// One master's connection as the handlers see it; valid for the duration of a handler call.
// The send operations wait up to t1 for data transfer and window space and return false when
// none came or the link closed.
class ServerConnection {
 public:
  explicit ServerConnection(detail::ServerConnectionCore* core) : core_(core) {}

  bool SendAsdu(const Asdu& asdu);
  // The request sent back as its confirmation: cause 7 (9 for a deactivation), P/N as given.
  bool SendActCon(const Asdu& request, bool negative);
  // The request sent back with cause 10.
  bool SendActTerm(const Asdu& request);
  // The master's "ip:port" (at most 63 characters).
  const std::string& peer_text() const;
  const AppLayerParameters& app_parameters() const;

 private:
  detail::ServerConnectionCore* core_;
};

class Server {
 public:
  // `queue_size`: ASDUs each connection's queue holds; a full queue drops its oldest.
  explicit Server(int queue_size = 100);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings; take effect at Start.
  void SetLocalAddress(const std::string& address) { local_address_ = address; }
  void SetLocalPort(int port) { port_ = port; }
  // Most connections open at once. When all are taken, a new connection takes the slot of the
  // one silent for longest among those not in data transfer (never started, or stopped again)
  // and older than a grace period of t1; while all such are younger, the new connection waits
  // for its turn. One whose STARTDT act has arrived already goes first and may take the slot
  // of any of them older than the slot window. When every slot holds a link in data transfer,
  // it is closed once it has waited the room's shortest stay (netio::WaitingRoom).
  void SetMaxOpenConnections(int count) { max_connections_ = count; }
  // How long after its connect a link not in data transfer keeps its slot also against a
  // newcomer whose STARTDT has arrived (never longer than t1): a master that starts within it
  // keeps its slot, however often other peers connect with a STARTDT.
  void SetSlotWindowMs(uint64_t ms) { slot_window_ms_ = ms; }
  ApciParameters& connection_parameters() { return apci_; }
  AppLayerParameters& app_parameters() { return app_; }

  // "ip:port" of a new TCP connection → accept (true) or close it.
  void SetConnectionRequestHandler(std::function<bool(const std::string&)> handler);
  void SetConnectionEventHandler(std::function<void(ServerConnection&, ServerEvent)> handler);
  // C_IC_NA_1 with cause 6 → handled; false passes it to the ASDU handler.
  void SetInterrogationHandler(
      std::function<bool(ServerConnection&, const Asdu&, int qoi)> handler);
  // C_RD_NA_1 with cause 5 → handled; false passes it to the ASDU handler.
  void SetReadHandler(std::function<bool(ServerConnection&, const Asdu&, uint32_t ioa)> handler);
  // C_CS_NA_1 with cause 6: the handler may rewrite the time; the layer confirms with the
  // time as the handler left it, positive when it returned true.
  void SetClockSyncHandler(std::function<bool(ServerConnection&, const Asdu&, Cp56Time&)> handler);
  // Every other ASDU; false (or no handler) makes the layer answer cause 44, negative.
  void SetAsduHandler(std::function<bool(ServerConnection&, const Asdu&)> handler);

  // Listens and starts accepting: 0, or the errno of the failed bind or listen
  // (EADDRNOTAVAIL for a local address that is not an address).
  int Start();
  bool IsRunning() const { return running_; }
  // Closes every connection (their handlers see kClosed) and stops listening. Waits for the
  // handlers that are running.
  void Stop();

  // Copies the ASDU into every open connection's queue; never blocks on the network.
  void Enqueue(const Asdu& asdu);
  // ASDUs dropped from full queues since Start.
  uint64_t dropped() const { return dropped_; }
  int open_connections() const;
  const std::string& local_address() const { return local_address_; }
  // The bound port (the system's choice when 0 was set), once started.
  int port() const { return bound_port_; }

 private:
  friend class detail::ServerConnectionCore;
  void AcceptLoop(const std::stop_token& stop);
  void Reap(bool all);
  // Serves, closes or drops the newcomers waiting in `room` as the slots allow; returns how
  // long to wait at most before the next pass (0 when none waits).
  uint64_t Admit(netio::WaitingRoom& room);
  uint64_t SlotGraceMs() const;
  void HandleAsdu(ServerConnection& connection, const Asdu& asdu);

  int queue_size_;
  std::string local_address_ = "0.0.0.0";
  int port_ = 2404;
  int bound_port_ = 0;
  int max_connections_ = 10;
  uint64_t slot_window_ms_ = 1000;
  ApciParameters apci_;
  AppLayerParameters app_;
  std::function<bool(const std::string&)> on_request_;
  std::function<void(ServerConnection&, ServerEvent)> on_event_;
  std::function<bool(ServerConnection&, const Asdu&, int)> on_interrogation_;
  std::function<bool(ServerConnection&, const Asdu&, uint32_t)> on_read_;
  std::function<bool(ServerConnection&, const Asdu&, Cp56Time&)> on_clock_;
  std::function<bool(ServerConnection&, const Asdu&)> on_asdu_;

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> dropped_{0};
  netio::TcpListener listener_;
  std::unique_ptr<netio::Wakeup> wake_;
  mutable std::mutex connections_mu_;
  std::vector<std::shared_ptr<detail::ServerConnectionCore>> connections_;
  std::jthread accept_thread_;
};

}  // namespace iec104
