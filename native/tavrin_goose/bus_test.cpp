#include "tavrin_goose/bus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tavrin_goose {
namespace {

netio::Endpoint Loopback(const char* host, uint16_t port) {
  return netio::ParseEndpoint(host, port);
}

TEST(SenderCheck, TakesOnlyLoopbackSocketsOfTheOwnUser) {
  const std::filesystem::path table =
      std::filesystem::temp_directory_path() / ("goose_udp_" + std::to_string(::getpid()));
  {
    std::ofstream out(table);
    out << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode ref pointer drops\n"
        // 127.0.0.1:4000 of uid 1000, 0.0.0.0:4001 of uid 1000, 127.0.0.1:4002 of uid 0
        << "  1: 0100007F:0FA0 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 "
           "0 1 2 0000000000000000 0\n"
        << "  2: 00000000:0FA1 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 "
           "0 1 2 0000000000000000 0\n"
        << "  3: 0100007F:0FA2 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
           "0 1 2 0000000000000000 0\n"
        << "garbage\n";
  }
  SenderCheck check(table.string(), 1000);
  struct Case {
    const char* host;
    uint16_t port;
    bool accept;
  };
  const Case cases[] = {
      {"127.0.0.1", 4000, true},  {"127.0.0.1", 4001, true},  {"127.0.0.5", 4001, true},
      {"127.0.0.5", 4000, false}, {"127.0.0.1", 4002, false}, {"127.0.0.1", 4003, false},
      {"10.0.0.1", 4001, false},  {"::1", 4001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.Accept(Loopback(c.host, c.port), 0), c.accept) << c.host << ":" << c.port;
  }
  // Verdicts are kept for a while, then looked up again.
  std::filesystem::remove(table);
  EXPECT_TRUE(check.Accept(Loopback("127.0.0.1", 4000), 1'000'000'000));
  EXPECT_FALSE(check.Accept(Loopback("127.0.0.1", 4000), 10'000'000'000));
}

TEST(SenderCheck, KnowsTheProcessesOwnSocket) {
  netio::UdpSocket own = netio::UdpSocket::Bind(Loopback("127.0.0.1", 0));
  SenderCheck check;
  EXPECT_TRUE(check.Accept(Loopback("127.0.0.1", own.port()), 0));
  EXPECT_FALSE(
      SenderCheck("/proc/net/udp", ::geteuid() + 1).Accept(Loopback("127.0.0.1", own.port()), 0));
}

TEST(Bus, DeliversWithTheOriginByteAndStopsOnClose) {
  std::unique_ptr<Bus> bus = Bus::Listen();
  ASSERT_GT(bus->Port(), 0);
  const std::vector<uint8_t> frame(100, 0xAB);
  EXPECT_FALSE(bus->Deliver(kOriginApp, frame)) << "no inbox yet";
  for (int64_t port : {0, 65536, -5}) {
    try {
      bus->SetInbox(port);
      ADD_FAILURE() << port;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "inbox port is out of range");
    }
  }
  netio::UdpSocket inbox = netio::UdpSocket::Bind(Loopback("127.0.0.1", 0));
  bus->SetInbox(inbox.port());
  ASSERT_TRUE(bus->Deliver(kOriginWire, frame));
  pollfd p{inbox.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::vector<uint8_t> got(2000);
  ASSERT_EQ(inbox.ReceiveFrom(got), 101u);
  EXPECT_EQ(got[0], 0x01);
  EXPECT_EQ(got[1], 0xAB);

  // Datagrams are handed on as they came, empty ones too; Close ends the loop.
  std::vector<std::vector<uint8_t>> seen;
  std::atomic<int> count{0};
  std::thread runner([&] {
    bus->Run([&](std::vector<Bus::Datagram>& batch) {
      for (Bus::Datagram& d : batch) {
        EXPECT_EQ(d.from.port(), inbox.port());
        seen.push_back(std::move(d.frame));
        ++count;
      }
    });
  });
  const auto to = Loopback("127.0.0.1", bus->Port());
  ASSERT_TRUE(inbox.SendTo({}, to));
  ASSERT_TRUE(inbox.SendTo(frame, to));
  for (int k = 0; k < 10000 && count < 2; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bus->Close();
  runner.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].empty());
  EXPECT_EQ(seen[1], frame);
  EXPECT_FALSE(bus->Deliver(kOriginApp, frame)) << "nothing is sent after closing";
  std::vector<bool> delivered;
  const std::span<const uint8_t> one(frame);
  bus->DeliverMany(kOriginApp, std::span(&one, 1), delivered);
  EXPECT_EQ(delivered, std::vector<bool>{false});
}

}  // namespace
}  // namespace tavrin_goose
