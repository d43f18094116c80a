// The Modbus/TCP server on loopback with a plain socket as the master.
#include "tavrin_gateway/modbus_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_gateway/modbus_test_support.h"
#include "tavrin_gateway/slots_test_support.h"

namespace tavrin_gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class Master {
 public:
  explicit Master(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Master() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::vector<uint8_t>& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // What arrives within `wait`; stops early at the end of the stream (closed set).
  std::vector<uint8_t> Receive(size_t want, std::chrono::milliseconds wait = 5000ms) {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  bool closed = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::vector<uint8_t> Frame(uint16_t tid, uint8_t unit, std::vector<uint8_t> pdu) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(tid >> 8),
                            static_cast<uint8_t>(tid),
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(pdu.size() + 1),
                            unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

size_t CountText(AnsweringGateway& gw, const std::string& text) {
  size_t n = 0;
  for (const json& e : gw.Events()) n += e.value("text", "") == text;
  return n;
}
size_t CountClient(AnsweringGateway& gw, const std::string& state) {
  size_t n = 0;
  for (const json& e : gw.Events()) n += e.value("event", "") == "gw_client" && e["state"] == state;
  return n;
}

constexpr const char* kPoints = R"([{"id":"d","kind":"double","address":4}])";

TEST(GatewayModbusServerTest, StartRefusals) {
  AnsweringGateway gw(kPoints);
  struct Case {
    json settings;
    std::string error;
  };
  const Case cases[] = {
      {json{{"unit_id", 256}}, "Unit ID must be 0 to 255"},
      {json{{"unit_id", -1}}, "Unit ID must be 0 to 255"},
      {json{{"bind", "::1"}}, "Listen address ::1 is not an IPv4 address"},
      {json{{"bind", "localhost"}}, "Listen address localhost is not an IPv4 address"},
      {json::array(), "[json.exception.type_error.306] cannot use value() with array"},
      {json{{"bind", "192.0.2.9"}, {"port", 1502}},
       "Could not listen on 192.0.2.9:1502: 192.0.2.9 is not an address of this PC now. If it is "
       "the gateway's own address on the Trevalinor Lab card, press Start again; otherwise "
       "choose another network."},
  };
  for (const Case& c : cases) {
    auto server = MakeModbusServer(gw.table, gw.router);
    try {
      server->Start(c.settings);
      ADD_FAILURE() << "started with " << c.settings.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  AnsweringGateway clash(R"([{"id":"a","kind":"integer","address":1},
                             {"id":"b","kind":"double","address":2}])");
  EXPECT_THROW(MakeModbusServer(clash.table, clash.router)->Start(json::object()),
               std::runtime_error);
}

TEST(GatewayModbusServerTest, FramingUnitsAndHeaders) {
  AnsweringGateway gw(kPoints);
  gw.table.ApplyValues(json::parse(R"([{"id":"d","value":2}])"));
  const int port = FreePort();
  auto server = MakeModbusServer(gw.table, gw.router);
  EXPECT_EQ(server->Start(json{{"port", port}}),
            (json{{"protocol", "modbus"}, {"bind", "127.0.0.1"}, {"port", port}, {"unit_id", 1}}));
  Master m(port);
  ASSERT_TRUE(m.connected());
  // The transaction id and unit are echoed; unit 0 is always served.
  for (uint8_t unit : {1, 0}) {
    m.Send(Frame(0xBEEF, unit, {3, 0, 4, 0, 1}));
    EXPECT_EQ(m.Receive(11), (std::vector<uint8_t>{0xBE, 0xEF, 0, 0, 0, 5, unit, 3, 2, 0, 2}));
  }
  m.Send(Frame(7, 7, {3, 0, 4, 0, 1}));
  EXPECT_EQ(m.Receive(9), (std::vector<uint8_t>{0, 7, 0, 0, 0, 3, 7, 0x83, 11}));
  EXPECT_EQ(CountText(gw, "request for unit 7, this gateway is unit 1 (exception 11)"), 1u);
  // A request split over two sends is read whole.
  std::vector<uint8_t> split = Frame(8, 1, {3, 0, 4, 0, 1});
  m.Send({split.begin(), split.begin() + 3});
  std::this_thread::sleep_for(20ms);
  m.Send({split.begin() + 3, split.end()});
  EXPECT_EQ(m.Receive(11).size(), 11u);

  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{0, 1, 0, 1, 0, 6, 1, 3, 0, 4, 0, 1},
        std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 1}, std::vector<uint8_t>{0, 1, 0, 0, 0, 255, 1}}) {
    Master b(port);
    b.Send(bad);
    EXPECT_TRUE(b.Receive(1).empty());
    EXPECT_TRUE(b.closed);
  }
  EXPECT_EQ(CountText(gw, "invalid MBAP header: connection closed"), 3u);
  server->Stop();
  server->Stop();
  EXPECT_TRUE(WaitFor([&] { return CountClient(gw, "closed") == 4; }));
  EXPECT_EQ(CountClient(gw, "open"), 4u);
}

TEST(GatewayModbusServerTest, ConnectionLimitAllowedAddressAndIdleClose) {
  AnsweringGateway gw(kPoints);
  const int port = FreePort();
  // The idle time-out outlasts the shortest stay that a refused newcomer waits first.
  auto server = MakeModbusServer(gw.table, gw.router, ModbusServerOptions{.idle_timeout = 900ms});
  server->Start(json{{"port", port}, {"max_connections", 2}, {"allowed", "::ffff:127.0.0.1"}});
  {
    Master a(port), b(port);
    ASSERT_TRUE(WaitFor([&] { return CountClient(gw, "open") == 2; }));
    // Masters that have completed a request keep their slots against newcomers.
    a.Send(Frame(1, 1, {3, 0, 4, 0, 1}));
    b.Send(Frame(1, 1, {3, 0, 4, 0, 1}));
    ASSERT_EQ(a.Receive(11).size(), 11u);
    ASSERT_EQ(b.Receive(11).size(), 11u);
    Master c(port);
    c.Receive(1);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(CountText(gw, "connection refused: the connection limit is reached"), 1u);
    Master other(port, "127.0.0.2");
    other.Receive(1);
    EXPECT_TRUE(other.closed);
    EXPECT_EQ(CountText(gw,
                        "connection refused: only the allowed SCADA address ::ffff:127.0.0.1 "
                        "may connect"),
              1u);
    // Both idle masters are closed after the time-out, which frees their slots; both are
    // waited for, so that neither leaves first on a busy machine.
    a.Receive(1, 3000ms);
    EXPECT_TRUE(a.closed);
    b.Receive(1, 3000ms);
    EXPECT_TRUE(b.closed);
  }
  EXPECT_TRUE(WaitFor([&] { return CountClient(gw, "closed") == 2; }));
  EXPECT_EQ(
      CountText(gw, "no request for 0 s: connection closed to free the slot for another master"),
      2u);
  Master d(port);
  d.Send(Frame(1, 1, {3, 0, 4, 0, 1}));
  EXPECT_EQ(d.Receive(11).size(), 11u);
  server.reset();  // the destructor stops: d's connection ends without a time-out line
  EXPECT_EQ(CountClient(gw, "closed"), 3u);
  EXPECT_EQ(CountText(gw, "Master disconnected"), 3u);
}

// A newcomer takes the slot of the longest-idle connection that has not completed a request,
// never that of a master that has; and a frame sent a byte at a time must still be whole within
// the idle time-out of its first byte.
TEST(GatewayModbusServerTest, SilentAndTricklingPeersGiveUpTheirSlots) {
  AnsweringGateway gw(kPoints);
  const int port = FreePort();
  auto server = MakeModbusServer(gw.table, gw.router,
                                 ModbusServerOptions{.idle_timeout = 1500ms, .slot_grace = 50ms});
  server->Start(json{{"port", port}, {"max_connections", 3}});
  const std::string evicted =
      "no complete request yet: connection closed to free the slot for another master";
  const std::vector<uint8_t> request = Frame(1, 1, {3, 0, 4, 0, 1});

  Master real(port);
  real.Send(request);
  ASSERT_EQ(real.Receive(11).size(), 11u);
  Master silent(port);
  ASSERT_TRUE(WaitFor([&] { return CountClient(gw, "open") == 2; }));
  Master trickler(port);
  trickler.Send({request[0]});
  std::this_thread::sleep_for(100ms);  // the trickler has now been heard after the silent one
  Master newcomer(port);
  silent.Receive(1, 3000ms);
  EXPECT_TRUE(silent.closed);
  ASSERT_TRUE(WaitFor([&] { return CountText(gw, evicted) == 1; }));

  // The trickler goes on a byte every 200 ms, so it is never idle for the time-out, yet its frame
  // is not whole 1.5 s after its first byte and the connection closes. The bound is the
  // server's time: on a loaded machine the time that the machine kept threads from running
  // comes on top.
  const StallMeter stalls;
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 1; i < request.size() && !trickler.closed; ++i) {
    std::this_thread::sleep_for(200ms);
    trickler.Send({request[i]});
    trickler.Receive(1, 1ms);
    real.Send(request);  // the real master stays active
    ASSERT_EQ(real.Receive(11).size(), 11u);
  }
  trickler.Receive(1, 3000ms);
  EXPECT_TRUE(trickler.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms + stalls.stalled());
  EXPECT_GE(
      CountText(gw, "no request for 1 s: connection closed to free the slot for another master"),
      1u);
  newcomer.Receive(1, 3000ms);  // silent as well: gone by the idle time-out
  ASSERT_TRUE(WaitFor([&] { return CountClient(gw, "closed") == 3; }));

  // Silent newcomers give way to each other, the oldest first; the real master never does.
  Master late1(port), late2(port);
  ASSERT_TRUE(WaitFor([&] { return CountClient(gw, "open") == 6; }));
  Master late3(port);
  late1.Receive(1, 1000ms);
  EXPECT_TRUE(late1.closed);
  real.Send(request);
  EXPECT_EQ(real.Receive(11).size(), 11u);
  EXPECT_FALSE(real.closed);
  EXPECT_EQ(CountText(gw, evicted), 2u);
}

// Peers that squat on the slots and reconnect as soon as they are dropped cannot keep a real
// master out, whenever it sends its first request after its connect: a connection in its grace
// period keeps its slot, so the chain of evictions among the squatters stops before it reaches
// the master; a master that arrives while every squatter is in its grace period gets the first
// slot that frees or ages out, ahead of the squatters' reconnects; a crowd larger than the
// waiting room does not keep the master's connection from being seen; and a peer that sends a
// request and leaves, again and again, does not push out a master that takes a moment over its
// first request.
TEST(GatewayModbusServerTest, SquattersCannotLockARealMasterOut) {
  const std::vector<uint8_t> request = Frame(1, 1, {3, 0, 4, 0, 1});
  const ModbusServerOptions options;
  struct Case {
    SquatterKind kind;
    int count;
    bool aged;  // the squatters are past their grace period when the master first comes
    std::vector<std::chrono::milliseconds> delays;  // before the master's first request
    std::chrono::milliseconds patience = 30s;       // for the answer
    std::vector<uint8_t> kick = {};  // sent by peers that connect and close again and again
    int kickers = 1;
    std::chrono::milliseconds kick_period = 30ms;
  };
  const std::vector<uint8_t> other_unit = Frame(1, 9, {0x55});  // a function nobody serves
  const Case cases[] = {
      {SquatterKind("silent"), 4, true, {0ms, 50ms, 500ms}},
      // Well within the squatters' grace periods: a newcomer whose request waits in its socket
      // takes the slot of one of them at once.
      {SquatterKind("silent"), 4, false, {0ms}, options.slot_grace - 1s},
      {SquatterKind("garbage", {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}), 4, false, {50ms}},
      {SquatterKind("partial header", {0, 1, 0}), 4, false, {200ms}},
      // Each closes and reconnects just before its grace period ends.
      {SquatterKind("renewing", {}, false, options.slot_grace - 100ms), 4, false, {10ms}},
      {SquatterKind("silent"), 8, false, {1000ms}},
      // More than the waiting room holds.
      {SquatterKind("silent"), 300, false, {0ms, 0ms}, 2s},
      {SquatterKind("silent"), 3, false, {50ms, 500ms, 50ms, 500ms}, 30s, request},
      {SquatterKind("silent"), 3, false, {50ms, 500ms}, 30s, other_unit},
      // Kicks so fast that proven connections whose peers have gone hold every slot at times:
      // newcomers wait for those slots rather than being refused.
      {SquatterKind("silent"), 4, false, {50ms, 500ms, 900ms}, 30s, request, 3, 10ms},
  };
  for (const Case& c : cases) {
    AnsweringGateway gw(kPoints);
    const int port = FreePort();
    auto server = MakeModbusServer(gw.table, gw.router, options);
    server->Start(json{{"port", port}});
    EXPECT_EQ(ListenQueueOf(port), LongestListenQueue());
    Squatters squatters(port, c.count, c.kind);
    ASSERT_TRUE(squatters.WaitConnects(c.count));
    std::vector<std::unique_ptr<Kicker>> kickers;
    for (int i = 0; !c.kick.empty() && i < c.kickers; ++i) {
      kickers.push_back(std::make_unique<Kicker>(port, c.kick, c.kick_period));
    }
    if (c.aged) std::this_thread::sleep_for(options.slot_grace + 200ms);
    for (const auto delay : c.delays) {
      SCOPED_TRACE(std::to_string(c.count) + " " + c.kind.name + " squatters" +
                   (c.kick.empty() ? "" : ", kickers") + ", first request " +
                   std::to_string(delay.count()) + " ms after the connect");
      Master master(port);
      ASSERT_TRUE(master.connected());
      std::this_thread::sleep_for(delay);
      master.Send(request);
      // The patience is the server's time: on a loaded machine the time that the machine kept
      // threads from running comes on top.
      const StallMeter stalls;
      const auto asked = std::chrono::steady_clock::now();
      std::vector<uint8_t> answer = master.Receive(11, c.patience);
      while (answer.size() < 11 && !master.closed &&
             std::chrono::steady_clock::now() - asked < c.patience + stalls.stalled()) {
        const std::vector<uint8_t> more = master.Receive(11 - answer.size(), 50ms);
        answer.insert(answer.end(), more.begin(), more.end());
      }
      EXPECT_EQ(answer.size(), 11u) << "within " << c.patience.count() << " ms and "
                                    << stalls.stalled().count() << " ms of stalls";
    }
    for (const auto& kicker : kickers) EXPECT_GT(kicker->kicks(), 2);
  }
  // The kickers' lines fill this process's traffic limit for the second: let it pass, so that
  // a test run after this one in the same process sees all of its own lines.
  std::this_thread::sleep_for(1100ms);
}

}  // namespace
}  // namespace tavrin_gateway
