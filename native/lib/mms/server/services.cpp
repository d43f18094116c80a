#include "mms/server/services.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "asn1/writer.h"
#include "mms/data_coding.h"

namespace mms::server::detail {
namespace {

ServiceError Error(ErrorClass error_class, int32_t code) {
  return ServiceError{error_class, code, std::nullopt, std::nullopt};
}

ServiceError Undefined() { return Error(ErrorClass::kDefinition, error_code::kObjectUndefined); }

// The answer to a request whose response would not fit the negotiated PDU size.
ServiceError TooLarge() { return Error(ErrorClass::kResource, error_code::kOther); }

// Thrown inside a service to answer the request with a confirmed error.
struct ServiceFailure {
  ServiceError error;
};

// Calls BeginAccess and EndAccess around the reads or writes of one request.
class AccessScope {
 public:
  explicit AccessScope(Vmd& vmd) : vmd_(vmd) { vmd_.BeginAccess(); }
  ~AccessScope() { vmd_.EndAccess(); }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  Vmd& vmd_;
};

// The size of a TLV with a one-octet tag and `content` octets.
size_t TlvSize(size_t content) {
  size_t length_octets = 1;
  for (size_t n = content; n >= 128 && length_octets < 9; n >>= 8) ++length_octets;
  return 1 + length_octets + content;
}

// The encoded size of a GetNameList response with identifiers of `names_size` octets in all
// (their TLVs), as ConfirmedResponse [1] { invokeID, [1] { [0] { ids }, [1] moreFollows } }.
size_t NameListResponseSize(uint32_t invoke_id, size_t names_size) {
  const size_t invoke = TlvSize(asn1::UnsignedContent(invoke_id).size());
  const size_t service = TlvSize(TlvSize(names_size) + 3);
  return TlvSize(invoke + service);
}

DataAccessError CheckReadAccess(const RequestContext& context, const ObjectName& name) {
  for (const ReadAccessHandler& handler : context.read_access) {
    DataAccessError result = handler(name, context.connection);
    if (result != DataAccessError::kSuccess) return result;
  }
  return DataAccessError::kSuccess;
}

// A Write result: [1] NULL for a success, [0] IMPLICIT DataAccessError for a failure.
constexpr size_t kShortestWriteResult = 2;
size_t WriteResultSize(DataAccessError result) {
  return result == DataAccessError::kSuccess
             ? kShortestWriteResult
             : TlvSize(asn1::IntegerContent(static_cast<int32_t>(result)).size());
}

// The octets of a response's results, counted while they are made. One request may name far
// more than its answer can hold (a large variable thousands of times over), so each result is
// charged as it comes and the request is refused at the first one that passes the negotiated
// PDU size: at most one result beyond what could be sent is ever held.
class PduBudget {
 public:
  explicit PduBudget(size_t max_pdu_size) : left_(max_pdu_size) {}

  // Charges a Read result (its AccessResult encoding) and hands it back.
  Value Result(Value result) {
    asn1::Writer writer;
    EncodeAccessResult(writer, result);
    Charge(writer.size());
    return result;
  }
  // Charges `count` results of `octets` each before any is made (their least size).
  void Reserve(size_t count, size_t octets) {
    if (count > left_ / octets) throw ServiceFailure{TooLarge()};
    left_ -= count * octets;
  }
  // Charges a Write result beyond the least size reserved for it.
  DataAccessError Result(DataAccessError result) {
    Charge(WriteResultSize(result) - kShortestWriteResult);
    return result;
  }

 private:
  void Charge(size_t octets) {
    if (octets > left_) throw ServiceFailure{TooLarge()};
    left_ -= octets;
  }

  size_t left_;
};

std::vector<VariableSpec> ListMembers(const RequestContext& context, const ObjectName& list) {
  auto members = context.vmd.VariableListMembers(list);
  if (!members) throw ServiceFailure{Undefined()};
  return std::move(*members);
}

class Services {
 public:
  explicit Services(const RequestContext& context) : c_(context) {}

  ResponseService operator()(const IdentifyRequest&) const {
    Identity id = c_.vmd.GetIdentity();
    return IdentifyResponse{std::move(id.vendor), std::move(id.model), std::move(id.revision), {}};
  }

  ResponseService operator()(const GetNameListRequest& r) const {
    std::vector<std::string> names;
    switch (r.object_class) {
      case ObjectClass::kDomain:
        if (r.scope == Scope::kVmd) names = c_.vmd.DomainNames();
        break;
      case ObjectClass::kNamedVariable:
      case ObjectClass::kNamedVariableList:
        if (r.scope == Scope::kDomain) {
          auto found = r.object_class == ObjectClass::kNamedVariable
                           ? c_.vmd.VariableNames(r.domain)
                           : c_.vmd.VariableListNames(r.domain);
          if (!found) throw ServiceFailure{Undefined()};
          names = std::move(*found);
        }
        break;
      default:  // no other objects exist here
        break;
    }
    auto first = names.begin();
    if (r.continue_after) first = std::upper_bound(names.begin(), names.end(), *r.continue_after);
    // The longest run of names from `first` that keeps the response within the PDU size.
    size_t names_size = 0;
    auto last = first;
    while (last != names.end()) {
      size_t next = names_size + TlvSize(last->size());
      if (NameListResponseSize(invoke_id_, next) > c_.max_pdu_size) break;
      names_size = next;
      ++last;
    }
    if (last == first && first != names.end()) {
      throw ServiceFailure{TooLarge()};
    }
    GetNameListResponse response;
    response.identifiers.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    response.more_follows = last != names.end();
    return response;
  }

  ResponseService operator()(const ReadRequest& r) const {
    ReadResponse response;
    if (r.specification_with_result) response.access = r.access;
    PduBudget budget(c_.max_pdu_size);
    if (r.access.list_name) {
      const ObjectName& list = *r.access.list_name;
      std::vector<VariableSpec> members = ListMembers(c_, list);
      AccessScope scope(c_.vmd);
      for (size_t i = 0; i < members.size(); ++i) {
        DataAccessError denied = CheckReadAccess(c_, members[i].name);
        response.results.push_back(
            budget.Result(denied != DataAccessError::kSuccess
                              ? Value::AccessError(denied)
                              : c_.vmd.ReadListMember(list, i, members[i], c_.connection)));
      }
      return response;
    }
    AccessScope scope(c_.vmd);
    for (const VariableSpec& v : r.access.variables) {
      DataAccessError denied = CheckReadAccess(c_, v.name);
      if (denied != DataAccessError::kSuccess) {
        response.results.push_back(budget.Result(Value::AccessError(denied)));
      } else if (v.alternate_access.empty()) {
        response.results.push_back(budget.Result(c_.vmd.Read(v.name, c_.connection)));
      } else {
        response.results.push_back(
            budget.Result(c_.vmd.ReadWithAccess(v.name, v.alternate_access, c_.connection)));
      }
    }
    return response;
  }

  ResponseService operator()(const WriteRequest& r) const {
    std::vector<VariableSpec> targets =
        r.access.list_name ? ListMembers(c_, *r.access.list_name) : r.access.variables;
    if (targets.size() != r.data.size()) throw RejectArgument{};
    WriteResponse response;
    // A list may have more members than an answer holds results: such a write is refused
    // before anything is written.
    PduBudget budget(c_.max_pdu_size);
    budget.Reserve(targets.size(), kShortestWriteResult);
    response.results.reserve(targets.size());
    AccessScope scope(c_.vmd);
    for (size_t i = 0; i < targets.size(); ++i) {
      response.results.push_back(
          budget.Result(targets[i].alternate_access.empty()
                            ? c_.vmd.Write(targets[i].name, r.data[i], c_.connection)
                            : DataAccessError::kObjectAccessUnsupported));
    }
    return response;
  }

  ResponseService operator()(const GetVariableAccessAttributesRequest& r) const {
    auto type = c_.vmd.VariableType(r.name);
    if (!type) throw ServiceFailure{Undefined()};
    return GetVariableAccessAttributesResponse{false, std::move(*type)};
  }

  ResponseService operator()(const GetNamedVariableListAttributesRequest& r) const {
    return GetNamedVariableListAttributesResponse{false, ListMembers(c_, r.name)};
  }

  ResponseService operator()(const UnsupportedRequest&) const { throw RejectService{}; }

  void set_invoke_id(uint32_t id) { invoke_id_ = id; }

  // Thrown to answer with a reject instead of a response.
  struct RejectArgument {};
  struct RejectService {};

 private:
  const RequestContext& c_;
  uint32_t invoke_id_ = 0;
};

// Reject reason of a confirmed response or error for an invoke id we never used.
constexpr int32_t kUnrecognizedInvokeId = 1;

// Whether the first octet names one of the MMS PDU choices ([0] confirmed request to [13]
// conclude error), so that a failed decode is an invalid PDU rather than an unknown type.
bool IsKnownPduTag(std::span<const uint8_t> bytes) {
  return !bytes.empty() && (bytes[0] & 0xC0) == 0x80 && (bytes[0] & 0x1F) <= 13;
}

bool IsConfirmedRequestTag(std::span<const uint8_t> bytes) {
  return !bytes.empty() && bytes[0] == 0xA0;  // [0] constructed
}

std::vector<uint8_t> EncodeError(uint32_t invoke_id, ServiceError error) {
  return Encode(ConfirmedError{invoke_id, std::nullopt, std::move(error)});
}

}  // namespace

std::vector<uint8_t> AnswerRequest(const RequestContext& context, const ConfirmedRequest& request) {
  const uint32_t id = request.invoke_id;
  Services services(context);
  services.set_invoke_id(id);
  try {
    ConfirmedResponse response{id, std::visit(services, request.service)};
    std::vector<uint8_t> bytes = Encode(response);
    if (bytes.size() > context.max_pdu_size) return EncodeError(id, TooLarge());
    return bytes;
  } catch (const ServiceFailure& failure) {
    return EncodeError(id, failure.error);
  } catch (const Services::RejectArgument&) {
    return Encode(Reject{id, RejectType::kConfirmedRequest, reject_reason::kInvalidArgument});
  } catch (const Services::RejectService&) {
    return Encode(Reject{id, RejectType::kConfirmedRequest, reject_reason::kUnrecognizedService});
  } catch (const std::exception&) {
    // The VMD failed, or gave a value that cannot be encoded.
    return EncodeError(id, Error(ErrorClass::kOthers, error_code::kOther));
  }
}

std::optional<std::vector<uint8_t>> AnswerPdu(const RequestContext& context,
                                              std::span<const uint8_t> bytes) {
  Pdu pdu;
  try {
    pdu = Decode(bytes);
  } catch (const std::exception&) {
    std::optional<uint32_t> id = PeekInvokeId(bytes);
    if (id && IsConfirmedRequestTag(bytes)) {
      return Encode(Reject{id, RejectType::kConfirmedRequest, reject_reason::kInvalidArgument});
    }
    return Encode(
        Reject{std::nullopt, RejectType::kPduError,
               IsKnownPduTag(bytes) ? reject_reason::kInvalidPdu : reject_reason::kUnknownPduType});
  }
  if (auto* request = std::get_if<ConfirmedRequest>(&pdu)) return AnswerRequest(context, *request);
  if (std::holds_alternative<ConcludeRequest>(pdu)) return Encode(ConcludeResponse{});
  if (auto* response = std::get_if<ConfirmedResponse>(&pdu)) {
    return Encode(
        Reject{response->invoke_id, RejectType::kConfirmedResponse, kUnrecognizedInvokeId});
  }
  if (auto* error = std::get_if<ConfirmedError>(&pdu)) {
    return Encode(Reject{error->invoke_id, RejectType::kConfirmedError, kUnrecognizedInvokeId});
  }
  if (std::holds_alternative<InitiateRequest>(pdu)) {
    return Encode(Reject{std::nullopt, RejectType::kPduError, reject_reason::kInvalidPdu});
  }
  return std::nullopt;  // information reports, rejects and other answers from a client
}

asn1::BitString SupportedServices() {
  asn1::BitString bits = asn1::BitString::OfSize(service_bit::kSize);
  for (uint32_t bit :
       {service_bit::kGetNameList, service_bit::kIdentify, service_bit::kRead, service_bit::kWrite,
        service_bit::kGetVariableAccessAttributes, service_bit::kGetNamedVariableListAttributes,
        service_bit::kInformationReport, service_bit::kConclude}) {
    bits.Set(bit, true);
  }
  return bits;
}

InitiateResponse Negotiate(const InitiateRequest& request, const ServerOptions& options) {
  InitiateResponse response;
  response.local_detail = request.local_detail && *request.local_detail > 0
                              ? std::min(*request.local_detail, options.max_pdu_size)
                              : options.max_pdu_size;
  auto cap = [](int32_t proposed, int32_t ours) { return std::clamp(proposed, 1, ours); };
  response.max_serv_outstanding_calling =
      cap(request.max_serv_outstanding_calling, options.max_outstanding);
  response.max_serv_outstanding_called =
      cap(request.max_serv_outstanding_called, options.max_outstanding);
  response.data_structure_nesting_level =
      request.data_structure_nesting_level
          ? std::clamp(*request.data_structure_nesting_level, 0, options.max_nesting_level)
          : options.max_nesting_level;
  response.version = 1;
  // The parameter CBBs both sides support: strings, named variables and variable lists.
  response.parameter_cbb = asn1::BitString::OfSize(parameter_cbb::kSize);
  for (uint32_t bit :
       {parameter_cbb::kStr1, parameter_cbb::kStr2, parameter_cbb::kVnam, parameter_cbb::kVlis}) {
    response.parameter_cbb.Set(bit, request.parameter_cbb.Get(bit));
  }
  response.services_supported = SupportedServices();
  return response;
}

}  // namespace mms::server::detail
