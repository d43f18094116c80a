// Client and server on loopback: the events, the answers of the layer and the threads that
// keep a link up while a handler blocks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iec104/connection.h"
#include "iec104/server.h"
#include "iec104/testing/recorder.h"
#include "netio/address.h"
#include "netio/socket.h"

namespace iec104 {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

std::string ServerEventName(ServerEvent e) {
  switch (e) {
    case ServerEvent::kOpened:
      return "opened";
    case ServerEvent::kClosed:
      return "closed";
    case ServerEvent::kActivated:
      return "activated";
    case ServerEvent::kDeactivated:
      return "deactivated";
    case ServerEvent::kEvicted:
      return "evicted";
  }
  return "?";
}

struct Station {
  explicit Station(int queue = 100) : server(queue) {
    server.SetLocalAddress("127.0.0.1");
    server.SetLocalPort(0);
    server.SetConnectionEventHandler(
        [this](ServerConnection&, ServerEvent e) { events.Event(ServerEventName(e)); });
  }
  void Start() { ASSERT_EQ(server.Start(), 0); }
  Recorder events;  // outlives the server, whose Stop reports the closes
  Server server;
};

InformationObject Float(uint32_t ioa, double value) {
  InformationObject o;
  o.ioa = ioa;
  o.value = value;
  return o;
}

// Connects `c` and starts data transfer; true once the STARTDT con came.
bool Open(Connection& c, Recorder& events) {
  return c.Connect() && c.SendStartDt() && events.WaitEvent("startdt con");
}

TEST(Iec104Link, ConnectionEventsComeInOrderOnTheirThreads) {
  Station station;
  station.Start();
  Recorder client_events;
  {
    Connection c("127.0.0.1", station.server.port());
    client_events.Attach(c);
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(client_events.events(), std::vector<std::string>{"opened"});
    ASSERT_TRUE(c.SendStartDt());
    ASSERT_TRUE(client_events.WaitEvent("startdt con"));
    ASSERT_TRUE(station.events.WaitEvent("activated"));
    ASSERT_TRUE(c.SendStopDt());
    ASSERT_TRUE(client_events.WaitEvent("stopdt con"));
    ASSERT_TRUE(station.events.WaitEvent("deactivated"));
    c.Destroy();
    EXPECT_EQ(client_events.events(),
              (std::vector<std::string>{"opened", "startdt con", "stopdt con", "closed"}));
    c.Destroy();  // a second time does nothing
  }
  ASSERT_TRUE(station.events.WaitEvent("closed"));
  EXPECT_EQ(station.events.events(),
            (std::vector<std::string>{"opened", "activated", "deactivated", "closed"}));
}

TEST(Iec104Link, AFailedConnectReportsFailedBeforeItReturns) {
  // A port that was just free: nothing listens there.
  int port;
  {
    Station s;
    s.Start();
    port = s.server.port();
  }
  Recorder events;
  Connection c("127.0.0.1", port);
  events.Attach(c);
  c.SetConnectTimeout(3000);
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(events.events(), std::vector<std::string>{"failed"});
  EXPECT_FALSE(c.SendStartDt());
  EXPECT_FALSE(c.SendInterrogation(cot::kActivation, 1, 20));
  c.Destroy();
  EXPECT_EQ(events.events(), std::vector<std::string>{"failed"});
}

// The default layer under a recorder of the calls the connection makes.
struct RecordingLayer : SocketLayer {
  std::unique_ptr<Socket> Create() override {
    calls.push_back("create");
    return std::make_unique<RecordingSocket>(*this, DefaultSocketLayer()->Create());
  }
  std::vector<std::string> calls;  // written by the connection's thread before Connect returns
  std::atomic<bool> wrote{false};
  std::atomic<bool> destroyed{false};

  class RecordingSocket : public Socket {
   public:
    RecordingSocket(RecordingLayer& layer, std::unique_ptr<Socket> inner)
        : layer_(layer), inner_(std::move(inner)) {}
    ~RecordingSocket() override { layer_.destroyed = true; }
    void SetConnectTimeout(int ms) override {
      layer_.calls.push_back("timeout " + std::to_string(ms));
      inner_->SetConnectTimeout(ms);
    }
    bool Bind(const std::string& address, int port) override {
      layer_.calls.push_back("bind " + address + " " + std::to_string(port));
      return inner_->Bind(address, port);
    }
    bool Connect(const std::string& host, int port) override {
      layer_.calls.push_back("connect " + host);
      return inner_->Connect(host, port);
    }
    int Read(uint8_t* buffer, int size) override { return inner_->Read(buffer, size); }
    int Write(const uint8_t* data, int size) override {
      layer_.wrote = true;
      return inner_->Write(data, size);
    }
    int WaitReadable(int ms) override { return inner_->WaitReadable(ms); }

   private:
    RecordingLayer& layer_;
    std::unique_ptr<Socket> inner_;
  };
};

TEST(Iec104Link, TheConnectionRunsOnTheSocketLayerItIsGiven) {
  Station station;
  station.Start();
  auto layer = std::make_shared<RecordingLayer>();
  {
    Connection c("127.0.0.1", station.server.port(), layer);
    ApciParameters p;
    p.t0 = 3;
    c.SetApciParameters(p);
    c.SetLocalAddress("127.0.0.1", 0);
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(layer->calls, (std::vector<std::string>{"create", "timeout 3000", "bind 127.0.0.1 0",
                                                      "connect 127.0.0.1"}));
    ASSERT_TRUE(c.SendStartDt());
    EXPECT_TRUE(layer->wrote);
  }
  EXPECT_TRUE(layer->destroyed);
}

TEST(Iec104Link, ARefusedConnectionRequestClosesTheTcpConnection) {
  Station station;
  std::promise<std::string> asked;
  station.server.SetConnectionRequestHandler([&](const std::string& peer) {
    asked.set_value(peer);
    return false;
  });
  station.Start();
  Recorder events;
  Connection c("127.0.0.1", station.server.port());
  events.Attach(c);
  ASSERT_TRUE(c.Connect());  // TCP comes up; the server closes it
  auto peer = asked.get_future();
  ASSERT_EQ(peer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(peer.get().rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE(events.WaitEvent("closed"));
  EXPECT_TRUE(station.events.events().empty()) << "no connection event for a refused master";
}

TEST(Iec104Link, TheServerKeepsToItsMostConnections) {
  Station station;
  station.server.SetMaxOpenConnections(1);
  station.Start();
  Recorder first_events;
  Connection first("127.0.0.1", station.server.port());
  first_events.Attach(first);
  ASSERT_TRUE(Open(first, first_events));  // a started master keeps its slot
  ASSERT_TRUE(station.events.WaitEvent("opened"));
  Recorder second_events;
  Connection second("127.0.0.1", station.server.port());
  second_events.Attach(second);
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(second_events.WaitEvent("closed"));
  EXPECT_TRUE(first.is_open());
  EXPECT_EQ(station.server.open_connections(), 1);
}

TEST(Iec104Link, StationInterrogationThroughASmallWindow) {
  constexpr int kAsdus = 20;
  Station station;
  station.server.connection_parameters().k = 3;
  station.server.SetInterrogationHandler([](ServerConnection& c, const Asdu& request, int qoi) {
    if (qoi != 20) return false;
    c.SendActCon(request, false);
    uint32_t ioa = 1;
    for (int i = 0; i < kAsdus; ++i) {
      Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kInterrogatedByStation,
                            c.app_parameters().originator_address, request.ca());
      while (a.AddObject(Float(ioa, ioa * 0.5))) ++ioa;
      EXPECT_TRUE(c.SendAsdu(a));
    }
    c.SendActTerm(request);
    return true;
  });
  station.Start();

  Recorder client;
  Connection c("127.0.0.1", station.server.port());
  ApciParameters p;
  p.w = 2;  // at most two thirds of the server's k, so its window never waits for t2
  c.SetApciParameters(p);
  client.Attach(c);
  ASSERT_TRUE(Open(c, client));
  ASSERT_TRUE(c.SendInterrogation(cot::kActivation, 7, 20));
  ASSERT_TRUE(client.WaitAsdus(kAsdus + 2));
  const auto asdus = client.asdus();
  ASSERT_EQ(asdus.size(), static_cast<size_t>(kAsdus + 2));
  EXPECT_EQ(asdus.front().type(), C_IC_NA_1);
  EXPECT_EQ(asdus.front().cot(), cot::kActivationCon);
  EXPECT_EQ(asdus.back().cot(), cot::kActivationTerm);
  uint32_t next = 1;
  for (int i = 1; i <= kAsdus; ++i) {
    ASSERT_EQ(asdus[i].element_count(), 30);
    EXPECT_EQ(asdus[i].ca(), 7);
    for (int e = 0; e < 30; ++e) {
      EXPECT_EQ(asdus[i].Element(e).ioa, next);
      EXPECT_EQ(asdus[i].Element(e).value, next * 0.5);
      ++next;
    }
  }
  EXPECT_TRUE(c.is_open());
}

TEST(Iec104Link, TheLayerAnswersWhatNoHandlerTakes) {
  Station station;
  station.server.SetReadHandler([](ServerConnection& c, const Asdu& request, uint32_t ioa) {
    if (ioa != 42) return false;
    Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kRequest, 0, request.ca());
    a.AddObject(Float(42, 4.25));
    return c.SendAsdu(a);
  });
  station.server.SetClockSyncHandler([](ServerConnection&, const Asdu&, Cp56Time& time) {
    time = Cp56Time::FromMs(1715953530250);  // the station confirms with its own time
    return true;
  });
  station.server.SetAsduHandler([](ServerConnection&, const Asdu& a) {
    return a.type() == C_SC_NA_1 && a.Element(0).ioa == 1;  // taken, never answered
  });
  station.Start();
  Recorder client;
  Connection c("127.0.0.1", station.server.port());
  client.Attach(c);
  ASSERT_TRUE(Open(c, client));

  InformationObject read;
  read.ioa = 42;
  ASSERT_TRUE(c.SendProcessCommand(cot::kRequest, 1, C_RD_NA_1, read));
  ASSERT_TRUE(c.SendClockSync(1, Cp56Time::FromMs(946684800000)));
  InformationObject command = Float(1, 1);
  ASSERT_TRUE(c.SendProcessCommand(cot::kActivation, 1, C_SC_NA_1, command));
  command.ioa = 2;
  ASSERT_TRUE(c.SendProcessCommand(cot::kActivation, 1, C_SC_NA_1, command));
  read.ioa = 43;
  ASSERT_TRUE(c.SendProcessCommand(cot::kRequest, 1, C_RD_NA_1, read));
  ASSERT_TRUE(c.SendProcessCommand(cot::kSpontaneous, 1, C_RD_NA_1, read));
  ASSERT_TRUE(c.SendInterrogation(cot::kSpontaneous, 1, 20));
  ASSERT_TRUE(c.SendCounterInterrogation(cot::kActivation, 1, 5));

  struct Expect {
    uint8_t type;
    int cot;
    bool negative;
  } expected[] = {
      {M_ME_NC_1, cot::kRequest, false},        // the read handler's answer
      {C_CS_NA_1, cot::kActivationCon, false},  // with the handler's time
      {C_SC_NA_1, cot::kUnknownType, true},     // IOA 2: the ASDU handler declined
      {C_RD_NA_1, cot::kUnknownType, true},     // IOA 43: the read handler declined
      {C_RD_NA_1, cot::kUnknownCause, true},   {C_IC_NA_1, cot::kUnknownCause, true},
      {C_CI_NA_1, cot::kUnknownType, true},  // no handler at all
  };
  ASSERT_TRUE(client.WaitAsdus(std::size(expected)));
  std::this_thread::sleep_for(200ms);  // nothing more may come
  const auto asdus = client.asdus();
  ASSERT_EQ(asdus.size(), std::size(expected));
  for (size_t i = 0; i < asdus.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asdus[i].type(), expected[i].type);
    EXPECT_EQ(asdus[i].cot(), expected[i].cot);
    EXPECT_EQ(asdus[i].negative(), expected[i].negative);
  }
  EXPECT_EQ(asdus[0].Element(0).value, 4.25);
  EXPECT_EQ(asdus[1].Element(0).time->ms, 1715953530250u);
  EXPECT_EQ(asdus[2].Element(0).ioa, 2u);
}

TEST(Iec104Link, AHandlerBlockedBeyondThePeersT1KeepsTheLinkUp) {
  Station station;
  station.server.connection_parameters().t2 = 1;  // acknowledges within the master's t1
  std::atomic<int> handled{0};
  station.server.SetAsduHandler([&](ServerConnection& c, const Asdu& a) {
    if (handled++ == 0) std::this_thread::sleep_for(4500ms);  // a forwarded command waiting
    c.SendActCon(a, false);
    return true;
  });
  station.Start();
  Recorder client;
  Connection c("127.0.0.1", station.server.port());
  ApciParameters p;
  p.t1 = 3;
  p.t3 = 1;  // test frames while the handler blocks: answered by the I/O thread
  c.SetApciParameters(p);
  client.Attach(c);
  ASSERT_TRUE(Open(c, client));
  InformationObject command = Float(5, 1);
  ASSERT_TRUE(c.SendProcessCommand(cot::kActivation, 1, C_SC_NA_1, command));
  command.ioa = 6;
  ASSERT_TRUE(c.SendProcessCommand(cot::kActivation, 1, C_SC_NA_1, command));
  ASSERT_TRUE(client.WaitAsdus(2));
  const auto asdus = client.asdus();
  EXPECT_EQ(asdus[0].Element(0).ioa, 5u) << "the second command waited for the first";
  EXPECT_EQ(asdus[1].Element(0).ioa, 6u);
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(client.events(), (std::vector<std::string>{"opened", "startdt con"}));
}

TEST(Iec104Link, AProtocolViolationClosesThatConnectionOnly) {
  Station station;
  station.server.SetInterrogationHandler([](ServerConnection& c, const Asdu& request, int) {
    c.SendActCon(request, false);
    return true;
  });
  station.Start();
  Recorder good;
  Connection c("127.0.0.1", station.server.port());
  good.Attach(c);
  ASSERT_TRUE(Open(c, good));

  const std::vector<std::vector<uint8_t>> violations = {
      {0x68, 0x04, 0x0F, 0x00, 0x00, 0x00},  // a U frame of two functions
      {0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x82, 0x03, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF,
       0x01},                                // a sequence past the highest address
      {0x68, 0x04, 0x01, 0x00, 0x02, 0x00},  // acknowledges a frame never sent
  };
  for (const auto& bytes : violations) {
    netio::TcpSocket raw = netio::TcpSocket::Connect(
        netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(station.server.port())), 10s);
    ASSERT_EQ(raw.Write(bytes), static_cast<ssize_t>(bytes.size()));
    // The server closes it: a read sees the end of the stream.
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
      uint8_t buffer[64];
      ended = raw.Read(buffer) < 0;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended);
  }
  ASSERT_TRUE(c.SendInterrogation(cot::kActivation, 1, 20));
  ASSERT_TRUE(good.WaitAsdus(1));
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(good.events(), (std::vector<std::string>{"opened", "startdt con"}));
}

TEST(Iec104Link, AClientHandlerNeverWaitsForItsOwnAcknowledgements) {
  Station station;
  station.server.SetConnectionEventHandler([](ServerConnection& c, ServerEvent e) {
    if (e != ServerEvent::kActivated) return;
    Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kSpontaneous, 0, 1);
    a.AddObject(Float(1, 1));
    c.SendAsdu(a);
  });
  station.Start();
  std::promise<std::pair<bool, bool>> sent;  // outlives the connection's thread
  bool answered = false;
  Connection c("127.0.0.1", station.server.port());
  ApciParameters p;
  p.k = 1;
  p.t1 = 60;  // a handler that waited for window space would hold up the test for a minute
  c.SetApciParameters(p);
  c.SetAsduHandler([&](const Asdu& a) {
    if (std::exchange(answered, true)) return true;  // the answers to the reads
    InformationObject read;
    read.ioa = 7;
    const bool first = c.SendProcessCommand(cot::kRequest, a.ca(), C_RD_NA_1, read);
    const bool second = c.SendProcessCommand(cot::kRequest, a.ca(), C_RD_NA_1, read);
    sent.set_value({first, second});
    return true;
  });
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.SendStartDt());
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(true, false));
  EXPECT_TRUE(c.is_open());
}

TEST(Iec104Link, AFullQueueDropsItsOldestAsdus) {
  Station station(5);
  station.Start();
  Recorder client;
  Connection c("127.0.0.1", station.server.port());
  client.Attach(c);
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(station.events.WaitEvent("opened"));
  for (int i = 1; i <= 20; ++i) {
    Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kSpontaneous, 0, 1);
    a.AddObject(Float(static_cast<uint32_t>(i), i));
    station.server.Enqueue(a);  // held: no data transfer yet
  }
  EXPECT_EQ(station.server.dropped(), 15u);
  ASSERT_TRUE(c.SendStartDt());
  ASSERT_TRUE(client.WaitAsdus(5));
  const auto asdus = client.asdus();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(asdus[i].Element(0).ioa, 16 + i);
}

// A raw end with a 4 KB receive buffer, as a peer that never reads would have.
int SmallBufferSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Sends TESTFR act on `fd` as fast as the other end takes it, never reading, until the link
// closes, `cap` octets went out or a minute passed. Returns the octets sent; `closed` tells
// whether the other end closed.
size_t FloodTestFrames(int fd, size_t cap, bool& closed) {
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 1024; ++i) {
    const std::vector<uint8_t> act = EncodeU(UFunction::kTestFrAct);
    chunk.insert(chunk.end(), act.begin(), act.end());
  }
  size_t sent = 0;
  size_t offset = 0;  // within the chunk, so that the stream stays whole frames
  closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sent < cap && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n =
        ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      offset = (offset + static_cast<size_t>(n)) % chunk.size();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
      closed = true;
      break;
    }
  }
  return sent;
}

TEST(Iec104Link, APeerThatFloodsTestFramesAndNeverReadsIsHeldBackAndClosed) {
  // Unbounded, each side would read all of it and keep every TESTFR con; bounded, it stops
  // reading once the waiting output passes the bound, so no more than the kernel's buffers
  // go out before t1 closes the link.
  constexpr size_t kCap = 64u << 20;
  constexpr size_t kHeldBack = 24u << 20;
  struct Case {
    const char* name;
    bool server;
  } cases[] = {{"server", true}, {"client", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApciParameters p;
    p.t1 = 2;
    Station station;
    station.server.connection_parameters() = p;
    std::unique_ptr<Connection> client;
    int flooder = -1;
    int listener = -1;
    if (c.server) {
      station.Start();
      flooder = SmallBufferSocket();
      const sockaddr_in to = Loopback(station.server.port());
      ASSERT_EQ(::connect(flooder, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      ASSERT_TRUE(station.events.WaitEvent("opened"));
    } else {
      listener = SmallBufferSocket();  // accepted sockets take its buffer sizes
      sockaddr_in local = Loopback(0);
      socklen_t length = sizeof local;
      ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
      ASSERT_EQ(::listen(listener, 1), 0);
      ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);
      client = std::make_unique<Connection>("127.0.0.1", ntohs(local.sin_port));
      client->SetApciParameters(p);
      ASSERT_TRUE(client->Connect());
      flooder = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(flooder, 0);
    }
    bool closed = false;
    const size_t sent = FloodTestFrames(flooder, kCap, closed);
    EXPECT_LT(sent, kHeldBack) << "the flooded side kept reading";
    EXPECT_TRUE(closed) << "sent " << sent << " octets and the link stayed open";
    if (c.server) {
      EXPECT_TRUE(station.events.WaitEvent("closed"));
    } else {
      EXPECT_FALSE(client->is_open());
    }
    ::close(flooder);
    if (listener >= 0) ::close(listener);
  }
}

TEST(Iec104Link, StartReportsTheErrnoOfTheFailedListen) {
  Station first;
  first.Start();
  Server second;
  second.SetLocalAddress("127.0.0.1");
  second.SetLocalPort(first.server.port());
  EXPECT_EQ(second.Start(), EADDRINUSE);
  EXPECT_FALSE(second.IsRunning());
  Server elsewhere;
  elsewhere.SetLocalAddress("192.0.2.1");  // documentation range, not on this machine
  elsewhere.SetLocalPort(0);
  EXPECT_EQ(elsewhere.Start(), EADDRNOTAVAIL);
  Server nonsense;
  nonsense.SetLocalAddress("not an address");
  EXPECT_EQ(nonsense.Start(), EADDRNOTAVAIL);
}

}  // namespace
}  // namespace iec104
