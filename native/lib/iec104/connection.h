// The controlling station's side of one IEC 104 link: a TCP connection on a thread of its own
// that runs the APCI machine and calls the handlers.
//
// Configure, set the handlers, then Connect. Handlers run on the connection's thread (during
// Connect and Destroy too), one at a time in arrival order; they must not call Destroy or throw
// (an exception there ends the program). The send operations may be called from any thread and
// wait for window space up to t1. While more than Apci::kOutputBound of output waits for the
// peer, the connection reads nothing; output above the bound for t1 closes the link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "iec104/apci.h"
#include "iec104/asdu.h"
#include "iec104/socket_layer.h"
#include "iec104/types.h"

namespace iec104 {

enum class ConnectionEvent {
  kOpened = 0,
  kClosed = 1,
  kStartDtCon = 2,
  kStopDtCon = 3,
  kFailed = 4,
};

class Connection {
 public:
  Connection(std::string host, int port, std::shared_ptr<SocketLayer> layer = DefaultSocketLayer());
  ~Connection();  // Destroy
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Settings; take effect at Connect.
  void SetLocalAddress(const std::string& address, int port);
  void SetApciParameters(const ApciParameters& parameters) { apci_ = parameters; }
  const ApciParameters& apci_parameters() const { return apci_; }
  void SetOriginatorAddress(int oa) { app_.originator_address = oa; }
  const AppLayerParameters& app_parameters() const { return app_; }
  // The socket's connect time-out; without one, t0 of the APCI parameters.
  void SetConnectTimeout(int ms) { connect_timeout_ms_ = ms; }

  void SetConnectionHandler(std::function<void(ConnectionEvent)> handler);
  // Called for every received ASDU; its result is informational (the link acknowledges every
  // I frame either way).
  void SetAsduHandler(std::function<bool(const Asdu&)> handler);

  // Starts the connection's thread and blocks until the TCP connection is up (true, after
  // kOpened) or has failed (false, after kFailed). Only once per Connection.
  bool Connect();

  // STARTDT act; the confirmation arrives as kStartDtCon. False when the link is not up.
  bool SendStartDt();
  bool SendStopDt();
  // ASDU senders; false when the link is down or no window space came within t1 (at once when
  // a handler sends into a full window: its thread is the one that reads the acknowledgements).
  bool SendInterrogation(int cot, int ca, int qoi);
  bool SendCounterInterrogation(int cot, int ca, int qcc);
  bool SendClockSync(int ca, const Cp56Time& time);
  bool SendProcessCommand(int cot, int ca, uint8_t type, const InformationObject& object);
  bool SendAsdu(const Asdu& asdu);

  // Closes the link and joins the thread; kClosed fires (on that thread) when the link was
  // up. Safe to call twice.
  void Destroy();

  bool is_open() const;

 private:
  void Run(std::stop_token stop);
  void Flush();  // with mu_ held
  void Dispatch(std::vector<ApciEvent> events);

  std::string host_;
  int port_;
  std::shared_ptr<SocketLayer> layer_;
  std::string local_address_;
  int local_port_ = 0;
  ApciParameters apci_;
  AppLayerParameters app_;
  int connect_timeout_ms_ = -1;
  std::function<void(ConnectionEvent)> on_event_;
  std::function<bool(const Asdu&)> on_asdu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // connect result, window space, close
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<Apci> apci_machine_;
  bool connect_done_ = false;
  bool connect_ok_ = false;
  bool connected_ = false;
  bool started_ = false;
  std::atomic<std::thread::id> io_thread_id_;
  std::jthread thread_;
};

}  // namespace iec104
