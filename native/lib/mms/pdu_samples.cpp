#include "mms/pdu_samples.h"

#include "asn1/test_hex.h"

namespace mms::test {

asn1::BitString ClientServices() {
  asn1::BitString bits = asn1::BitString::OfSize(service_bit::kSize);
  for (uint32_t bit :
       {service_bit::kGetNameList, service_bit::kIdentify, service_bit::kRead, service_bit::kWrite,
        service_bit::kGetVariableAccessAttributes, service_bit::kDefineNamedVariableList,
        service_bit::kGetNamedVariableListAttributes, service_bit::kDeleteNamedVariableList,
        service_bit::kFileOpen, service_bit::kFileRead, service_bit::kFileClose,
        service_bit::kFileDirectory, service_bit::kInformationReport, service_bit::kConclude,
        service_bit::kCancel}) {
    bits.Set(bit, true);
  }
  return bits;
}

asn1::BitString Iec61850ParameterCbb() {
  asn1::BitString bits = asn1::BitString::OfSize(parameter_cbb::kSize);
  for (uint32_t bit : {parameter_cbb::kStr1, parameter_cbb::kStr2, parameter_cbb::kVnam,
                       parameter_cbb::kValt, parameter_cbb::kVlis}) {
    bits.Set(bit, true);
  }
  return bits;
}

namespace {

Value Quality(uint32_t bits) {
  Value q = Value::BitString(13);
  q.SetBitsLe(bits);
  return q;
}

// A value of every Data type.
std::vector<Value> EveryValue() {
  return {
      Value::Boolean(true),
      Quality(0x0001),
      Value::Integer(-42),
      Value::Unsigned(2000000000u),
      Value::Float(49.5f),
      Value::Double(-0.125),
      Value::OctetString({0x0a, 0xff}),
      Value::VisibleString("IED1LD0/LLN0$BR$brcbA01"),
      Value::GeneralizedTime(1709294400250),
      Value::BinaryTime(true, 43200250, 14670),
      Value::BinaryTime(false, 1000),
      Value::Bcd(99),
      Value::Oid({1, 0, 9506, 2, 1}),
      Value::MmsString("caf\xc3\xa9"),
      Value::UtcTime(1709294400250, 0x0a),
      Value::Structure({Value::Structure({Value::Float(230.5f)}), Quality(0),
                        Value::UtcTime(1709294400000, 0x0a)}),
      Value::Array({Value::Integer(1, 8), Value::Integer(2, 8)}),
  };
}

TypeSpec EveryType() {
  return TypeSpec::Structure(
      {TypeSpec::Structure({TypeSpec::Basic(Type::kFloat, 32, "f")}, "mag"),
       TypeSpec::Basic(Type::kBitString, 13, "q"), TypeSpec::Basic(Type::kUtcTime, 0, "t"),
       TypeSpec::Array(4, TypeSpec::Basic(Type::kInteger, 8), "arr"),
       TypeSpec::Basic(Type::kBoolean, 0, "b"), TypeSpec::Basic(Type::kUnsigned, 32, "u"),
       TypeSpec::Basic(Type::kFloat, 64, "d"), TypeSpec::Basic(Type::kOctetString, -64, "o"),
       TypeSpec::Basic(Type::kVisibleString, -255, "v"),
       TypeSpec::Basic(Type::kGeneralizedTime, 0, "g"), TypeSpec::Basic(Type::kBinaryTime, 6, "bt"),
       TypeSpec::Basic(Type::kBcd, 4, "bcd"), TypeSpec::Basic(Type::kOid, 0, "oid"),
       TypeSpec::Basic(Type::kMmsString, -64, "s")});
}

ServiceError AccessError() {
  return ServiceError{ErrorClass::kAccess, error_code::kObjectNonExistent, std::nullopt,
                      std::nullopt};
}

template <typename InitiatePdu>
InitiatePdu Initiate(int32_t max_serv_outstanding_called) {
  InitiatePdu pdu;
  pdu.local_detail = 65000;
  pdu.max_serv_outstanding_calling = 5;
  pdu.max_serv_outstanding_called = max_serv_outstanding_called;
  pdu.data_structure_nesting_level = 10;
  pdu.parameter_cbb = Iec61850ParameterCbb();
  pdu.services_supported = ClientServices();
  return pdu;
}

}  // namespace

InitiateRequest ClientInitiateRequest() { return Initiate<InitiateRequest>(5); }

std::vector<PduSample> PduSamples() {
  std::vector<PduSample> samples;
  auto add = [&](std::string name, Pdu pdu, std::vector<std::string> dissected) {
    samples.push_back(PduSample{std::move(name), std::move(pdu), std::move(dissected)});
  };

  add("initiate request", ClientInitiateRequest(),
      {"initiate-RequestPDU", "localDetailCalling: 65000", "proposedMaxServOutstandingCalling: 5",
       "proposedDataStructureNestingLevel: 10", "proposedVersionNumber: 1"});
  add("initiate response", Initiate<InitiateResponse>(10),
      {"initiate-ResponsePDU", "negociatedMaxServOutstandingCalled: 10"});

  add("initiate error",
      InitiateError{ServiceError{ErrorClass::kInitiate, error_code::kParameterCbbInsufficient,
                                 std::nullopt, std::nullopt}},
      {"initiate-ErrorPDU"});
  add("conclude request", ConcludeRequest{}, {"conclude-RequestPDU"});
  add("conclude response", ConcludeResponse{}, {"conclude-ResponsePDU"});
  add("conclude error",
      ConcludeError{ServiceError{ErrorClass::kConclude, 1, std::nullopt, std::nullopt}},
      {"conclude-ErrorPDU"});

  add("reject of a request",
      Reject{4, RejectType::kConfirmedRequest, reject_reason::kInvalidArgument},
      {"rejectPDU", "originalInvokeID: 4"});
  add("reject of a PDU", Reject{std::nullopt, RejectType::kPduError, reject_reason::kInvalidPdu},
      {"rejectPDU"});

  add("identify request", ConfirmedRequest{7, IdentifyRequest{}}, {"invokeID: 7", "identify"});
  add("identify response",
      ConfirmedResponse{
          7, IdentifyResponse{"Trevalinor", "Simulated IED", "0.1", {{1, 0, 9506, 2, 1}}}},
      {"invokeID: 7", "vendorName: Trevalinor", "modelName: Simulated IED", "revision: 0.1"});

  add("get domain names",
      ConfirmedRequest{2, GetNameListRequest{ObjectClass::kDomain, Scope::kVmd, "", std::nullopt}},
      {"invokeID: 2", "getNameList", "objectClass: domain (9)"});
  add("get variable names after a name",
      ConfirmedRequest{3, GetNameListRequest{ObjectClass::kNamedVariable, Scope::kDomain, "IED1LD0",
                                             std::string("LLN0$ST")}},
      {"invokeID: 3", "domainSpecific: IED1LD0", "continueAfter: LLN0$ST"});
  add("name list response",
      ConfirmedResponse{3, GetNameListResponse{{"LLN0", "LLN0$ST", "XCBR1"}, true}},
      {"invokeID: 3", "Identifier: XCBR1", "moreFollows: True"});

  add("get variable access attributes",
      ConfirmedRequest{
          4, GetVariableAccessAttributesRequest{ObjectName::Domain("IED1LD0", "MMXU1$MX$TotW")}},
      {"invokeID: 4", "getVariableAccessAttributes", "itemId: MMXU1$MX$TotW"});
  add("variable access attributes",
      ConfirmedResponse{4, GetVariableAccessAttributesResponse{false, EveryType()}},
      {"invokeID: 4", "mmsDeletable: False", "componentName: mag", "componentName: arr",
       "numberOfElements: 4"});

  add("read of two variables",
      ConfirmedRequest{5, ReadRequest{false, VariableAccess::Variables(
                                                 {ObjectName::Domain("IED1LD0", "MMXU1$MX$TotW"),
                                                  ObjectName::Vmd("vmdVar")})}},
      {"invokeID: 5", "read", "domainId: IED1LD0", "itemId: MMXU1$MX$TotW",
       "vmd-specific: vmdVar"});
  add("read of a named variable list with result",
      ConfirmedRequest{6, ReadRequest{true, VariableAccess::List(
                                                ObjectName::Domain("IED1LD0", "LLN0$DataSet1"))}},
      {"invokeID: 6", "specificationWithResult: True", "itemId: LLN0$DataSet1"});
  {
    std::vector<Value> results = EveryValue();
    results.push_back(Value::AccessError(DataAccessError::kObjectNonExistent));
    add("read response of every type", ConfirmedResponse{5, ReadResponse{std::nullopt, results}},
        {"invokeID: 5", "boolean: True", "integer: -42", "unsigned: 2000000000",
         "visible-string: IED1LD0/LLN0$BR$brcbA01", "failure: object-non-existent (10)"});
  }
  add("read response echoing the variable list",
      ConfirmedResponse{
          6, ReadResponse{VariableAccess::List(ObjectName::Domain("IED1LD0", "LLN0$DataSet1")),
                          {Value::Boolean(false)}}},
      {"invokeID: 6", "itemId: LLN0$DataSet1", "boolean: False"});

  {
    VariableAccess targets =
        VariableAccess::Variables({ObjectName::Domain("IED1LD0", "CSWI1$CO$Pos$Oper"),
                                   ObjectName::Domain("IED1LD0", "MMXU1$CF$TotW$db")});
    targets.variables[1].alternate_access = asn1::test::Hex("810164");  // component "d"
    const Value oper = Value::Structure(
        {Value::Boolean(true),
         Value::Structure({Value::Integer(3, 8), Value::OctetString({'T', 'r', 'v'})}),
         Value::Unsigned(1, 8), Value::UtcTime(1709294400000, 0x0a), Value::Boolean(false),
         Value::BitString(2)});
    add("write", ConfirmedRequest{8, WriteRequest{targets, {oper, Value::Unsigned(100000)}}},
        {"invokeID: 8", "write", "itemId: CSWI1$CO$Pos$Oper", "unsigned: 100000"});
  }
  add("write response",
      ConfirmedResponse{
          8, WriteResponse{{DataAccessError::kSuccess, DataAccessError::kObjectValueInvalid}}},
      {"invokeID: 8", "success", "failure: object-value-invalid (11)"});

  add("named variable list attributes request",
      ConfirmedRequest{
          9, GetNamedVariableListAttributesRequest{ObjectName::Domain("IED1LD0", "LLN0$DS1")}},
      {"invokeID: 9", "getNamedVariableListAttributes", "itemId: LLN0$DS1"});
  {
    GetNamedVariableListAttributesResponse list;
    list.mms_deletable = true;
    list.variables = VariableAccess::Variables({ObjectName::Domain("IED1LD0", "XCBR1$ST$Pos"),
                                                ObjectName::Domain("IED1LD0", "MMXU1$MX$TotW")})
                         .variables;
    add("named variable list attributes", ConfirmedResponse{9, list},
        {"invokeID: 9", "mmsDeletable: True", "itemId: XCBR1$ST$Pos"});
  }

  add("report of a named variable list",
      InformationReport{VariableAccess::List(ObjectName::Vmd("RPT")),
                        {Value::VisibleString("IED1LD0/LLN0$RP$urcbA01"), Quality(0x0101),
                         Value::Structure({Value::Boolean(true), Quality(0),
                                           Value::UtcTime(1709294400000, 0x0a)}),
                         Value::AccessError(DataAccessError::kTemporarilyUnavailable)}},
      {"informationReport", "vmd-specific: RPT", "visible-string: IED1LD0/LLN0$RP$urcbA01"});
  add("report of a list of variables",
      InformationReport{VariableAccess::Variables({ObjectName::Domain("IED1LD0", "LLN0$Loc"),
                                                   ObjectName::Association("aaVar")}),
                        {Value::Boolean(false), Value::Integer(7)}},
      {"informationReport", "itemId: LLN0$Loc", "aa-specific: aaVar", "integer: 7"});

  add("confirmed error",
      ConfirmedError{10, 0,
                     ServiceError{ErrorClass::kDefinition, error_code::kObjectUndefined, 17,
                                  std::string("no such variable")}},
      {"confirmed-ErrorPDU", "invokeID: 10", "additionalCode: 17",
       "additionalDescription: no such variable"});
  add("confirmed error without detail", ConfirmedError{11, std::nullopt, AccessError()},
      {"confirmed-ErrorPDU", "invokeID: 11"});

  // FileOpen of "IEDNAME.icd" at position 0: a service outside the subset, kept as received.
  add("unsupported file open",
      ConfirmedRequest{
          12, UnsupportedRequest{72, asn1::test::Hex("bf4812 a00d 190b 4945444e414d452e696364 "
                                                     "810100")}},
      {"invokeID: 12", "fileOpen", "IEDNAME.icd"});
  return samples;
}

}  // namespace mms::test
