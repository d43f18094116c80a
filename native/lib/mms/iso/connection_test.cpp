// Client and server connections over loopback TCP, and peers that misbehave.
#include "mms/iso/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <thread>

#include "asn1/writer.h"
#include "mms/iso/error.h"
#include "netio/error.h"

namespace mms::iso {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Pdu(uint32_t tag, size_t payload) {
  asn1::Writer w;
  w.Constructed(asn1::Context(tag, true),
                [&] { w.OctetString(asn1::Context(1), Bytes(payload, 7)); });
  return w.Take();
}

enum class Mode { kEcho, kRefuse, kGarbageAfterAccept, kCloseOnData };

// A threadless-style server loop on its own thread: waits on a handle set, feeds the ready
// connections and answers as `mode` says. Counts the connections it dropped for bad input.
class TestServer {
 public:
  explicit TestServer(Mode mode) : mode_(mode) {
    listener_ = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    wake_.Wake();
    thread_.join();
  }
  netio::Endpoint endpoint() const { return listener_.local(); }
  int dropped() const { return dropped_; }
  int served() const { return served_; }

 private:
  void Loop() {
    std::list<ServerConnection> conns;
    while (!stop_) {
      netio::HandleSet set;
      set.Add(listener_);
      for (auto& c : conns) set.Add(c.fd());
      set.WaitReady(50ms, &wake_);
      if (set.IsReadable(listener_.fd())) {
        while (auto s = listener_.Accept()) conns.emplace_back(std::move(*s));
      }
      for (auto it = conns.begin(); it != conns.end();) {
        bool drop = false;
        if (set.IsReadable(it->fd())) {
          try {
            for (const Event& e : it->OnReadable()) Answer(*it, e);
          } catch (const IsoError&) {
            ++dropped_;
            drop = true;
          }
        }
        it->Flush();
        if (drop || it->finished()) {
          it->Close();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void Answer(ServerConnection& c, const Event& e) {
    switch (e.type) {
      case EventType::kConnectIndication:
        if (mode_ == Mode::kRefuse) {
          c.Refuse(Pdu(10, 2));
        } else {
          c.Accept(Pdu(9, 4));
          ++served_;
        }
        if (mode_ == Mode::kGarbageAfterAccept) {
          const uint8_t junk[] = {0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x77, 0x77};
          (void)::send(c.fd(), junk, sizeof junk, MSG_NOSIGNAL);
        }
        break;
      case EventType::kData:
        if (mode_ == Mode::kCloseOnData) {
          c.Close();
          return;
        }
        c.Send(e.data);
        break;
      case EventType::kReleaseIndication:
        c.AcceptRelease();
        break;
      default:
        break;
    }
  }

  Mode mode_;
  netio::TcpListener listener_;
  netio::Wakeup wake_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, served_{0};
  std::thread thread_;
};

// Waits for the next events, at most a few seconds.
std::vector<Event> Next(ClientConnection& c) {
  for (int i = 0; i < 50; ++i) {
    auto events = c.Receive(100ms);
    if (!events.empty()) return events;
  }
  ADD_FAILURE() << "no events";
  return {};
}

TEST(Connection, AssociateEchoAndRelease) {
  TestServer server(Mode::kEcho);
  ClientConnection c;
  ClientOptions opts;
  opts.local = netio::ParseEndpoint("127.0.0.1", 0);
  Bytes response = c.Connect(server.endpoint(), Pdu(8, 3), opts);
  EXPECT_EQ(response, Pdu(9, 4));
  EXPECT_EQ(c.state(), AssociationState::kAssociated);
  EXPECT_EQ(c.peer_text(), server.endpoint().ToString());
  EXPECT_EQ(c.local_text().rfind("127.0.0.1:", 0), 0u);

  for (size_t size : {1u, 5000u, 100000u}) {
    Bytes pdu = Pdu(0, size);
    c.Send(pdu);
    auto events = Next(c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::kData);
    EXPECT_EQ(events[0].data, pdu);
  }
  c.Release();
  auto events = Next(c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EventType::kReleaseConfirm);
  EXPECT_FALSE(c.is_open());
  EXPECT_TRUE(c.Receive(10ms).empty());  // the end is reported once
  EXPECT_THROW(c.Send(Pdu(0, 1)), IsoError);
}

TEST(Connection, ConnectFailures) {
  uint16_t closed_port;
  {
    auto l = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
    closed_port = l.local().port();
  }
  ClientConnection c;
  try {
    c.Connect(netio::ParseEndpoint("127.0.0.1", closed_port), Pdu(8, 1));
    ADD_FAILURE() << "connected to a closed port";
  } catch (const netio::Error& e) {
    EXPECT_EQ(e.kind(), netio::ErrorKind::kConnect);
  }

  // A listener that never answers: TCP connects, the association times out.
  auto silent = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  ClientOptions opts;
  opts.connect_timeout = 200ms;
  try {
    c.Connect(silent.local(), Pdu(8, 1), opts);
    ADD_FAILURE() << "associated with a silent peer";
  } catch (const IsoError& e) {
    EXPECT_EQ(e.kind(), IsoErrorKind::kTimeout);
  }
  EXPECT_FALSE(c.is_open());

  TestServer refusing(Mode::kRefuse);
  try {
    c.Connect(refusing.endpoint(), Pdu(8, 1));
    ADD_FAILURE() << "associated with a refusing peer";
  } catch (const IsoError& e) {
    EXPECT_EQ(e.kind(), IsoErrorKind::kRefused);
    EXPECT_EQ(c.refusal_pdu(), Pdu(10, 2));
  }
}

TEST(Connection, ClientSurvivesGarbageAndLostPeers) {
  {
    TestServer server(Mode::kGarbageAfterAccept);
    ClientConnection c;
    // The junk may arrive with the accept or after it.
    EXPECT_THROW(
        {
          c.Connect(server.endpoint(), Pdu(8, 1));
          for (int i = 0; i < 50; ++i) c.Receive(100ms);
        },
        IsoError);
    EXPECT_FALSE(c.is_open());
  }
  {
    TestServer server(Mode::kCloseOnData);
    ClientConnection c;
    c.Connect(server.endpoint(), Pdu(8, 1));
    c.Send(Pdu(0, 10));
    auto events = Next(c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::kDisconnect);
    EXPECT_THROW(c.Send(Pdu(0, 1)), IsoError);
  }
}

TEST(Connection, InterruptAndCloseEndAWait) {
  TestServer server(Mode::kEcho);
  ClientConnection c;
  c.Connect(server.endpoint(), Pdu(8, 1));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    c.Interrupt();
    std::this_thread::sleep_for(30ms);
    c.Close();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.Receive(10s).empty());  // interrupted
  auto events = c.Receive(10s);         // closed
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EventType::kDisconnect);
}

TEST(Connection, ServerDropsBadPeersAndKeepsServing) {
  TestServer server(Mode::kEcho);
  const std::vector<Bytes> attacks = {
      {0x47, 0x45, 0x54, 0x20, 0x2F, 0x20, 0x48, 0x54, 0x54, 0x50},  // not TPKT at all
      {0x04, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80},                    // TPKT version 4
      {0x03, 0x00, 0x00, 0x02},                                      // length below 7
      {0x03, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x01},              // data before CR
  };
  for (const auto& bytes : attacks) {
    auto s = netio::TcpSocket::Connect(server.endpoint(), 2000ms);
    ASSERT_EQ(s.Write(bytes), static_cast<ssize_t>(bytes.size()));
    // The server drops the connection: we read its end.
    netio::HandleSet set;
    set.Add(s);
    uint8_t buf[64];
    ssize_t n = 0;
    for (int i = 0; i < 40 && n >= 0; ++i) {
      if (set.WaitReady(100) > 0) n = s.Read(buf);
    }
    EXPECT_EQ(n, -1);
  }
  // A truncated packet followed by a disconnect mid-request.
  {
    auto s = netio::TcpSocket::Connect(server.endpoint(), 2000ms);
    const uint8_t part[] = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0};
    s.Write(part);
  }
  EXPECT_GE(server.dropped(), 3);
  ClientConnection c;
  EXPECT_EQ(c.Connect(server.endpoint(), Pdu(8, 1)), Pdu(9, 4));
  c.Send(Pdu(0, 3));
  EXPECT_EQ(Next(c)[0].data, Pdu(0, 3));
}

}  // namespace
}  // namespace mms::iso
