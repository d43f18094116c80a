// The Modbus client against a scripted server on loopback.
#include "tavrin_master/modbus_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin_master {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Answers each request with the frames `answer` returns (raw bytes, MBAP included).
class ScriptedServer {
 public:
  using Answer = std::function<std::vector<Bytes>(uint16_t tid, const Bytes& pdu)>;
  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // After answering a request: keep the connection, close it in order, or reset it.
  enum class Hangup { kNone, kClose, kReset };
  std::atomic<Hangup> hang_up{Hangup::kNone};
  std::vector<Bytes> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static Bytes Frame(uint16_t tid, const Bytes& pdu, int length = -1, uint8_t unit = 1) {
    const int len = length >= 0 ? length : static_cast<int>(pdu.size() + 1);
    Bytes f = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0,   0,
               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
  }

 private:
  bool ReadN(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      uint8_t h[7];
      while (ReadN(fd, h, 7)) {
        Bytes pdu(static_cast<size_t>(((h[4] << 8) | h[5]) - 1));
        if (!ReadN(fd, pdu.data(), pdu.size())) break;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(pdu);
        }
        for (const Bytes& f : answer_(static_cast<uint16_t>((h[0] << 8) | h[1]), pdu)) {
          ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        }
        if (hang_up == Hangup::kReset) {
          const linger abort{1, 0};  // the close sends a reset
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (hang_up != Hangup::kNone) break;
      }
      ::close(fd);
    }
  }

  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Bytes> requests_;
};

// Registers 0..199 hold their own address; everything else is refused with exception 2.
std::vector<Bytes> SparseDevice(uint16_t tid, const Bytes& pdu, int from, int to) {
  const uint8_t fc = pdu[0];
  const int start = (pdu[1] << 8) | pdu[2];
  const int quantity = (pdu[3] << 8) | pdu[4];
  if (fc == 3 || fc == 4) {
    if (start < from || start + quantity - 1 > to)
      return {ScriptedServer::Frame(tid, {static_cast<uint8_t>(fc | 0x80), 2})};
    Bytes answer = {fc, static_cast<uint8_t>(2 * quantity)};
    for (int i = 0; i < quantity; ++i) {
      answer.push_back(static_cast<uint8_t>((start + i) >> 8));
      answer.push_back(static_cast<uint8_t>(start + i));
    }
    return {ScriptedServer::Frame(tid, answer)};
  }
  if (fc == 1 || fc == 2) {
    Bytes answer = {fc, static_cast<uint8_t>((quantity + 7) / 8)};
    for (int i = 0; i < (quantity + 7) / 8; ++i) answer.push_back(0x55);
    return {ScriptedServer::Frame(tid, answer)};
  }
  return {ScriptedServer::Frame(tid, Bytes(pdu.begin(), pdu.begin() + 5))};
}

struct Session {
  std::mutex mu;
  std::vector<json> frames;
  Events events{[this](const json& f) {
    std::lock_guard lock(mu);
    frames.push_back(f);
  }};
  std::unique_ptr<ProtocolClient> client = MakeModbusClient(events);
  std::vector<json> Named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const json& f : frames) {
      if (f.value("event", "") == name) out.push_back(f);
    }
    return out;
  }
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(MasterModbusClientTest, ConnectDefaultsAndFailures) {
  ScriptedServer server(
      [](uint16_t tid, const Bytes& pdu) { return SparseDevice(tid, pdu, 0, 199); });
  Session s;
  EXPECT_EQ(
      s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}, {"unit_id", 257}}),
      (json{{"host", "127.0.0.1"}, {"port", server.port()}, {"unit_id", 1}}));
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  const auto links = s.Named("master_link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["reason"], "Connecting to " + peer);
  EXPECT_EQ(links[1]["reason"], "Connected to " + peer);
  EXPECT_EQ(ErrorOf([&] { s.client->Interrogate(json::object()); }),
            "Modbus has no interrogation: Trevalinor reads the ranges you list, or use Find "
            "registers");
  s.client->Disconnect();
  s.client->Disconnect();
  EXPECT_EQ(s.Named("master_link").back()["reason"], "Disconnected by you");
  EXPECT_EQ(s.Named("master_link").size(), 3u);

  const int closed_port = [] {
    ScriptedServer gone([](uint16_t, const Bytes&) { return std::vector<Bytes>{}; });
    return gone.port();
  }();
  Session r;
  EXPECT_EQ(ErrorOf([&] {
              r.client->Connect(json{{"host", "127.0.0.1"}, {"port", closed_port}});
            }),
            "Nothing is listening on 127.0.0.1:" + std::to_string(closed_port) +
                " (the connection was refused). Check the port, and that the Modbus server is "
                "running.");
  Session n;
  EXPECT_EQ(ErrorOf([&] {
              n.client->Connect(json{{"host", "300.1.1.1"}});
            }),
            "The address 300.1.1.1 could not be found");
  Session l;
  EXPECT_EQ(ErrorOf([&] {
              l.client->Connect(
                  json{{"host", "127.0.0.1"}, {"port", server.port()}, {"local", "192.0.2.1"}});
            }),
            "This PC has no address 192.0.2.1 any more. Choose another network.");
}

TEST(MasterModbusClientTest, PollDecodesRangesAndListsRefusals) {
  ScriptedServer server([](uint16_t tid, const Bytes& pdu) {
    if (pdu[0] == 4 && pdu[2] == 50) {  // the same float, low word first
      return std::vector<Bytes>{
          ScriptedServer::Frame(tid, {4, 8, 0, 0, 0x41, 0x48, 0, 0, 0x41, 0x48})};
    }
    if (pdu[0] == 4) {  // input registers: 0x4148 0x0000 0xFFFF 0xFFFE
      return std::vector<Bytes>{
          ScriptedServer::Frame(tid, {4, 8, 0x41, 0x48, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE})};
    }
    return SparseDevice(tid, pdu, 0, 199);
  });
  Session s;
  s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}});
  const json result = s.client->Poll(json::parse(R"({"ranges":[
      {"table":"coils","start":0,"count":10},
      {"table":"input_registers","start":100,"count":2,"data_type":"float32"},
      {"table":"input_registers","start":50,"count":2,"data_type":"float32","word_order":"little"},
      {"table":"input_registers","start":0,"count":2,"data_type":"int32"},
      {"table":"input_registers","start":0,"count":2,"data_type":"uint32"},
      {"table":"holding_registers","start":500,"count":2},
      {"table":"holding_registers","start":7,"count":1,"data_type":"int16"}]})"));
  EXPECT_EQ(
      result,
      json::parse(
          R"j({"values":21,"failed":[{"range":6,"text":"illegal data address (no such address)"}]})j"));
  const auto values = s.Named("master_values");
  ASSERT_EQ(values.size(), 1u);
  const json& v = values[0]["values"];
  std::vector<std::string> seen;
  for (const json& r : v)
    seen.push_back(r["group"].get<std::string>() + ":" + std::to_string(r["address"].get<int>()) +
                   "=" + r["value"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"coil:0=1",
                                            "coil:1=0",
                                            "coil:2=1",
                                            "coil:3=0",
                                            "coil:4=1",
                                            "coil:5=0",
                                            "coil:6=1",
                                            "coil:7=0",
                                            "coil:8=1",
                                            "coil:9=0",
                                            "input_register:100=12.5",
                                            "input_register:102=null",
                                            "input_register:50=12.5",
                                            "input_register:52=12.5",
                                            "input_register:0=1095237632.0",
                                            "input_register:2=-2.0",
                                            "input_register:0=1095237632.0",
                                            "input_register:2=4294967294.0",
                                            "holding_register:500=null",
                                            "holding_register:501=null",
                                            "holding_register:7=7.0"}));
  EXPECT_EQ(v[18]["quality"], 1);
  EXPECT_EQ(v[0]["cause"], "polled");
  EXPECT_EQ(server.Requests()[1], (Bytes{4, 0, 100, 0, 4}));

  EXPECT_EQ(s.client->Poll(json::parse(R"({"ranges":[]})")),
            json::parse(R"({"values":0,"failed":[]})"));
  EXPECT_EQ(s.Named("master_values").size(), 1u);
  struct Case {
    const char* ranges;
    const char* error;
  };
  const Case refusals[] = {
      {R"([{"table":"Coils","start":0,"count":1}])", "Unknown Modbus table Coils"},
      {R"([{"table":"holding_registers","start":0,"count":1,"data_type":"float64"}])",
       "Unknown Modbus data type float64"},
      {R"([{"table":"coils","start":0,"count":1,"data_type":"uint16"}])",
       "Coils and discrete inputs are read as bool"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(ErrorOf([&] { s.client->Poll(json{{"ranges", json::parse(c.ranges)}}); }), c.error);
  }
  // None of these closed the link.
  EXPECT_EQ(s.client->Poll(json::parse(
                R"({"ranges":[{"table":"holding_registers","start":1,"count":1}]})"))["values"],
            1);
}

TEST(MasterModbusClientTest, TransactionIdsAndBrokenAnswers) {
  std::atomic<int> mode{0};
  ScriptedServer server([&](uint16_t tid, const Bytes& pdu) -> std::vector<Bytes> {
    const Bytes good = {3, 2, 0, 42};
    switch (mode.load()) {
      case 0:  // a stale answer first, then the right one
        return {ScriptedServer::Frame(static_cast<uint16_t>(tid - 1), {3, 2, 0, 1}),
                ScriptedServer::Frame(tid, good)};
      case 1:
        return {ScriptedServer::Frame(tid, {3, 2}, 1)};
      case 2:
        return {ScriptedServer::Frame(tid, {3, 4, 0, 1, 0, 2})};  // two words for one asked
      case 4:  // the right answer, but from unit 99
        return {ScriptedServer::Frame(tid, {3, 2, 0, 99}, -1, 99)};
      case 5:  // a write confirmed by unit 99
        return {ScriptedServer::Frame(tid, pdu, -1, 99)};
      default:
        (void)pdu;
        return {};  // silent
    }
  });
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  const json one = json::parse(R"({"ranges":[{"table":"holding_registers","start":0,"count":1}]})");
  {
    Session s;
    s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}, {"timeout_ms", 0}});
    s.client->Poll(one);
    EXPECT_EQ(s.Named("master_values")[0]["values"][0]["value"], 42.0);
    const size_t polled = s.Named("master_values").size();
    for (int lie : {2, 4}) {
      mode = lie;
      EXPECT_EQ(ErrorOf([&] { s.client->Poll(one); }),
                "The Modbus server sent an answer that does not match the request")
          << lie;
    }
    mode = 5;
    EXPECT_EQ(ErrorOf([&] {
                s.client->Command(json{{"kind", "register"}, {"address", 0}, {"value", 1}});
              }),
              "The Modbus server sent an answer that does not match the request");
    // No value of another unit was shown, and the link stays open for the next request.
    EXPECT_EQ(s.Named("master_values").size(), polled);
    mode = 0;
    s.client->Poll(one);
    EXPECT_EQ(s.Named("master_values").back()["values"][0]["value"], 42.0);
    mode = 1;
    EXPECT_EQ(ErrorOf([&] { s.client->Poll(one); }),
              "The Modbus server " + peer + " sent a malformed frame");
    EXPECT_EQ(s.Named("master_link").back()["reason"],
              "The Modbus server " + peer + " sent a malformed frame");
    EXPECT_EQ(ErrorOf([&] { s.client->Poll(one); }),
              "Not connected to the Modbus server; press Connect first");
    const size_t links = s.Named("master_link").size();
    s.client->Disconnect();  // already closed: no second "closed"
    EXPECT_EQ(s.Named("master_link").size(), links);
  }
  {
    mode = 3;
    Session s;
    s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}, {"timeout_ms", 300}});
    EXPECT_EQ(ErrorOf([&] { s.client->Poll(one); }),
              "No answer from the Modbus server " + peer + " in time");
    EXPECT_EQ(s.Named("master_link").back()["state"], "closed");
  }
}

// The end of the stream is the server closing the connection; a reset is a receive failure,
// which reads as no answer.
TEST(MasterModbusClientTest, ClosedAndResetConnections) {
  ScriptedServer server([](uint16_t, const Bytes&) { return std::vector<Bytes>{}; });
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  const json one = json::parse(R"({"ranges":[{"table":"holding_registers","start":0,"count":1}]})");
  const struct {
    ScriptedServer::Hangup hang_up;
    std::string text;
  } cases[] = {
      {ScriptedServer::Hangup::kClose, "The Modbus server " + peer + " closed the connection"},
      {ScriptedServer::Hangup::kReset, "No answer from the Modbus server " + peer + " in time"},
  };
  for (const auto& c : cases) {
    server.hang_up = c.hang_up;
    Session s;
    s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}, {"timeout_ms", 20000}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { s.client->Poll(one); }), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(s.Named("master_link").back()["reason"], c.text);
  }
}

TEST(MasterModbusClientTest, CommandsBuildTheirWrites) {
  ScriptedServer server([](uint16_t tid, const Bytes& pdu) -> std::vector<Bytes> {
    if (pdu[0] == 6 && pdu[2] == 9) return {ScriptedServer::Frame(tid, {0x86, 1})};
    return SparseDevice(tid, pdu, 0, 199);
  });
  Session s;
  s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}});
  const json cases[] = {
      json{{"kind", "coil"}, {"address", 17}, {"value", 1}},
      json{{"kind", "coil"}, {"address", 17}, {"value", 0}},
      json{{"kind", "register"}, {"address", 5}, {"value", -1}},
      json{{"kind", "register"}, {"address", 5}, {"value", 1e12}},  // saturates, never wraps
      json{{"kind", "registers_float"}, {"address", 6}, {"value", 12.5}},
      json{{"kind", "registers_float"}, {"address", 6}, {"value", 12.5}, {"word_order", "little"}},
      json{{"kind", "registers_int32"}, {"address", 6}, {"value", -2.7}},
  };
  for (const json& c : cases) {
    EXPECT_EQ(
        s.client->Command(c),
        json::parse(
            R"({"ok":true,"steps":[{"ok":true,"step":"write","text":"the device confirmed the write"}]})"));
  }
  EXPECT_EQ(server.Requests(), (std::vector<Bytes>{
                                   {5, 0, 17, 0xFF, 0},
                                   {5, 0, 17, 0, 0},
                                   {6, 0, 5, 0xFF, 0xFF},
                                   {6, 0, 5, 0xFF, 0xFF},
                                   {16, 0, 6, 0, 2, 4, 0x41, 0x48, 0, 0},
                                   {16, 0, 6, 0, 2, 4, 0, 0, 0x41, 0x48},
                                   {16, 0, 6, 0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFE},
                               }));
  EXPECT_EQ(
      s.client->Command(json{{"kind", "register"}, {"address", 9}, {"value", 1}}),
      json::parse(
          R"j({"ok":false,"steps":[{"ok":false,"step":"write","text":"refused: illegal function (the server does not support this request)"}]})j"));
  struct Case {
    json request;
    const char* error;
  };
  const Case refusals[] = {
      {json{{"kind", "coil"}, {"address", 65536}, {"value", 1}},
       "The address must be a whole number from 0 to 65535"},
      {json{{"kind", "coil"}, {"address", -1}, {"value", 1}},
       "The address must be a whole number from 0 to 65535"},
      {json{{"kind", "coil"}, {"address", 1.5}, {"value", 1}},
       "The address must be a whole number from 0 to 65535"},
      {json{{"kind", "coil"}, {"address", 1}, {"value", true}},
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {json{{"kind", "pulse"}, {"address", 1}, {"value", 1}}, "Unknown Modbus write pulse"},
  };
  for (const Case& c : refusals) EXPECT_EQ(ErrorOf([&] { s.client->Command(c.request); }), c.error);
  EXPECT_EQ(server.Requests().size(), 8u);
}

// A write is confirmed only by its own echo; any other answer with the write's function code
// (or another one that is no refusal of it) is refused as not matching, and the link stays open.
TEST(MasterModbusClientTest, WriteEchoesMustMatchTheRequest) {
  using Lie = std::function<Bytes(Bytes echo)>;
  std::mutex mu;
  Lie lie;
  ScriptedServer server([&](uint16_t tid, const Bytes& pdu) -> std::vector<Bytes> {
    Bytes echo(pdu.begin(), pdu.begin() + 5);
    std::lock_guard lock(mu);
    return {ScriptedServer::Frame(tid, lie ? lie(echo) : echo)};
  });
  Session s;
  s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}});
  const auto off = [](size_t at, int by) {
    return [at, by](Bytes echo) {
      echo[at] = static_cast<uint8_t>(echo[at] + by);
      return echo;
    };
  };
  struct Case {
    const char* name;
    Lie lie;
  };
  const Case lies[] = {
      {"another address", off(2, 1)},
      {"an address off by one below", off(2, -1)},
      {"another high address octet", off(1, 1)},
      {"another value or count", off(4, 1)},
      {"another high value or count octet", off(3, 1)},
      {"only the function code", [](Bytes echo) { return Bytes{echo[0]}; }},
      {"a PDU one octet short", [](Bytes echo) { return Bytes(echo.begin(), echo.end() - 1); }},
      {"a PDU one octet long",
       [](Bytes echo) {
         echo.push_back(0);
         return echo;
       }},
      {"the echo of another write function", off(0, 1)},
      {"the refusal of another function",
       [](Bytes) {
         return Bytes{0x83, 2};
       }},
  };
  const json writes[] = {
      json{{"kind", "coil"}, {"address", 17}, {"value", 1}},
      json{{"kind", "coil"}, {"address", 17}, {"value", 0}},
      json{{"kind", "register"}, {"address", 5}, {"value", 7}},
      json{{"kind", "registers_float"}, {"address", 6}, {"value", 12.5}},
  };
  for (const json& write : writes) {
    for (const Case& c : lies) {
      {
        std::lock_guard lock(mu);
        lie = c.lie;
      }
      EXPECT_EQ(ErrorOf([&] { s.client->Command(write); }),
                "The Modbus server sent an answer that does not match the request")
          << write.dump() << ": " << c.name;
    }
  }
  for (const json& f : s.Named("gw_traffic")) {
    EXPECT_EQ(f["text"].get<std::string>().find("confirmed"), std::string::npos) << f.dump();
  }
  {
    std::lock_guard lock(mu);
    lie = nullptr;
  }
  for (const json& write : writes) EXPECT_EQ(s.client->Command(write)["ok"], true) << write.dump();
  EXPECT_EQ(s.Named("master_link").back()["state"], "open");
}

TEST(MasterModbusClientTest, FindingSplitsRefusedBlocksAndJoinsRanges) {
  ScriptedServer server(
      [](uint16_t tid, const Bytes& pdu) { return SparseDevice(tid, pdu, 10, 19); });
  Session s;
  s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}});
  EXPECT_EQ(ErrorOf([&] {
              s.client->Probe(json{{"table", "holding_registers"}, {"start", 0}, {"end", 10000}});
            }),
            "Find registers checks 1 to 10000 addresses from 0 to 65535");
  EXPECT_EQ(
      ErrorOf([&] {
        s.client->Probe(json{{"table", "holding_registers"}, {"start", 65500}, {"end", 65536}});
      }),
      "Find registers checks 1 to 10000 addresses from 0 to 65535");
  const json result =
      s.client->Probe(json{{"table", "holding_registers"}, {"start", 0}, {"end", 31}});
  // 32 → 16 + 16 → one by one: 1 + 2 + 32 requests; addresses 10..19 join into one range.
  EXPECT_EQ(
      result,
      json::parse(
          R"({"found":[{"count":10,"start":10,"table":"holding_registers"}],"requests":35})"));
  EXPECT_EQ(s.Named("master_probe").size(), 35u);
  EXPECT_EQ(s.Named("master_probe")[1],
            json::parse(R"({"address":0,"event":"master_probe","requests":2})"));

  const json coils = s.client->Probe(json{{"table", "coils"}, {"start", 0}, {"end", 99}});
  EXPECT_EQ(coils,
            json::parse(R"({"found":[{"count":100,"start":0,"table":"coils"}],"requests":1})"));
}

TEST(MasterModbusClientTest, FindingStopsAndRefusesUnreadableTables) {
  ScriptedServer server([](uint16_t tid, const Bytes& pdu) -> std::vector<Bytes> {
    if (pdu[0] == 4) return {ScriptedServer::Frame(tid, {0x84, 1})};
    return SparseDevice(tid, pdu, 1000, 1000);
  });
  Session s;
  s.client->Connect(json{{"host", "127.0.0.1"}, {"port", server.port()}});
  EXPECT_EQ(ErrorOf([&] {
              s.client->Probe(json{{"table", "input_registers"}, {"start", 0}, {"end", 9}});
            }),
            "The server does not support reading input_registers");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    s.client->StopProbe();
  });
  const json stopped =
      s.client->Probe(json{{"table", "holding_registers"}, {"start", 0}, {"end", 999}});
  stopper.join();
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_LT(stopped["requests"].get<int>(), 10);
  EXPECT_EQ(stopped["found"], json::array());
}

}  // namespace
}  // namespace tavrin_master
