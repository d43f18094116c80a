// Our MMS client against our MMS server over loopback TCP: every service and every value type in
// one table, reports, paging with a small PDU, parallel associations and the connection limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mms/client/connection.h"
#include "mms/server/server.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_vmd.h"

namespace mms {
namespace {

using namespace std::chrono_literals;
using client::ClientError;
using client::ClientOptions;
using client::Connection;
using client::ErrorCode;
using server::testing::ServerRunner;
using server::testing::TestVmd;
using Strings = std::vector<std::string>;

ObjectName Ld0(const std::string& item) { return ObjectName::Domain("LD0", item); }

// A second value of the same type for each variable of the sample VMD.
std::map<std::string, Value> OtherValues() {
  Value bits = Value::BitString(13);
  bits.SetBitsLe(0x1801);
  return {
      {"Bool", Value::Boolean(false)},
      {"Bits", bits},
      {"Int8", Value::Integer(127, 8)},
      {"Int32", Value::Integer(2147483647, 32)},
      {"Int64", Value::Integer(INT64_MIN)},
      {"Uns8", Value::Unsigned(0, 8)},
      {"Uns32", Value::Unsigned(1, 32)},
      {"Float", Value::Float(-0.1f)},
      {"Double", Value::Double(1e300)},
      {"Octets", Value::OctetString({})},
      {"Visible", Value::VisibleString("")},
      {"GenTime", Value::GeneralizedTime(0)},
      {"BinTime4", Value::BinaryTime(false, 86399999)},
      {"BinTime6", Value::BinaryTime(true, 0, 1)},
      {"Bcd", Value::Bcd(1234)},
      {"Oid", Value::Oid({2, 999})},
      {"MmsStr", Value::MmsString("x")},
      {"Utc", Value::UtcTime(1, 0x80)},
      {"Struct", Value::Structure({Value::Structure({Value::Float(-1.0f)}), bits,
                                   Value::UtcTime(1709294401000, 0x0a)})},
      {"Array", Value::Array({Value::Integer(-1, 8), Value::Integer(0, 8), Value::Integer(9, 8)})},
  };
}

int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ClientError& e) {
    return e.number();
  }
  return -1;
}

class ClientServer : public testing::Test {
 protected:
  void Connect(Connection& c) { c.Connect("127.0.0.1", runner_.endpoint().port()); }
  void Connect(Connection& c, const ClientOptions& options) {
    c.Connect("127.0.0.1", runner_.endpoint().port(), options);
  }

  std::unique_ptr<TestVmd> vmd_ = server::testing::SampleVmd();
  ServerRunner runner_{*vmd_};
};

TEST_F(ClientServer, EveryServiceAndValueTypeRoundTrips) {
  Connection c;
  Connect(c);
  const Strings ld0_names = *vmd_->VariableNames("LD0");
  const std::map<std::string, Value> others = OtherValues();

  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"identify",
       [&] {
         IdentifyResponse id = c.Identify();
         EXPECT_EQ(id.vendor, "Trevalinor");
         EXPECT_EQ(id.model, "Simulated IED");
         EXPECT_EQ(id.revision, "1");
       }},
      {"domain names",
       [&] {
         EXPECT_EQ(c.GetDomainNames(), (Strings{"LD0", "LD1", "LD2"}));
       }},
      {"variable names", [&] { EXPECT_EQ(c.GetVariableNames("LD0"), ld0_names); }},
      {"variable names of an empty domain",
       [&] { EXPECT_TRUE(c.GetVariableNames("LD2").empty()); }},
      {"variable list names",
       [&] {
         EXPECT_EQ(c.GetVariableListNames("LD0"), Strings{"DataSet"});
         EXPECT_EQ(c.GetVariableListNames("LD1"), Strings{"Pair"});
       }},
      {"names of a domain that does not exist",
       [&] { EXPECT_EQ(CodeOf([&] { c.GetVariableNames("LD9"); }), 27); }},
      {"type of every variable",
       [&] {
         for (const std::string& item : ld0_names) {
           EXPECT_EQ(c.GetVariableAccessAttributes(Ld0(item)).type, *vmd_->VariableType(Ld0(item)))
               << item;
         }
         EXPECT_EQ(CodeOf([&] { c.GetVariableAccessAttributes(Ld0("Nope")); }), 27);
       }},
      {"read of every type",
       [&] {
         for (const std::string& item : ld0_names) {
           EXPECT_EQ(c.Read(Ld0(item)), vmd_->Get("LD0", item)) << item;
         }
       }},
      {"read of a list of variables across domains",
       [&] {
         EXPECT_EQ(c.Read({Ld0("Float"), ObjectName::Domain("LD1", "Ind2"), Ld0("Nope")}),
                   (std::vector<Value>{Value::Float(49.5f), Value::Boolean(true),
                                       Value::AccessError(DataAccessError::kObjectNonExistent)}));
       }},
      {"read of a named variable list",
       [&] {
         ReadResponse r = c.ReadList(Ld0("DataSet"), true);
         ASSERT_TRUE(r.access.has_value());
         EXPECT_EQ(r.access->list_name, Ld0("DataSet"));
         EXPECT_EQ(r.results,
                   (std::vector<Value>{vmd_->Get("LD0", "Float"), vmd_->Get("LD0", "Int32"),
                                       vmd_->Get("LD0", "Struct")}));
         EXPECT_EQ(c.ReadList(ObjectName::Domain("LD1", "Pair")).results.size(), 2u);
       }},
      {"named variable list attributes",
       [&] {
         auto attributes = c.GetNamedVariableListAttributes(ObjectName::Domain("LD1", "Pair"));
         ASSERT_EQ(attributes.variables.size(), 2u);
         EXPECT_EQ(attributes.variables[0].name, ObjectName::Domain("LD1", "Ind1"));
         EXPECT_EQ(CodeOf([&] { c.GetNamedVariableListAttributes(Ld0("Nope")); }), 27);
       }},
      {"write of every type, read back",
       [&] {
         for (const auto& [item, value] : others) {
           c.Write(Ld0(item), value);
           EXPECT_EQ(c.Read(Ld0(item)), value) << item;
           EXPECT_EQ(vmd_->Get("LD0", item), value) << item;
         }
       }},
      {"write of several with results per item",
       [&] {
         EXPECT_EQ(c.Write({Ld0("Int32"), Ld0("ReadOnly"), Ld0("Nope"), Ld0("Float")},
                           {Value::Integer(5, 32), Value::Integer(5, 32), Value::Integer(5, 32),
                            Value::Integer(5, 32)}),
                   (std::vector<DataAccessError>{
                       DataAccessError::kSuccess, DataAccessError::kObjectAccessDenied,
                       DataAccessError::kObjectNonExistent, DataAccessError::kTypeInconsistent}));
       }},
      {"refused writes",
       [&] {
         try {
           c.Write(Ld0("ReadOnly"), Value::Integer(1, 32));
           ADD_FAILURE() << "written";
         } catch (const ClientError& e) {
           EXPECT_EQ(e.code(), ErrorCode::kAccessDenied);
           EXPECT_EQ(e.access_error(), DataAccessError::kObjectAccessDenied);
         }
         EXPECT_EQ(CodeOf([&] { c.Write(Ld0("Nope"), Value::Boolean(true)); }), 22);
         EXPECT_EQ(CodeOf([&] { c.Write(Ld0("Bool"), Value::Integer(1)); }), 25);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
  EXPECT_EQ(c.negotiated().local_detail, 65000);
  c.Release();
  EXPECT_EQ(c.state(), client::ConnectionState::kClosed);
}

TEST_F(ClientServer, ReportsArriveOnTheReceiveThread) {
  Connection c;
  std::promise<InformationReport> got;
  c.SetReportHandler([&](const InformationReport& r) { got.set_value(r); });
  Connect(c);
  const InformationReport report{VariableAccess::List(ObjectName::Vmd("RPT")),
                                 {Value::VisibleString("LD0/LLN0$RP$urcbA01"), Value::Float(1.5f),
                                  Value::AccessError(DataAccessError::kTemporarilyUnavailable)}};
  const auto sent = runner_.Call(
      [&](server::Server& s) { return s.SendInformationReport(s.Connections().at(0).id, report); });
  ASSERT_EQ(sent, server::SendResult::kSent);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), report);
}

TEST_F(ClientServer, NamesComeInPagesWhenThePduIsSmall) {
  for (const char* item : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}) {
    vmd_->AddVariable("LD2", std::string(item) + "$with$a$long$enough$name",
                      TypeSpec::Basic(Type::kBoolean));
  }
  Connection c;
  ClientOptions options;
  options.initiate.local_detail = 120;
  Connect(c, options);
  EXPECT_EQ(c.negotiated().local_detail, 120);
  GetNameListResponse first =
      c.GetNameList({ObjectClass::kNamedVariable, Scope::kDomain, "LD2", std::nullopt});
  EXPECT_TRUE(first.more_follows);
  EXPECT_EQ(c.GetVariableNames("LD2"), *vmd_->VariableNames("LD2"));
}

TEST_F(ClientServer, ParallelAssociationsAndRequests) {
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Connection>());
    Connect(*connections.back());
  }
  const Strings items = *vmd_->VariableNames("LD0");
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    // Two threads on each association, so requests are outstanding side by side.
    for (int t = 0; t < 2 * kConnections; ++t) {
      threads.emplace_back([&, t] {
        Connection& c = *connections[static_cast<size_t>(t % kConnections)];
        for (int i = 0; i < 100; ++i) {
          const std::string& item = items[static_cast<size_t>(t + i) % items.size()];
          if (!(c.Read(Ld0(item)) == vmd_->Get("LD0", item))) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(runner_.Call([](server::Server& s) { return s.Connections().size(); }),
            size_t{kConnections});
}

TEST(ClientServerLimit, AnAssociationBeyondTheLimitIsRejected) {
  auto vmd = server::testing::SampleVmd();
  server::ServerOptions options;
  options.max_connections = 1;
  ServerRunner runner(*vmd, options);
  Connection first, second;
  first.Connect("127.0.0.1", runner.endpoint().port());
  EXPECT_EQ(CodeOf([&] { second.Connect("127.0.0.1", runner.endpoint().port()); }), 5);
  first.Close();
  // The server notices the close on its next pass; the place is free soon after.
  for (int i = 0; i < 100 && second.state() != client::ConnectionState::kConnected; ++i) {
    if (CodeOf([&] { second.Connect("127.0.0.1", runner.endpoint().port()); }) == 5) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(second.is_connected());
}

}  // namespace
}  // namespace mms
