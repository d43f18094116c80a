// TCP channels of a manager: the server channel an outstation listens on, and (for the
// master) the client channel that keeps connecting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dnp3/manager.h"
#include "dnp3/names.h"
#include "netio/address.h"

namespace dnp3 {

struct OutstationConfig;
class Outstation;
class CommandHandler;
struct MasterConfig;
class Master;
class MeasurementHandler;

namespace detail {
class ServerChannelImpl;
class ClientChannelImpl;
}  // namespace detail

// Hears a channel's states, on the I/O thread.
class ChannelListener {
 public:
  virtual ~ChannelListener() = default;
  virtual void OnStateChange(ChannelState state) = 0;
};

struct TcpServerConfig {
  netio::Endpoint endpoint;  // where to listen (port 0: the system chooses)
  // Decides on each connection by the peer's address; empty accepts everyone.
  std::function<bool(const netio::Endpoint& peer)> accept_filter;
};

struct ChannelStatistics {
  uint64_t open_failures = 0;  // failed connection attempts
  int last_open_errno = 0;     // of the last failed attempt (ECONNREFUSED, ETIMEDOUT, ...)
  uint64_t opens = 0;
  uint64_t closes = 0;  // open connections that ended
  // Output: the most bytes that ever waited for a peer to read, the buffer's reserved bytes
  // now (0 once a connection has ended), and connections closed because the peer read nothing.
  uint64_t output_peak = 0;
  uint64_t output_capacity = 0;
  uint64_t unread_closes = 0;
};

// Serves one master at a time. States: OPENING while listening without a master, OPEN while a
// master is connected, CLOSED when its connection ends (then OPENING again), SHUTDOWN at the
// end. A connection while a master is connected replaces it only when it comes from the same
// IP address (a master reconnecting after a dead link); one from another address is closed at
// once with a warning. A connection whose keep-alive goes unanswered within the link time-out
// is closed, so a peer that connects and answers nothing cannot keep the master out.
class TcpServerChannel {
 public:
  explicit TcpServerChannel(std::shared_ptr<detail::ServerChannelImpl> impl);
  ~TcpServerChannel();

  // The channel's one outstation; a second call throws std::logic_error.
  std::shared_ptr<Outstation> AddOutstation(const OutstationConfig& config,
                                            std::shared_ptr<CommandHandler> handler);
  // The bound address (with the port the system chose).
  netio::Endpoint local() const;
  // The connected master's address, nullopt when none.
  std::optional<netio::Endpoint> peer() const;
  // Connections and output (the fields of open attempts stay 0).
  ChannelStatistics statistics() const;

 private:
  std::shared_ptr<detail::ServerChannelImpl> impl_;
  std::mutex stack_mutex_;
  bool has_stack_ = false;
};

struct TcpClientConfig {
  netio::Endpoint remote;
  netio::Endpoint local;            // empty: any address ("0.0.0.0") and a port the system chooses
  uint32_t min_retry_ms = 1000;     // after a failed attempt, doubling ...
  uint32_t max_retry_ms = 10000;    // ... up to this
  uint32_t reconnect_delay_ms = 0;  // after an open connection was lost
  uint32_t connect_timeout_ms = 10000;  // an attempt that gets no answer fails after this
};

// Connects, and keeps reconnecting until shutdown. States: OPENING at each attempt, OPEN when
// it succeeds, CLOSED after a failed attempt or a lost connection, SHUTDOWN at the end.
class TcpClientChannel {
 public:
  explicit TcpClientChannel(std::shared_ptr<detail::ClientChannelImpl> impl);
  ~TcpClientChannel();

  // The channel's one master; a second call throws std::logic_error.
  std::shared_ptr<Master> AddMaster(const MasterConfig& config,
                                    std::shared_ptr<MeasurementHandler> handler);
  ChannelStatistics statistics() const;

 private:
  std::shared_ptr<detail::ClientChannelImpl> impl_;
  std::mutex stack_mutex_;
  bool has_stack_ = false;
};

}  // namespace dnp3
