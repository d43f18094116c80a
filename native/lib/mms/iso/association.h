// The ISO stack under MMS as socket-free state machines: bytes from the peer go in, MMS PDUs
// and events come out, and the bytes to send back collect in an output buffer.
//
//   server: CR -> CC; CN(CP(AARQ(Initiate-Request))) -> kConnectIndication;
//           Accept(Initiate-Response) -> AC(CPA(AARE)); DT <-> DT; FN(RLRQ) ->
//           kReleaseIndication; AcceptRelease() -> DN(RLRE).
//   client: Connect(Initiate-Request) -> CR; CC -> CN(...); AC -> kConnectConfirm; Send/DT;
//           Release() -> FN(RLRQ); DN(RLRE) -> kReleaseConfirm.
//
// An association is used by one thread at a time. Every method that receives throws IsoError
// for input that is malformed, too large or not allowed in the current state; the association is
// then failed (state kClosed) and the caller drops the transport connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mms/iso/acse.h"
#include "mms/iso/cotp.h"
#include "mms/iso/presentation.h"
#include "mms/iso/session.h"
#include "mms/iso/tpkt.h"

namespace mms::iso {

// Selectors and titles of one end of an association, with the usual defaults.
struct IsoAddress {
  std::vector<uint8_t> tsel{0x00, 0x01};
  std::vector<uint8_t> ssel{0x00, 0x01};
  std::vector<uint8_t> psel{0x00, 0x00, 0x00, 0x01};
  AeTitle ae{asn1::Oid{1, 1, 1, 999, 1}, 12, std::nullopt, std::nullopt};
};

struct AssociationOptions {
  // Our end: the calling address of a client, the responding one of a server.
  IsoAddress local;
  // The client's called address (a server ignores it).
  IsoAddress remote;
  // TPDU size code a client proposes and the highest a server accepts (13: 8192 octets).
  uint8_t max_tpdu_size_code = 13;
  // The largest unit the peer may send after reassembly of segmented TPDUs.
  size_t max_tsdu_size = 128 * 1024;
};

enum class EventType {
  kConnectIndication,  // server: the peer asks to associate; data = the MMS Initiate request
  kConnectConfirm,     // client: the peer accepted; data = the MMS Initiate response
  kRefused,            // client: the peer refused; data = the MMS PDU it gave, if any
  kData,               // an MMS PDU
  kReleaseIndication,  // server: the peer asks to release; data = its user information, if any
  kReleaseConfirm,     // client: the peer released; data = its user information, if any
  kAbort,              // the peer aborted the association
  kDisconnect,         // the transport connection ended (COTP DR or the socket closed)
};

struct Event {
  EventType type;
  std::vector<uint8_t> data;
};

enum class AssociationState {
  kIdle,            // client: before Connect
  kAwaitTransport,  // server: waiting for CR; client: CR sent, waiting for CC
  kAwaitConnect,    // server: CC sent, waiting for CN
  kAwaitAccept,     // server: connect indicated, waiting for Accept; client: waiting for AC
  kAssociated,
  kReleasing,  // release requested (client) or indicated (server)
  kClosed,
};

// What the peer sent while connecting (a server's view of its client, a client's of the
// responder, as far as each applies).
struct PeerInfo {
  std::vector<uint8_t> calling_tsel, called_tsel;
  std::vector<uint8_t> calling_ssel, called_ssel;
  std::vector<uint8_t> calling_psel, called_psel;
  AeTitle calling, called;
  AeTitle responding;
  uint8_t tpdu_size_code = kMinTpduSizeCode;  // negotiated
  bool has_authentication = false;
};

class Association {
 public:
  virtual ~Association() = default;

  // Processes bytes received from the peer, in any cut. Returns the events in order.
  std::vector<Event> Receive(std::span<const uint8_t> bytes);
  // The transport connection ended without a DR: returns kDisconnect (once).
  std::vector<Event> ReceiveEnd();

  // Sends one MMS PDU (a complete encoded value). Throws IsoError(kUsage) unless associated.
  void Send(std::span<const uint8_t> mms_pdu);
  // Aborts (AB with an ACSE ABRT from the service user) when a session exists, else sends a
  // COTP DR when a transport connection exists; the state becomes kClosed.
  void Abort();

  // The bytes to write to the transport, in order; TakeOutput empties the buffer.
  bool HasOutput() const { return !output_.empty(); }
  size_t output_size() const { return output_.size(); }
  std::vector<uint8_t> TakeOutput();

  AssociationState state() const { return state_; }
  const PeerInfo& peer() const { return peer_; }
  // The negotiated TPDU size in octets.
  size_t tpdu_size() const { return TpduSizeOf(peer_.tpdu_size_code); }

 protected:
  explicit Association(AssociationOptions options, AssociationState initial);

  // Handlers for the unit types, by the concrete side.
  virtual void OnConnectRequest(const Tpdu& tpdu, std::vector<Event>& events) = 0;
  virtual void OnConnectConfirm(const Tpdu& tpdu, std::vector<Event>& events) = 0;
  virtual void OnSpdu(const Spdu& spdu, std::vector<Event>& events) = 0;

  // Sends a TSDU as DT TPDUs no larger than the negotiated size.
  void SendTsdu(std::span<const uint8_t> tsdu);
  void AppendTpdu(std::span<const uint8_t> tpdu);
  // The value of the only PDV on `context_id` in fully-encoded user data.
  static std::span<const uint8_t> SinglePdv(std::span<const Pdv> pdvs, int64_t context_id);
  // The MMS PDU of an ACSE user information (empty when absent).
  static std::vector<uint8_t> UserInformationData(const std::optional<External>& ui);
  // Handles DT: a kData event for each MMS PDU.
  void OnData(const Spdu& spdu, std::vector<Event>& events);
  // Handles AB and AA: the state becomes kClosed and a kAbort event is added.
  void OnAbort(const Spdu& spdu, std::vector<Event>& events);
  [[noreturn]] void Unexpected(const char* what) const;

  AssociationOptions options_;
  AssociationState state_;
  PeerInfo peer_;
  uint16_t local_ref_;
  uint16_t remote_ref_ = 0;
  // The presentation context ids of ACSE and MMS on this association.
  int64_t acse_context_ = kAcseContextId;
  int64_t mms_context_ = kMmsContextId;

 private:
  void HandleTpdu(std::span<const uint8_t> tpdu, std::vector<Event>& events);

  TpktReader reader_;
  std::vector<uint8_t> tsdu_;  // DT segments received so far
  std::vector<uint8_t> output_;
};

class ServerAssociation : public Association {
 public:
  explicit ServerAssociation(AssociationOptions options = {});

  // Answers a kConnectIndication: accepts with the MMS Initiate response.
  void Accept(std::span<const uint8_t> initiate_response);
  // Answers a kConnectIndication with a refusal (AARE rejected-permanent carrying `mms_pdu`
  // when not empty); the state becomes kClosed.
  void Refuse(std::span<const uint8_t> mms_pdu = {});
  // Answers a kReleaseIndication; the state becomes kClosed.
  void AcceptRelease(std::span<const uint8_t> user_data = {});

 private:
  void OnConnectRequest(const Tpdu& tpdu, std::vector<Event>& events) override;
  void OnConnectConfirm(const Tpdu& tpdu, std::vector<Event>& events) override;
  void OnSpdu(const Spdu& spdu, std::vector<Event>& events) override;
  void OnConnect(const Spdu& spdu, std::vector<Event>& events);

  std::vector<ContextResultItem> context_results_;
  uint8_t session_version_ = kSessionVersion2;
};

class ClientAssociation : public Association {
 public:
  explicit ClientAssociation(AssociationOptions options = {});

  // Starts the association: sends CR and, once CC arrives, the connect carrying the Initiate
  // request. Throws IsoError(kUsage) unless idle.
  void Connect(std::span<const uint8_t> initiate_request);
  // Asks the peer to release (FN with RLRQ, `user_data` as its user information).
  void Release(std::span<const uint8_t> user_data = {});

 private:
  void OnConnectRequest(const Tpdu& tpdu, std::vector<Event>& events) override;
  void OnConnectConfirm(const Tpdu& tpdu, std::vector<Event>& events) override;
  void OnSpdu(const Spdu& spdu, std::vector<Event>& events) override;
  void OnAccept(const Spdu& spdu, std::vector<Event>& events);
  void OnRefuse(const Spdu& spdu, std::vector<Event>& events);

  std::vector<uint8_t> initiate_request_;
};

}  // namespace mms::iso
