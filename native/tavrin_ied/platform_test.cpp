#include "tavrin_ied/platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "netio/clock.h"
#include "tavrin_ied/test_util.h"

namespace tavrin_ied {
namespace {

using std::chrono::milliseconds;

TEST(UdpInterfaceTest, ParseTable) {
  const goose::MacAddress mac{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
  auto ok = ParseUdpInterface("udp:41000:02A0B1C2D3E4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 41000);
  EXPECT_EQ(ok->mac, mac);
  ASSERT_TRUE(ParseUdpInterface("udp:1:02a0b1c2d3e4"));
  EXPECT_EQ(ParseUdpInterface("udp:65535:02a0b1c2d3e4")->mac, mac);
  EXPECT_EQ(InterfaceMacAddress("udp:41000:02A0B1C2D3E4"), mac);
  EXPECT_EQ(ParseUdpInterface("udp:041000:02A0B1C2D3E4")->port, 41000);
  for (const char* refused :
       {"udp:0:02A0B1C2D3E4", "udp:65536:02A0B1C2D3E4", "udp::02A0B1C2D3E4", "udp:41000:02A0B1C2D3",
        "udp:41000:02A0B1C2D3G4", "udp:41000:02A0B1C2D3E4F", "udp:4100a:02A0B1C2D3E4", "udp:41000",
        "udp:-1:02A0B1C2D3E4"}) {
    EXPECT_FALSE(ParseUdpInterface(refused)) << refused;
    EXPECT_EQ(InterfaceMacAddress(refused), goose::MacAddress{}) << refused;
    EXPECT_EQ(GooseUdpTransport::Open(refused), nullptr) << refused;
  }
  EXPECT_FALSE(ParseUdpInterface("UDP:41000:02A0B1C2D3E4"));
  // Not a number and not udp: no address at all.
  EXPECT_FALSE(InterfaceMacAddress("eth0"));
}

// A UDP socket on 127.0.0.1 that the test reads datagrams from.
class BusSocket {
 public:
  BusSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~BusSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The next datagram and the port it came from; empty after 2 s.
  std::vector<uint8_t> Receive(uint16_t* from_port = nullptr) {
    std::vector<uint8_t> buffer(2000);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    return buffer;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string UdpText(uint16_t port) { return "udp:" + std::to_string(port) + ":02A0B1C2D3E4"; }

TEST(GooseUdpTransportTest, OneDatagramPerFrameFromLoopback) {
  BusSocket bus;
  auto transport = GooseUdpTransport::Open(UdpText(bus.port()));
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->destination_port(), bus.port());
  EXPECT_EQ(transport->SourceAddress(), (goose::MacAddress{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}));
  const std::vector<uint8_t> small = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  const std::vector<uint8_t> large(1518, 0xAB);
  EXPECT_TRUE(transport->Send(small));
  EXPECT_TRUE(transport->Send(large));
  uint16_t from = 0;
  EXPECT_EQ(bus.Receive(&from), small);
  EXPECT_EQ(from, transport->local_port());
  EXPECT_EQ(bus.Receive(), large);
}

TEST(GooseUdpTransportTest, UnservedBusPortDisturbsNothing) {
  uint16_t unserved;
  {
    BusSocket gone;
    unserved = gone.port();
  }
  auto transport = GooseUdpTransport::Open(UdpText(unserved));
  ASSERT_NE(transport, nullptr);
  const std::vector<uint8_t> frame(64, 1);
  for (int k = 0; k < 3; ++k) transport->Send(frame);
  // Port-unreachable answers did not break the socket: later sends still succeed.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(transport->Send(frame));
}

TEST(EthernetTransportTest, UdpNeedsADestinationAndRunsTheHookPerFrame) {
  BusSocket bus;
  const goose::MacAddress destination{0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  EXPECT_EQ(OpenEthernetTransport(UdpText(bus.port()), nullptr), nullptr);
  EXPECT_EQ(OpenEthernetTransport("udp:0:02A0B1C2D3E4", &destination), nullptr);
  auto transport = OpenEthernetTransport(UdpText(bus.port()), &destination);
  ASSERT_NE(transport, nullptr);
  std::atomic<int> calls{0};
  SetSendHook([&calls] { ++calls; });
  const std::vector<uint8_t> frame(60, 7);
  transport->Send(frame);
  transport->Send(frame);
  SetSendHook(nullptr);
  transport->Send(frame);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(bus.Receive(), frame);
}

TEST(WaitModeTest, EachModeWaitsAsItShould) {
  test::Pipe pipe;
  netio::HandleSet set;
  set.Add(pipe.read_fd());
  auto waiter = SocketWaiter::Create();
  ASSERT_NE(waiter, nullptr);
  EXPECT_TRUE(waiter->has_high_resolution_timer());
  netio::HandleSet empty;
  EXPECT_EQ(WaitReady(empty, 0), -1);

  // Select: the caller's time-out.
  EXPECT_EQ(CurrentWaitMode(), WaitMode::kSelect);
  uint64_t t0 = netio::MonotonicMs();
  EXPECT_EQ(WaitReady(set, 30), 0);
  EXPECT_GE(netio::MonotonicMs() - t0, 29u);

  // Poll: never waits, whatever the time-out.
  SetPollWaitMode();
  EXPECT_EQ(CurrentWaitMode(), WaitMode::kPoll);
  t0 = netio::MonotonicMs();
  EXPECT_EQ(WaitReady(set, 5000), 0);
  EXPECT_LT(netio::MonotonicMs() - t0, 1000u);

  // Deadline: a passed deadline returns at once, a future one is waited for (the time-out
  // argument is ignored), and a wake from another thread ends the wait early.
  SetDeadlineWaitMode(waiter.get(), netio::NowNs() - 1000);
  EXPECT_EQ(CurrentWaitMode(), WaitMode::kDeadline);
  EXPECT_EQ(WaitReady(set, 5000), 0);
  SetDeadlineWaitMode(waiter.get(), netio::NowNs() + 20'000'000);
  t0 = netio::MonotonicMs();
  EXPECT_EQ(WaitReady(set, 0), 0);
  EXPECT_GE(netio::MonotonicMs() - t0, 19u);
  SetDeadlineWaitMode(waiter.get(), netio::NowNs() + 10'000'000'000);
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    waiter->Wake();
  });
  t0 = netio::MonotonicMs();
  EXPECT_EQ(WaitReady(set, 0), 0);
  EXPECT_LT(netio::MonotonicMs() - t0, 5000u);
  waker.join();
  // A readable descriptor ends it with its count.
  pipe.Write();
  EXPECT_EQ(WaitReady(set, 0), 1);
  // Deadline mode without a waiter is a plain wait.
  SetDeadlineWaitMode(nullptr, 0);
  EXPECT_EQ(WaitReady(set, 0), 1);

  // The mode belongs to the thread that set it.
  std::thread other([&] { EXPECT_EQ(CurrentWaitMode(), WaitMode::kSelect); });
  other.join();
  ClearWaitMode();
  EXPECT_EQ(CurrentWaitMode(), WaitMode::kSelect);
}

}  // namespace
}  // namespace tavrin_ied
