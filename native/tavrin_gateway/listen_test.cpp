#include "tavrin_gateway/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin_gateway {
namespace {

TEST(GatewayListenTest, DescribeListenError) {
  const std::string in_use =
      ". Another program uses this port. Close that program or choose another port.";
  const std::string refused =
      ": the system does not let programs use this port (another program holds it for itself, "
      "or the system keeps it reserved). Choose another port.";
  const std::string other = "). Another program may use this port.";
  struct Case {
    std::string address;
    int32_t port;
    int sys_errno;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1", 2404, EADDRINUSE, "Could not listen on 127.0.0.1:2404" + in_use},
      {"10.1.2.3", 502, EADDRNOTAVAIL,
       "Could not listen on 10.1.2.3:502: 10.1.2.3 is not an address of this PC now. If it is "
       "the gateway's own address on the Trevalinor Lab card, press Start again; otherwise "
       "choose another network."},
      {"127.0.0.1", 502, EACCES, "Could not listen on 127.0.0.1:502" + refused},
      {"127.0.0.1", 20000, EPERM, "Could not listen on 127.0.0.1:20000" + refused},
      {"0.0.0.0", 1, 0, "Could not listen on 0.0.0.0:1 (error 0" + other},
      // Every other failure in this system's own words, never another system's number.
      {"127.0.0.1", 2404, EINVAL, "Could not listen on 127.0.0.1:2404 (Invalid argument" + other},
      {"127.0.0.1", 2404, EMFILE,
       "Could not listen on 127.0.0.1:2404 (Too many open files" + other},
      {"127.0.0.1", 2404, ENOBUFS,
       "Could not listen on 127.0.0.1:2404 (No buffer space available" + other},
      {"10.0.0.1", 502, ENETUNREACH,
       "Could not listen on 10.0.0.1:502 (Network is unreachable" + other},
      {"127.0.0.1", 2404, EAFNOSUPPORT,
       "Could not listen on 127.0.0.1:2404 (Address family not supported by protocol" + other},
      {"127.0.0.1", 2404, 4242, "Could not listen on 127.0.0.1:2404 (Unknown error 4242" + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sys_errno);
    const std::string text = DescribeListenError(c.address, c.port, c.sys_errno);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("error 100"), std::string::npos);
  }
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
  EXPECT_EQ(ProbeListen("127.0.0.1", port), EADDRINUSE);
  EXPECT_EQ(ProbeListen("192.0.2.77", port),
            EADDRNOTAVAIL);  // not on this machine; nothing is sent
  ::close(fd);
  EXPECT_EQ(ProbeListen("127.0.0.1", port), 0);
}

}  // namespace
}  // namespace tavrin_gateway
