#include "mms/iso/association.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "mms/iso/error.h"

namespace mms::iso {
namespace {

// DR reason: normal disconnect initiated by the session entity.
constexpr uint8_t kDrNormal = 0x80;
// RF reason: rejection by the called SS-user.
constexpr uint8_t kRfRejectedByUser = 2;
// ACSE diagnostics (service user): null, no reason given.
constexpr int64_t kDiagNull = 0;
constexpr int64_t kDiagNoReason = 1;

std::atomic<uint16_t> next_ref{0};

uint16_t NewReference() {
  uint16_t ref;
  do {
    ref = ++next_ref;
  } while (ref == 0);
  return ref;
}

const char* StateName(AssociationState s) {
  switch (s) {
    case AssociationState::kIdle:
      return "idle";
    case AssociationState::kAwaitTransport:
      return "awaiting transport";
    case AssociationState::kAwaitConnect:
      return "awaiting connect";
    case AssociationState::kAwaitAccept:
      return "awaiting accept";
    case AssociationState::kAssociated:
      return "associated";
    case AssociationState::kReleasing:
      return "releasing";
    case AssociationState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::vector<uint8_t> Copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The selector the peer called when it gave one, else ours.
const std::vector<uint8_t>& Responding(const std::vector<uint8_t>& called,
                                       const std::vector<uint8_t>& ours) {
  return called.empty() ? ours : called;
}

std::vector<PresentationContext> ProposedContexts() {
  return {{kAcseContextId, kAcseAbstractSyntax, {kBerTransferSyntax}},
          {kMmsContextId, kMmsAbstractSyntax, {kBerTransferSyntax}}};
}

}  // namespace

// ---- Association

Association::Association(AssociationOptions options, AssociationState initial)
    : options_(std::move(options)), state_(initial), local_ref_(NewReference()) {}

std::vector<Event> Association::Receive(std::span<const uint8_t> bytes) {
  std::vector<Event> events;
  if (state_ == AssociationState::kClosed) return events;  // late bytes after the end
  try {
    reader_.Feed(bytes);
    while (state_ != AssociationState::kClosed) {
      auto tpdu = reader_.Next();
      if (!tpdu) break;
      HandleTpdu(*tpdu, events);
    }
  } catch (...) {
    state_ = AssociationState::kClosed;
    throw;
  }
  return events;
}

std::vector<Event> Association::ReceiveEnd() {
  if (state_ == AssociationState::kClosed) return {};
  state_ = AssociationState::kClosed;
  std::vector<Event> events;
  events.push_back({EventType::kDisconnect, {}});
  return events;
}

void Association::HandleTpdu(std::span<const uint8_t> bytes, std::vector<Event>& events) {
  Tpdu t = DecodeTpdu(bytes);
  switch (t.type) {
    case TpduType::kConnectRequest:
      OnConnectRequest(t, events);
      return;
    case TpduType::kConnectConfirm:
      OnConnectConfirm(t, events);
      return;
    case TpduType::kDisconnectRequest:
      state_ = AssociationState::kClosed;
      events.push_back({EventType::kDisconnect, {}});
      return;
    case TpduType::kError:
      throw IsoError(IsoErrorKind::kProtocol,
                     fmt::format("COTP: the peer rejected a TPDU (cause {})", t.reason));
    case TpduType::kData:
      break;
  }
  if (state_ == AssociationState::kIdle || state_ == AssociationState::kAwaitTransport) {
    Unexpected("COTP DT");
  }
  if (t.data.size() > options_.max_tsdu_size - tsdu_.size()) {
    throw IsoError(IsoErrorKind::kTooLarge,
                   fmt::format("COTP: segmented data exceeds {} octets", options_.max_tsdu_size));
  }
  tsdu_.insert(tsdu_.end(), t.data.begin(), t.data.end());
  if (!t.eot) return;
  std::vector<uint8_t> unit = std::exchange(tsdu_, {});
  Spdu spdu = DecodeSpdu(unit);
  OnSpdu(spdu, events);
}

void Association::Send(std::span<const uint8_t> mms_pdu) {
  if (state_ != AssociationState::kAssociated) {
    throw IsoError(IsoErrorKind::kUsage,
                   fmt::format("cannot send data while {}", StateName(state_)));
  }
  std::vector<uint8_t> ppdu;
  AppendUserData(ppdu, mms_context_, mms_pdu);
  std::vector<uint8_t> spdu;
  spdu.reserve(ppdu.size() + 4);
  AppendDataSpdu(spdu, ppdu);
  SendTsdu(spdu);
}

void Association::Abort() {
  switch (state_) {
    case AssociationState::kAwaitConnect: {
      std::vector<uint8_t> dr;
      AppendDisconnectTpdu(dr, remote_ref_, local_ref_, kDrNormal);
      AppendTpdu(dr);
      break;
    }
    case AssociationState::kAwaitAccept:
    case AssociationState::kAssociated:
    case AssociationState::kReleasing: {
      std::vector<uint8_t> ppdu;
      AppendAbortPpdu(ppdu, acse_context_, EncodeAbrt(0));
      std::vector<uint8_t> spdu;
      AppendAbortSpdu(spdu, ppdu);
      SendTsdu(spdu);
      break;
    }
    default:  // no transport connection confirmed: closing the socket says it all
      break;
  }
  state_ = AssociationState::kClosed;
}

std::vector<uint8_t> Association::TakeOutput() { return std::exchange(output_, {}); }

void Association::SendTsdu(std::span<const uint8_t> tsdu) {
  const size_t chunk = tpdu_size() - 3;
  std::vector<uint8_t> dt;
  size_t pos = 0;
  do {
    size_t n = std::min(chunk, tsdu.size() - pos);
    dt.clear();
    AppendDataTpdu(dt, pos + n == tsdu.size(), tsdu.subspan(pos, n));
    AppendTpdu(dt);
    pos += n;
  } while (pos < tsdu.size());
}

void Association::AppendTpdu(std::span<const uint8_t> tpdu) { AppendTpkt(output_, tpdu); }

std::span<const uint8_t> Association::SinglePdv(std::span<const Pdv> pdvs, int64_t context_id) {
  for (const auto& p : pdvs) {
    if (p.context_id == context_id) return p.value;
  }
  throw IsoError(IsoErrorKind::kProtocol,
                 fmt::format("presentation: no user data on context {}", context_id));
}

std::vector<uint8_t> Association::UserInformationData(const std::optional<External>& ui) {
  return ui ? Copy(ui->value) : std::vector<uint8_t>();
}

void Association::OnData(const Spdu& spdu, std::vector<Event>& events) {
  for (const auto& pdv : DecodeUserData(spdu.user_data)) {
    if (pdv.context_id != mms_context_) {
      throw IsoError(IsoErrorKind::kProtocol,
                     fmt::format("presentation: data on context {}", pdv.context_id));
    }
    events.push_back({EventType::kData, Copy(pdv.value)});
  }
}

void Association::OnAbort(const Spdu& spdu, std::vector<Event>& events) {
  (void)spdu;  // what the peer says about its abort changes nothing here
  state_ = AssociationState::kClosed;
  events.push_back({EventType::kAbort, {}});
}

void Association::Unexpected(const char* what) const {
  throw IsoError(IsoErrorKind::kProtocol,
                 fmt::format("{} is not allowed while {}", what, StateName(state_)));
}

// ---- ServerAssociation

ServerAssociation::ServerAssociation(AssociationOptions options)
    : Association(std::move(options), AssociationState::kAwaitTransport) {}

void ServerAssociation::OnConnectRequest(const Tpdu& t, std::vector<Event>&) {
  if (state_ != AssociationState::kAwaitTransport) Unexpected("COTP CR");
  peer_.tpdu_size_code = NegotiateTpduSize(t.tpdu_size_code, options_.max_tpdu_size_code);
  peer_.calling_tsel = Copy(t.calling_tsel);
  peer_.called_tsel = Copy(t.called_tsel);
  remote_ref_ = t.src_ref;
  // Class 0 is the only class over RFC 1006, whatever the request preferred.
  ConnectParams cc;
  cc.dst_ref = t.src_ref;
  cc.src_ref = local_ref_;
  cc.class_option = 0;
  cc.tpdu_size_code = peer_.tpdu_size_code;
  cc.calling_tsel = peer_.calling_tsel;
  cc.called_tsel = Responding(peer_.called_tsel, options_.local.tsel);
  std::vector<uint8_t> tpdu;
  AppendConnectTpdu(tpdu, TpduType::kConnectConfirm, cc);
  AppendTpdu(tpdu);
  state_ = AssociationState::kAwaitConnect;
}

void ServerAssociation::OnConnectConfirm(const Tpdu&, std::vector<Event>&) {
  Unexpected("COTP CC");
}

void ServerAssociation::OnSpdu(const Spdu& s, std::vector<Event>& events) {
  if (s.type == SpduType::kAbort || s.type == SpduType::kAbortAccept) {
    OnAbort(s, events);
    return;
  }
  switch (state_) {
    case AssociationState::kAwaitConnect:
      if (s.type != SpduType::kConnect) Unexpected("a session unit other than CN");
      OnConnect(s, events);
      return;
    case AssociationState::kAssociated:
      if (s.type == SpduType::kData) {
        OnData(s, events);
        return;
      }
      if (s.type == SpduType::kFinish) {
        auto pdvs = DecodeUserData(s.user_data);
        auto apdu = SinglePdv(pdvs, acse_context_);
        if (PeekApduType(apdu) != ApduType::kRlrq) Unexpected("an ACSE unit other than RLRQ");
        Release rlrq = DecodeRelease(apdu, ApduType::kRlrq);
        state_ = AssociationState::kReleasing;
        events.push_back(
            {EventType::kReleaseIndication, UserInformationData(rlrq.user_information)});
        return;
      }
      Unexpected("this session unit");
    default:
      Unexpected("a session unit");
  }
}

void ServerAssociation::OnConnect(const Spdu& s, std::vector<Event>& events) {
  session_version_ = (s.version_mask & kSessionVersion2) != 0 ? kSessionVersion2 : kSessionVersion1;
  peer_.calling_ssel = Copy(s.calling_ssel);
  peer_.called_ssel = Copy(s.called_ssel);

  ConnectPpdu cp = DecodeConnectPpdu(s.user_data);
  peer_.calling_psel = cp.calling_selector;
  peer_.called_psel = cp.called_selector;
  context_results_ = AnswerContexts(cp.contexts);
  bool have_acse = false, have_mms = false;
  for (size_t i = 0; i < cp.contexts.size(); ++i) {
    if (context_results_[i].result != ContextResult::kAcceptance) continue;
    if (cp.contexts[i].abstract_syntax == kAcseAbstractSyntax && !have_acse) {
      acse_context_ = cp.contexts[i].id;
      have_acse = true;
    } else if (cp.contexts[i].abstract_syntax == kMmsAbstractSyntax && !have_mms) {
      mms_context_ = cp.contexts[i].id;
      have_mms = true;
    }
  }
  if (!have_acse || !have_mms) {
    throw IsoError(IsoErrorKind::kProtocol,
                   "presentation: the connect proposes no ACSE and MMS contexts in BER");
  }

  auto apdu = SinglePdv(cp.user_data, acse_context_);
  if (PeekApduType(apdu) != ApduType::kAarq) Unexpected("an ACSE unit other than AARQ");
  Aarq aarq = DecodeAarq(apdu);
  if (aarq.application_context != kMmsApplicationContext) {
    throw IsoError(IsoErrorKind::kProtocol, fmt::format("ACSE: application context {} is not MMS",
                                                        asn1::OidText(aarq.application_context)));
  }
  if (!aarq.user_information) {
    throw IsoError(IsoErrorKind::kProtocol, "ACSE: AARQ without an MMS Initiate request");
  }
  peer_.calling = aarq.calling;
  peer_.called = aarq.called;
  peer_.has_authentication = aarq.has_authentication;
  state_ = AssociationState::kAwaitAccept;
  events.push_back({EventType::kConnectIndication, UserInformationData(aarq.user_information)});
}

void ServerAssociation::Accept(std::span<const uint8_t> initiate_response) {
  if (state_ != AssociationState::kAwaitAccept) {
    throw IsoError(IsoErrorKind::kUsage, fmt::format("cannot accept while {}", StateName(state_)));
  }
  auto aare = EncodeAare(kMmsApplicationContext, AssociateResult::kAccepted, 1, kDiagNull,
                         options_.local.ae, mms_context_, initiate_response);
  std::vector<uint8_t> ppdu;
  AppendAcceptPpdu(ppdu, Responding(peer_.called_psel, options_.local.psel), context_results_,
                   acse_context_, aare);
  SessionConnectParams sp;
  sp.version_mask = session_version_;
  sp.user_requirements = kFuDuplex;
  sp.called_ssel = Responding(peer_.called_ssel, options_.local.ssel);
  std::vector<uint8_t> spdu;
  AppendConnectSpdu(spdu, SpduType::kAccept, sp, ppdu);
  SendTsdu(spdu);
  state_ = AssociationState::kAssociated;
}

void ServerAssociation::Refuse(std::span<const uint8_t> mms_pdu) {
  if (state_ != AssociationState::kAwaitAccept) {
    throw IsoError(IsoErrorKind::kUsage, fmt::format("cannot refuse while {}", StateName(state_)));
  }
  auto aare = EncodeAare(kMmsApplicationContext, AssociateResult::kRejectedPermanent, 1,
                         kDiagNoReason, options_.local.ae, mms_context_, mms_pdu);
  std::vector<uint8_t> ppdu;
  AppendRefusePpdu(ppdu, Responding(peer_.called_psel, options_.local.psel), context_results_,
                   std::nullopt, acse_context_, aare);
  std::vector<uint8_t> spdu;
  AppendRefuseSpdu(spdu, kRfRejectedByUser, ppdu);
  SendTsdu(spdu);
  state_ = AssociationState::kClosed;
}

void ServerAssociation::AcceptRelease(std::span<const uint8_t> user_data) {
  if (state_ != AssociationState::kReleasing) {
    throw IsoError(IsoErrorKind::kUsage,
                   fmt::format("no release to answer while {}", StateName(state_)));
  }
  std::vector<uint8_t> ppdu;
  AppendUserData(ppdu, acse_context_, EncodeRelease(ApduType::kRlre, mms_context_, user_data));
  std::vector<uint8_t> spdu;
  AppendDisconnectSpdu(spdu, ppdu);
  SendTsdu(spdu);
  state_ = AssociationState::kClosed;
}

// ---- ClientAssociation

ClientAssociation::ClientAssociation(AssociationOptions options)
    : Association(std::move(options), AssociationState::kIdle) {}

void ClientAssociation::Connect(std::span<const uint8_t> initiate_request) {
  if (state_ != AssociationState::kIdle) {
    throw IsoError(IsoErrorKind::kUsage, fmt::format("cannot connect while {}", StateName(state_)));
  }
  initiate_request_ = Copy(initiate_request);
  ConnectParams cr;
  cr.src_ref = local_ref_;
  cr.tpdu_size_code = std::clamp(options_.max_tpdu_size_code, kMinTpduSizeCode, kMaxTpduSizeCode);
  cr.calling_tsel = options_.local.tsel;
  cr.called_tsel = options_.remote.tsel;
  std::vector<uint8_t> tpdu;
  AppendConnectTpdu(tpdu, TpduType::kConnectRequest, cr);
  AppendTpdu(tpdu);
  state_ = AssociationState::kAwaitTransport;
}

void ClientAssociation::Release(std::span<const uint8_t> user_data) {
  if (state_ != AssociationState::kAssociated) {
    throw IsoError(IsoErrorKind::kUsage, fmt::format("cannot release while {}", StateName(state_)));
  }
  std::vector<uint8_t> ppdu;
  AppendUserData(ppdu, acse_context_, EncodeRelease(ApduType::kRlrq, mms_context_, user_data));
  std::vector<uint8_t> spdu;
  AppendFinishSpdu(spdu, ppdu);
  SendTsdu(spdu);
  state_ = AssociationState::kReleasing;
}

void ClientAssociation::OnConnectRequest(const Tpdu&, std::vector<Event>&) {
  Unexpected("COTP CR");
}

void ClientAssociation::OnConnectConfirm(const Tpdu& t, std::vector<Event>&) {
  if (state_ != AssociationState::kAwaitTransport) Unexpected("COTP CC");
  if ((t.class_option >> 4) != 0) {
    throw IsoError(IsoErrorKind::kProtocol,
                   fmt::format("COTP: the peer chose class {}", t.class_option >> 4));
  }
  uint8_t proposed = std::clamp(options_.max_tpdu_size_code, kMinTpduSizeCode, kMaxTpduSizeCode);
  peer_.tpdu_size_code = NegotiateTpduSize(t.tpdu_size_code, proposed);
  peer_.calling_tsel = Copy(t.calling_tsel);
  peer_.called_tsel = Copy(t.called_tsel);
  remote_ref_ = t.src_ref;

  auto aarq = EncodeAarq(kMmsApplicationContext, options_.remote.ae, options_.local.ae,
                         kMmsContextId, initiate_request_);
  initiate_request_.clear();
  std::vector<uint8_t> ppdu;
  auto contexts = ProposedContexts();
  AppendConnectPpdu(ppdu, options_.local.psel, options_.remote.psel, contexts, kAcseContextId,
                    aarq);
  SessionConnectParams sp;
  sp.calling_ssel = options_.local.ssel;
  sp.called_ssel = options_.remote.ssel;
  std::vector<uint8_t> spdu;
  AppendConnectSpdu(spdu, SpduType::kConnect, sp, ppdu);
  SendTsdu(spdu);
  state_ = AssociationState::kAwaitAccept;
}

void ClientAssociation::OnSpdu(const Spdu& s, std::vector<Event>& events) {
  if (s.type == SpduType::kAbort || s.type == SpduType::kAbortAccept) {
    OnAbort(s, events);
    return;
  }
  if (state_ == AssociationState::kAwaitAccept) {
    if (s.type == SpduType::kAccept) {
      OnAccept(s, events);
    } else if (s.type == SpduType::kRefuse) {
      OnRefuse(s, events);
    } else {
      Unexpected("a session unit other than AC or RF");
    }
    return;
  }
  if (state_ != AssociationState::kAssociated && state_ != AssociationState::kReleasing) {
    Unexpected("a session unit");
  }
  if (s.type == SpduType::kData) {
    OnData(s, events);
    return;
  }
  if (s.type == SpduType::kDisconnect && state_ == AssociationState::kReleasing) {
    std::vector<uint8_t> data;
    if (!s.user_data.empty()) {
      auto pdvs = DecodeUserData(s.user_data);
      auto apdu = SinglePdv(pdvs, acse_context_);
      if (PeekApduType(apdu) != ApduType::kRlre) Unexpected("an ACSE unit other than RLRE");
      data = UserInformationData(DecodeRelease(apdu, ApduType::kRlre).user_information);
    }
    state_ = AssociationState::kClosed;
    events.push_back({EventType::kReleaseConfirm, std::move(data)});
    return;
  }
  Unexpected("this session unit");
}

void ClientAssociation::OnAccept(const Spdu& s, std::vector<Event>& events) {
  peer_.called_ssel = Copy(s.called_ssel);
  AcceptPpdu cpa = DecodeAcceptPpdu(s.user_data);
  peer_.called_psel = cpa.responding_selector;
  // Results come in the order of our proposal: ACSE, then MMS.
  for (const auto& r : cpa.results) {
    if (r.result != ContextResult::kAcceptance) {
      state_ = AssociationState::kClosed;
      events.push_back({EventType::kRefused, {}});
      return;
    }
  }
  auto apdu = SinglePdv(cpa.user_data, acse_context_);
  if (PeekApduType(apdu) != ApduType::kAare) Unexpected("an ACSE unit other than AARE");
  Aare aare = DecodeAare(apdu);
  peer_.responding = aare.responding;
  if (aare.result != AssociateResult::kAccepted) {
    state_ = AssociationState::kClosed;
    events.push_back({EventType::kRefused, UserInformationData(aare.user_information)});
    return;
  }
  state_ = AssociationState::kAssociated;
  events.push_back({EventType::kConnectConfirm, UserInformationData(aare.user_information)});
}

void ClientAssociation::OnRefuse(const Spdu& s, std::vector<Event>& events) {
  // The refusal may carry a CPR with an AARE whose user information explains it; a peer that
  // sends less (or something we cannot read) still refused.
  std::vector<uint8_t> data;
  try {
    if (!s.user_data.empty()) {
      RefusePpdu cpr = DecodeRefusePpdu(s.user_data);
      auto apdu = SinglePdv(cpr.user_data, acse_context_);
      if (PeekApduType(apdu) == ApduType::kAare) {
        data = UserInformationData(DecodeAare(apdu).user_information);
      }
    }
  } catch (const IsoError&) {
    data.clear();
  }
  state_ = AssociationState::kClosed;
  events.push_back({EventType::kRefused, std::move(data)});
}

}  // namespace mms::iso
