#include "platform/tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(TcpTableTest, ParsesListeningRows) {
  const char* text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0066 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 77 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0200007F:C350 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 99 1 0000000000000000 100 0 0 10 0\n"
      "   3: broken\n";
  auto rows = detail::ParseProcNetTCP(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "127.0.0.1");
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].address, "0.0.0.0");
  EXPECT_EQ(rows[1].port, 102);
}

TEST(TcpTableTest, FindsThisProcessAsHolderOfItsListener) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  bool found = false;
  for (const auto& l : TcpListeners()) {
    if (l.port == port && l.address == "127.0.0.1") {
      found = true;
      EXPECT_EQ(l.pid, static_cast<uint32_t>(getpid()));
    }
  }
  EXPECT_TRUE(found);
  close(fd);
  EXPECT_EQ(ProgramOf(static_cast<uint32_t>(getpid())), "platform_test");
  EXPECT_EQ(ProgramOf(0), "");
  EXPECT_EQ(ProgramOf(999999999), "");
}

}  // namespace
}  // namespace platform
