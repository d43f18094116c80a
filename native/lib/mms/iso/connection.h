// The associations of association.h driven over TCP sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mms/iso/association.h"
#include "netio/address.h"
#include "netio/handle_set.h"
#include "netio/socket.h"

namespace mms::iso {

struct ClientOptions {
  AssociationOptions iso;
  // The whole association (TCP connect, transport and ACSE exchange) must finish in this time.
  std::chrono::milliseconds connect_timeout{5000};
  // A Send that the peer does not take within this time fails.
  std::chrono::milliseconds write_timeout{5000};
  // When set, the socket is bound to it before connecting (port 0: the system chooses).
  std::optional<netio::Endpoint> local;
  // TCP keep-alive idle time and probe interval in seconds (0: leave off).
  int keepalive_idle_s = 5;
  int keepalive_interval_s = 2;
  // A peer that keeps more waiting than one Receive takes for this long is ended with
  // IsoError(kOverrun): it outruns the reader, and answers wait behind what it sends.
  std::chrono::milliseconds overrun_limit{10000};
};

// What one ClientConnection::Receive takes off the socket at most: the octets, and the events
// after which it stops (the last read chunk may add some).
inline constexpr size_t kClientReadBudget = 256 * 1024;
inline constexpr size_t kClientReadEvents = 4096;

// A client association on its own TCP connection.
//
// Thread safety: one thread may wait in Receive while other threads call Send, Release, Abort,
// Interrupt and Close; everything else is for one thread at a time.
class ClientConnection {
 public:
  ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection();

  // Connects and associates, carrying the MMS Initiate request; returns the Initiate response.
  // Throws netio::Error when the TCP connection cannot be made (kAddress, kBind, kConnect,
  // kTimeout) and IsoError when the association fails: kRefused (the peer's MMS PDU, if any,
  // is then in refusal_pdu()), kAborted, kClosed, kTimeout, or a decoding error.
  std::vector<uint8_t> Connect(const netio::Endpoint& remote,
                               std::span<const uint8_t> initiate_request,
                               const ClientOptions& options = {});
  const std::vector<uint8_t>& refusal_pdu() const { return refusal_pdu_; }

  // Sends one MMS PDU. Throws IsoError(kClosed) when the connection is gone or not associated,
  // IsoError(kTimeout) when the peer does not take the bytes in time (the connection is then
  // closed).
  void Send(std::span<const uint8_t> mms_pdu);

  // Waits at most `timeout` for the peer and returns the events (empty at the time-out or after
  // Interrupt). One call takes at most kClientReadBudget octets or about kClientReadEvents
  // events off the socket and leaves the rest for the next, with the lock that Send needs free
  // in between. The end of the connection gives kDisconnect once; from then on Receive returns
  // nothing at once. Throws IsoError for malformed input, and IsoError(kOverrun) when every
  // Receive of the options' overrun_limit left input waiting; the connection is then closed.
  // Once the connection has ended, Receive closes the descriptor: a peer still sending is reset.
  std::vector<Event> Receive(std::chrono::milliseconds timeout);
  // Ends a Receive wait early.
  void Interrupt();

  // Asks the peer to release; its answer arrives as kReleaseConfirm through Receive.
  void Release();
  // Aborts the association (best effort) and closes the connection.
  void Abort();
  // Closes the connection without a word to the peer; a waiting Receive returns kDisconnect.
  void Close();

  bool is_open() const;
  // Whether input waits to be read: the last Receive left some, or more has come since. What
  // the peer sent before now has not all been read yet.
  bool behind() const;
  AssociationState state() const;
  PeerInfo peer() const;
  // "%s:%i" / "[%s]:%i" of both ends, fixed when the connection was made.
  const std::string& local_text() const { return local_text_; }
  const std::string& peer_text() const { return peer_text_; }

 private:
  // With mu_ held.
  void FlushLocked(std::chrono::milliseconds timeout);
  std::vector<Event> ReadLocked();
  void CloseLocked();
  // On the thread in Receive, once the connection has ended: closes it and its descriptor.
  void EndLocked();

  mutable std::mutex mu_;
  netio::TcpSocket socket_;
  std::optional<ClientAssociation> association_;
  std::optional<netio::Wakeup> wake_;
  std::vector<Event> pending_;  // arrived while connecting, after the confirm
  std::vector<uint8_t> refusal_pdu_;
  std::chrono::milliseconds write_timeout_{5000};
  std::chrono::milliseconds overrun_limit_{10000};
  // Since when every Receive has left input on the socket.
  std::optional<uint64_t> behind_since_ms_;
  bool closed_ = true;
  bool end_reported_ = false;
  std::string local_text_, peer_text_;
};

// A server association on an accepted TCP connection, for a caller that waits on many
// connections with a netio::HandleSet and calls OnReadable for the ready ones. Never blocks.
// One thread at a time.
class ServerConnection {
 public:
  // `max_pending_output` bounds what may wait for a peer that does not read.
  explicit ServerConnection(netio::TcpSocket socket, AssociationOptions options = {},
                            size_t max_pending_output = 8 * 1024 * 1024);

  int fd() const { return socket_.fd(); }
  const std::string& peer_text() const { return peer_text_; }
  const netio::TcpSocket& socket() const { return socket_; }

  // Reads what the socket holds (up to a bounded amount per call), processes it and starts
  // writing the answers. Returns the events; the end of the stream gives kDisconnect. Throws
  // IsoError for malformed, oversized or out-of-order input; the caller then closes.
  std::vector<Event> OnReadable();

  // The answers of association.h; each starts writing at once. Throw IsoError(kUsage) out of
  // order and IsoError(kTooLarge) when the peer leaves too much output unread.
  void Accept(std::span<const uint8_t> initiate_response);
  void Refuse(std::span<const uint8_t> mms_pdu = {});
  void Send(std::span<const uint8_t> mms_pdu);
  void AcceptRelease(std::span<const uint8_t> user_data = {});
  void Abort();

  // Writes pending output without blocking; returns whether nothing is left.
  bool Flush();
  bool has_pending_output() const { return !output_.empty(); }
  // The association has ended and its last words are written (or the socket is gone): close.
  bool finished() const;
  void Close() { socket_.Close(); }

  const ServerAssociation& association() const { return association_; }

 private:
  void Queue();

  netio::TcpSocket socket_;
  ServerAssociation association_;
  size_t max_pending_output_;
  std::vector<uint8_t> output_;
  size_t output_pos_ = 0;
  bool socket_gone_ = false;
  std::string peer_text_;
};

}  // namespace mms::iso
