// The "is using it" sentence for a port this test holds, checked against the listener table
// that ss reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "runtime/run/endpoints.h"

namespace runtime {
namespace {

// Runs the command through the shell and returns what it wrote to stdout. The result is empty when
// popen fails as well as when the command prints nothing, so callers treat both alike.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(EndpointsPeer, HeldPortNamesItsProgramAndPidAsSsShows) {
  if (Output("command -v ss").empty()) GTEST_SKIP() << "ss is missing";
  const std::string host = "127.91.24.3";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed struct leaves the port at 0, so bind lets the system pick a free one; getsockname
  // below writes the chosen port back into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);

  const std::string table = Output("ss -ltnpH 'sport = :" + std::to_string(port) + "' 2>/dev/null");
  std::smatch m;
  // An entry such as ("prog",pid=321,fd=3) gives m[1] = prog and m[2] = 321.
  if (!std::regex_search(table, m, std::regex(R"re(\(\("([^"]+)",pid=(\d+),)re"))) {
    ::close(fd);
    GTEST_SKIP() << "ss shows no process (no right to see it): " << table;
  }
  // The ss filter names the port but no address, so the pid proves that the row is this test's own
  // listener.
  ASSERT_EQ(std::stoi(m[2].str()), ::getpid()) << table;
  const std::string program = m[1].str();

  const std::error_code err = BindTest(host, port);
  ASSERT_EQ(err.value(), EADDRINUSE);
  const ListenFailure f = ListenProblem("F", host, port, err);
  const std::string ep = host + ":" + std::to_string(port);
  // ss prints the process name, which may be cut short; the sentence has the program's file
  // name, which starts with it.
  const std::regex want("F cannot listen on " + ep + " because (" + program +
                        "[^ ]*) \\(process " + std::to_string(::getpid()) +
                        "\\) is using it \\(\\[Errno 98\\] Address already in use\\)\\. Close "
                        "that program or change the port\\.");
  // got keeps iterators into the message held by f, so f has to outlive it.
  std::smatch got;
  EXPECT_TRUE(std::regex_match(f.message(), got, want)) << f.message() << "\n" << table;
  EXPECT_EQ(f.event()->Get("holder_pid")->AsInt(), ::getpid());
  EXPECT_EQ(f.event()->Get("holder_address")->AsString(), host);
  EXPECT_EQ(f.event()->Get("holder_program")->AsString(), got[1].str());
  ::close(fd);
  // An empty error code means the bind worked: closing the listener was enough to free the port.
  EXPECT_FALSE(BindTest(host, port));
}

}  // namespace
}  // namespace runtime
