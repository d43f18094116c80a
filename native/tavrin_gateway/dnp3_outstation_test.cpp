// The DNP3 outstation's settings, listen failures and master connections on loopback, and the
// rules that turn points into DNP3 flags, command pairs and CROB states. Values and commands
// against the real master worker are tested end to end in tests/scada.
#include "tavrin_gateway/dnp3_outstation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "netio/address.h"
#include "netio/socket.h"
#include "tavrin_gateway/dnp3_commands.h"
#include "tavrin_gateway/modbus_test_support.h"

namespace tavrin_gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Port 0 lets the system choose. The temporary listener is gone when the statement ends, so the
// returned port can be bound again by the outstation under test.
uint16_t FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

// A plain TCP connection from `source`; enough for the channel's accept rules.
class Peer {
 public:
  Peer(const char* source, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 leaves the local port to the system; just the source host matters to the accept
    // rules. Every 127.x.x.x address is loopback on Linux, which lets one machine play several
    // masters.
    const netio::Endpoint from = netio::ParseEndpoint(source, 0);
    const netio::Endpoint to = netio::ParseEndpoint("127.0.0.1", port);
    ::bind(fd_, from.addr(), from.size());
    // Success means no more than a finished TCP handshake. A peer that the outstation refuses
    // still connects and is closed afterwards, so refusal is checked with ClosedWithin.
    connected_ = ::connect(fd_, to.addr(), to.size()) == 0;
  }
  ~Peer() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Whether the outstation closed this connection within `wait` (what it sent is skipped: it
  // greets a new master with an unsolicited null response).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is worked out again on each pass, so traffic from the outstation cannot
      // stretch the wait. A timeout or a failed poll counts as still open.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero bytes mean an orderly close, and an error other than EAGAIN, such as a reset, counts
      // as closed too. Received data just starts another pass.
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Waits until an event satisfies `match`.
bool Saw(AnsweringGateway& gw, const std::function<bool(const json&)>& match) {
  // Up to 200 passes with 10 ms sleeps, about 2 seconds. Each pass reads the events from the
  // beginning, so one that came before the call is found as well.
  for (int i = 0; i < 200; ++i) {
    for (const json& e : gw.Events()) {
      if (match(e)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> ClientStates(AnsweringGateway& gw) {
  std::vector<std::string> states;
  for (const json& e : gw.Events()) {
    if (e.value("event", "") == "gw_client") {
      EXPECT_EQ(e["peer"], "master");
      states.push_back(e["state"]);
    }
  }
  return states;
}

constexpr const char* kPoints = R"([{"id":"a","kind":"single","address":1}])";

TEST(GatewayDnp3OutstationTest, StartReplyAndAddressChecks) {
  AnsweringGateway gw(kPoints);
  const uint16_t port = FreePort();
  auto server = MakeDnp3Outstation(gw.table, gw.router);
  // 65519.9 is cut to 65519, the highest address allowed, so this start passes and the reply shows
  // the truncated number beside the defaults.
  EXPECT_EQ(server->Start(json{{"port", port}, {"outstation_address", 65519.9}}),
            (json{{"protocol", "dnp3"},
                  {"bind", "127.0.0.1"},
                  {"port", port},
                  {"outstation_address", 65519},
                  {"master_address", 1},
                  {"unsolicited", true}}));
  // Releases the port, because the refused starts below reuse it and then expect that nobody
  // answers there.
  server.reset();
  // One step above the upper limit, and a negative number that the unsigned comparison has to
  // catch.
  for (const json& settings : {json{{"outstation_address", 65520}}, json{{"master_address", -1}}}) {
    auto refused = MakeDnp3Outstation(gw.table, gw.router);
    json s = settings;
    s["port"] = port;
    try {
      refused->Start(s);
      ADD_FAILURE() << "started with " << s;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DNP3 addresses must be 0 to 65519");
    }
    // Nothing was left listening.
    EXPECT_FALSE(Peer("127.0.0.1", port).connected()) << s;
  }
  auto typo = MakeDnp3Outstation(gw.table, gw.router);
  // A port given as text is not converted: the JSON type error leaves Start as it is, without the
  // listen wording.
  EXPECT_THROW(typo->Start(json{{"port", "20000"}}), json::type_error);
}

TEST(GatewayDnp3OutstationTest, APortInUseFailsTheStart) {
  AnsweringGateway gw(kPoints);
  // Stays in scope to the end of the test, so the port remains taken.
  netio::TcpListener holder = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  const uint16_t port = holder.local().port();
  auto server = MakeDnp3Outstation(gw.table, gw.router);
  try {
    server->Start(json{{"port", port}});
    FAIL() << "started on a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not listen on 127.0.0.1:" + std::to_string(port) +
                  ". Another program uses this port. Close that program or choose another port.");
  }
  // The port is still taken here, yet the message differs: a host name already fails while the
  // address is parsed, before a bind is tried. Only the start of the text is compared because the
  // rest is the library's own.
  auto bad_bind = MakeDnp3Outstation(gw.table, gw.router);
  try {
    bad_bind->Start(json{{"bind", "localhost"}, {"port", port}});
    FAIL() << "started on a name";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Could not listen on localhost:" + std::to_string(port) + ": ", 0),
              0u)
        << e.what();
  }
}

TEST(GatewayDnp3OutstationTest, OnlyTheConnectedMastersHostMayTakeOver) {
  AnsweringGateway gw(kPoints);
  const uint16_t port = FreePort();
  auto server = MakeDnp3Outstation(gw.table, gw.router);
  server->Start(json{{"port", port}});
  Peer first("127.0.0.1", port);
  ASSERT_TRUE(first.connected());
  // The second peer must not race the first one: it has to arrive when a master is known to be
  // connected.
  ASSERT_TRUE(Saw(gw, [](const json& e) { return e.value("state", "") == "open"; }));
  Peer other("127.0.0.2", port);
  EXPECT_TRUE(other.ClosedWithin(2s));
  // The peer's port is picked by the system, so the text is matched by its beginning and by the
  // reason inside it.
  EXPECT_TRUE(Saw(gw, [](const json& e) {
    const std::string text = e.value("text", "");
    return e.value("peer", "") == "dnp3" &&
           text.rfind("warning: refused a connection from 127.0.0.2:", 0) == 0 &&
           text.find(": another master is connected") != std::string::npos;
  }));
  EXPECT_FALSE(first.ClosedWithin(100ms));
  // The same host reconnecting (after a dead link) replaces the old connection.
  Peer again("127.0.0.1", port);
  EXPECT_TRUE(first.ClosedWithin(2s));
  EXPECT_FALSE(again.ClosedWithin(200ms));
  // The refused host leaves no trace here: the first open, the closed of the replaced connection,
  // and the open of its successor.
  EXPECT_EQ(ClientStates(gw), (std::vector<std::string>{"open", "closed", "open"}));
}

TEST(GatewayDnp3OutstationTest, TheAllowedAddressAloneMayConnect) {
  AnsweringGateway gw(kPoints);
  const uint16_t port = FreePort();
  auto server = MakeDnp3Outstation(gw.table, gw.router);
  server->Start(json{{"port", port}, {"allowed", "127.0.0.3"}});
  Peer stranger("127.0.0.1", port);
  EXPECT_TRUE(stranger.ClosedWithin(2s));
  EXPECT_TRUE(Saw(gw, [](const json& e) {
    return e.value("text", "").rfind("warning: refused a connection from 127.0.0.1:", 0) == 0;
  }));
  Peer allowed("127.0.0.3", port);
  EXPECT_TRUE(Saw(gw, [](const json& e) { return e.value("state", "") == "open"; }));
  EXPECT_FALSE(allowed.ClosedWithin(200ms));
  // Stopping the server has to drop a live connection and report it as closed, which the last two
  // checks confirm. The stranger adds no states, since it was turned away before it became a
  // client.
  server->Stop();
  EXPECT_TRUE(allowed.ClosedWithin(2s));
  EXPECT_EQ(ClientStates(gw), (std::vector<std::string>{"open", "closed"}));
}

GatewayPoint Point(const std::string& kind, int32_t quality, bool source_ok = true) {
  GatewayPoint p;
  p.kind = kind;
  p.quality = quality;
  p.source_ok = source_ok;
  return p;
}

TEST(GatewayDnp3OutstationTest, FlagsOfAPointsQuality) {
  struct Case {
    GatewayPoint point;
    uint8_t flags;
  };
  // Expected octets are sums of DNP3 flag bits: 0x01 online, 0x04 communication lost, 0x10 locally
  // forced, 0x20 over range. The last case adds 0x04 and 0x10 and lacks 0x01 because the point is
  // invalid.
  const Case cases[] = {
      {Point("float", 0), 0x01},         {Point("float", 0, false), 0x04},  // the source is gone
      {Point("float", 2), 0x00},                                            // invalid, yet not lost
      {Point("float", 3), 0x01},          // questionable stays online
      {Point("float", 0x400), 0x11},      // forced
      {Point("float", 4), 0x21},          // overflow
      {Point("integer", 4), 0x21},        //
      {Point("step_position", 4), 0x01},  // a tap position never overflows
      {Point("single", 4), 0x01},        {Point("double", 0x402, false), 0x14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dnp3Flags(c.point), c.flags) << c.point.kind << " " << c.point.quality;
  }
}

TEST(GatewayDnp3OutstationTest, CommandPointsPairWithTheFirstStatusPointOfTheirPrefix) {
  auto p = [](const std::string& id, const std::string& kind) {
    GatewayPoint point;
    point.id = id;
    point.kind = kind;
    return point;
  };
  // In id order, as the table's snapshot gives them.
  const std::vector<GatewayPoint> points = {
      p("D1:L/C10.Pos.stVal:double", "double"),  // "C10" must not match "C1."
      p("D1:L/C1.Pos.stVal:double", "double"),
      p("D1:L/C1.Pos.stVal:single", "single"),
      p("D1:L/C1.Pos:command_double", "command_double"),
      p("D1:L/C1.Pos:command_single", "command_single"),
      p("D1:L/MMXU1.W.mag.f:float", "float"),
      p("D1:L/MMXU1.W:command_setpoint", "command_setpoint"),
      p("D1:L/TAP.Pos.valWTr:step_position", "step_position"),
      p("D1:L/TAP.Pos:command_step", "command_step"),
      p("D2:L/X.Val:integer", "integer"),
      p("D2:L/X:command_double", "command_double"),  // an integer is no status for a switch
      p("bare", "command_single"),
      p("bare.x", "single"),  // an id without ":" is its own prefix
  };
  const CommandPairs pairs = BuildCommandPairs(points);
  auto ids = [&](const std::string& status) {
    std::vector<std::string> out;
    auto it = pairs.find(status);
    if (it != pairs.end()) {
      for (const GatewayPoint& c : it->second) out.push_back(c.id);
    }
    return out;
  };
  // Both commands go to the double point because it comes before the single one with the same
  // prefix; the single one gets none.
  EXPECT_EQ(ids("D1:L/C1.Pos.stVal:double"),
            (std::vector<std::string>{"D1:L/C1.Pos:command_double", "D1:L/C1.Pos:command_single"}));
  EXPECT_EQ(ids("D1:L/MMXU1.W.mag.f:float"),
            (std::vector<std::string>{"D1:L/MMXU1.W:command_setpoint"}));
  EXPECT_EQ(ids("bare.x"), (std::vector<std::string>{"bare"}));
  // The rest must stay unpaired: C10, the second C1 status, the tap position with its step
  // command, and the integer beside a double command.
  EXPECT_EQ(pairs.size(), 3u);
}

TEST(GatewayDnp3OutstationTest, CrobStateAndCodeName) {
  using dnp3::OperationType;
  using dnp3::TripCloseCode;
  struct Case {
    OperationType op;
    TripCloseCode code;
    bool state;
    const char* name;
  };
  // Where a trip-close code is present it overrides the operation: PULSE_ON with trip means off,
  // and PULSE_OFF with close means on. Without one, the operation decides.
  const Case cases[] = {
      {OperationType::kLatchOn, TripCloseCode::kNul, true, "latch_on"},
      {OperationType::kLatchOff, TripCloseCode::kNul, false, "latch_off"},
      {OperationType::kPulseOn, TripCloseCode::kNul, true, "pulse_on"},
      {OperationType::kPulseOff, TripCloseCode::kNul, false, "pulse_off"},
      {OperationType::kPulseOn, TripCloseCode::kTrip, false, "trip"},
      {OperationType::kPulseOff, TripCloseCode::kClose, true, "close"},
      {OperationType::kNul, TripCloseCode::kNul, false, "none"},
  };
  for (const Case& c : cases) {
    dnp3::Crob crob;
    crob.operation = c.op;
    crob.trip_close = c.code;
    EXPECT_EQ(CrobState(crob), c.state) << c.name;
    EXPECT_EQ(CrobCodeName(crob), c.name);
  }
}

}  // namespace
}  // namespace tavrin_gateway
