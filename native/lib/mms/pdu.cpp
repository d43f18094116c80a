#include "mms/pdu.h"

#include <fmt/format.h>

#include <limits>

namespace mms {

namespace {

using asn1::Context;
using asn1::Element;
using asn1::Reader;
using asn1::Writer;

// MMSpdu CHOICE.
enum PduTag : uint32_t {
  kConfirmedRequestTag = 0,
  kConfirmedResponseTag = 1,
  kConfirmedErrorTag = 2,
  kUnconfirmedTag = 3,
  kRejectTag = 4,
  kInitiateRequestTag = 8,
  kInitiateResponseTag = 9,
  kInitiateErrorTag = 10,
  kConcludeRequestTag = 11,
  kConcludeResponseTag = 12,
  kConcludeErrorTag = 13,
};

// ConfirmedServiceRequest / ConfirmedServiceResponse CHOICE.
enum ServiceTag : uint32_t {
  kGetNameListTag = 1,
  kIdentifyTag = 2,
  kReadTag = 4,
  kWriteTag = 5,
  kGetVariableAccessAttributesTag = 6,
  kGetNamedVariableListAttributesTag = 12,
};

constexpr uint32_t kInformationReportTag = 0;
constexpr uint32_t kAlternateAccessTag = 5;
constexpr int64_t kUnsigned32Max = 0xffffffff;
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

uint32_t DecodeUnsigned32(const Element& element, std::string_view what) {
  return static_cast<uint32_t>(asn1::DecodeIntegerIn(element, 0, kUnsigned32Max, what));
}

int32_t DecodeInt32(const Element& element, std::string_view what) {
  return static_cast<int32_t>(asn1::DecodeIntegerIn(element, kInt32Min, kInt32Max, what));
}

// --- object names and variable access ---

void EncodeObjectName(Writer& w, const ObjectName& name) {
  switch (name.scope) {
    case Scope::kVmd:
      w.String(Context(0), name.item);
      break;
    case Scope::kDomain:
      w.Constructed(Context(1, true), [&] {
        w.String(asn1::kVisibleStringTag, name.domain);
        w.String(asn1::kVisibleStringTag, name.item);
      });
      break;
    case Scope::kAssociation:
      w.String(Context(2), name.item);
      break;
  }
}

ObjectName DecodeObjectName(const Reader& reader, const Element& element) {
  if (element.tag == Context(0)) return ObjectName::Vmd(asn1::DecodeString(element));
  if (element.tag == Context(2)) return ObjectName::Association(asn1::DecodeString(element));
  if (element.tag == Context(1, true)) {
    Reader parts = reader.Enter(element);
    std::string domain = asn1::DecodeString(parts.Read(asn1::kVisibleStringTag));
    std::string item = asn1::DecodeString(parts.Read(asn1::kVisibleStringTag));
    parts.ExpectEnd();
    return ObjectName::Domain(std::move(domain), std::move(item));
  }
  Reader::Fail(fmt::format("{} is not an object name", asn1::TagText(element.tag)), element.offset);
}

// An ObjectName inside an explicit tag.
ObjectName DecodeWrappedObjectName(const Reader& reader, const Element& wrapper) {
  Reader inner = reader.Enter(wrapper);
  ObjectName name = DecodeObjectName(inner, inner.Read());
  inner.ExpectEnd();
  return name;
}

void EncodeVariableSpecs(Writer& w, const std::vector<VariableSpec>& variables) {
  for (const VariableSpec& variable : variables) {
    w.Constructed(asn1::kSequenceTag, [&] {
      w.Constructed(Context(0, true), [&] { EncodeObjectName(w, variable.name); });
      if (!variable.alternate_access.empty()) {
        w.Primitive(Context(kAlternateAccessTag, true), variable.alternate_access);
      }
    });
  }
}

std::vector<VariableSpec> DecodeVariableSpecs(Reader list) {
  std::vector<VariableSpec> variables;
  while (!list.AtEnd()) {
    Reader entry = list.Enter(list.Read(asn1::kSequenceTag));
    const Element specification = entry.Read();
    if (specification.tag != Context(0, true)) {
      Reader::Fail(fmt::format("variable specification {} is not supported (only names)",
                               asn1::TagText(specification.tag)),
                   specification.offset);
    }
    VariableSpec variable;
    variable.name = DecodeWrappedObjectName(entry, specification);
    if (auto alternate = entry.ReadIf(Context(kAlternateAccessTag, true))) {
      variable.alternate_access.assign(alternate->content.begin(), alternate->content.end());
      if (variable.alternate_access.empty()) {
        Reader::Fail("empty alternate access", alternate->offset);
      }
    }
    entry.ExpectEnd();
    variables.push_back(std::move(variable));
  }
  return variables;
}

void EncodeVariableAccess(Writer& w, const VariableAccess& access) {
  if (access.list_name) {
    w.Constructed(Context(1, true), [&] { EncodeObjectName(w, *access.list_name); });
  } else {
    w.Constructed(Context(0, true), [&] { EncodeVariableSpecs(w, access.variables); });
  }
}

VariableAccess DecodeVariableAccess(const Reader& reader, const Element& element) {
  VariableAccess access;
  if (element.tag == Context(0, true)) {
    access.variables = DecodeVariableSpecs(reader.Enter(element));
  } else if (element.tag == Context(1, true)) {
    access.list_name = DecodeWrappedObjectName(reader, element);
  } else {
    Reader::Fail(
        fmt::format("{} is not a variable access specification", asn1::TagText(element.tag)),
        element.offset);
  }
  return access;
}

void EncodeAccessResults(Writer& w, uint32_t tag, const std::vector<Value>& results) {
  w.Constructed(Context(tag, true), [&] {
    for (const Value& result : results) EncodeAccessResult(w, result);
  });
}

std::vector<Value> DecodeAccessResults(Reader list, int max_nesting) {
  std::vector<Value> results;
  while (!list.AtEnd()) {
    const Element element = list.Read();
    results.push_back(DecodeAccessResult(list, element, max_nesting));
  }
  return results;
}

// --- service error ---

void EncodeServiceErrorFields(Writer& w, const ServiceError& error) {
  w.Constructed(Context(0, true),
                [&] { w.Integer(Context(static_cast<uint32_t>(error.error_class)), error.code); });
  if (error.additional_code) w.Integer(Context(1), *error.additional_code);
  if (error.additional_description) w.String(Context(2), *error.additional_description);
}

ServiceError DecodeServiceErrorFields(Reader fields) {
  ServiceError error;
  Reader error_class = fields.Enter(fields.Read(Context(0, true)));
  const Element code = error_class.Read();
  error_class.ExpectEnd();
  if (code.tag.tag_class != asn1::TagClass::kContext || code.tag.number > 12) {
    Reader::Fail(fmt::format("{} is not an error class", asn1::TagText(code.tag)), code.offset);
  }
  error.error_class = static_cast<ErrorClass>(code.tag.number);
  error.code = DecodeInt32(code, "error code");
  if (auto additional = fields.ReadIf(Context(1))) {
    error.additional_code = DecodeInt32(*additional, "additional code");
  }
  if (auto description = fields.ReadIf(Context(2))) {
    error.additional_description = asn1::DecodeString(*description);
  }
  fields.ReadIf(Context(3, true));  // serviceSpecificInformation: not used
  fields.ExpectEnd();
  return error;
}

// --- confirmed requests ---

struct RequestEncoder {
  Writer& w;

  void operator()(const IdentifyRequest&) const { w.Null(Context(kIdentifyTag)); }

  void operator()(const GetNameListRequest& r) const {
    w.Constructed(Context(kGetNameListTag, true), [&] {
      w.Constructed(Context(0, true),
                    [&] { w.Integer(Context(0), static_cast<int64_t>(r.object_class)); });
      w.Constructed(Context(1, true), [&] {
        switch (r.scope) {
          case Scope::kVmd:
            w.Null(Context(0));
            break;
          case Scope::kDomain:
            w.String(Context(1), r.domain);
            break;
          case Scope::kAssociation:
            w.Null(Context(2));
            break;
        }
      });
      if (r.continue_after) w.String(Context(2), *r.continue_after);
    });
  }

  void operator()(const ReadRequest& r) const {
    w.Constructed(Context(kReadTag, true), [&] {
      if (r.specification_with_result) w.Boolean(Context(0), true);
      w.Constructed(Context(1, true), [&] { EncodeVariableAccess(w, r.access); });
    });
  }

  void operator()(const WriteRequest& r) const {
    w.Constructed(Context(kWriteTag, true), [&] {
      EncodeVariableAccess(w, r.access);
      w.Constructed(Context(0, true), [&] {
        for (const Value& value : r.data) EncodeData(w, value);
      });
    });
  }

  void operator()(const GetVariableAccessAttributesRequest& r) const {
    w.Constructed(Context(kGetVariableAccessAttributesTag, true),
                  [&] { w.Constructed(Context(0, true), [&] { EncodeObjectName(w, r.name); }); });
  }

  void operator()(const GetNamedVariableListAttributesRequest& r) const {
    w.Constructed(Context(kGetNamedVariableListAttributesTag, true),
                  [&] { EncodeObjectName(w, r.name); });
  }

  void operator()(const UnsupportedRequest& r) const { w.Raw(r.encoded); }
};

GetNameListRequest DecodeGetNameListRequest(Reader fields) {
  GetNameListRequest r;
  {
    Reader object_class = fields.Enter(fields.Read(Context(0, true)));
    const Element basic = object_class.Read(Context(0));
    object_class.ExpectEnd();
    r.object_class = static_cast<ObjectClass>(asn1::DecodeIntegerIn(basic, 0, 13, "object class"));
  }
  {
    Reader scope = fields.Enter(fields.Read(Context(1, true)));
    const Element choice = scope.Read();
    scope.ExpectEnd();
    if (choice.tag == Context(0)) {
      asn1::DecodeNull(choice);
      r.scope = Scope::kVmd;
    } else if (choice.tag == Context(1)) {
      r.scope = Scope::kDomain;
      r.domain = asn1::DecodeString(choice);
    } else if (choice.tag == Context(2)) {
      asn1::DecodeNull(choice);
      r.scope = Scope::kAssociation;
    } else {
      Reader::Fail(fmt::format("{} is not an object scope", asn1::TagText(choice.tag)),
                   choice.offset);
    }
  }
  if (auto continue_after = fields.ReadIf(Context(2))) {
    r.continue_after = asn1::DecodeString(*continue_after);
  }
  fields.ExpectEnd();
  return r;
}

RequestService DecodeRequestService(const Reader& reader, const Element& element, int max_nesting) {
  if (element.tag.tag_class != asn1::TagClass::kContext) {
    Reader::Fail(fmt::format("{} is not a confirmed service", asn1::TagText(element.tag)),
                 element.offset);
  }
  switch (element.tag.number) {
    case kIdentifyTag:
      asn1::DecodeNull(element);
      return IdentifyRequest{};
    case kGetNameListTag:
      return DecodeGetNameListRequest(reader.Enter(element));
    case kReadTag: {
      Reader fields = reader.Enter(element);
      ReadRequest r;
      if (auto with_result = fields.ReadIf(Context(0))) {
        r.specification_with_result = asn1::DecodeBoolean(*with_result);
      }
      Reader access = fields.Enter(fields.Read(Context(1, true)));
      r.access = DecodeVariableAccess(access, access.Read());
      access.ExpectEnd();
      fields.ExpectEnd();
      return r;
    }
    case kWriteTag: {
      Reader fields = reader.Enter(element);
      WriteRequest r;
      r.access = DecodeVariableAccess(fields, fields.Read());
      Reader data = fields.Enter(fields.Read(Context(0, true)));
      fields.ExpectEnd();
      while (!data.AtEnd()) {
        const Element item = data.Read();
        r.data.push_back(DecodeData(data, item, max_nesting));
      }
      return r;
    }
    case kGetVariableAccessAttributesTag: {
      Reader choice = reader.Enter(element);
      const Element by_name = choice.Read();
      choice.ExpectEnd();
      if (by_name.tag != Context(0, true)) {
        Reader::Fail("only GetVariableAccessAttributes by name is supported", by_name.offset);
      }
      return GetVariableAccessAttributesRequest{DecodeWrappedObjectName(choice, by_name)};
    }
    case kGetNamedVariableListAttributesTag:
      return GetNamedVariableListAttributesRequest{DecodeWrappedObjectName(reader, element)};
    default:
      return UnsupportedRequest{element.tag.number,
                                {element.encoded.begin(), element.encoded.end()}};
  }
}

// --- confirmed responses ---

struct ResponseEncoder {
  Writer& w;

  void operator()(const IdentifyResponse& r) const {
    w.Constructed(Context(kIdentifyTag, true), [&] {
      w.String(Context(0), r.vendor);
      w.String(Context(1), r.model);
      w.String(Context(2), r.revision);
      if (!r.abstract_syntaxes.empty()) {
        w.Constructed(Context(3, true), [&] {
          for (const asn1::Oid& oid : r.abstract_syntaxes) w.Oid(asn1::kOidTag, oid);
        });
      }
    });
  }

  void operator()(const GetNameListResponse& r) const {
    w.Constructed(Context(kGetNameListTag, true), [&] {
      w.Constructed(Context(0, true), [&] {
        for (const std::string& name : r.identifiers) w.String(asn1::kVisibleStringTag, name);
      });
      w.Boolean(Context(1), r.more_follows);
    });
  }

  void operator()(const ReadResponse& r) const {
    w.Constructed(Context(kReadTag, true), [&] {
      if (r.access) w.Constructed(Context(0, true), [&] { EncodeVariableAccess(w, *r.access); });
      EncodeAccessResults(w, 1, r.results);
    });
  }

  void operator()(const WriteResponse& r) const {
    w.Constructed(Context(kWriteTag, true), [&] {
      for (DataAccessError result : r.results) {
        if (result == DataAccessError::kSuccess) {
          w.Null(Context(1));
        } else {
          w.Integer(Context(0), static_cast<int32_t>(result));
        }
      }
    });
  }

  void operator()(const GetVariableAccessAttributesResponse& r) const {
    w.Constructed(Context(kGetVariableAccessAttributesTag, true), [&] {
      w.Boolean(Context(0), r.mms_deletable);
      w.Constructed(Context(2, true), [&] { EncodeTypeDescription(w, r.type); });
    });
  }

  void operator()(const GetNamedVariableListAttributesResponse& r) const {
    w.Constructed(Context(kGetNamedVariableListAttributesTag, true), [&] {
      w.Boolean(Context(0), r.mms_deletable);
      w.Constructed(Context(1, true), [&] { EncodeVariableSpecs(w, r.variables); });
    });
  }
};

ResponseService DecodeResponseService(const Reader& reader, const Element& element,
                                      int max_nesting) {
  if (element.tag.tag_class != asn1::TagClass::kContext || !element.tag.constructed) {
    Reader::Fail(
        fmt::format("{} is not a supported confirmed response", asn1::TagText(element.tag)),
        element.offset);
  }
  Reader fields = reader.Enter(element);
  switch (element.tag.number) {
    case kIdentifyTag: {
      IdentifyResponse r;
      r.vendor = asn1::DecodeString(fields.Read(Context(0)));
      r.model = asn1::DecodeString(fields.Read(Context(1)));
      r.revision = asn1::DecodeString(fields.Read(Context(2)));
      if (auto syntaxes = fields.ReadIf(Context(3, true))) {
        Reader list = fields.Enter(*syntaxes);
        while (!list.AtEnd())
          r.abstract_syntaxes.push_back(asn1::DecodeOid(list.Read(asn1::kOidTag)));
      }
      fields.ExpectEnd();
      return r;
    }
    case kGetNameListTag: {
      GetNameListResponse r;
      Reader list = fields.Enter(fields.Read(Context(0, true)));
      while (!list.AtEnd()) {
        r.identifiers.push_back(asn1::DecodeString(list.Read(asn1::kVisibleStringTag)));
      }
      const auto more = fields.ReadIf(Context(1));
      r.more_follows = more ? asn1::DecodeBoolean(*more) : true;
      fields.ExpectEnd();
      return r;
    }
    case kReadTag: {
      ReadResponse r;
      if (auto access = fields.ReadIf(Context(0, true))) {
        Reader inner = fields.Enter(*access);
        r.access = DecodeVariableAccess(inner, inner.Read());
        inner.ExpectEnd();
      }
      r.results = DecodeAccessResults(fields.Enter(fields.Read(Context(1, true))), max_nesting);
      fields.ExpectEnd();
      return r;
    }
    case kWriteTag: {
      WriteResponse r;
      while (!fields.AtEnd()) {
        const Element result = fields.Read();
        if (result.tag == Context(1)) {
          asn1::DecodeNull(result);
          r.results.push_back(DataAccessError::kSuccess);
        } else if (result.tag == Context(0)) {
          r.results.push_back(static_cast<DataAccessError>(
              asn1::DecodeIntegerIn(result, 0, kInt32Max, "data access error")));
        } else {
          Reader::Fail(fmt::format("{} is not a write result", asn1::TagText(result.tag)),
                       result.offset);
        }
      }
      return r;
    }
    case kGetVariableAccessAttributesTag: {
      GetVariableAccessAttributesResponse r;
      r.mms_deletable = asn1::DecodeBoolean(fields.Read(Context(0)));
      if (auto address = fields.ReadIf(Context(1, true))) {
        Reader::Fail("variable addresses are not supported", address->offset);
      }
      Reader type = fields.Enter(fields.Read(Context(2, true)));
      const Element description = type.Read();
      r.type = DecodeTypeDescription(type, description, max_nesting);
      type.ExpectEnd();
      // accessControlList [3] and meaning [4] are optional texts the stack has no use for.
      fields.ReadIf(Context(3));
      fields.ReadIf(Context(4));
      fields.ExpectEnd();
      return r;
    }
    case kGetNamedVariableListAttributesTag: {
      GetNamedVariableListAttributesResponse r;
      r.mms_deletable = asn1::DecodeBoolean(fields.Read(Context(0)));
      r.variables = DecodeVariableSpecs(fields.Enter(fields.Read(Context(1, true))));
      fields.ReadIf(Context(2));  // accessControlList
      fields.ExpectEnd();
      return r;
    }
    default:
      Reader::Fail(
          fmt::format("{} is not a supported confirmed response", asn1::TagText(element.tag)),
          element.offset);
  }
}

// --- initiate ---

template <typename Initiate>
void EncodeInitiate(Writer& w, uint32_t tag, const Initiate& p) {
  w.Constructed(Context(tag, true), [&] {
    if (p.local_detail) w.Integer(Context(0), *p.local_detail);
    w.Integer(Context(1), p.max_serv_outstanding_calling);
    w.Integer(Context(2), p.max_serv_outstanding_called);
    if (p.data_structure_nesting_level) w.Integer(Context(3), *p.data_structure_nesting_level);
    w.Constructed(Context(4, true), [&] {
      w.Integer(Context(0), p.version);
      w.BitString(Context(1), p.parameter_cbb);
      w.BitString(Context(2), p.services_supported);
    });
  });
}

template <typename Initiate>
Initiate DecodeInitiate(Reader fields) {
  Initiate p;
  if (auto local = fields.ReadIf(Context(0))) p.local_detail = DecodeInt32(*local, "local detail");
  p.max_serv_outstanding_calling = static_cast<int32_t>(
      asn1::DecodeIntegerIn(fields.Read(Context(1)), -32768, 32767, "max services outstanding"));
  p.max_serv_outstanding_called = static_cast<int32_t>(
      asn1::DecodeIntegerIn(fields.Read(Context(2)), -32768, 32767, "max services outstanding"));
  if (auto nesting = fields.ReadIf(Context(3))) {
    p.data_structure_nesting_level =
        static_cast<int32_t>(asn1::DecodeIntegerIn(*nesting, -128, 127, "nesting level"));
  }
  Reader detail = fields.Enter(fields.Read(Context(4, true)));
  fields.ExpectEnd();
  p.version = static_cast<int32_t>(
      asn1::DecodeIntegerIn(detail.Read(Context(0)), -32768, 32767, "version number"));
  p.parameter_cbb = asn1::DecodeBitString(detail.Read(Context(1)));
  p.services_supported = asn1::DecodeBitString(detail.Read(Context(2)));
  // Later editions append optional fields here (additional services and CBBs, privilege
  // class); peers send them, and the stack has no use for them.
  while (!detail.AtEnd()) detail.Read();
  return p;
}

// --- the PDU ---

struct PduEncoder {
  Writer& w;

  void operator()(const ConfirmedRequest& p) const {
    w.Constructed(Context(kConfirmedRequestTag, true), [&] {
      w.Unsigned(asn1::kIntegerTag, p.invoke_id);
      std::visit(RequestEncoder{w}, p.service);
    });
  }
  void operator()(const ConfirmedResponse& p) const {
    w.Constructed(Context(kConfirmedResponseTag, true), [&] {
      w.Unsigned(asn1::kIntegerTag, p.invoke_id);
      std::visit(ResponseEncoder{w}, p.service);
    });
  }
  void operator()(const ConfirmedError& p) const {
    w.Constructed(Context(kConfirmedErrorTag, true), [&] {
      w.Unsigned(Context(0), p.invoke_id);
      if (p.modifier_position) w.Unsigned(Context(1), *p.modifier_position);
      w.Constructed(Context(2, true), [&] { EncodeServiceErrorFields(w, p.error); });
    });
  }
  void operator()(const InformationReport& p) const {
    w.Constructed(Context(kUnconfirmedTag, true), [&] {
      w.Constructed(Context(kInformationReportTag, true), [&] {
        EncodeVariableAccess(w, p.access);
        EncodeAccessResults(w, 0, p.results);
      });
    });
  }
  void operator()(const Reject& p) const {
    w.Constructed(Context(kRejectTag, true), [&] {
      if (p.invoke_id) w.Unsigned(Context(0), *p.invoke_id);
      w.Integer(Context(static_cast<uint32_t>(p.type)), p.reason);
    });
  }
  void operator()(const InitiateRequest& p) const { EncodeInitiate(w, kInitiateRequestTag, p); }
  void operator()(const InitiateResponse& p) const { EncodeInitiate(w, kInitiateResponseTag, p); }
  void operator()(const InitiateError& p) const {
    w.Constructed(Context(kInitiateErrorTag, true), [&] { EncodeServiceErrorFields(w, p.error); });
  }
  void operator()(const ConcludeRequest&) const { w.Null(Context(kConcludeRequestTag)); }
  void operator()(const ConcludeResponse&) const { w.Null(Context(kConcludeResponseTag)); }
  void operator()(const ConcludeError& p) const {
    w.Constructed(Context(kConcludeErrorTag, true), [&] { EncodeServiceErrorFields(w, p.error); });
  }
};

Pdu DecodePdu(const Reader& reader, const Element& pdu, int max_nesting) {
  if (pdu.tag.tag_class != asn1::TagClass::kContext) {
    Reader::Fail(fmt::format("{} is not an MMS PDU", asn1::TagText(pdu.tag)), pdu.offset);
  }
  switch (pdu.tag.number) {
    case kConcludeRequestTag:
      asn1::DecodeNull(pdu);
      return ConcludeRequest{};
    case kConcludeResponseTag:
      asn1::DecodeNull(pdu);
      return ConcludeResponse{};
    default:
      break;
  }
  Reader fields = reader.Enter(pdu);
  switch (pdu.tag.number) {
    case kConfirmedRequestTag: {
      ConfirmedRequest p;
      p.invoke_id = DecodeUnsigned32(fields.Read(asn1::kIntegerTag), "invoke id");
      if (auto modifiers = fields.ReadIf(asn1::kSequenceTag)) {
        Reader::Fail("request modifiers are not supported", modifiers->offset);
      }
      const Element service = fields.Read();
      p.service = DecodeRequestService(fields, service, max_nesting);
      fields.ExpectEnd();
      return p;
    }
    case kConfirmedResponseTag: {
      ConfirmedResponse p;
      p.invoke_id = DecodeUnsigned32(fields.Read(asn1::kIntegerTag), "invoke id");
      const Element service = fields.Read();
      p.service = DecodeResponseService(fields, service, max_nesting);
      fields.ExpectEnd();
      return p;
    }
    case kConfirmedErrorTag: {
      ConfirmedError p;
      p.invoke_id = DecodeUnsigned32(fields.Read(Context(0)), "invoke id");
      if (auto position = fields.ReadIf(Context(1))) {
        p.modifier_position = DecodeUnsigned32(*position, "modifier position");
      }
      p.error = DecodeServiceErrorFields(fields.Enter(fields.Read(Context(2, true))));
      fields.ExpectEnd();
      return p;
    }
    case kUnconfirmedTag: {
      const Element service = fields.Read();
      fields.ExpectEnd();
      if (service.tag != Context(kInformationReportTag, true)) {
        Reader::Fail(
            fmt::format("unconfirmed service {} is not supported", asn1::TagText(service.tag)),
            service.offset);
      }
      Reader report_fields = fields.Enter(service);
      InformationReport p;
      p.access = DecodeVariableAccess(report_fields, report_fields.Read());
      p.results = DecodeAccessResults(report_fields.Enter(report_fields.Read(Context(0, true))),
                                      max_nesting);
      report_fields.ExpectEnd();
      return p;
    }
    case kRejectTag: {
      Reject p;
      if (auto invoke = fields.ReadIf(Context(0))) {
        p.invoke_id = DecodeUnsigned32(*invoke, "invoke id");
      }
      const Element reason = fields.Read();
      fields.ExpectEnd();
      if (reason.tag.tag_class != asn1::TagClass::kContext || reason.tag.number < 1 ||
          reason.tag.number > 11 || reason.tag.constructed) {
        Reader::Fail(fmt::format("{} is not a reject reason", asn1::TagText(reason.tag)),
                     reason.offset);
      }
      p.type = static_cast<RejectType>(reason.tag.number);
      p.reason = DecodeInt32(reason, "reject reason");
      return p;
    }
    case kInitiateRequestTag:
      return DecodeInitiate<InitiateRequest>(fields);
    case kInitiateResponseTag:
      return DecodeInitiate<InitiateResponse>(fields);
    case kInitiateErrorTag:
      return InitiateError{DecodeServiceErrorFields(fields)};
    case kConcludeErrorTag:
      return ConcludeError{DecodeServiceErrorFields(fields)};
    default:
      Reader::Fail(fmt::format("{} is not a supported MMS PDU", asn1::TagText(pdu.tag)),
                   pdu.offset);
  }
}

}  // namespace

ObjectName ObjectName::Vmd(std::string item) {
  return ObjectName{Scope::kVmd, {}, std::move(item)};
}
ObjectName ObjectName::Domain(std::string domain, std::string item) {
  return ObjectName{Scope::kDomain, std::move(domain), std::move(item)};
}
ObjectName ObjectName::Association(std::string item) {
  return ObjectName{Scope::kAssociation, {}, std::move(item)};
}

std::string ObjectNameText(const ObjectName& name) {
  return name.scope == Scope::kDomain ? name.domain + "/" + name.item : name.item;
}

VariableAccess VariableAccess::Variables(std::vector<ObjectName> names) {
  VariableAccess access;
  for (ObjectName& name : names) access.variables.push_back(VariableSpec{std::move(name), {}});
  return access;
}

VariableAccess VariableAccess::List(ObjectName list_name) {
  VariableAccess access;
  access.list_name = std::move(list_name);
  return access;
}

void Encode(const Pdu& pdu, asn1::Writer& writer) { std::visit(PduEncoder{writer}, pdu); }

std::vector<uint8_t> Encode(const Pdu& pdu) {
  Writer w;
  Encode(pdu, w);
  return w.Take();
}

Pdu Decode(std::span<const uint8_t> bytes, int max_nesting) {
  Reader reader(bytes, ReaderLimits(max_nesting));
  const Element pdu = reader.Read();
  reader.ExpectEnd();
  return DecodePdu(reader, pdu, max_nesting);
}

std::optional<uint32_t> PeekInvokeId(std::span<const uint8_t> bytes) noexcept {
  try {
    if (bytes.size() < 2) return std::nullopt;
    const uint8_t tag = bytes[0];
    asn1::Tag id_tag;
    if (tag == 0xa0 || tag == 0xa1) {
      id_tag = asn1::kIntegerTag;
    } else if (tag == 0xa2) {
      id_tag = Context(0);
    } else {
      return std::nullopt;
    }
    // Skip the outer header without trusting its length: the PDU may be cut short.
    size_t pos = 2;
    if (bytes[1] & 0x80) pos += bytes[1] & 0x7f;
    if (bytes[1] == 0x80 || pos >= bytes.size()) return std::nullopt;
    Reader inner(bytes.subspan(pos));
    return DecodeUnsigned32(inner.Read(id_tag), "invoke id");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string ServiceName(const RequestService& service) {
  struct Namer {
    std::string operator()(const IdentifyRequest&) const { return "identify"; }
    std::string operator()(const GetNameListRequest&) const { return "getNameList"; }
    std::string operator()(const ReadRequest&) const { return "read"; }
    std::string operator()(const WriteRequest&) const { return "write"; }
    std::string operator()(const GetVariableAccessAttributesRequest&) const {
      return "getVariableAccessAttributes";
    }
    std::string operator()(const GetNamedVariableListAttributesRequest&) const {
      return "getNamedVariableListAttributes";
    }
    std::string operator()(const UnsupportedRequest& r) const {
      return fmt::format("unsupported({})", r.service);
    }
  };
  return std::visit(Namer{}, service);
}

}  // namespace mms
