// The MMS client: one association with a server, its own receive thread, and the confirmed
// services the workers use.
//
//   mms::client::Connection c;
//   c.SetStateHandler([](ConnectionState s) { ... });         // optional, before Connect
//   c.SetReportHandler([](const InformationReport& r) { ... });
//   c.Connect("10.0.0.5", 102, options);                       // throws ClientError
//   mms::Value v = c.Read(mms::ObjectName::Domain("IED1LD0", "MMXU1$MX$TotW$mag$f"));
//   c.Close();
//
// Requests block the calling thread until the answer, an error or the request time-out; any
// number of threads may have requests outstanding at once (up to the limit negotiated at
// Initiate), and answers are matched by invoke id. Every failure throws ClientError with the
// code of error.h:
//   kNotConnected      no association when the request starts
//   kConnectionLost    the association ended while the request was outstanding
//   kTimeout           no answer within the request time-out (a late answer is dropped); time
//                      the reader spends behind what the device sent before the answer (a
//                      report flood) does not count, up to the overrun limit
//   kMalformedMessage  the answer does not decode or does not fit the request
//   kOutstandingCallLimitReached, kInvalidArgument (a value that cannot be encoded)
//   a confirmed error, Reject or write failure mapped by FromServiceError, FromReject and
//   FromAccessError.
//
// The receive thread reads everything the server sends: it completes requests, calls the report
// handler for each InformationReport (an unsolicited PDU nobody wants, with no report handler
// or SetReportsWanted(false), is counted and passed over without being decoded, so that a device
// flooding reports costs the reader little), and notices the end of the association (the peer's
// abort, a disconnect, or input the ISO layers cannot decode: all of them end the association
// and fail the outstanding requests with kConnectionLost). Handlers run on that thread; they
// must not make requests on the same connection (such a request fails at once with
// kInvalidArgument) and must not call Connect, Close, Release, Abort or the Set*Handler
// functions. An exception thrown by the report handler is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mms/client/error.h"
#include "mms/iso/association.h"
#include "mms/pdu.h"
#include "mms/value.h"

namespace mms::iso {
class ClientConnection;
}

namespace mms::client {

// The association's state as the state handler reports it; the numbers are the workers'.
enum class ConnectionState : int {
  kClosed = 0,
  kConnecting = 1,
  kConnected = 2,
  kClosing = 3,
};

// "closed", "connecting", "connected", "closing".
std::string_view StateName(ConnectionState state);

// What a client proposes at Initiate: largest PDU 65000 octets, 10 requests outstanding each
// way, nesting 10, version 1, the parameter CBBs str1, str2, vnam, valt and vlis, and the
// services GetNameList, Identify, Read, Write, GetVariableAccessAttributes,
// GetNamedVariableListAttributes, InformationReport and Conclude.
InitiateRequest DefaultInitiateRequest();

struct ClientOptions {
  // The whole association attempt: TCP connect, ISO handshake and MMS Initiate.
  std::chrono::milliseconds connect_timeout{10000};
  // Every later request, and a Send that the server does not take.
  std::chrono::milliseconds request_timeout{5000};
  // One whole GetNameListAll walk, all its pages together.
  std::chrono::milliseconds name_list_timeout{20000};
  // A server that keeps the receive thread behind for this long (it sends faster than the
  // thread reads and hands on) loses the association, with that reason for the requests.
  std::chrono::milliseconds overrun_limit{10000};
  // When not empty, the socket is bound to this address (numeric or a host name) and port
  // before connecting; port 0 lets the system choose.
  std::string local_address;
  uint16_t local_port = 0;
  iso::AssociationOptions iso;
  InitiateRequest initiate = DefaultInitiateRequest();
};

// What one GetNameListAll walk may gather: past either cap the walk is refused as too long;
// when a name comes again, or the device claims more names but gives none, it is taken to list
// names without end. The bytes count each name's text and its string.
inline constexpr size_t kMaxListedNames = 100000;
inline constexpr size_t kMaxListedBytes = 16 * 1024 * 1024;

// A name walk that had to be ended: its list passed a cap ("the device's name list passed its
// cap (more than 100000 names)"), or the device lists names without end (a name came again,
// more was claimed and none given, or the walk's time ran out). kMalformedMessage, or kTimeout
// for the time.
class NameListError : public ClientError {
 public:
  using ClientError::ClientError;
};

// An association with one MMS server. Thread safety: every member may be called from any
// thread; Connect, Close, Release and Abort are serialised among themselves.
class Connection {
 public:
  // Called on every real change of state, with the state lock held, so reports of one
  // association never overtake one another. Connect blocks for the whole attempt and reports
  // "connecting" together with the outcome ("connected" or "closed"), so an attempt that cannot
  // start (address, bind) reports nothing; state() says kConnecting meanwhile.
  using StateHandler = std::function<void(ConnectionState)>;
  using ReportHandler = std::function<void(const InformationReport&)>;

  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Close(), then waits for the receive thread.
  ~Connection();

  // Replacing a handler waits until a call of the old one has ended. Empty: no handler.
  void SetStateHandler(StateHandler handler);
  void SetReportHandler(ReportHandler handler);
  // Whether unsolicited PDUs are decoded and handed to the report handler (true at first); when
  // false they are counted and passed over undecoded. Any thread, at any time, also a handler.
  void SetReportsWanted(bool wanted) { reports_wanted_ = wanted; }
  // Unsolicited PDUs (reports) of the current association so far, and their octets.
  uint64_t unsolicited_count() const { return unsolicited_count_.load(); }
  uint64_t unsolicited_bytes() const { return unsolicited_bytes_.load(); }

  // Associates with `host` (numeric or a host name) and `port`. Throws ClientError:
  // kAlreadyConnected unless closed (a lost association counts as closed and may be connected
  // again); kUnknown when the attempt cannot start (the address or the local address does not
  // resolve or bind, the system refuses the socket); kConnectionRejected when it was made and
  // failed (refused, aborted, not completed in time, or an Initiate answer that does not do).
  void Connect(std::string_view host, uint16_t port, const ClientOptions& options);
  // The same with the default options.
  void Connect(std::string_view host, uint16_t port = 102);

  ConnectionState state() const { return state_.load(); }
  bool is_connected() const { return state() == ConnectionState::kConnected; }
  // The server's Initiate response of the current (or last) association.
  InitiateResponse negotiated() const;
  // "%s:%i" / "[%s]:%i" of both ends of the current (or last) association.
  std::string local_text() const;
  std::string peer_text() const;
  // Why this side ended the last association for what the server did (it outran the reader, or
  // sent what the ISO layers cannot decode): the text its failing requests carry. Empty while
  // connected and when Close, Release, Abort or the server ended it. Set before the closed
  // state is reported, so the state handler may read it.
  std::string end_error() const;

  // Ends the association without a word to the server (the transport is closed). Outstanding
  // requests fail with kConnectionLost. Safe to call in any state, and twice.
  void Close();
  // The orderly end: MMS Conclude, then the ACSE release, then the transport is closed. Throws
  // ClientError: kNotConnected, or the code of a refused Conclude (the association then stays);
  // any other failure (time-out, loss) closes the association and throws.
  void Release();
  // Aborts the association (ACSE abort) and closes the transport. Safe in any state.
  void Abort();

  // --- confirmed services ---

  IdentifyResponse Identify();
  // One GetNameList exchange as it is.
  GetNameListResponse GetNameList(const GetNameListRequest& request);
  // Every name of a class, asking again after the last name while the server has more:
  // `domain` empty for the VMD scope (domains), else that domain's scope. Throws NameListError
  // when the server claims more names but gives none, lists a name it listed before, passes
  // kMaxListedNames or kMaxListedBytes, or has not ended within the options' name_list_timeout.
  std::vector<std::string> GetNameListAll(ObjectClass object_class, std::string_view domain = {});
  std::vector<std::string> GetDomainNames();
  std::vector<std::string> GetVariableNames(std::string_view domain);
  std::vector<std::string> GetVariableListNames(std::string_view domain);

  GetVariableAccessAttributesResponse GetVariableAccessAttributes(const ObjectName& name);
  GetNamedVariableListAttributesResponse GetNamedVariableListAttributes(const ObjectName& name);

  // The variable's value; a data access error comes back as an access-error Value, not thrown.
  Value Read(const ObjectName& name);
  // One result per name, in order (access-error Values for the failures).
  std::vector<Value> Read(const std::vector<ObjectName>& names);
  // The part of a variable that `variable.alternate_access` selects (see
  // mms/alternate_access.h); an access-error Value when the server refuses it.
  Value Read(const VariableSpec& variable);
  // The members of a named variable list.
  ReadResponse ReadList(const ObjectName& list_name, bool specification_with_result = false);

  // Throws ClientError with FromAccessError's code (and access_error()) when the server
  // refuses the write.
  void Write(const ObjectName& name, const Value& value);
  // One result per item (DataAccessError::kSuccess for the written ones); throws only when the
  // request as a whole fails. `names` and `values` must be of the same size (kInvalidArgument).
  std::vector<DataAccessError> Write(const std::vector<ObjectName>& names,
                                     const std::vector<Value>& values);

  // Any confirmed service of the subset; the answer's service matches the request's.
  ResponseService Request(const RequestService& service);

 private:
  struct Outstanding;

  // A Read of variables (not a list): one result per variable, or kMalformedMessage.
  std::vector<Value> ReadAccess(VariableAccess access);

  // With lifecycle_mu_ held.
  void ConnectLocked(std::string_view host, uint16_t port, const ClientOptions& options);
  void CloseLocked(bool abort);
  void JoinReceiver();

  // Moves from `from` to `to` and reports it; false when the state was not `from`.
  bool ChangeState(ConnectionState from, ConnectionState to);
  // Sets kClosed and reports it, unless already closed.
  void EndState();

  void ReceiveLoop(std::stop_token stop, const std::shared_ptr<iso::ClientConnection>& iso);
  void OnPdu(std::vector<uint8_t> bytes);
  void Complete(uint32_t invoke_id, ResponseService response);
  void Fail(uint32_t invoke_id, ErrorCode code, const std::string& why,
            std::optional<ServiceError> service_error = std::nullopt);
  // Fails every outstanding request and refuses new ones.
  void Shut(ErrorCode code, const std::string& why);

  // Sends a confirmed request and waits for its answer, at most the request time-out and never
  // past `until` when given.
  ResponseService Call(const RequestService& service,
                       std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The MMS Conclude exchange.
  void Conclude(std::chrono::milliseconds timeout);
  void SendPdu(const std::vector<uint8_t>& bytes);

  std::shared_ptr<iso::ClientConnection> iso_;  // replaced only by Connect
  ClientOptions options_;
  std::jthread receiver_;
  std::atomic<std::thread::id> receiver_id_{};

  std::mutex lifecycle_mu_;  // Connect, Close, Release, Abort

  std::mutex state_mu_;  // held while the state handler runs
  std::atomic<ConnectionState> state_{ConnectionState::kClosed};
  StateHandler state_handler_;

  std::mutex report_mu_;  // held while the report handler runs
  ReportHandler report_handler_;
  std::atomic<bool> has_report_handler_{false};
  std::atomic<bool> reports_wanted_{true};
  std::atomic<uint64_t> unsolicited_count_{0};
  std::atomic<uint64_t> unsolicited_bytes_{0};

  std::mutex send_mu_;

  mutable std::mutex end_mu_;  // never held while taking another
  std::string end_error_;

  mutable std::mutex mu_;  // everything below
  std::condition_variable cv_;
  bool open_ = false;       // the receive thread runs the association
  bool accepting_ = false;  // new requests are taken
  // The last read left input waiting: answers may be behind what the server sent before them.
  bool behind_ = false;
  uint32_t next_invoke_id_ = 1;
  size_t max_outstanding_ = 1;
  std::map<uint32_t, std::shared_ptr<Outstanding>> outstanding_;
  std::shared_ptr<Outstanding> conclude_;
  bool release_confirmed_ = false;
  InitiateResponse negotiated_;
  std::string local_text_, peer_text_;
};

}  // namespace mms::client
