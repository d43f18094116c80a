#include "tavrin_goose/bus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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

// Senders whose verdicts run out together are checked against one reading of the table; a
// sender that reading does not hold makes a new one.
TEST(SenderCheck, OneReadingServesEverySenderItHolds) {
  const std::filesystem::path table =
      std::filesystem::temp_directory_path() / ("goose_udp_one_" + std::to_string(::getpid()));
  auto write = [&](const char* lines) {
    std::ofstream(table) << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode ref pointer drops\n"
                         << lines;
  };
  // 127.0.0.1:4000 and 127.0.0.1:4001 of uid 7.
  write(
      "  1: 0100007F:0FA0 00000000:0000 07 00000000:00000000 00:00000000 00000000  7 0 1 2 0 0\n"
      "  2: 0100007F:0FA1 00000000:0000 07 00000000:00000000 00:00000000 00000000  7 0 1 2 0 0\n");
  SenderCheck check(table.string(), 7);
  EXPECT_TRUE(check.Accept(Loopback("127.0.0.1", 4000), 0));
  std::filesystem::remove(table);
  // 4001 is first seen later, but the reading is fresh and holds it.
  EXPECT_TRUE(check.Accept(Loopback("127.0.0.1", 4001), 1'000'000'000));
  // 4002 is not in it: the table is read again (and is gone now).
  EXPECT_FALSE(check.Accept(Loopback("127.0.0.1", 4002), 1'000'000'000));
  write(
      "  1: 0100007F:0FA2 00000000:0000 07 00000000:00000000 00:00000000 00000000  7 0 1 2 0 0\n");
  EXPECT_FALSE(check.Accept(Loopback("127.0.0.1", 4002), 2'000'000'000)) << "verdict kept";
  EXPECT_TRUE(check.Accept(Loopback("127.0.0.1", 4002), 7'000'000'000));
  EXPECT_FALSE(check.Accept(Loopback("127.0.0.1", 4000), 7'000'000'000));
  std::filesystem::remove(table);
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
        seen.emplace_back(d.frame.begin(), d.frame.end());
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

// A batch reaches the inbox as one datagram per frame, in order and byte for byte, whether the
// frames share a length (sent as one segmented message) or not, and whether the inbox lets the
// system split a segmented message or takes it whole and splits it itself.
TEST(Bus, DeliverManyKeepsEveryFrameApartAndInOrder) {
  std::vector<std::vector<uint8_t>> frames;
  const size_t sizes[] = {300, 300, 300, 200, 300, 0, 1500, 1500, 9000, 300};
  for (size_t size : sizes) {
    frames.emplace_back(size);
    for (size_t i = 0; i < size; ++i) frames.back()[i] = static_cast<uint8_t>(frames.size() + i);
  }
  for (int k = 0; k < 70; ++k) frames.push_back(frames[0]);  // more than one system call holds
  const std::vector<std::span<const uint8_t>> views(frames.begin(), frames.end());
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "inbox takes segmented messages whole" : "system splits");
    std::unique_ptr<Bus> bus = Bus::Listen();
    netio::UdpSocket inbox = netio::UdpSocket::Bind(Loopback("127.0.0.1", 0));
    inbox.SetBuffers(4 * 1024 * 1024);
    if (whole) {
      ASSERT_TRUE(inbox.ReceiveSegmented());
    }
    bus->SetInbox(inbox.port());
    std::vector<bool> delivered;
    bus->DeliverMany(kOriginApp, views, delivered);
    EXPECT_EQ(delivered, std::vector<bool>(frames.size(), true));
    std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(70000));
    std::vector<netio::UdpSocket::Received> received;
    for (auto& buffer : buffers) received.push_back({buffer, 0, {}, 0});
    std::vector<std::vector<uint8_t>> got;
    bool several = false;  // whether one receive held several datagrams
    while (got.size() < frames.size()) {
      pollfd p{inbox.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << got.size();
      const size_t n = inbox.ReceiveMany(received);
      for (size_t k = 0; k < n; ++k) {
        several = several || received[k].segment != 0;
        netio::UdpSocket::ForEachDatagram(received[k], [&](std::span<const uint8_t> datagram) {
          got.emplace_back(datagram.begin(), datagram.end());
        });
      }
    }
    EXPECT_EQ(several, whole);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      ASSERT_EQ(got[k].size(), frames[k].size() + 1) << k;
      EXPECT_EQ(got[k][0], kOriginApp);
      EXPECT_TRUE(std::equal(frames[k].begin(), frames[k].end(), got[k].begin() + 1)) << k;
    }
    pollfd p{inbox.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "nothing more";
  }
}

}  // namespace
}  // namespace tavrin_goose
