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
