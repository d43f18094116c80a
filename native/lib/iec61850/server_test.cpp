// The server seen through the MMS client over loopback: browsing every fixture, reads, writes
// with their handlers and interceptors, read-access chaining and connection events.
#include "iec61850/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "iec61850/mms_mapping.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "iec61850/test_util.h"
#include "mms/alternate_access.h"

namespace iec61850 {
namespace {

using mms::DataAccessError;
using mms::ObjectName;
using mms::Value;
using testing::IedRunner;
using testing::ReportClient;

// The hand-written fixtures and the model texts that the SCL import writes for its test files.
std::vector<std::string> ModelFiles() {
  std::vector<std::string> files = {testing::FixturePath("feeder.cfg"),
                                    testing::FixturePath("worked_example.cfg")};
  const std::filesystem::path golden =
      std::filesystem::path(TRV_SOURCE_DIR) / "src/scl/testdata/golden";
  // directory_iterator throws for a directory that does not exist, so this check lets the test run
  // on the two fixtures alone when the golden directory is absent.
  if (std::filesystem::is_directory(golden)) {
    for (const auto& entry : std::filesystem::directory_iterator(golden)) {
      if (entry.path().extension() == ".cfg") files.push_back(entry.path().string());
    }
  }
  return files;
}

// Names, logical-node types and values, and every dataset, as the client sees them, against the
// mapping of the model.
TEST(IedServerBrowse, EveryModelFileIsServedAsItsMapping) {
  // Each file gets a server and client of its own, built afresh in the loop body. The client is
  // declared after the server and so is destroyed first, while the server it talks to still
  // exists.
  for (const std::string& file : ModelFiles()) {
    // One test covers every file and the directory order is unspecified, so a failure can be
    // placed only by the file name traced here.
    SCOPED_TRACE(file);
    IedRunner ied(ReadModelFile(file));
    mms::client::Connection c;
    c.Connect("127.0.0.1", ied.port());
    Model& model = ied.model();
    // Being an ASSERT, a mismatch here ends the whole test, including the files still to come,
    // because every later request builds its names from these domains.
    ASSERT_EQ(c.GetDomainNames(), DomainNames(model));
    for (const auto& device : model.devices()) {
      const std::string& domain = device->name();
      const std::vector<std::string> names = c.GetVariableNames(domain);
      EXPECT_EQ(names, VariableNames(*device));
      EXPECT_EQ(c.GetVariableListNames(domain), VariableListNames(*device));
      for (const auto& ln : device->logical_nodes()) {
        // With neither a functional constraint nor a node, the variable stands for the whole
        // logical node, which is what the bare logical-node name reads over MMS.
        const MmsVariable variable{ln.get(), std::nullopt, nullptr};
        EXPECT_EQ(c.GetVariableAccessAttributes(ObjectName::Domain(domain, ln->name())).type,
                  TypeOf(variable));
        const Value value = c.Read(ObjectName::Domain(domain, ln->name()));
        // Taken only after the read has returned. The server may hold the data-model lock while it
        // answers a read, so a test thread that kept the lock across the request could block the
        // reply it is waiting for.
        ModelLock lock(model);
        EXPECT_EQ(value, ValueOf(variable)) << ln->Reference();
      }
      for (const auto& ln : device->logical_nodes()) {
        for (const auto& data_set : ln->data_sets()) {
          const ObjectName list = ObjectName::Domain(domain, ln->name() + "$" + data_set->name());
          const auto attributes = c.GetNamedVariableListAttributes(list);
          // The two size checks are ASSERTs because the loop below indexes both replies by the
          // model's member position; a shorter reply would be read past its end.
          ASSERT_EQ(attributes.variables.size(), data_set->members().size());
          const mms::ReadResponse read = c.ReadList(list);
          ASSERT_EQ(read.results.size(), data_set->members().size());
          // Both requests are finished by now, so holding the lock through the member loop cannot
          // hold up the server thread's answers.
          ModelLock lock(model);
          for (size_t i = 0; i < data_set->members().size(); ++i) {
            const DataSetMember& member = data_set->members()[i];
            const MmsListMember expected = MmsMemberOf(*data_set, i);
            EXPECT_EQ(attributes.variables[i].name,
                      ObjectName::Domain(expected.domain, expected.item));
            // A member that picks an array element cannot be named by the item alone, so it must
            // arrive as the array's name with an alternate access; every other member must arrive
            // without one.
            EXPECT_EQ(attributes.variables[i].alternate_access.empty(), !expected.index);
            // A member without a node keeps its place in the list and answers with an error, so
            // the results after it still line up with their members.
            if (member.node == nullptr) {
              EXPECT_EQ(read.results[i], Value::AccessError(DataAccessError::kObjectNonExistent));
            } else {
              EXPECT_EQ(read.results[i],
                        ValueOf(MmsVariable{&member.node->logical_node(), member.fc, member.node}))
                  << member.text;
            }
          }
        }
      }
    }
  }
}

// Shared set-up for the access tests: a test calls Start first, which brings up a server on the
// feeder fixture and connects one client, then compares what the client gets with what Stored
// finds in the model.
class IedServerAccess : public ::testing::Test {
 protected:
  // The setup function receives the server so that a test can install handlers and interceptors,
  // which the server requires before it starts. The client comes second because it needs the port
  // of the running server.
  void Start(const std::function<void(IedServer&)>& setup = {}) {
    ied =
        std::make_unique<IedRunner>(testing::LoadFixture("feeder.cfg"), IedServerOptions{}, setup);
    client = std::make_unique<ReportClient>(ied->port());
  }
  // Looks at the model directly, bypassing MMS, so a test can tell a stored write from one that
  // was merely answered with success. The returned value is built before the lock is released.
  Value Stored(const std::string& reference) {
    ModelLock lock(ied->model());
    return ied->Attribute(reference).value();
  }

  // Declared before the client so that it is destroyed after it.
  std::unique_ptr<IedRunner> ied;
  std::unique_ptr<ReportClient> client;
};

TEST_F(IedServerAccess, ReadsLeavesArraysAndRefusesUnknownNames) {
  Start();
  EXPECT_EQ(client->Read("F1CTRL", "MMXU1$MX$TotW$mag$f"), Value::Float(1.5f));
  EXPECT_EQ(
      client->Read("F1CTRL", "GGIO1$ST$Arr"),
      Value::Array(
          {Value::Structure({Value::Boolean(false), Value::Structure({Value::Integer(-5, 32)})}),
           Value::Structure({Value::Boolean(true), Value::Structure({Value::Integer(7, 32)})})}));
  EXPECT_EQ(client->Read("F1CTRL", "GGIO1$ST$Nothing"),
            Value::AccessError(DataAccessError::kObjectNonExistent));
  EXPECT_EQ(client->Read("NoSuchDomain", "LLN0"),
            Value::AccessError(DataAccessError::kObjectNonExistent));
  // Changes the value behind the client's back; the second read over the same connection must show
  // 2.25 instead of 1.5, so reads follow the live model.
  ied->Update({{"F1CTRL/MMXU1.TotW.mag.f", Value::Float(2.25f)}});
  EXPECT_EQ(client->Read("F1CTRL", "MMXU1$MX$TotW$mag$f"), Value::Float(2.25f));
}

// MMS names stop at an array: a read with an alternate access takes an element and the
// components below it (or components of a structure) from the model; parts the model lacks are
// non-existent, control blocks and forms other than one chain are not served that way, and a
// write with an alternate access is refused.
TEST_F(IedServerAccess, ReadsPartsOfAVariableByAlternateAccess) {
  Start();
  using E = mms::AccessStep;
  const Value unsupported = Value::AccessError(DataAccessError::kObjectAccessUnsupported);
  const Value missing = Value::AccessError(DataAccessError::kObjectNonExistent);
  // The array has two elements, so Element(1) is the last and Element(2) is missing. A path is
  // followed step by step: Element(0), then Sub, then v ends at -5. A second index after
  // Element(0) lands on a structure, not an array, and is missing too.
  const struct {
    const char* item;
    // Held as encoded octets, not as steps, so that a row can also give a form that is not one
    // chain of elements and components.
    std::vector<uint8_t> access;
    Value expected;
  } cases[] = {
      {"GGIO1$ST$Arr", mms::EncodeAlternateAccess({{E::Element(1)}}),
       Value::Structure({Value::Boolean(true), Value::Structure({Value::Integer(7, 32)})})},
      {"GGIO1$ST$Arr", mms::EncodeAlternateAccess({{E::Element(1), E::Component("stVal")}}),
       Value::Boolean(true)},
      {"GGIO1$ST$Arr",
       mms::EncodeAlternateAccess({{E::Element(0), E::Component("Sub"), E::Component("v")}}),
       Value::Integer(-5, 32)},
      {"MMXU1$MX$TotW", mms::EncodeAlternateAccess({{E::Component("mag"), E::Component("f")}}),
       Value::Float(1.5f)},
      {"GGIO1$ST$Arr", mms::EncodeAlternateAccess({{E::Element(2)}}), missing},
      {"GGIO1$ST$Arr", mms::EncodeAlternateAccess({{E::Element(1), E::Component("nope")}}),
       missing},
      {"GGIO1$ST$Arr", mms::EncodeAlternateAccess({{E::Element(0), E::Element(0)}}), missing},
      {"GGIO1$ST$Ind1", mms::EncodeAlternateAccess({{E::Element(0)}}), missing},
      {"GGIO1$ST$Nothing", mms::EncodeAlternateAccess({{E::Element(0)}}), missing},
      {"LLN0$RP$urcbEv01", mms::EncodeAlternateAccess({{E::Component("RptEna")}}), unsupported},
      {"GGIO1$ST$Arr", {0x84, 0x00}, unsupported},  // all elements
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(client->connection.Read(
                  mms::VariableSpec{ObjectName::Domain("F1CTRL", c.item), c.access}),
              c.expected);
  }
  // Built by hand to attach an alternate access to the written variable. The refusal is expected
  // as that variable's result inside a normal write response, not as a failure of the request.
  mms::WriteRequest write{mms::VariableAccess::Variables({}), {Value::Boolean(false)}};
  write.access.variables.push_back(
      mms::VariableSpec{ObjectName::Domain("F1CTRL", "GGIO1$ST$Arr"),
                        mms::EncodeAlternateAccess({{E::Element(1), E::Component("stVal")}})});
  EXPECT_EQ(std::get<mms::WriteResponse>(client->connection.Request(write)).results,
            std::vector<DataAccessError>{DataAccessError::kObjectAccessUnsupported});
  // The element was true before and the refused write carried false, so still finding true shows
  // that nothing was stored.
  EXPECT_EQ(Stored("F1CTRL/GGIO1.Arr(1).stVal"), Value::Boolean(true));
}

// Writes by functional constraint, with handlers that accept, refuse or are absent, and the
// errors for names and types that do not fit.
TEST_F(IedServerAccess, WritesFollowPolicyAndHandlers) {
  std::vector<std::string> seen;
  // The handler runs on the server thread while the list belongs to the test thread.
  std::mutex seen_mu;
  Start([&](IedServer& server) {
    DataAttribute* db = server.model().FindAttribute("F1CTRL/MMXU1.TotW.db");
    server.SetWriteAccessHandler(
        *db, [&](DataAttribute& attribute, const Value& value, const ConnectionInfo& connection) {
          std::lock_guard lock(seen_mu);
          // Recorded before the decision, so refused values appear in the list as well.
          seen.push_back(attribute.name() + "=" + mms::ToString(value) + " from " +
                         (connection.peer.empty() ? "nobody" : "a peer"));
          // 100000 is the last value accepted and 100001 the first refused. The row that writes -1
          // expects a refusal too, which relies on ToUint64 turning -1 into a number above the
          // limit.
          return value.ToUint64() > 100000 ? DataAccessError::kObjectValueInvalid
                                           : DataAccessError::kSuccess;
        });
  });
  struct Case {
    const char* item;
    Value value;
    DataAccessError result;
  };
  // The rows run in order against one server, so later writes replace earlier ones. Writing the
  // structure MMXU1$CF$TotW reaches the same handler with only the leaf's part, 200000. For -1 the
  // handler makes the difference: with one, its own code is returned; without one, as for u32, the
  // write is type-inconsistent.
  const Case cases[] = {
      // SP is writable by default and the value is stored.
      {"GGIO1$SP$Big$i64", Value::Integer(42), DataAccessError::kSuccess},
      // A handler makes its CF attribute writable and decides.
      {"MMXU1$CF$TotW$db", Value::Unsigned(100000, 32), DataAccessError::kSuccess},
      {"MMXU1$CF$TotW$db", Value::Unsigned(100001, 32), DataAccessError::kObjectValueInvalid},
      {"MMXU1$CF$TotW", Value::Structure({Value::Unsigned(200000, 32)}),
       DataAccessError::kObjectValueInvalid},
      // A signed number stands for an unsigned one; one out of range is the handler's to refuse.
      {"MMXU1$CF$TotW$db", Value::Integer(-1), DataAccessError::kObjectValueInvalid},
      {"MMXU1$CF$TotW$db", Value::Integer(5), DataAccessError::kSuccess},
      {"GGIO1$SP$Big$u32", Value::Integer(-1), DataAccessError::kTypeInconsistent},
      {"GGIO1$SP$Big$u32", Value::Integer(7), DataAccessError::kSuccess},
      // Status and other CF attributes without a handler are read-only.
      {"XCBR1$ST$Pos$stVal", Value::BitString(2), DataAccessError::kObjectAccessDenied},
      {"XCBR1$CF$Pos$ctlModel", Value::Integer(1, 32), DataAccessError::kObjectAccessDenied},
      {"XCBR1$CO$Pos$Oper$ctlVal", Value::Boolean(true), DataAccessError::kObjectAccessDenied},
      {"MMXU1$CF$TotW$db", Value::Boolean(true), DataAccessError::kTypeInconsistent},
      {"GGIO1$SP$Big$txt", Value::VisibleString(std::string(33, 'x')),
       DataAccessError::kTypeInconsistent},
      {"GGIO1$SP$Nothing", Value::Integer(1), DataAccessError::kObjectNonExistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(client->Write("F1CTRL", c.item, c.value), c.result);
  }
  EXPECT_EQ(Stored("F1CTRL/GGIO1.Big.i64"), Value::Integer(42));
  // 100000 was stored first, the refused values left it alone, and 5 replaced it. The client sent
  // a signed 5, but the model holds it as the unsigned 32-bit number of the leaf's type.
  EXPECT_EQ(Stored("F1CTRL/MMXU1.TotW.db"), Value::Unsigned(5, 32));
  EXPECT_EQ(Stored("F1CTRL/GGIO1.Big.u32"), Value::Unsigned(7, 32));
  // Five calls for six writes that touch this attribute: the Boolean is missing because a value of
  // the wrong kind is refused before the handler is asked.
  EXPECT_EQ(seen, (std::vector<std::string>{"db=100000 from a peer", "db=100001 from a peer",
                                            "db=200000 from a peer", "db=-1 from a peer",
                                            "db=5 from a peer"}));
}

// The control model's extension point: a write of the intercepted node or of something inside
// it goes to the interceptor; a write that covers it from above is refused.
TEST_F(IedServerAccess, InterceptorsTakeWritesAndReadsOfTheirNodes) {
  std::vector<std::string> seen;
  std::mutex seen_mu;
  Start([&](IedServer& server) {
    Node* oper = server.model().Find("F1CTRL/XCBR1.Pos.Oper");
    server.SetWriteInterceptor(*oper, [&](const InterceptedAccess& access, const Value& value) {
      // Interceptors may take the data-model lock themselves to store something, so the server
      // must not be holding it on this thread when it calls them.
      EXPECT_FALSE(access.node.logical_node().device().model().HeldByThisThread());
      std::lock_guard lock(seen_mu);
      seen.push_back(MmsItemName(access.variable) + " on " + access.node.name() + " = " +
                     mms::ToString(value));
      // Without an interceptor a write under CO is refused with object-access-denied, so this
      // different code reaching the client proves that the interceptor's result is passed on.
      return DataAccessError::kTemporarilyUnavailable;
    });
    Node* sbo_timeout = server.model().Find("F1CTRL/XCBR1.Pos.sboTimeout");
    server.SetReadInterceptor(*sbo_timeout, [](const InterceptedAccess&) {
      return std::optional<Value>(Value::VisibleString("F1CTRL/XCBR1.Pos"));
    });
    // Even an attribute inside a report block, and even an empty interceptor, is refused. The
    // exception is caught here, so the set-up carries on.
    EXPECT_THROW(server.SetWriteInterceptor(
                     *server.model().Find("F1CTRL/LLN0.brcbEv01.RptEna", Fc::kBR), {}),
                 std::invalid_argument);
  });
  // The current value is taken from the model because an interceptor is only given values that
  // conform to the variable's type. The lambda limits the lock to this copy, so it is free again
  // before the write is sent.
  const Value oper = [&] {
    ModelLock lock(ied->model());
    return ValueOf(*FindMmsVariable(ied->model(), "F1CTRL", "XCBR1$CO$Pos$Oper"));
  }();
  EXPECT_EQ(client->Write("F1CTRL", "XCBR1$CO$Pos$Oper", oper),
            DataAccessError::kTemporarilyUnavailable);
  EXPECT_EQ(client->Write("F1CTRL", "XCBR1$CO$Pos$Oper$ctlVal", Value::Boolean(true)),
            DataAccessError::kTemporarilyUnavailable);
  const Value co = [&] {
    ModelLock lock(ied->model());
    return ValueOf(*FindMmsVariable(ied->model(), "F1CTRL", "XCBR1$CO"));
  }();
  EXPECT_EQ(client->Write("F1CTRL", "XCBR1$CO", co), DataAccessError::kObjectAccessDenied);
  // Still two after the write of the whole CO part: it was refused without the interceptor being
  // called.
  EXPECT_EQ(seen.size(), 2u);
  // EXPECT_EQ does not stop the test, so the size is checked again before indexing.
  if (seen.size() == 2) {
    EXPECT_EQ(seen[1], "XCBR1$CO$Pos$Oper$ctlVal on Oper = true");
  }
  EXPECT_EQ(client->Read("F1CTRL", "XCBR1$CF$Pos$sboTimeout"),
            Value::VisibleString("F1CTRL/XCBR1.Pos"));
}

// A handler installed later can call the one it replaced first; the server's own refuses
// nothing until something is installed.
TEST_F(IedServerAccess, ReadAccessHandlersChain) {
  std::atomic<int> counted{0};
  Start([&](IedServer& server) {
    ReadAccessHandler first =
        server.SetReadAccessHandler([](const ObjectName& name, const ConnectionInfo&) {
          return name.item.starts_with("GGIO10") ? DataAccessError::kObjectAccessDenied
                                                 : DataAccessError::kSuccess;
        });
    EXPECT_FALSE(first);
    // Installing an empty handler serves only to get back the one set just above, leaving none in
    // place until the next call.
    ReadAccessHandler own = server.SetReadAccessHandler({});
    // The previous handler is captured by value because the local variable ends with this set-up
    // function, while the server keeps the new handler for later reads.
    server.SetReadAccessHandler(
        [own, &counted](const ObjectName& name, const ConnectionInfo& connection) {
          const DataAccessError result = own(name, connection);
          // Only granted reads are counted, and only when the connection carries a peer address.
          if (result == DataAccessError::kSuccess && !connection.peer.empty()) ++counted;
          return result;
        });
  });
  EXPECT_EQ(client->Read("F1CTRL", "GGIO10$ST$Ind1$stVal"),
            Value::AccessError(DataAccessError::kObjectAccessDenied));
  EXPECT_EQ(client->Read("F1CTRL", "GGIO1$ST$Ind1$stVal"), Value::Boolean(true));
  // Every member of a list is checked on its own.
  const mms::ReadResponse list =
      client->connection.ReadList(ObjectName::Domain("F1CTRL", "LLN0$Old"));
  EXPECT_EQ(list.results.size(), 2u);
  // The refused GGIO10 read adds nothing, the GGIO1 read adds one, and the two list members add
  // one each: 0 + 1 + 2 = 3.
  EXPECT_EQ(counted.load(), 3);
}

TEST_F(IedServerAccess, ConnectionHandlerSeesAssociationsComeAndGo) {
  std::mutex mu;
  std::vector<std::string> seen;
  Start([&](IedServer& server) {
    server.SetConnectionHandler([&](const ConnectionInfo& connection, bool connected) {
      std::lock_guard lock(mu);
      seen.push_back((connected ? "+" : "-") + connection.peer);
    });
  });
  // The client's local address is what the server reports as the peer. It is fetched while the
  // connection is still open.
  const std::string peer = client->connection.local_text();
  client->connection.Release();
  // After the join no handler can still be appending to the list, and none can run once these
  // captured locals are gone.
  ied.reset();  // the runner stops the server and joins
  // Exactly one event each way: stopping the server after the release must not report the same
  // association's close a second time.
  EXPECT_EQ(seen, (std::vector<std::string>{"+" + peer, "-" + peer}));
}

}  // namespace
}  // namespace iec61850
