// The client against a scripted server on loopback: every service and value type, the state
// reports, request matching, the error codes, and servers that misbehave.
#include "mms/client/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mms/client/scripted_server.h"
#include "mms/client/value_samples.h"
#include "netio/socket.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ when the address sanitizer is on. Either route to TRV_ASAN
// makes HeapInUse() ask the sanitizer's allocator, because glibc's own figures do not cover memory
// that the sanitizer hands out.
#define TRV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The test for the macro itself has to stay on a line of its
// own: a preprocessor without __has_feature could not parse the call, even behind an && in the
// same condition.
#define TRV_ASAN 1
#endif
#endif
#ifdef TRV_ASAN
// The sanitizer's count of the octets its allocator has handed out and not taken back.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace mms::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Peer;
using test::ScriptedServer;
using test::Table;

// The domain of every sample variable and of both variable lists. Var() names objects in it, so a
// test that wants another domain has to build its ObjectName itself.
constexpr const char* kLd = "IED1LD0";

// Builds a fresh table on each call, so what one test writes is not seen by another. It is shared
// by pointer because the server's script keeps using it while the test reads it for its
// expectations.
std::shared_ptr<Table> MakeTable() {
  auto table = std::make_shared<Table>();
  for (const auto& s : test::EveryTypeSamples()) {
    table->variables[kLd][s.item] = Table::Variable{s.type, s.value};
  }
  // With kLd these make four domains, which the domain walk must return as IED1CTRL, IED1LD0,
  // IED1LD1, IED1PROT: kLd comes second although it was added first.
  for (const char* ld : {"IED1CTRL", "IED1LD1", "IED1PROT"}) {
    table->variables[ld]["LLN0$ST$Mod$stVal"] = {TypeSpec::Basic(Type::kInteger, 8),
                                                 Value::Integer(1, 8)};
  }
  // The third member names a variable that is not put into the table here. A read of this list
  // must therefore give an access error in the third place and values in the first two.
  table->lists[kLd]["LLN0$DataSet1"] = {ObjectName::Domain(kLd, "boolean"),
                                        ObjectName::Domain(kLd, "float32"),
                                        ObjectName::Domain(kLd, "missing")};
  table->lists[kLd]["LLN0$DataSet2"] = {ObjectName::Domain(kLd, "mv")};
  return table;
}

// Shorter limits than the defaults of 10 s and 5 s, so that a hanging case fails soon. The name
// walk and overrun limits keep their defaults of 20 s and 10 s; tests about those set them on the
// returned options.
ClientOptions Quick(std::chrono::milliseconds request_timeout = 2000ms) {
  ClientOptions options;
  options.connect_timeout = 3000ms;
  options.request_timeout = request_timeout;
  return options;
}

ObjectName Var(const std::string& item) { return ObjectName::Domain(kLd, item); }

// The state reports of one connection, in order.
class StateLog {
 public:
  // The handler keeps a pointer to this log, and the connection may still report while it is being
  // destroyed, so the log must be declared before the connection. Reports can come from the
  // receive thread while the test reads, hence the lock.
  void Attach(Connection& c) {
    c.SetStateHandler([this](ConnectionState s) {
      std::lock_guard lock(mu_);
      states_.emplace_back(StateName(s));
      cv_.notify_all();
    });
  }
  // Empties the log as it returns it, so each check sees just the reports since the last Take().
  // That is also what lets a test assert that an action reported nothing.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(states_, {});
  }
  // Waits until `count` reports have arrived.
  bool WaitFor(size_t count) {
    // Counts what has gathered since the last Take() and removes nothing. After a Connect that has
    // not been taken yet, 3 means "connecting", "connected" and one more. The predicate is tested
    // before the first wait, so reports that came earlier count; false means 5 s went by without
    // enough of them.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return states_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

using Strings = std::vector<std::string>;

// The code of the ClientError `call` throws, or -1 when it returns.
int CodeOf(const std::function<void()>& call) {
  // Catches ClientError and what derives from it, such as NameListError. Another exception type
  // passes through and fails the test, so it cannot be mistaken for a code.
  try {
    call();
  } catch (const ClientError& e) {
    return e.number();
  }
  return -1;
}

uint16_t UnusedPort() {
  // Port 0 lets the system pick a free port. The listener lives just until the return, after which
  // the number belongs to a port where nobody listens and a connect is refused.
  auto listener = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  return listener.local().port();
}

// ---- services and values

TEST(ClientServices, EveryServiceAndValueTypeRoundTrips) {
  // One table, one server and one connection serve all the rows below, which also shows that no
  // service upsets the association for the next one.
  auto table = MakeTable();
  ScriptedServer server(ScriptedServer::TableScript(table));
  Connection c;
  c.Connect("127.0.0.1", server.port(), Quick());
  const auto samples = test::EveryTypeSamples();

  struct Row {
    const char* name;
    std::function<void()> run;
  };
  // The rows run in this order and share the table. Those that expect the samples' first values,
  // such as 49.5 for float32, must stay ahead of "write of every type", which leaves each variable
  // holding its `other` value.
  const std::vector<Row> rows = {
      {"identify",
       [&] {
         IdentifyResponse id = c.Identify();
         EXPECT_EQ(id.vendor, "Trevalinor");
         EXPECT_EQ(id.model, "scripted");
         EXPECT_EQ(id.revision, "1.0");
       }},
      {"domain names over two pages",
       [&] {
         EXPECT_EQ(c.GetDomainNames(), (Strings{"IED1CTRL", "IED1LD0", "IED1LD1", "IED1PROT"}));
       }},
      {"variable names over many pages",
       [&] {
         Strings expected;
         // The expected names are taken from the table, not from the samples, because the walk
         // returns them in the table's order.
         for (const auto& [item, var] : table->variables[kLd]) expected.push_back(item);
         EXPECT_EQ(c.GetVariableNames(kLd), expected);
       }},
      {"one page as it is",
       [&] {
         // Continues after "IED1LD0", so the answer starts at the name behind it: two of the four
         // domains are left, and more_follows is false because nothing comes after them.
         // GetNameList makes this single exchange and does not ask on.
         GetNameListResponse page =
             c.GetNameList({ObjectClass::kDomain, Scope::kVmd, "", std::string("IED1LD0")});
         EXPECT_EQ(page.identifiers, (Strings{"IED1LD1", "IED1PROT"}));
         EXPECT_FALSE(page.more_follows);
       }},
      {"variable list names",
       [&] {
         EXPECT_EQ(c.GetVariableListNames(kLd), (Strings{"LLN0$DataSet1", "LLN0$DataSet2"}));
       }},
      {"type of every variable",
       [&] {
         for (const auto& s : samples) {
           EXPECT_EQ(c.GetVariableAccessAttributes(Var(s.item)).type, s.type) << s.item;
         }
       }},
      {"read of every type, one at a time",
       [&] {
         for (const auto& s : samples) EXPECT_EQ(c.Read(Var(s.item)), s.value) << s.item;
       }},
      {"read of a list of variables with a missing one",
       [&] {
         std::vector<ObjectName> names;
         std::vector<Value> expected;
         for (const auto& s : samples) {
           names.push_back(Var(s.item));
           expected.push_back(s.value);
         }
         // A name the server does not know must fail in its own place, here the last, and leave
         // the results of the other names as they are.
         names.push_back(Var("missing"));
         expected.push_back(Value::AccessError(DataAccessError::kObjectNonExistent));
         EXPECT_EQ(c.Read(names), expected);
       }},
      {"read of a named variable list",
       [&] {
         // The true asks the server to repeat the access specification in its answer, which is
         // what fills r.access. The second ReadList below leaves the flag at false and must get
         // none.
         ReadResponse r = c.ReadList(Var("LLN0$DataSet1"), true);
         // ASSERT leaves the row's lambda when there is no specification, so the next line never
         // dereferences an empty optional.
         ASSERT_TRUE(r.access.has_value());
         EXPECT_EQ(r.access->list_name, Var("LLN0$DataSet1"));
         EXPECT_EQ(r.results,
                   (std::vector<Value>{Value::Boolean(true), Value::Float(49.5f),
                                       Value::AccessError(DataAccessError::kObjectNonExistent)}));
         EXPECT_FALSE(c.ReadList(Var("LLN0$DataSet2")).access.has_value());
       }},
      {"named variable list attributes",
       [&] {
         auto attributes = c.GetNamedVariableListAttributes(Var("LLN0$DataSet1"));
         ASSERT_EQ(attributes.variables.size(), 3u);
         EXPECT_EQ(attributes.variables[1].name, Var("float32"));
       }},
      {"write of every type, read back",
       [&] {
         // Reads back `other`, not `value`, so a write that was acknowledged but not stored would
         // show. The table keeps the new values for the rows that follow.
         for (const auto& s : samples) {
           c.Write(Var(s.item), s.other);
           EXPECT_EQ(c.Read(Var(s.item)), s.other) << s.item;
         }
       }},
      {"write of several with results per item",
       [&] {
         // One good item, one unknown variable and one Boolean for a float: three results in
         // request order, and no exception, because the request as a whole succeeded.
         EXPECT_EQ(c.Write({Var("boolean"), Var("missing"), Var("float32")},
                           {Value::Boolean(true), Value::Boolean(true), Value::Boolean(true)}),
                   (std::vector<DataAccessError>{DataAccessError::kSuccess,
                                                 DataAccessError::kObjectNonExistent,
                                                 DataAccessError::kTypeInconsistent}));
       }},
      {"a refused write throws its access error",
       [&] {
         try {
           // The same type mismatch as in the row before, but through the overload for one name,
           // which has no result list to return and so throws the item's error.
           c.Write(Var("float32"), Value::Boolean(true));
           ADD_FAILURE() << "no error";
         } catch (const ClientError& e) {
           EXPECT_EQ(e.code(), ErrorCode::kTypeInconsistent);
           EXPECT_EQ(e.access_error(), DataAccessError::kTypeInconsistent);
           EXPECT_NE(std::string(e.what()).find("type-inconsistent"), std::string::npos);
         }
       }},
      {"a confirmed error keeps its service error",
       [&] {
         try {
           c.GetVariableAccessAttributes(Var("missing"));
           ADD_FAILURE() << "no error";
         } catch (const ClientError& e) {
           // The server's answer of class definition is mapped to a client code, while the
           // original class and code stay readable through service_error().
           EXPECT_EQ(e.code(), ErrorCode::kObjectUndefined);
           ASSERT_TRUE(e.service_error().has_value());
           EXPECT_EQ(e.service_error()->error_class, ErrorClass::kDefinition);
         }
       }},
      {"a value that cannot be written is refused before sending",
       [&] {
         // An access error is a result of reading and cannot be encoded as data to write. 10 is
         // kInvalidArgument.
         EXPECT_EQ(CodeOf([&] {
                     c.Write(Var("boolean"), Value::AccessError(DataAccessError::kHardwareFault));
                   }),
                   10);
         // One name and no value: the sizes differ, so the call is refused with the same code. The
         // vector type is spelled out because bare braces could also be taken as a single
         // ObjectName and pick the other overload.
         EXPECT_EQ(CodeOf([&] { c.Write(std::vector<ObjectName>{Var("boolean")}, {}); }), 10);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
  const InitiateResponse negotiated = c.negotiated();
  // The client proposed 10 outstanding requests each way; the 5 below is the server's answer, so
  // negotiated() returns what was agreed and not what was asked.
  EXPECT_EQ(negotiated.local_detail, 65000);
  EXPECT_EQ(negotiated.max_serv_outstanding_calling, 5);
  EXPECT_EQ(c.peer_text(), "127.0.0.1:" + std::to_string(server.port()));
  c.Release();
  EXPECT_EQ(c.state(), ConnectionState::kClosed);
}

// ---- association and state reports

TEST(ClientState, ReportsEveryChangeOnceInOrder) {
  ScriptedServer server(ScriptedServer::TableScript(MakeTable()));
  struct Ending {
    const char* name;
    std::function<void(Connection&)> end;
  };
  // All three ways of ending must give the same pair of reports. The server is shared and takes
  // the three associations one after the other.
  for (const Ending& ending : std::vector<Ending>{
           {"close", [](Connection& c) { c.Close(); }},
           {"release", [](Connection& c) { c.Release(); }},
           {"abort", [](Connection& c) { c.Abort(); }},
       }) {
    SCOPED_TRACE(ending.name);
    StateLog log;  // outlives the connection, whose end it hears
    Connection c;
    log.Attach(c);
    c.Connect("127.0.0.1", server.port(), Quick());
    // No wait is needed: both reports have been made by the time Connect returns. The same holds
    // for "closing" and "closed" when an ending returns.
    EXPECT_EQ(log.Take(), (Strings{"connecting", "connected"}));
    EXPECT_TRUE(c.is_connected());
    ending.end(c);
    EXPECT_EQ(log.Take(), (Strings{"closing", "closed"}));
    c.Close();  // a second end changes nothing
    EXPECT_TRUE(log.Take().empty());
    // 1 is kNotConnected. Release() throws it too, unlike Close(), which may be repeated in any
    // state without an error.
    EXPECT_EQ(CodeOf([&] { c.Identify(); }), 1);
    EXPECT_EQ(CodeOf([&] { c.Release(); }), 1);
  }
}

TEST(ClientState, ALostAssociationReportsClosedAndMayConnectAgain) {
  ScriptedServer server(ScriptedServer::TableScript(MakeTable()));
  StateLog log;  // outlives the connection, whose end it hears
  Connection c;
  log.Attach(c);
  c.Connect("127.0.0.1", server.port(), Quick());
  server.Post([](Peer& p) { p.Drop(); });
  // The loss is noticed on the receive thread, some time after the server has dropped the socket,
  // so the test has to wait for the third report. There is no "closing" in it, since this side did
  // not begin the end.
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Take(), (Strings{"connecting", "connected", "closed"}));
  // The code is kNotConnected and not kConnectionLost (3), because the association had already
  // gone when this request started.
  EXPECT_EQ(CodeOf([&] { c.Read(Var("boolean")); }), 1);
  c.Close();
  EXPECT_TRUE(log.Take().empty());

  c.Connect("127.0.0.1", server.port(), Quick());
  // 2 is kAlreadyConnected. The refused second attempt must leave the running association alone:
  // the read below still works and the log shows one pair of reports, not two.
  EXPECT_EQ(CodeOf([&] { c.Connect("127.0.0.1", server.port(), Quick()); }), 2);
  EXPECT_EQ(c.Read(Var("boolean")), Value::Boolean(true));
  EXPECT_EQ(log.Take(), (Strings{"connecting", "connected"}));
}

TEST(ClientConnect, FailuresGiveTheirCodesAndReports) {
  // Of the three options, the last makes this server refuse the association; the second, set for
  // the garbled server below, gives the octets it sends as its Initiate answer.
  ScriptedServer refusing(ScriptedServer::TableScript(MakeTable()),
                          {ScriptedServer::DefaultInitiate(), std::nullopt, true});
  ScriptedServer garbled(
      ScriptedServer::TableScript(MakeTable()),
      {ScriptedServer::DefaultInitiate(), std::vector<uint8_t>{0xa9, 0x01}, false});
  // Accepts TCP connections and never answers.
  auto silent = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  // What an attempt reports once it has really been made. The cases with an empty list fail before
  // that, at an address or at the bind, and must report nothing.
  const Strings made{"connecting", "closed"};

  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::string local;
    int code;
    Strings reports;
  };
  // 5 is kConnectionRejected and 99 is kUnknown. The two local address cases aim at the refusing
  // server on purpose: if the local address were ignored, they would reach it and give 5 instead
  // of 99.
  const std::vector<Case> cases = {
      {"refused association", "127.0.0.1", refusing.port(), "", 5, made},
      {"Initiate answer that does not decode", "127.0.0.1", garbled.port(), "", 5, made},
      {"nothing listening", "127.0.0.1", UnusedPort(), "", 5, made},
      {"no answer in time", "127.0.0.1", silent.local().port(), "", 5, made},
      {"octal-looking address", "010.0.0.1", 102, "", 99, {}},
      {"local address not on this host", "127.0.0.1", refusing.port(), "192.0.2.1", 99, {}},
      {"local address that does not parse", "127.0.0.1", refusing.port(), "1.2.3", 99, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StateLog log;  // outlives the connection, whose end it hears
    Connection c;
    log.Attach(c);
    ClientOptions options = Quick();
    // Shorter than Quick()'s 3 s because the silent listener uses up the whole time.
    options.connect_timeout = 300ms;
    options.local_address = k.local;
    try {
      c.Connect(k.host, k.port, options);
      ADD_FAILURE() << "connected";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.number(), k.code) << e.what();
    }
    EXPECT_EQ(log.Take(), k.reports);
    EXPECT_EQ(c.state(), ConnectionState::kClosed);
  }
}

TEST(ClientConnect, BindsTheLocalAddress) {
  auto table = MakeTable();
  // Written on the server's side and read by the test, so both take the mutex. They are declared
  // ahead of the server, whose script holds references to them.
  std::string seen;
  std::mutex mu;
  ScriptedServer server([&, script = ScriptedServer::TableScript(table)](Peer& p, const Pdu& pdu) {
    {
      // The inner block gives the mutex back before the script answers, so it is not held while
      // sending.
      std::lock_guard lock(mu);
      seen = p.peer_text();
    }
    script(p, pdu);
  });
  Connection c;
  ClientOptions options = Quick();
  // Linux treats the whole loopback network as local, so this address needs no set-up, and it
  // differs from the one the system would choose by itself. A bind that was skipped would
  // therefore be seen.
  options.local_address = "127.0.0.2";
  c.Connect("127.0.0.1", server.port(), options);
  // The script runs when a PDU arrives, so one request is needed before `seen` holds anything.
  c.Identify();
  // rfind with position 0 looks at the start of the string alone, which makes this a prefix test.
  // The port is left open because local_port is 0 and the system chooses it.
  EXPECT_EQ(c.local_text().rfind("127.0.0.2:", 0), 0u) << c.local_text();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, c.local_text());
}

// ---- requests

// Holds the answers to Read until `batch` requests have come, then answers them last first.
ScriptedServer::Script ReverseBatches(std::shared_ptr<Table> table, size_t batch) {
  // The list lives behind a shared pointer because the script is a copyable function object: its
  // copies must gather into the same batch. A batch that never fills is never answered, so the
  // number of requests has to be a multiple of `batch`.
  auto held = std::make_shared<std::vector<ConfirmedRequest>>();
  return [table, held, batch](Peer& p, const Pdu& pdu) {
    auto* request = std::get_if<ConfirmedRequest>(&pdu);
    if (request == nullptr) return;
    held->push_back(*request);
    if (held->size() < batch) return;
    // Requests that came as a, b, c, d are answered d, c, b, a. A client that paired answers with
    // requests by order of arrival would give nearly every caller another's value.
    for (auto it = held->rbegin(); it != held->rend(); ++it) p.Send(AnswerFromTable(*table, *it));
    held->clear();
  };
}

TEST(ClientRequests, ConcurrentRequestsAreMatchedByInvokeId) {
  auto table = MakeTable();
  // Four threads with one request each fill a batch of 4 exactly, and 4 stays within the 5
  // requests this server allows. Their 4 times 50 reads make 50 full batches, so none is left
  // waiting at the end.
  ScriptedServer server(ReverseBatches(table, 4));
  Connection c;
  c.Connect("127.0.0.1", server.port(), Quick());
  const auto samples = test::EveryTypeSamples();
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The threads start five samples apart (thread 2 begins at index 10) and wrap round at the
        // end, so that requests in one batch ask for different samples and a mixed-up answer shows
        // as a wrong value.
        const auto& s = samples[static_cast<size_t>(t * 5 + i) % samples.size()];
        if (!(c.Read(Var(s.item)) == s.value)) ++wrong;
        ++done;
      }
    });
  }
  // Destroying a jthread joins it, so both counters are final before they are checked.
  threads.clear();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ClientRequests, TheOutstandingLimitIsTheNegotiatedOne) {
  auto table = MakeTable();
  InitiateResponse initiate = ScriptedServer::DefaultInitiate();
  initiate.max_serv_outstanding_calling = 1;
  std::promise<void> first_arrived;
  // A promise can be set once, so this script must see a single request. That holds because the
  // client refuses the second Identify without sending it, and Close() sends no MMS PDU.
  ScriptedServer server([&](Peer&, const Pdu&) { first_arrived.set_value(); },  // never answers
                        {initiate, std::nullopt, false});
  Connection c;
  c.Connect("127.0.0.1", server.port(), Quick(500ms));
  // launch::async is needed for a thread of its own; a deferred call would not start before get(),
  // and the wait below would never end.
  auto first = std::async(std::launch::async, [&] { return CodeOf([&] { c.Identify(); }); });
  first_arrived.get_future().wait();
  // The first request is known to be outstanding, so the second meets the negotiated limit of 1
  // and gets 6, kOutstandingCallLimitReached. The first then runs out its 500 ms and gives 20,
  // kTimeout.
  EXPECT_EQ(CodeOf([&] { c.Identify(); }), 6);
  EXPECT_EQ(first.get(), 20);
}

TEST(ClientRequests, ALateAnswerIsDroppedAfterTheTimeOut) {
  auto table = MakeTable();
  // Answers nothing to the first request; answers it late, before the second one's answer.
  auto held = std::make_shared<std::optional<ConfirmedRequest>>();
  ScriptedServer server([&, held](Peer& p, const Pdu& pdu) {
    auto* request = std::get_if<ConfirmedRequest>(&pdu);
    if (request == nullptr) return;
    if (!*held) {
      *held = *request;
      return;
    }
    // The late answer goes first and still carries the invoke id of the request that has given up.
    // If the client took it for the second request, the read of float32 would return the Boolean
    // and not 49.5.
    p.Send(AnswerFromTable(*table, **held));
    p.Send(AnswerFromTable(*table, *request));
  });
  Connection c;
  c.Connect("127.0.0.1", server.port(), Quick(300ms));
  EXPECT_EQ(CodeOf([&] { c.Read(Var("boolean")); }), 20);
  EXPECT_EQ(c.Read(Var("float32")), Value::Float(49.5f));
  EXPECT_TRUE(c.is_connected());
}

TEST(ClientRequests, AnswersThatDoNotFitFailOnlyTheirRequest) {
  auto table = MakeTable();
  using Answer = std::function<void(Peer&, uint32_t id)>;
  struct Case {
    const char* name;
    Answer answer;
    int code;
  };
  // Every answer but the undecodable one is a valid PDU, and all carry the request's invoke id, so
  // the client can tell which request to fail. 34 is kMalformedMessage; 4 and 21 come from the
  // mapping of the Reject and of the confirmed error.
  const std::vector<Case> cases = {
      {"answer of another service",
       [](Peer& p, uint32_t id) {
         p.Send(ConfirmedResponse{id, IdentifyResponse{}});
       },
       34},
      {"two results for one variable",
       [](Peer& p, uint32_t id) {
         p.Send(ConfirmedResponse{
             id, ReadResponse{std::nullopt, {Value::Boolean(true), Value::Boolean(false)}}});
       },
       34},
      {"answer that does not decode",
       [](Peer& p, uint32_t id) {
         // The invoke id is placed intact ahead of the part that cannot be decoded, which lets the
         // client fail this one request and keep the association. It is written as a single octet,
         // enough for the low ids of a fresh connection.
         p.SendMms({0xa1, 0x07, 0x02, 0x01, static_cast<uint8_t>(id), 0xa4, 0x02, 0xff, 0xff});
       },
       34},
      {"reject of an unknown service",
       [](Peer& p, uint32_t id) {
         p.Send(Reject{id, RejectType::kConfirmedRequest, reject_reason::kUnrecognizedService});
       },
       4},
      {"access denied",
       [](Peer& p, uint32_t id) {
         p.Send(ConfirmedError{
             id, std::nullopt,
             ServiceError{ErrorClass::kAccess, error_code::kObjectAccessDenied, {}, {}}});
       },
       21},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server([&](Peer& p, const Pdu& pdu) {
      auto* request = std::get_if<ConfirmedRequest>(&pdu);
      if (request == nullptr) return;
      // Reads alone get the bad answer. Everything else is served from the table, so the Identify
      // at the end of each case can prove that the association is still usable.
      if (std::holds_alternative<ReadRequest>(request->service)) {
        k.answer(p, request->invoke_id);
      } else {
        p.Send(AnswerFromTable(*table, *request));
      }
    });
    Connection c;
    c.Connect("127.0.0.1", server.port(), Quick(1000ms));
    EXPECT_EQ(CodeOf([&] { c.Read(Var("boolean")); }), k.code);
    EXPECT_EQ(c.Identify().vendor, "Trevalinor");  // the association goes on
  }
}

// ---- a server that misbehaves below MMS

TEST(ClientRobustness, BrokenServersNeverCrashOrHangTheClient) {
  using Misdeed = std::function<void(Peer&)>;
  struct Case {
    const char* name;
    Misdeed misdeed;
    int code;
    bool still_connected;
  };
  // 3 is kConnectionLost and 20 is kTimeout. What separates them is whether the input is wrong or
  // merely incomplete: wrong input ends the association, while incomplete input looks like a slow
  // server and costs just the request its time.
  const std::vector<Case> cases = {
      {"garbage",
       [](Peer& p) {
         p.SendRaw({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
       },
       3, false},
      {"truncated TPKT",
       [](Peer& p) {
         // The header announces 0x20 = 32 octets and 7 are sent. The reader waits for the other
         // 25, which never come, so the request times out while the association stays up.
         p.SendRaw({0x03, 0x00, 0x00, 0x20, 0x02, 0xf0, 0x80});
       },
       20, true},
      {"TPKT announcing 65535 octets",
       [](Peer& p) {
         p.SendRaw({0x03, 0x00, 0xff, 0xff, 0x02});
       },
       20, true},
      {"TPKT shorter than its header",
       [](Peer& p) {
         // The TPKT length counts its own header of 4 octets, so a length of 2 can never be right,
         // and waiting for more input would not help.
         p.SendRaw({0x03, 0x00, 0x00, 0x02});
       },
       3, false},
      // The presentation layer finds the length past its own end: the ISO layers give up.
      {"MMS PDU announcing 2 GB",
       [](Peer& p) {
         p.SendMms({0xa1, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01});
       },
       3, false},
      {"disconnect mid-request", [](Peer& p) { p.Drop(); }, 3, false},
      {"abort mid-request", [](Peer& p) { p.Abort(); }, 3, false},
      {"half a TPKT, then a disconnect",
       [](Peer& p) {
         // The same kind of incomplete packet as above, but now the socket closes behind it: the
         // loss ends the wait at once, and the request fails as lost instead of timed out.
         p.SendRaw({0x03, 0x00, 0x00, 0x20, 0x02});
         p.Drop();
       },
       3, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server([&](Peer& p, const Pdu& pdu) {
      if (std::holds_alternative<ConfirmedRequest>(pdu)) k.misdeed(p);
    });
    StateLog log;  // outlives the connection, whose end it hears
    Connection c;
    log.Attach(c);
    c.Connect("127.0.0.1", server.port(), Quick(300ms));
    EXPECT_EQ(CodeOf([&] { c.Read(Var("boolean")); }), k.code);
    if (k.still_connected) {
      EXPECT_TRUE(c.is_connected());
    } else {
      // The request may fail before the closed state has been reported, so the state is checked
      // after the third report. A new request then gets 1 and not 3, as it starts without an
      // association.
      ASSERT_TRUE(log.WaitFor(3));
      EXPECT_EQ(c.state(), ConnectionState::kClosed);
      EXPECT_EQ(CodeOf([&] { c.Read(Var("boolean")); }), 1);
    }
  }
}

// ---- reports

TEST(ClientReports, AreDeliveredOnTheReceiveThread) {
  ScriptedServer server(ScriptedServer::TableScript(MakeTable()));
  Connection c;
  std::promise<std::pair<InformationReport, std::thread::id>> got;
  std::promise<int> nested;
  c.SetReportHandler([&](const InformationReport& r) {
    got.set_value({r, std::this_thread::get_id()});
    // Makes a request from within the handler, on the receive thread, and keeps its code for the
    // test to check.
    nested.set_value(CodeOf([&] { c.Identify(); }));
  });
  c.Connect("127.0.0.1", server.port(), Quick());
  const InformationReport report{
      VariableAccess::List(ObjectName::Vmd("RPT")),
      {Value::VisibleString("IED1LD0/LLN0$RP$urcbA01"), Value::Boolean(true),
       Value::AccessError(DataAccessError::kTemporarilyUnavailable)}};
  server.Post([&](Peer& p) { p.Send(report); });
  auto future = got.get_future();
  // Waiting with a limit first turns a report that never arrives into a failure after 5 s; get()
  // alone would block for ever.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [received, thread] = future.get();
  EXPECT_EQ(received, report);
  EXPECT_NE(thread, std::this_thread::get_id());
  // A request from inside a handler would wait for the thread that has to answer it.
  EXPECT_EQ(nested.get_future().get(), 10);
  // The refused request inside the handler must not have harmed the receive thread: it goes on to
  // answer an ordinary one.
  EXPECT_EQ(c.Identify().vendor, "Trevalinor");
}

// Reports nobody wants are counted and passed over before they are decoded (one that would not
// decode costs nothing either); wanted again, they reach the handler.
TEST(ClientReports, UnwantedReportsArePassedOverUndecoded) {
  ScriptedServer server(ScriptedServer::TableScript(MakeTable()));
  Connection c;
  std::atomic<int> handled{0};
  c.SetReportHandler([&](const InformationReport&) { ++handled; });
  c.Connect("127.0.0.1", server.port(), Quick());
  const InformationReport report{VariableAccess::List(ObjectName::Vmd("RPT")),
                                 {Value::Boolean(true)}};
  c.SetReportsWanted(false);
  server.Post([&](Peer& p) {
    for (int i = 0; i < 100; ++i) p.Send(report);
    p.SendMms({0xA3, 0x03, 0xFF, 0xFF, 0xFF});  // an unconfirmed PDU that does not decode
  });
  // The server sends the reports ahead of this answer on the same stream, so once Identify
  // returns, the reader has passed all of them. That is why the counts can be checked without a
  // wait.
  EXPECT_EQ(c.Identify().vendor, "Trevalinor");
  // 100 reports and the one that does not decode. Had the reader tried to decode that one, it
  // could not have been passed over like the others.
  EXPECT_EQ(c.unsolicited_count(), 101u);
  EXPECT_EQ(handled.load(), 0);
  c.SetReportsWanted(true);
  server.Post([&](Peer& p) { p.Send(report); });
  EXPECT_EQ(c.Identify().vendor, "Trevalinor");
  // The handler runs on the thread that reads the answer, and the report came first, so its call
  // has ended by the time Identify returns.
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(c.is_connected());
}

// The device answers behind 1,500 reports that the reader hands on slowly (1 ms each, as a busy
// consumer does): the answer is read well after the request's 300 ms. That time is the reports',
// not the request's, so the request is answered. A request that the device leaves unanswered
// behind its reports still fails once the reader has caught up, and its text says what the
// device sent meanwhile.
TEST(ClientReports, TimeBehindAReportFloodIsNotTheRequests) {
  auto table = MakeTable();
  // Switched by the test while the script runs on the server's side, hence atomic.
  std::atomic<bool> answer_names{true};
  std::vector<Value> values(40, Value::Float(1.0f));
  const InformationReport report{VariableAccess::List(ObjectName::Vmd("RPT")), values};
  ScriptedServer server([&, script = ScriptedServer::TableScript(table)](Peer& p, const Pdu& pdu) {
    const auto* request = std::get_if<ConfirmedRequest>(&pdu);
    if (request && std::holds_alternative<GetNameListRequest>(request->service)) {
      // The reports go out before the answer, so the client has to read through them. At 1 ms or
      // more each in the handler that takes at least 1.5 s, five times the request time-out.
      for (int i = 0; i < 1500; ++i) p.Send(report);
      if (!answer_names) return;
    }
    script(p, pdu);
  });
  Connection c;
  std::atomic<int> handled{0};
  c.SetReportHandler([&](const InformationReport&) {
    ++handled;
    std::this_thread::sleep_for(1ms);
  });
  c.Connect("127.0.0.1", server.port(), Quick(300ms));
  // Each GetNameList request brings its own 1,500 reports, so a walk of more than one page handles
  // more than that; the check below is a lower bound for this reason.
  EXPECT_EQ(c.GetDomainNames().size(), 4u);
  EXPECT_GE(handled.load(), 1500) << "the answer came behind the reports";

  answer_names = false;
  // Filled by the catch below. Should the call return without an error, the check of the text's
  // beginning fails, so no separate failure line is needed.
  std::string text;
  try {
    c.GetDomainNames();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kTimeout);
    text = e.what();
  }
  // The first page goes unanswered, so the walk stops after one request. The 1500 are the reports
  // of that request alone and not the connection's total, which also holds those of the successful
  // walk before.
  EXPECT_TRUE(
      text.starts_with("getNameList: timeout (no answer within 300 ms; the device sent "
                       "1500 unsolicited reports ("))
      << text;
  EXPECT_NE(text.find("MB) meanwhile and the client read behind them for another "),
            std::string::npos)
      << text;
  EXPECT_TRUE(c.is_connected());
}

TEST(ClientRelease, ARefusedConcludeKeepsTheAssociation) {
  auto table = MakeTable();
  ScriptedServer server([&, script = ScriptedServer::TableScript(table)](Peer& p, const Pdu& pdu) {
    // Only the Conclude is refused; the other requests are answered as usual, so the Identify
    // after the failed Release can succeed.
    if (std::holds_alternative<ConcludeRequest>(pdu)) {
      p.Send(ConcludeError{ServiceError{ErrorClass::kConclude, 1, {}, {}}});
    } else {
      script(p, pdu);
    }
  });
  StateLog log;  // outlives the connection, whose end it hears
  Connection c;
  log.Attach(c);
  c.Connect("127.0.0.1", server.port(), Quick());
  try {
    c.Release();
    ADD_FAILURE() << "released";
  } catch (const ClientError& e) {
    ASSERT_TRUE(e.service_error().has_value());
    EXPECT_EQ(e.service_error()->error_class, ErrorClass::kConclude);
  }
  EXPECT_TRUE(c.is_connected());
  EXPECT_EQ(c.Identify().vendor, "Trevalinor");
  // Release() reports "closing" before it asks the server, and has to take that back when the
  // server says no: the fourth report is "connected" again, not "closed".
  EXPECT_EQ(log.Take(), (Strings{"connecting", "connected", "closing", "connected"}));
}

// ---- devices that decide the client's memory and time

// The octets this process holds on its heap now.
size_t HeapInUse() {
#ifdef TRV_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc serves large blocks by mmap, outside its arenas, and counts them in hblkhd; uordblks
  // covers the rest. Without the sum, a big buffer or list would not be seen.
  return info.uordblks + info.hblkhd;
#endif
}

// The most the heap grew above its size at the start while the sampler lived.
class HeapPeak {
 public:
  // base_ is read before the sampling thread starts, because members are initialised in the order
  // of their declaration. The figure covers the whole process, the scripted server included, so
  // the limits in the rows leave room for both sides.
  HeapPeak()
      : base_(HeapInUse()), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Sample();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // Ends the sampling, so it can be called once per object: a second join would throw. The shift
  // rounds down to whole MiB, so growth of 16.9 MiB counts as 16. The comparison keeps the
  // unsigned subtraction from wrapping when the heap has shrunk.
  size_t GrownMiB() {
    thread_.request_stop();
    thread_.join();
    Sample();
    return peak_.load() > base_ ? (peak_.load() - base_) >> 20 : 0;
  }

 private:
  void Sample() {
    const size_t now = HeapInUse();
    size_t seen = peak_.load();
    // Raises the peak and never lowers it. When the exchange fails, `seen` is reloaded with the
    // current peak, and the loop ends as soon as that is no smaller than `now`.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  size_t base_;
  std::atomic<size_t> peak_{0};
  // Declared last, so that it starts after base_ and peak_ are ready and is stopped and joined
  // before they go, also when GrownMiB() is never called.
  std::jthread thread_;
};

// A name list that never ends: pages of `per_page` new names of `size` octets, each page
// after `pause`. `cycle` > 0 makes the pages come round again after that many.
ScriptedServer::Script EndlessNames(size_t per_page, size_t size, std::chrono::milliseconds pause,
                                    size_t cycle = 0) {
  // Counts pages over all requests of the server and takes no notice of the name the client wants
  // to continue after. This is what makes the list endless.
  auto pages = std::make_shared<size_t>(0);
  return [=](Peer& p, const Pdu& pdu) {
    auto* request = std::get_if<ConfirmedRequest>(&pdu);
    if (request == nullptr) return;
    if (!std::holds_alternative<GetNameListRequest>(request->service)) {
      p.Send(AnswerFromTable(*MakeTable(), *request));
      return;
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    // With a cycle of 2 and 400 names a page, the pages hold names 0 to 399, 400 to 799, then 0 to
    // 399 again: the first repeat comes after 800 different names.
    const size_t page = cycle > 0 ? *pages % cycle : *pages;
    ++*pages;
    GetNameListResponse answer;
    answer.more_follows = true;
    for (size_t i = 0; i < per_page; ++i) {
      // Pads the running number with zeros to `size` characters: page 2 of 400 names, entry 5,
      // size 8 gives "00000805". The names are unique and ascending as long as the number fits the
      // width.
      answer.identifiers.push_back(fmt::format("{:0>{}}", page * per_page + i, size));
    }
    p.Send(ConfirmedResponse{request->invoke_id, std::move(answer)});
  };
}

// Answers requests from the table; after the first it sends `burst` small reports, pauses
// `pause`, and goes on until the client is gone or `stop` is set, answering requests between
// bursts.
ScriptedServer::Script ReportFlood(size_t burst, std::chrono::microseconds pause,
                                   const std::atomic<bool>& stop) {
  auto table = MakeTable();
  // Everything is captured by value except `stop`, which stays the caller's flag, so it must
  // outlive the server.
  return [=, &stop](Peer& p, const Pdu& pdu) {
    auto* request = std::get_if<ConfirmedRequest>(&pdu);
    if (request == nullptr) return;
    p.Send(AnswerFromTable(*table, *request));
    // Encoded once and sent again and again, so the server spends its time sending and not
    // encoding.
    const std::vector<uint8_t> report = Encode(
        InformationReport{VariableAccess::List(ObjectName::Vmd("RPT")),
                          {Value::VisibleString("IED1LD0/LLN0$RP$urcbA01"), Value::Boolean(true)}});
    // The script does not return while the flood runs, so nobody else reads this socket. Requests
    // that arrive meanwhile have to be picked up and answered in this loop.
    while (!p.gone() && !stop.load()) {
      for (size_t i = 0; i < burst && !p.gone(); ++i) p.SendMms(report);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      pollfd readable{p.fd(), POLLIN, 0};
      // A poll with no waiting time: when the client has asked nothing, the next burst follows at
      // once.
      if (p.gone() || ::poll(&readable, 1, 0) <= 0) continue;
      for (iso::Event& e : p.OnReadable()) {
        if (e.type != iso::EventType::kData) continue;
        Pdu asked = Decode(e.data);
        if (auto* next = std::get_if<ConfirmedRequest>(&asked)) {
          p.Send(AnswerFromTable(*table, *next));
        }
      }
    }
  };
}

// A Read answer of `count` empty octet strings (two octets each on the wire, one JSON entry or
// one Value each when taken apart), as an array or a structure.
ScriptedServer::Script ExpandingRead(size_t count, bool structure) {
  auto table = MakeTable();
  return [=](Peer& p, const Pdu& pdu) {
    auto* request = std::get_if<ConfirmedRequest>(&pdu);
    if (request == nullptr) return;
    if (!std::holds_alternative<ReadRequest>(request->service)) {
      p.Send(AnswerFromTable(*table, *request));
      return;
    }
    // 60,000 parts take 120,000 octets of content on the wire, but each becomes a Value of its own
    // in the client. The rows that use this bound how much the heap may grow from that.
    std::vector<Value> parts(count, Value::OctetString({}));
    Value value = structure ? Value::Structure(std::move(parts)) : Value::Array(std::move(parts));
    p.Send(ConfirmedResponse{request->invoke_id, ReadResponse{std::nullopt, {std::move(value)}}});
  };
}

TEST(ClientHostile, WhatADeviceSendsCannotTakeUnboundedMemoryOrTime) {
  std::atomic<bool> stop{false};
  auto walk = [](Connection& c) { c.GetVariableNames(kLd); };
  // The name does not matter, since this device gives every Read the same answer. The count shows
  // that the client took the large value whole instead of refusing it.
  auto read = [](Connection& c) { EXPECT_EQ(c.Read(Var("x")).ElementCount(), 60000u); };
  struct Row {
    const char* name;
    ScriptedServer::Script device;
    std::function<void(Connection&)> run;
    int code;          // of the ClientError that `run` throws; -1 when it returns
    const char* text;  // in that error's message
    double max_seconds;
    size_t max_mib;  // the heap's growth while the row runs
    // The client's limits, generous unless the row is about them, and its report handler's
    // time per report.
    std::chrono::milliseconds walk{120000};
    std::chrono::milliseconds overrun{10000};
    std::chrono::microseconds handler_delay{0};
  };
  // A row whose device answers the walk of a domain's variable names.
  auto names = [&](const char* name, ScriptedServer::Script device, int code, const char* text,
                   std::chrono::milliseconds time = 120000ms) {
    // The walk gets 120 s by default, far above the client's usual 20 s, so that a cap or a
    // repeated name ends it and not the clock. The row about slow pages passes 3 s to get the
    // opposite.
    return Row{name, std::move(device), walk, code, text, 120, 40, time};
  };
  const char* capped = "the device's name list passed its cap (more than 100000 names)";
  // At 400 names a page the cap of 100,000 is passed on page 251, at 5,000 on page 21. Names of
  // 1000 octets reach the 16 MiB cap first, after some 16,000 of them. With 100 ms a page, 3 s
  // allow about 30 pages or 12,000 names, so there the time runs out first and the code is 20
  // instead of 34.
  const std::vector<Row> rows = {
      names("an endless list of new names, 400 a page", EndlessNames(400, 110, 0ms), 34, capped),
      names("5,000 new short names a page", EndlessNames(5000, 8, 0ms), 34, capped),
      names("an endless list of long names", EndlessNames(60, 1000, 0ms), 34,
            "passed its cap (more than 16777216 octets of names)"),
      names("an endless list that pages slowly", EndlessNames(400, 110, 100ms), 20,
            "lists names without end (no end after", 3000ms),
      names("two pages that take turns", EndlessNames(400, 110, 0ms, 2), 34,
            "a name listed before came again after 800 names"),
      names("three pages that take turns", EndlessNames(3, 20, 0ms, 3), 34, "after 9 names"),
      {.name = "a report flood that outruns the reader",
       .device = ReportFlood(64, 0us, stop),
       .run =
           [](Connection& c) {
             // Requests may be answered while the reader is behind; not for ever.
             for (int i = 0; i < 1000; ++i) c.Identify();
           },
       .code = 3,
       .text = "faster than it could be read",
       .max_seconds = 120,
       .max_mib = 16,
       .overrun = 1000ms,
       .handler_delay = 200us},
      {.name = "a report flood mixed with answers that the reader keeps up with",
       .device = ReportFlood(50, 5000us, stop),
       .run =
           [](Connection& c) {
             // At most 50 reports follow each pause of 5 ms, so no more than 10,000 a second, and
             // this row adds no delay in the handler. The reader catches up between bursts, and
             // the overrun limit must not strike although reports never stop.
             for (int i = 0; i < 200; ++i) EXPECT_EQ(c.Identify().vendor, "Trevalinor");
             EXPECT_TRUE(c.is_connected());
           },
       .code = -1,
       .text = "",
       .max_seconds = 120,
       .max_mib = 16},
      Row{"an expanding read answer (array)", ExpandingRead(60000, false), read, -1, "", 60, 32},
      Row{"an expanding read answer (structure)", ExpandingRead(60000, true), read, -1, "", 60, 32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stop = false;
    ScriptedServer server(row.device);
    {
      // The 30 s for a request keep it from timing out before the limit the row is about.
      ClientOptions options = Quick(30000ms);
      options.name_list_timeout = row.walk;
      options.overrun_limit = row.overrun;
      Connection c;
      // What end_error() says when the closed state is reported.
      std::mutex closed_mu;
      std::condition_variable closed_cv;
      std::optional<std::string> closed_error;
      c.SetStateHandler([&](ConnectionState state) {
        if (state != ConnectionState::kClosed) return;
        std::lock_guard lock(closed_mu);
        // Keeps the text of the first closed report. end_error() may be read inside the handler
        // because it is set before the state is reported.
        if (!closed_error) closed_error = c.end_error();
        closed_cv.notify_all();
      });
      std::atomic<size_t> reports{0};
      c.SetReportHandler([&](const InformationReport&) {
        ++reports;
        // In the flood row 200 us a report hold the reader to 5,000 reports a second at best,
        // while that device sends without a pause. It falls behind for good, and the overrun limit
        // of 1 s ends the association.
        if (row.handler_delay.count() > 0) std::this_thread::sleep_for(row.handler_delay);
      });
      c.Connect("127.0.0.1", server.port(), options);
      // Starts after Connect, so what the server and the association already hold belongs to the
      // base and only the row's own growth is measured.
      HeapPeak heap;
      const auto started = Clock::now();
      int code = -1;
      std::string message;
      try {
        row.run(c);
      } catch (const ClientError& e) {
        code = e.number();
        message = e.what();
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      // Lets a flooding script leave its loop now, so the server can come to its end after the
      // row.
      stop = true;
      EXPECT_EQ(code, row.code) << message;
      EXPECT_NE(message.find(row.text), std::string::npos) << message;
      EXPECT_LT(seconds, row.max_seconds);
      EXPECT_LE(heap.GrownMiB(), row.max_mib);
      // The request can fail before the closed state is reported on the receive thread, so this
      // waits for the report. The state handler must find the same reason that the request's error
      // carried.
      if (row.code == 3) {
        // The association this side ended gives its reason with the closed state.
        std::unique_lock lock(closed_mu);
        closed_cv.wait_for(lock, 30s, [&] { return closed_error.has_value(); });
        ASSERT_TRUE(closed_error.has_value());
        EXPECT_NE(closed_error->find(row.text), std::string::npos) << *closed_error;
      }
    }
  }
}

// ---- codes and texts

TEST(ClientErrors, CodesTextsAndMappings) {
  EXPECT_EQ(ErrorText(0), "ok");
  EXPECT_EQ(ErrorText(ErrorCode::kTimeout), "timeout");
  EXPECT_EQ(ErrorText(11), "enable-report-failed-due-to-dataset-mismatch");
  EXPECT_EQ(ErrorText(26), "temporary-unavailable");
  EXPECT_EQ(ErrorText(98), "service-not-implemented");
  // Numbers without a text of their own, negative and large ones too, fall back to the text of 99,
  // kUnknown.
  for (int other : {7, 36, 97, 99, -1, 1000}) EXPECT_EQ(ErrorText(other), "unknown-error");

  const std::vector<std::pair<DataAccessError, int>> access = {
      {DataAccessError::kSuccess, 0},
      {DataAccessError::kObjectInvalidated, 33},
      {DataAccessError::kHardwareFault, 29},
      {DataAccessError::kTemporarilyUnavailable, 26},
      {DataAccessError::kObjectAccessDenied, 21},
      {DataAccessError::kObjectUndefined, 27},
      {DataAccessError::kInvalidAddress, 28},
      {DataAccessError::kTypeUnsupported, 30},
      {DataAccessError::kTypeInconsistent, 25},
      {DataAccessError::kObjectAttributeInconsistent, 31},
      {DataAccessError::kObjectAccessUnsupported, 24},
      {DataAccessError::kObjectNonExistent, 22},
      {DataAccessError::kObjectValueInvalid, 32},
      {static_cast<DataAccessError>(12), 99},
  };
  // The last pair casts a bare number into the enum, as a device might send one; it has to come
  // out as 99 and not disturb the mapping.
  for (auto [error, code] : access) {
    EXPECT_EQ(static_cast<int>(FromAccessError(error)), code) << static_cast<int>(error);
  }

  // The error class goes in with the code, because a code has its meaning only within its class.
  // The file class at the end has no mapping of its own and gives 99.
  auto service = [](ErrorClass c, int32_t code) {
    return static_cast<int>(FromServiceError(ServiceError{c, code, {}, {}}));
  };
  EXPECT_EQ(service(ErrorClass::kAccess, error_code::kObjectNonExistent), 22);
  EXPECT_EQ(service(ErrorClass::kAccess, error_code::kObjectAccessDenied), 21);
  EXPECT_EQ(service(ErrorClass::kAccess, error_code::kObjectAccessUnsupported), 24);
  EXPECT_EQ(service(ErrorClass::kDefinition, error_code::kObjectUndefined), 27);
  EXPECT_EQ(service(ErrorClass::kDefinition, error_code::kTypeInconsistent), 25);
  EXPECT_EQ(service(ErrorClass::kDefinition, error_code::kObjectExists), 23);
  EXPECT_EQ(service(ErrorClass::kService, error_code::kObjectConstraintConflict), 35);
  EXPECT_EQ(service(ErrorClass::kResource, error_code::kMemoryUnavailable), 26);
  EXPECT_EQ(service(ErrorClass::kFile, 1), 99);

  // The server's refusal for too many requests gives the same 6 as the client's own check of the
  // negotiated limit, so a caller handles both alike.
  EXPECT_EQ(static_cast<int>(FromReject(Reject{1, RejectType::kConfirmedRequest,
                                               reject_reason::kMaxServicesOutstandingExceeded})),
            6);
  // A Reject need not name a request: with no invoke id it still maps to a code, here 34 for an
  // invalid PDU.
  EXPECT_EQ(static_cast<int>(FromReject(
                Reject{std::nullopt, RejectType::kPduError, reject_reason::kInvalidPdu})),
            34);
}

}  // namespace
}  // namespace mms::client
