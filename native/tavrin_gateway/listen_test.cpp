#include "tavrin_gateway/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin_gateway {
namespace {

TEST(GatewayListenTest, DescribeListenError) {
  EXPECT_EQ(DescribeListenError("127.0.0.1", 2404, 10048),
            "Could not listen on 127.0.0.1:2404. Another program uses this port. Close that "
            "program or choose another port.");
  EXPECT_EQ(DescribeListenError("10.1.2.3", 502, 10049),
            "Could not listen on 10.1.2.3:502: 10.1.2.3 is not an address of this PC now. If it "
            "is the gateway's own address on the Trevalinor Lab card, press Start again; "
            "otherwise choose another network.");
  EXPECT_EQ(DescribeListenError("127.0.0.1", 502, 10013),
            "Could not listen on 127.0.0.1:502: the system does not let programs use this port "
            "(another program holds it for itself, or the system keeps it reserved). Choose "
            "another port.");
  EXPECT_EQ(DescribeListenError("0.0.0.0", 1, 0),
            "Could not listen on 0.0.0.0:1 (error 0). Another program may use this port.");
}

TEST(GatewayListenTest, ProbeListen) {
  EXPECT_EQ(ProbeListen("localhost", 2404), 0);
  // A listener holds the port: the trial bind fails even with SO_REUSEADDR.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  EXPECT_EQ(ProbeListen("127.0.0.1", port), 10048);
  EXPECT_EQ(ProbeListen("192.0.2.77", port), 10049);  // not on this machine; nothing is sent
  ::close(fd);
  EXPECT_EQ(ProbeListen("127.0.0.1", port), 0);
}

}  // namespace
}  // namespace tavrin_gateway
