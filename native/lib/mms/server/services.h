// The confirmed services and the Initiate negotiation, apart from the connections (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mms/pdu.h"
#include "mms/server/server.h"
#include "mms/server/vmd.h"

namespace mms::server::detail {

// What one request may use.
struct RequestContext {
  Vmd& vmd;
  std::span<const ReadAccessHandler> read_access;
  const ConnectionInfo& connection;
  size_t max_pdu_size;
};

// The encoded answer to a confirmed request: its response, a confirmed error or a reject. The
// answer fits max_pdu_size unless even the shortest error does not.
std::vector<uint8_t> AnswerRequest(const RequestContext& context, const ConfirmedRequest& request);

// The answer to one MMS PDU from an associated client (of any size; the caller checks it
// against the negotiated size first): the answer of a confirmed request, a Conclude response, a
// reject of what does not decode or is not the client's to send, or nothing (for reports and
// rejects from the client).
std::optional<std::vector<uint8_t>> AnswerPdu(const RequestContext& context,
                                              std::span<const uint8_t> bytes);

// The services we answer, as ServiceSupportOptions.
asn1::BitString SupportedServices();

// Our Initiate response to `request` under `options`.
InitiateResponse Negotiate(const InitiateRequest& request, const ServerOptions& options);

}  // namespace mms::server::detail
