// The server over loopback with the test client: association, services, handlers, limits and
// peers that misbehave.
#include "mms/server/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mms/iso/association.h"
#include "mms/iso/error.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_client.h"
#include "mms/server/testing/test_vmd.h"
#include "netio/clock.h"
#include "netio/error.h"
#include "netio/socket.h"

namespace mms::server {
namespace {

using namespace std::chrono_literals;
using testing::ServerRunner;
using testing::TestClient;
using testing::TestVmd;
using Bytes = std::vector<uint8_t>;

ObjectName Ld0(const char* item) { return ObjectName::Domain("LD0", item); }

ReadRequest ReadOf(std::vector<ObjectName> names) {
  return ReadRequest{false, VariableAccess::Variables(std::move(names))};
}

// The confirmed error of an answer, or a failure.
ServiceError ErrorOf(const Pdu& answer) {
  auto* e = std::get_if<ConfirmedError>(&answer);
  if (!e) {
    ADD_FAILURE() << "no confirmed error (PDU kind " << answer.index() << ")";
    return {};
  }
  return e->error;
}

Reject RejectOf(const Pdu& answer) {
  auto* r = std::get_if<Reject>(&answer);
  if (!r) {
    ADD_FAILURE() << "no reject (PDU kind " << answer.index() << ")";
    return {};
  }
  return *r;
}

// Reads from a raw socket until the server closes it; false when it stays open for 4 s.
bool ServerCloses(netio::TcpSocket& s) {
  netio::HandleSet set;
  set.Add(s);
  uint8_t buf[256];
  const uint64_t deadline = netio::MonotonicMs() + 4000;
  while (netio::MonotonicMs() < deadline) {
    if (set.WaitReady(100) > 0 && s.Read(buf) < 0) return true;
  }
  return false;
}

TEST(Server, NegotiatesInitiate) {
  struct Case {
    const char* name;
    std::optional<int32_t> pdu;
    int32_t outstanding;
    std::optional<int32_t> nesting;
    int32_t want_pdu, want_outstanding, want_nesting;
  };
  const Case cases[] = {
      {"a usual client", 65000, 5, 10, 65000, 5, 10},
      {"more than we offer", 1000000, 100, 50, 65000, 10, 10},
      {"less than we offer", 1000, 1, 3, 1000, 1, 3},
      {"nothing proposed", std::nullopt, 5, std::nullopt, 65000, 5, 10},
  };
  auto vmd = testing::SampleVmd();
  ServerRunner runner(*vmd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitiateRequest request = TestClient::DefaultInitiate();
    request.local_detail = c.pdu;
    request.max_serv_outstanding_calling = request.max_serv_outstanding_called = c.outstanding;
    request.data_structure_nesting_level = c.nesting;
    TestClient client;
    InitiateResponse r = client.Connect(runner.endpoint(), request);
    EXPECT_EQ(r.local_detail, c.want_pdu);
    EXPECT_EQ(r.max_serv_outstanding_calling, c.want_outstanding);
    EXPECT_EQ(r.max_serv_outstanding_called, c.want_outstanding);
    EXPECT_EQ(r.data_structure_nesting_level, c.want_nesting);
    EXPECT_EQ(r.version, 1);
    // We announce exactly what we answer, and only the CBBs both sides have.
    std::vector<uint32_t> services, cbbs;
    for (uint32_t i = 0; i < r.services_supported.size; ++i) {
      if (r.services_supported.Get(i)) services.push_back(i);
    }
    for (uint32_t i = 0; i < r.parameter_cbb.size; ++i) {
      if (r.parameter_cbb.Get(i)) cbbs.push_back(i);
    }
    EXPECT_EQ(r.services_supported.size, service_bit::kSize);
    EXPECT_EQ(services, (std::vector<uint32_t>{
                            service_bit::kGetNameList, service_bit::kIdentify, service_bit::kRead,
                            service_bit::kWrite, service_bit::kGetVariableAccessAttributes,
                            service_bit::kGetNamedVariableListAttributes,
                            service_bit::kInformationReport, service_bit::kConclude}));
    EXPECT_EQ(cbbs, (std::vector<uint32_t>{parameter_cbb::kStr1, parameter_cbb::kStr2,
                                           parameter_cbb::kVnam, parameter_cbb::kVlis}));
  }
}

TEST(Server, AnswersEveryService) {
  auto vmd = testing::SampleVmd();
  const auto reference = testing::SampleVmd();
  ServerRunner runner(*vmd);
  TestClient client;
  client.Connect(runner.endpoint());

  auto id = client.Call<IdentifyResponse>(IdentifyRequest{});
  EXPECT_EQ(id.vendor, "Trevalinor");
  EXPECT_EQ(id.model, "Simulated IED");
  EXPECT_EQ(id.revision, "1");

  using Names = std::vector<std::string>;
  auto names = [&](ObjectClass cls, Scope scope, std::string domain) {
    auto r = client.Call<GetNameListResponse>(
        GetNameListRequest{cls, scope, std::move(domain), std::nullopt});
    EXPECT_FALSE(r.more_follows);
    return r.identifiers;
  };
  EXPECT_EQ(names(ObjectClass::kDomain, Scope::kVmd, ""), (Names{"LD0", "LD1", "LD2"}));
  EXPECT_EQ(names(ObjectClass::kNamedVariable, Scope::kDomain, "LD1"), (Names{"Ind1", "Ind2"}));
  EXPECT_EQ(names(ObjectClass::kNamedVariableList, Scope::kDomain, "LD0"), (Names{"DataSet"}));
  EXPECT_EQ(names(ObjectClass::kNamedVariableList, Scope::kDomain, "LD2"), Names{});
  EXPECT_EQ(names(ObjectClass::kNamedVariable, Scope::kVmd, ""), Names{});
  EXPECT_EQ(names(ObjectClass::kJournal, Scope::kDomain, "LD0"), Names{});

  // Type and value of every variable, the values in one read.
  std::vector<ObjectName> all;
  std::vector<Value> values;
  for (const auto& [item, var] : reference->domains.at("LD0")) {
    SCOPED_TRACE(item);
    all.push_back(ObjectName::Domain("LD0", item));
    values.push_back(var.value);
    auto attrs = client.Call<GetVariableAccessAttributesResponse>(
        GetVariableAccessAttributesRequest{all.back()});
    EXPECT_FALSE(attrs.mms_deletable);
    EXPECT_EQ(attrs.type, var.type);
  }
  auto read = client.Call<ReadResponse>(ReadOf(all));
  EXPECT_FALSE(read.access);
  EXPECT_EQ(read.results, values);

  // A named variable list, with the variable list echoed when asked for.
  auto list = client.Call<GetNamedVariableListAttributesResponse>(
      GetNamedVariableListAttributesRequest{Ld0("DataSet")});
  EXPECT_FALSE(list.mms_deletable);
  EXPECT_EQ(list.variables, reference->lists.at("LD0").at("DataSet"));
  ReadRequest by_list{true, VariableAccess::List(Ld0("DataSet"))};
  read = client.Call<ReadResponse>(by_list);
  EXPECT_EQ(read.access, by_list.access);
  EXPECT_EQ(read.results,
            (std::vector<Value>{reference->Get("LD0", "Float"), reference->Get("LD0", "Int32"),
                                reference->Get("LD0", "Struct")}));
  EXPECT_EQ(vmd->begun, vmd->ended);

  // Writes of every type, read back.
  Value bits = Value::BitString(13);
  bits.SetBit(12, true);
  const std::vector<std::pair<const char*, Value>> writes = {
      {"Bool", Value::Boolean(false)},
      {"Bits", bits},
      {"Int8", Value::Integer(127, 8)},
      {"Int32", Value::Integer(-1, 32)},
      {"Int64", Value::Integer(INT64_MIN)},
      {"Uns8", Value::Unsigned(0, 8)},
      {"Uns32", Value::Unsigned(1, 32)},
      {"Float", Value::Float(-1.25f)},
      {"Double", Value::Double(1e300)},
      {"Octets", Value::OctetString({})},
      {"Visible", Value::VisibleString("written")},
      {"GenTime", Value::GeneralizedTime(0)},
      {"BinTime4", Value::BinaryTime(false, 86399999)},
      {"BinTime6", Value::BinaryTime(true, 1, 1)},
      {"Bcd", Value::Bcd(1234)},
      {"Oid", Value::Oid({1, 2, 3})},
      {"MmsStr", Value::MmsString("\xe2\x82\xac")},
      {"Utc", Value::UtcTime(1000, 0x0a)},
      {"Struct",
       Value::Structure({Value::Structure({Value::Float(1.0f)}), bits, Value::UtcTime(2000, 0)})},
      {"Array", Value::Array({Value::Integer(-1, 8), Value::Integer(0, 8), Value::Integer(1, 8)})},
  };
  WriteRequest write;
  std::vector<ObjectName> written;
  for (const auto& [item, value] : writes) {
    written.push_back(Ld0(item));
    write.access.variables.push_back(VariableSpec{Ld0(item), {}});
    write.data.push_back(value);
  }
  auto wr = client.Call<WriteResponse>(write);
  EXPECT_EQ(wr.results, std::vector<DataAccessError>(writes.size(), DataAccessError::kSuccess));
  read = client.Call<ReadResponse>(ReadOf(written));
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(read.results[i], writes[i].second) << writes[i].first;
  }
  // Through a list.
  wr = client.Call<WriteResponse>(
      WriteRequest{VariableAccess::List(ObjectName::Domain("LD1", "Pair")),
                   {Value::Boolean(true), Value::Boolean(false)}});
  EXPECT_EQ(wr.results, std::vector<DataAccessError>(2, DataAccessError::kSuccess));
  EXPECT_EQ(vmd->Get("LD1", "Ind1"), Value::Boolean(true));
  EXPECT_EQ(vmd->Get("LD1", "Ind2"), Value::Boolean(false));

  client.ConcludeAndRelease();
  EXPECT_EQ(client.end(), iso::EventType::kReleaseConfirm);
}

TEST(Server, ErrorsOfRequestsAndItems) {
  auto vmd = testing::SampleVmd();
  ServerRunner runner(*vmd);
  TestClient client;
  client.Connect(runner.endpoint());

  const ServiceError undefined{ErrorClass::kDefinition, error_code::kObjectUndefined, std::nullopt,
                               std::nullopt};
  const std::pair<const char*, RequestService> failing[] = {
      {"names of an unknown domain",
       GetNameListRequest{ObjectClass::kNamedVariable, Scope::kDomain, "LDX", std::nullopt}},
      {"type of an unknown variable", GetVariableAccessAttributesRequest{Ld0("Nope")}},
      {"type in an unknown domain",
       GetVariableAccessAttributesRequest{ObjectName::Domain("LDX", "Bool")}},
      {"attributes of an unknown list", GetNamedVariableListAttributesRequest{Ld0("Nope")}},
      {"read of an unknown list", ReadRequest{false, VariableAccess::List(Ld0("Nope"))}},
      {"write to an unknown list",
       WriteRequest{VariableAccess::List(Ld0("Nope")), {Value::Boolean(true)}}},
  };
  for (const auto& [name, service] : failing) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorOf(client.Request(service)), undefined);
  }

  // Per-item results.
  ReadRequest read = ReadOf({Ld0("Nope"), ObjectName::Vmd("Bool"), Ld0("Bool")});
  read.access.variables.push_back(VariableSpec{Ld0("Array"), {0x80, 0x01, 0x00}});  // index 0
  auto r = client.Call<ReadResponse>(read);
  EXPECT_EQ(r.results,
            (std::vector<Value>{Value::AccessError(DataAccessError::kObjectNonExistent),
                                Value::AccessError(DataAccessError::kObjectNonExistent),
                                Value::Boolean(true),
                                Value::AccessError(DataAccessError::kObjectAccessUnsupported)}));

  WriteRequest write{
      VariableAccess::Variables({Ld0("ReadOnly"), Ld0("Bool"), Ld0("Nope"), Ld0("Int8")}),
      {Value::Integer(1, 32), Value::Integer(1), Value::Boolean(true), Value::Integer(1000)}};
  write.access.variables.push_back(VariableSpec{Ld0("Array"), {0x80, 0x01, 0x00}});
  write.data.push_back(Value::Integer(1, 8));
  auto w = client.Call<WriteResponse>(write);
  EXPECT_EQ(w.results, (std::vector<DataAccessError>{
                           DataAccessError::kObjectAccessDenied, DataAccessError::kTypeInconsistent,
                           DataAccessError::kObjectNonExistent, DataAccessError::kTypeInconsistent,
                           DataAccessError::kObjectAccessUnsupported}));

  // A write whose data do not match its variables is no valid request.
  Reject reject = RejectOf(client.Request(
      WriteRequest{VariableAccess::Variables({Ld0("Bool"), Ld0("Int8")}), {Value::Boolean(true)}}));
  EXPECT_EQ(reject.invoke_id, client.last_invoke_id());
  EXPECT_EQ(reject.type, RejectType::kConfirmedRequest);
  EXPECT_EQ(reject.reason, reject_reason::kInvalidArgument);

  // The association survives all of it.
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results[0], Value::Boolean(true));
}

// A VMD whose reads fail for one variable.
class ThrowingVmd : public TestVmd {
 public:
  Value Read(const ObjectName& name, const ConnectionInfo& c) override {
    if (name.item == "Boom") throw std::runtime_error("broken model");
    return TestVmd::Read(name, c);
  }
};

TEST(Server, VmdFailureIsAConfirmedError) {
  ThrowingVmd vmd;
  vmd.AddVariable("LD0", "Boom", TypeSpec::Basic(Type::kBoolean));
  vmd.AddVariable("LD0", "Fine", TypeSpec::Basic(Type::kBoolean));
  ServerRunner runner(vmd);
  TestClient client;
  client.Connect(runner.endpoint());
  EXPECT_EQ(ErrorOf(client.Request(ReadOf({Ld0("Fine"), Ld0("Boom")}))).error_class,
            ErrorClass::kOthers);
  EXPECT_EQ(vmd.begun, vmd.ended);  // the access scope closed despite the throw
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Fine")})).results[0], Value::Boolean(false));
}

TEST(Server, MalformedAndUnknownPdusAreRejected) {
  auto vmd = testing::SampleVmd();
  ServerRunner runner(*vmd);
  TestClient client;
  client.Connect(runner.endpoint());

  struct Case {
    const char* name;
    Bytes bytes;
    Reject want;
  };
  const Case cases[] = {
      {"a service we do not offer (status)",
       {0xa0, 0x06, 0x02, 0x01, 0x09, 0x80, 0x01, 0x00},
       {9, RejectType::kConfirmedRequest, reject_reason::kUnrecognizedService}},
      {"a read without its variables",
       {0xa0, 0x05, 0x02, 0x01, 0x0b, 0xa4, 0x00},
       {11, RejectType::kConfirmedRequest, reject_reason::kInvalidArgument}},
      {"a request with trailing junk",
       {0xa0, 0x07, 0x02, 0x01, 0x0c, 0x82, 0x00, 0x05, 0x00},
       {12, RejectType::kConfirmedRequest, reject_reason::kInvalidArgument}},
      {"an unknown PDU type",
       {0xbf, 0x3f, 0x00},
       {std::nullopt, RejectType::kPduError, reject_reason::kUnknownPduType}},
      {"a known PDU type that does not decode",
       {0xa3, 0x02, 0x05, 0x00},
       {std::nullopt, RejectType::kPduError, reject_reason::kInvalidPdu}},
      {"a response we never asked for",
       Encode(ConfirmedResponse{13, IdentifyResponse{"a", "b", "c", {}}}),
       {13, RejectType::kConfirmedResponse, 1}},
      {"a second initiate",
       Encode(TestClient::DefaultInitiate()),
       {std::nullopt, RejectType::kPduError, reject_reason::kInvalidPdu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.SendBytes(c.bytes);
    EXPECT_EQ(RejectOf(client.NextPdu()), c.want);
  }
  // Reports and rejects from the client need no answer; the association goes on.
  client.Send(InformationReport{VariableAccess::List(ObjectName::Vmd("RPT")), {}});
  client.Send(Reject{std::nullopt, RejectType::kPduError, 0});
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results.size(), 1u);
}

TEST(Server, HandlersChainAndSeeThePeer) {
  auto vmd = testing::SampleVmd();
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> counted;
  auto setup = [&](Server& s) {
    for (const char* tag : {"first", "second"}) {
      s.AddConnectionHandler([&, tag](const ConnectionInfo& c, bool connected) {
        std::lock_guard lock(mu);
        events.push_back(std::string(tag) + (connected ? " up " : " down ") + c.peer);
      });
    }
    s.AddReadAccessHandler([](const ObjectName& v, const ConnectionInfo&) {
      return v.item == "Int32" ? DataAccessError::kObjectAccessDenied : DataAccessError::kSuccess;
    });
    s.AddReadAccessHandler([&](const ObjectName& v, const ConnectionInfo& c) {
      std::lock_guard lock(mu);
      counted.push_back(v.domain + "/" + v.item + " " + c.peer);
      return DataAccessError::kSuccess;
    });
  };
  ServerRunner runner(*vmd, {}, setup);
  std::string peer;
  {
    TestClient client;
    client.Connect(runner.endpoint());
    peer = client.iso().local_text();
    EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u);
    auto r = client.Call<ReadResponse>(ReadOf({Ld0("Int32"), Ld0("Bool")}));
    EXPECT_EQ(r.results[0], Value::AccessError(DataAccessError::kObjectAccessDenied));
    r = client.Call<ReadResponse>(ReadRequest{false, VariableAccess::List(Ld0("DataSet"))});
    EXPECT_EQ(r.results[1], Value::AccessError(DataAccessError::kObjectAccessDenied));
    EXPECT_EQ(r.results[0], vmd->Get("LD0", "Float"));
    auto connections = runner.Call([](Server& s) { return s.Connections(); });
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].peer, peer);
  }  // the client goes away without a word
  for (int i = 0; i < 100 && runner.Call([](Server& s) { return s.connection_count(); }); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"first up " + peer, "second up " + peer,
                                              "first down " + peer, "second down " + peer}));
  // A denied read is not passed on to the next handler.
  EXPECT_EQ(counted, (std::vector<std::string>{"LD0/Bool " + peer, "LD0/Float " + peer,
                                               "LD0/Struct " + peer}));
}

TEST(Server, SendsInformationReports) {
  auto vmd = testing::SampleVmd();
  ServerRunner runner(*vmd);
  TestClient client;
  InitiateRequest small = TestClient::DefaultInitiate();
  small.local_detail = 200;
  client.Connect(runner.endpoint(), small);
  const ConnectionId id = runner.Call([](Server& s) { return s.Connections().at(0).id; });
  EXPECT_EQ(runner.Call([&](Server& s) { return s.NegotiatedPduSize(id); }), 200);

  const InformationReport reports[] = {
      {VariableAccess::List(ObjectName::Vmd("RPT")),
       {Value::VisibleString("rpt1"), Value::Float(1.5f),
        Value::AccessError(DataAccessError::kObjectInvalidated)}},
      {VariableAccess::Variables({Ld0("Bool"), Ld0("Int8")}),
       {Value::Boolean(true), Value::Integer(-8, 8)}},
  };
  for (const auto& report : reports) {
    EXPECT_EQ(runner.Call([&](Server& s) { return s.SendInformationReport(id, report); }),
              SendResult::kSent);
    EXPECT_EQ(client.NextPdu(), Pdu(report));
  }
  InformationReport big{VariableAccess::List(ObjectName::Vmd("RPT")),
                        {Value::OctetString(Bytes(300, 1))}};
  EXPECT_EQ(runner.Call([&](Server& s) { return s.SendInformationReport(id, big); }),
            SendResult::kTooLarge);
  EXPECT_EQ(runner.Call([&](Server& s) { return s.SendInformationReport(id + 1, reports[0]); }),
            SendResult::kNoConnection);
  // Nothing else was sent.
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results[0], Value::Boolean(true));
}

TEST(Server, RefusesConnectionsBeyondTheLimit) {
  auto vmd = testing::SampleVmd();
  ServerOptions options;
  options.max_connections = 2;
  ServerRunner runner(*vmd, options);
  auto first = std::make_unique<TestClient>();
  TestClient second, third;
  first->Connect(runner.endpoint());
  second.Connect(runner.endpoint());
  try {
    third.Connect(runner.endpoint());
    ADD_FAILURE() << "a third association was accepted";
  } catch (const iso::IsoError& e) {
    EXPECT_EQ(e.kind(), iso::IsoErrorKind::kRefused);
    Pdu refusal = third.refusal();
    ASSERT_TRUE(std::holds_alternative<InitiateError>(refusal));
    EXPECT_EQ(std::get<InitiateError>(refusal).error.error_class, ErrorClass::kResource);
    EXPECT_EQ(std::get<InitiateError>(refusal).error.code, error_code::kCapabilityUnavailable);
  }
  // A flood of idle connections beyond the limit changes nothing for the served ones.
  std::vector<netio::TcpSocket> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(netio::TcpSocket::Connect(runner.endpoint(), 2s));
  EXPECT_EQ(second.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results.size(), 1u);
  EXPECT_EQ(runner.Call([](Server& s) { return s.connection_count(); }), 2u);
  idle.clear();

  first.reset();  // frees a place
  for (int i = 0; i < 100 && runner.Call([](Server& s) { return s.connection_count(); }) > 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  TestClient fourth;
  EXPECT_NO_THROW(fourth.Connect(runner.endpoint()));
}

// Silent connections, or ones that stop before their association, lose their place after the
// association time; an associated connection that idles longer keeps its own.
TEST(Server, ClosesConnectionsThatNeverAssociate) {
  auto vmd = testing::SampleVmd();
  ServerOptions options;
  options.max_connections = 3;
  options.association_timeout = 300ms;
  ServerRunner runner(*vmd, options);
  TestClient associated;
  associated.Connect(runner.endpoint());
  std::vector<netio::TcpSocket> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(netio::TcpSocket::Connect(runner.endpoint(), 2s));
  const uint8_t two_bytes[] = {0x03, 0x00};  // the start of a TPKT header, and nothing more
  ASSERT_EQ(silent[1].Write(two_bytes), 2);
  bool joined = false;
  for (int i = 0; i < 100 && !joined; ++i) {
    TestClient late;
    try {
      late.Connect(runner.endpoint());
      joined = true;
    } catch (const iso::IsoError&) {
      std::this_thread::sleep_for(100ms);  // still refused: the silent ones hold the places
    }
  }
  EXPECT_TRUE(joined) << "silent connections kept every place";
  // The server has closed them: reading reaches the end (after whatever abort it sent).
  for (auto& s : silent) {
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < end) {
      pollfd p{s.fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      uint8_t buf[256];
      closed = s.Read(buf) < 0;
    }
    EXPECT_TRUE(closed) << "a silent connection was left open";
  }
  EXPECT_EQ(associated.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results.size(), 1u);
}

// Clients that connect and say nothing, and reconnect as soon as they lose their place, cannot
// lock a real client out: with every place held by them, each real association gets in on its
// first try. Associated connections keep their places throughout.
TEST(Server, SilentReconnectingClientsGiveWayToAssociations) {
  auto vmd = testing::SampleVmd();
  ServerOptions options;
  options.max_connections = 8;
  ServerRunner runner(*vmd, options);
  TestClient kept;
  kept.Connect(runner.endpoint());
  std::atomic<bool> stop{false};
  std::vector<std::jthread> silent;
  for (int t = 0; t < 30; ++t) {
    silent.emplace_back([&] {
      while (!stop) {
        try {
          netio::TcpSocket s = netio::TcpSocket::Connect(runner.endpoint(), 2s);
          // Held until the server closes it (or a moment passes), then at once again.
          pollfd p{s.fd(), POLLIN, 0};
          ::poll(&p, 1, 200);
        } catch (const std::exception&) {
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20; ++i) {
    TestClient real;
    ASSERT_NO_THROW(real.Connect(runner.endpoint())) << "try " << i;
    EXPECT_EQ(real.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results.size(), 1u);
  }
  stop = true;
  silent.clear();
  EXPECT_EQ(kept.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results.size(), 1u);
}

TEST(Server, KeepsWithinTheNegotiatedPduSize) {
  auto vmd = testing::SampleVmd();
  ServerRunner runner(*vmd);
  TestClient client, other;
  InitiateRequest small = TestClient::DefaultInitiate();
  small.local_detail = 300;
  client.Connect(runner.endpoint(), small);
  other.Connect(runner.endpoint());

  // A response that does not fit is a resource error; a smaller one still goes out.
  vmd->AddVariable("LD0", "Big", TypeSpec::Basic(Type::kVisibleString, -1000),
                   Value::VisibleString(std::string(400, 'b')));
  ServiceError e = ErrorOf(client.Request(ReadOf({Ld0("Big")})));
  EXPECT_EQ(e.error_class, ErrorClass::kResource);
  EXPECT_EQ(e.code, error_code::kOther);
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Visible")})).results.size(), 1u);
  std::vector<ObjectName> many(40, Ld0("Big"));

  // A request beyond the size aborts that association only.
  client.Send(ConfirmedRequest{99, ReadOf(std::vector<ObjectName>(40, Ld0("Visible")))});
  EXPECT_TRUE(client.WaitEnd());
  EXPECT_EQ(client.end(), iso::EventType::kAbort);
  EXPECT_EQ(other.Call<ReadResponse>(ReadOf(many)).results.size(), 40u);
}

// Results are charged against the negotiated size while they are made: a request naming one
// variable more often than its answer holds is refused (however many times it names it), one
// that fits exactly is answered, by name and through a list alike.
TEST(Server, RefusesAReadAtTheFirstResultBeyondThePduSize) {
  TestVmd vmd;
  const Value big = Value::VisibleString(std::string(100, 'b'));
  vmd.AddVariable("LD0", "Big", TypeSpec::Basic(Type::kVisibleString, -255), big);
  ServerRunner runner(vmd);
  constexpr uint32_t kId = 7;
  for (int32_t pdu_size : {300, 1000, 65000}) {
    SCOPED_TRACE(pdu_size);
    // The most results of `big` that an answer of this size holds.
    size_t fits = 0;
    while (Encode(ConfirmedResponse{kId,
                                    ReadResponse{std::nullopt, std::vector<Value>(fits + 1, big)}})
               .size() <= static_cast<size_t>(pdu_size)) {
      ++fits;
    }
    ASSERT_GT(fits, 0u);
    vmd.AddList("LD0", "Fits", std::vector<VariableSpec>(fits, VariableSpec{Ld0("Big"), {}}));
    vmd.AddList("LD0", "OneMore",
                std::vector<VariableSpec>(fits + 1, VariableSpec{Ld0("Big"), {}}));
    TestClient client;
    InitiateRequest request = TestClient::DefaultInitiate();
    request.local_detail = pdu_size;
    client.Connect(runner.endpoint(), request);
    auto answer = [&](ReadRequest read) {
      client.Send(ConfirmedRequest{kId, std::move(read)});
      return client.AwaitAnswer(kId);
    };
    const struct {
      const char* name;
      ReadRequest read;
      size_t results;  // 0: refused
    } cases[] = {
        {"as many as fit", ReadOf(std::vector<ObjectName>(fits, Ld0("Big"))), fits},
        {"one more", ReadOf(std::vector<ObjectName>(fits + 1, Ld0("Big"))), 0},
        {"a list of as many as fit", ReadRequest{false, VariableAccess::List(Ld0("Fits"))}, fits},
        {"a list of one more", ReadRequest{false, VariableAccess::List(Ld0("OneMore"))}, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_LE(Encode(ConfirmedRequest{kId, c.read}).size(), static_cast<size_t>(pdu_size));
      const Pdu got = answer(c.read);
      if (c.results == 0) {
        const ServiceError e = ErrorOf(got);
        EXPECT_EQ(e.error_class, ErrorClass::kResource);
        EXPECT_EQ(e.code, error_code::kOther);
      } else {
        auto* response = std::get_if<ConfirmedResponse>(&got);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(std::get<ReadResponse>(response->service).results.size(), c.results);
      }
    }
  }
  // A list write whose refusals outgrow the answer is refused too; the association goes on.
  vmd.AddList("LD0", "Wide", std::vector<VariableSpec>(400, VariableSpec{Ld0("Big"), {}}));
  TestClient client;
  InitiateRequest request = TestClient::DefaultInitiate();
  request.local_detail = 1000;
  client.Connect(runner.endpoint(), request);
  const WriteRequest write{VariableAccess::List(Ld0("Wide")),
                           std::vector<Value>(400, Value::Structure({}))};
  ASSERT_LE(Encode(ConfirmedRequest{kId, write}).size(), 1000u);
  EXPECT_EQ(ErrorOf(client.Request(write)).error_class, ErrorClass::kResource);
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Big")})).results, std::vector<Value>{big});
}

TEST(Server, PagesNameListsWithContinueAfter) {
  TestVmd vmd;
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) {
    char item[64];
    std::snprintf(item, sizeof item, "GGIO%03d$ST$Ind$stVal_with_a_long_tail", i);
    all.push_back(item);
    vmd.AddVariable("LD0", item, TypeSpec::Basic(Type::kBoolean));
  }
  ServerRunner runner(vmd);
  for (int32_t pdu_size : {64, 1000, 65000}) {
    SCOPED_TRACE(pdu_size);
    TestClient client;
    InitiateRequest request = TestClient::DefaultInitiate();
    request.local_detail = pdu_size;
    client.Connect(runner.endpoint(), request);
    std::vector<std::string> got;
    GetNameListRequest r{ObjectClass::kNamedVariable, Scope::kDomain, "LD0", std::nullopt};
    int pages = 0;
    for (;;) {
      auto page = client.Call<GetNameListResponse>(r);
      ++pages;
      ASSERT_FALSE(page.identifiers.empty());
      got.insert(got.end(), page.identifiers.begin(), page.identifiers.end());
      // Each page fits, and a full page could not take one name more.
      const uint32_t id = client.last_invoke_id();
      EXPECT_LE(Encode(ConfirmedResponse{id, page}).size(), static_cast<size_t>(pdu_size));
      if (!page.more_follows) break;
      GetNameListResponse more = page;
      more.identifiers.push_back(all[got.size()]);
      EXPECT_GT(Encode(ConfirmedResponse{id, more}).size(), static_cast<size_t>(pdu_size));
      r.continue_after = page.identifiers.back();
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(pages > 1, pdu_size < 65000);
    // A name that does not fit at all.
    if (pdu_size == 64) {
      vmd.AddVariable("LD1", std::string(80, 'x'), TypeSpec::Basic(Type::kBoolean));
      EXPECT_EQ(ErrorOf(client.Request(GetNameListRequest{ObjectClass::kNamedVariable,
                                                          Scope::kDomain, "LD1", std::nullopt}))
                    .error_class,
                ErrorClass::kResource);
    }
  }
  // A continue-after between names goes on with the next greater one.
  TestClient client;
  client.Connect(runner.endpoint());
  auto page = client.Call<GetNameListResponse>(
      GetNameListRequest{ObjectClass::kNamedVariable, Scope::kDomain, "LD0", "GGIO1"});
  EXPECT_EQ(page.identifiers.front(), all[100]);
  EXPECT_EQ(page.identifiers.size(), 100u);
}

// Drives a client association over a raw socket, so that a test can cut what it sends.
class RawClient {
 public:
  explicit RawClient(const netio::Endpoint& server)
      : socket_(netio::TcpSocket::Connect(server, 2s)) {
    association_.Connect(Encode(TestClient::DefaultInitiate()));
    const uint64_t deadline = netio::MonotonicMs() + 4000;
    while (association_.state() != iso::AssociationState::kAssociated) {
      if (netio::MonotonicMs() > deadline) throw std::runtime_error("no association");
      Flush();
      netio::HandleSet set;
      set.Add(socket_);
      uint8_t buf[4096];
      if (set.WaitReady(100) > 0) {
        ssize_t n = socket_.Read(buf);
        if (n < 0) throw std::runtime_error("closed");
        association_.Receive(std::span(buf, static_cast<size_t>(n)));
      }
    }
  }
  // The bytes that carry `pdu`.
  Bytes Wire(const Pdu& pdu) {
    association_.Send(Encode(pdu));
    return association_.TakeOutput();
  }
  netio::TcpSocket& socket() { return socket_; }

 private:
  void Flush() {
    Bytes out = association_.TakeOutput();
    if (!out.empty()) socket_.Write(out);
  }
  netio::TcpSocket socket_;
  iso::ClientAssociation association_;
};

TEST(Server, BadPeersNeverStopTheServer) {
  auto vmd = testing::SampleVmd();
  std::atomic<int> closed{0};
  ServerRunner runner(*vmd, {}, [&](Server& s) {
    s.AddConnectionHandler([&](const ConnectionInfo&, bool connected) { closed += !connected; });
  });
  const std::pair<const char*, Bytes> attacks[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
      {"a length below the minimum", {0x03, 0x00, 0x00, 0x03}},
      {"data before the connection", {0x03, 0x00, 0x00, 0x08, 0x02, 0xf0, 0x80, 0x01}},
  };
  for (const auto& [name, bytes] : attacks) {
    SCOPED_TRACE(name);
    auto s = netio::TcpSocket::Connect(runner.endpoint(), 2s);
    s.Write(bytes);
    EXPECT_TRUE(ServerCloses(s));
  }
  {  // The largest length a TPKT can have: the server waits for all of it (serving the others
     // meanwhile), then refuses what it carries.
    auto s = netio::TcpSocket::Connect(runner.endpoint(), 2s);
    const uint8_t header[] = {0x03, 0x00, 0xff, 0xff, 0x02, 0xf0, 0x80};
    s.Write(header);
    TestClient meanwhile;
    meanwhile.Connect(runner.endpoint());
    EXPECT_EQ(meanwhile.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results.size(), 1u);
    Bytes junk(65535 - sizeof header, 0x55);
    size_t sent = 0;
    for (int i = 0; i < 1000 && sent < junk.size(); ++i) {
      ssize_t n = s.Write(std::span(junk).subspan(sent));
      if (n > 0) sent += static_cast<size_t>(n);
      if (n == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sent, junk.size());
    EXPECT_TRUE(ServerCloses(s));
  }
  {  // A truncated TPKT, then nothing: the server waits for the rest until the peer leaves.
    auto s = netio::TcpSocket::Connect(runner.endpoint(), 2s);
    const uint8_t part[] = {0x03, 0x00, 0x00, 0x16, 0x11, 0xe0};
    s.Write(part);
  }
  {  // Garbage after the association: the ISO layers refuse it and the association ends.
    RawClient raw(runner.endpoint());
    const uint8_t junk[] = {0x03, 0x00, 0x00, 0x09, 0x02, 0xf0, 0x80, 0x77, 0x77};
    raw.socket().Write(junk);
    EXPECT_TRUE(ServerCloses(raw.socket()));
  }
  {  // Half a request, then the peer disconnects.
    RawClient raw(runner.endpoint());
    Bytes wire = raw.Wire(ConfirmedRequest{1, ReadOf({Ld0("Bool")})});
    raw.socket().Write(std::span(wire).first(wire.size() / 2));
  }
  {  // A whole request, and the peer goes before the answer.
    RawClient raw(runner.endpoint());
    raw.socket().Write(raw.Wire(ConfirmedRequest{1, ReadOf(std::vector(500, Ld0("Struct")))}));
  }
  {  // A client that aborts.
    TestClient aborting;
    aborting.Connect(runner.endpoint());
    aborting.iso().Abort();
  }
  for (int i = 0; i < 200 && closed < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed, 5);  // the raw associations, the client in between and the aborting one
  TestClient client;
  client.Connect(runner.endpoint());
  EXPECT_EQ(client.Call<ReadResponse>(ReadOf({Ld0("Bool")})).results[0], Value::Boolean(true));
}

TEST(Server, StopAbortsAssociationsAndCanStartAgain) {
  auto vmd = testing::SampleVmd();
  Server server(*vmd);
  std::vector<bool> seen;
  server.AddConnectionHandler([&](const ConnectionInfo&, bool up) { seen.push_back(up); });
  server.Start("127.0.0.1", 0);
  EXPECT_TRUE(server.is_listening());
  EXPECT_THROW(server.Start("127.0.0.1", 0), std::logic_error);
  const netio::Endpoint at = server.local_endpoint();

  std::atomic<bool> stop{false};
  TestClient client;
  std::thread driver([&] {
    while (!stop) {
      server.WaitReady(10ms);
      server.ProcessIncoming();
    }
  });
  client.Connect(at);
  stop = true;
  driver.join();
  server.Stop();
  EXPECT_FALSE(server.is_listening());
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_TRUE(client.WaitEnd());
  EXPECT_EQ(client.end(), iso::EventType::kAbort);

  server.Start(netio::ParseEndpoint("127.0.0.1", 0));
  EXPECT_TRUE(server.is_listening());
  server.Stop();
  EXPECT_THROW(server.Start("127.0.0.1.1", 0), netio::Error);
}

TEST(Server, PeriodicTasksAndWaiting) {
  TestVmd vmd;
  Server server(vmd);
  EXPECT_EQ(server.NextDueMs(1000), kNoDueTime);
  std::vector<std::string> runs;
  TaskId a =
      server.AddPeriodicTask({[&](uint64_t now) { runs.push_back("a" + std::to_string(now)); },
                              [](uint64_t now) { return now + 50; }});
  TaskId b = 0;
  b = server.AddPeriodicTask({[&](uint64_t now) {
                                runs.push_back("b" + std::to_string(now));
                                server.RemovePeriodicTask(b);  // a task may remove itself
                              },
                              [](uint64_t) { return uint64_t{1200}; }});
  EXPECT_EQ(server.NextDueMs(1000), 1050u);
  EXPECT_EQ(server.NextDueMs(1180), 1200u);
  server.RunPeriodicTasks(7);
  server.RunPeriodicTasks(8);
  EXPECT_EQ(runs, (std::vector<std::string>{"a7", "b7", "a8"}));
  server.RemovePeriodicTask(a);
  EXPECT_EQ(server.NextDueMs(1000), kNoDueTime);

  // Nothing to wait on; a wake ends a wait early; the listener's readiness counts.
  EXPECT_EQ(server.WaitReady(10ms), -1);
  netio::Wakeup wake;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    wake.Wake();
  });
  const uint64_t start = netio::MonotonicMs();
  EXPECT_EQ(server.WaitReady(10s, &wake), 0);
  EXPECT_LT(netio::MonotonicMs() - start, 5000u);
  waker.join();
  server.Start("127.0.0.1", 0);
  netio::HandleSet set;
  server.FillHandleSet(set);
  EXPECT_EQ(set.size(), 1u);
  auto s = netio::TcpSocket::Connect(server.local_endpoint(), 2s);
  EXPECT_EQ(server.WaitReady(2s), 1);
  server.ProcessIncoming();
  EXPECT_EQ(server.connection_count(), 1u);
  set.Clear();
  server.FillHandleSet(set);
  EXPECT_EQ(set.size(), 2u);
}

TEST(Server, RefusesBadOptions) {
  TestVmd vmd;
  for (auto change : std::initializer_list<void (*)(ServerOptions&)>{
           [](ServerOptions& o) { o.max_connections = 0; },
           [](ServerOptions& o) { o.max_connections = kMaxConnectionsLimit + 1; },
           [](ServerOptions& o) { o.max_pdu_size = 10; },
           [](ServerOptions& o) { o.max_outstanding = 0; }}) {
    ServerOptions options;
    change(options);
    EXPECT_THROW(Server(vmd, options), std::invalid_argument);
  }
}

}  // namespace
}  // namespace mms::server
