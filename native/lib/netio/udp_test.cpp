#include "netio/udp.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "netio/error.h"

namespace netio {
namespace {

std::optional<size_t> ReceiveWaiting(UdpSocket& socket, std::vector<uint8_t>& buffer,
                                     Endpoint* from) {
  pollfd p{socket.fd(), POLLIN, 0};
  ::poll(&p, 1, 10000);
  return socket.ReceiveFrom(buffer, from);
}

TEST(UdpSocket, SendsHeadAndBodyAsOneDatagramAndNamesTheSender) {
  UdpSocket a = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  UdpSocket b = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  ASSERT_NE(a.port(), 0);
  std::vector<uint8_t> buffer(16);
  EXPECT_FALSE(b.ReceiveFrom(buffer)) << "nothing waits yet";

  const uint8_t head[] = {0x01};
  const uint8_t body[] = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(a.SendTo(head, body, ParseEndpoint("127.0.0.1", b.port())));
  Endpoint from;
  ASSERT_EQ(ReceiveWaiting(b, buffer, &from), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4),
            (std::vector<uint8_t>{0x01, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(from.ToString(), "127.0.0.1:" + std::to_string(a.port()));

  // An empty datagram is one too; a longer one is cut to the buffer.
  ASSERT_TRUE(a.SendTo({}, ParseEndpoint("127.0.0.1", b.port())));
  EXPECT_EQ(ReceiveWaiting(b, buffer, nullptr), 0u);
  const std::vector<uint8_t> large(100, 7);
  ASSERT_TRUE(a.SendTo(large, ParseEndpoint("127.0.0.1", b.port())));
  EXPECT_EQ(ReceiveWaiting(b, buffer, nullptr), buffer.size());

  const UdpSocket::BufferSizes sizes = a.SetBuffers(1 << 20);
  EXPECT_GT(sizes.receive, 0);
  EXPECT_GT(sizes.send, 0);
  a.Close();
  EXPECT_EQ(a.port(), 0);
}

TEST(UdpSocket, SendsAndReceivesMany) {
  UdpSocket a = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  UdpSocket b = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  std::vector<std::vector<uint8_t>> bodies;
  for (uint8_t k = 0; k < 100; ++k) bodies.push_back(std::vector<uint8_t>(k, k));
  const uint8_t head[] = {0x07};
  std::vector<UdpSocket::Outgoing> out;
  for (const auto& body : bodies) out.push_back({head, body});
  ASSERT_EQ(a.SendMany(out, ParseEndpoint("127.0.0.1", b.port())), 100u);

  std::vector<std::vector<uint8_t>> buffers(40, std::vector<uint8_t>(200));
  std::vector<UdpSocket::Received> in;
  for (auto& buffer : buffers) in.push_back({buffer, 0, {}});
  size_t seen = 0;
  for (int round = 0; round < 100 && seen < 100; ++round) {
    pollfd p{b.fd(), POLLIN, 0};
    ::poll(&p, 1, 10000);
    const size_t n = b.ReceiveMany(in);
    ASSERT_LE(n, in.size());
    for (size_t k = 0; k < n; ++k, ++seen) {
      ASSERT_EQ(in[k].size, seen + 1) << seen;
      EXPECT_EQ(in[k].buffer[0], 0x07);
      EXPECT_EQ(in[k].from.port(), a.port());
    }
  }
  EXPECT_EQ(seen, 100u);
  EXPECT_EQ(b.ReceiveMany(in), 0u) << "nothing waits";
}

// A receive that holds a segmented message is cut into its datagrams: all of the segment
// length but the last, which may be shorter; a plain one (segment 0), empty or not, is itself.
TEST(UdpSocket, ForEachDatagramCutsASegmentedReceive) {
  struct Case {
    size_t size, segment;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
      {0, 0, {0}}, {7, 0, {7}}, {12, 4, {4, 4, 4}}, {10, 4, {4, 4, 2}}, {5, 4, {4, 1}},
  };
  std::vector<uint8_t> buffer(12);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    const UdpSocket::Received r{buffer, c.size, {}, c.segment};
    std::vector<size_t> lengths;
    size_t next = 0;
    UdpSocket::ForEachDatagram(r, [&](std::span<const uint8_t> datagram) {
      lengths.push_back(datagram.size());
      if (!datagram.empty()) {
        EXPECT_EQ(datagram[0], next) << c.size << "/" << c.segment;
      }
      next += datagram.size();
    });
    EXPECT_EQ(lengths, c.lengths) << c.size << "/" << c.segment;
  }
  // Plain datagrams to a socket that takes segmented messages come one a receive, as before.
  UdpSocket a = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  UdpSocket b = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  ASSERT_TRUE(b.ReceiveSegmented());
  const std::vector<uint8_t> body(100, 0x42);
  ASSERT_TRUE(a.SendTo(body, ParseEndpoint("127.0.0.1", b.port())));
  ASSERT_TRUE(a.SendTo(body, ParseEndpoint("127.0.0.1", b.port())));
  std::vector<uint8_t> space(1000);
  UdpSocket::Received in[1] = {{space, 0, {}, 7}};
  for (int k = 0; k < 2; ++k) {
    pollfd p{b.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(b.ReceiveMany(in), 1u);
    EXPECT_EQ(in[0].size, 100u);
    EXPECT_EQ(in[0].segment, 0u);
  }
}

TEST(UdpSocket, BindingATakenPortFails) {
  UdpSocket a = UdpSocket::Bind(ParseEndpoint("127.0.0.1", 0));
  try {
    UdpSocket::Bind(ParseEndpoint("127.0.0.1", a.port()));
    FAIL() << "bound twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBind);
    EXPECT_NE(std::string(e.what()).find("cannot bind 127.0.0.1:"), std::string::npos);
  }
}

}  // namespace
}  // namespace netio
