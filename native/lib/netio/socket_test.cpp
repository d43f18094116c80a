/*
 * Runs the sockets, the handle set and the clocks against the real system, over loopback on ports
 * the system picks. Most socket tests start from Connected, which builds both ends on one thread.
 * Where the kernel may deliver an event a moment late, the tests wait on a HandleSet or retry a
 * bounded number of times instead of checking once.
 */
#include "netio/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "netio/clock.h"
#include "netio/error.h"
#include "netio/handle_set.h"

namespace netio {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: the client end and the accepted end.
struct Pair {
  // Kept open so that a test can still ask for its port.
  TcpListener listener;
  TcpSocket client;
  TcpSocket server;
};

// One thread is enough: the kernel completes the handshake into the listener's queue, so Connect
// returns before anyone calls Accept.
Pair Connected() {
  Pair p;
  p.listener = TcpListener::Listen(ParseEndpoint("127.0.0.1", 0));
  p.client = TcpSocket::Connect(p.listener.local(), 2000ms);
  HandleSet set;
  set.Add(p.listener);
  // Accept does not wait, so the listener must be readable first. EXPECT is used because ASSERT
  // cannot return from a function with a result.
  EXPECT_EQ(set.WaitReady(2000), 1);
  auto accepted = p.listener.Accept();
  EXPECT_TRUE(accepted.has_value());
  if (accepted) p.server = std::move(*accepted);
  return p;
}

TEST(TcpSocket, ConnectAcceptExchangeAndClose) {
  Pair p = Connected();
  ASSERT_TRUE(p.server.is_open());
  EXPECT_EQ(p.server.PeerText(), p.client.LocalText());
  EXPECT_EQ(p.client.PeerText(), "127.0.0.1:" + std::to_string(p.listener.local().port()));
  EXPECT_TRUE(p.client.SetKeepAlive(5, 2));

  uint8_t buf[16];
  EXPECT_EQ(p.server.Read(buf), 0);  // nothing waiting
  const uint8_t hello[] = {1, 2, 3};
  EXPECT_EQ(p.client.Write(hello), 3);
  HandleSet set;
  set.Add(p.server);
  ASSERT_EQ(set.WaitReady(2000), 1);
  EXPECT_TRUE(set.IsReadable(p.server.fd()));
  EXPECT_EQ(p.server.Read(buf), 3);
  EXPECT_EQ(buf[2], 3);

  p.client.Close();
  // The end of the stream counts as readable, so the wait returns for the close too.
  ASSERT_EQ(set.WaitReady(2000), 1);
  EXPECT_EQ(p.server.Read(buf), -1);  // peer closed
  // Writing to a closed peer fails (once its reset is in) instead of raising SIGPIPE.
  ssize_t rc = 0;
  // The first write may still return 3, as the kernel learns of the closed peer only from the
  // reset that answers it. Hence up to 100 tries, 1 ms apart.
  for (int i = 0; i < 100 && rc >= 0; ++i) {
    rc = p.server.Write(hello);
    if (rc >= 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rc, -1);
  // The client object is closed here, so Read fails before any system call.
  EXPECT_EQ(p.client.Read(buf), -1);
  p.client.Close();  // twice is harmless
}

TEST(TcpSocket, AcceptWithoutPendingConnectionGivesNothing) {
  TcpListener l = TcpListener::Listen(ParseEndpoint("127.0.0.1", 0));
  EXPECT_FALSE(l.Accept().has_value());
  EXPECT_NE(l.local().port(), 0);
  // The port is in use: a second listener on it without SO_REUSEPORT fails with kBind.
  try {
    TcpListener::Listen(l.local());
    ADD_FAILURE() << "second listener bound";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBind);
  }
}

TEST(TcpSocket, RefusedConnectReportsFailed) {
  uint16_t port;
  {
    // Closed at the end of the block, which leaves a port number that nobody listens on.
    TcpListener l = TcpListener::Listen(ParseEndpoint("127.0.0.1", 0));
    port = l.local().port();
  }
  TcpSocket s = TcpSocket::ConnectAsync(ParseEndpoint("127.0.0.1", port));
  ConnectState state = ConnectState::kConnecting;
  // The refusal may come at once or later, and both must end in kFailed; 200 rounds of 5 ms allow
  // about a second.
  for (int i = 0; i < 200 && state == ConnectState::kConnecting; ++i) {
    state = s.CheckConnect();
    if (state == ConnectState::kConnecting) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(state, ConnectState::kFailed);
  EXPECT_NE(s.connect_error(), 0);
  try {
    TcpSocket::Connect(ParseEndpoint("127.0.0.1", port), 1000ms);
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConnect);
  }
}

TEST(TcpSocket, BindsTheLocalAddressBeforeConnecting) {
  TcpListener l = TcpListener::Listen(ParseEndpoint("127.0.0.1", 0));
  Endpoint local = ParseEndpoint("127.0.0.1", 0);
  TcpSocket s = TcpSocket::Connect(l.local(), 2000ms, &local);
  // Only the address is compared, since port 0 left the port to the system.
  EXPECT_EQ(s.LocalText().rfind("127.0.0.1:", 0), 0u);
  // From a range reserved for documentation, so bind refuses it before any connect is tried.
  Endpoint foreign = ParseEndpoint("192.0.2.1", 0);  // not an address of this host
  try {
    TcpSocket::Connect(l.local(), 2000ms, &foreign);
    ADD_FAILURE() << "bound a foreign address";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBind);
  }
}

TEST(TcpSocket, PartialWriteSetsTheBacklogFlagOnce) {
  Pair p = Connected();
  // Clears what earlier tests in this process may have left in the shared flag.
  TakeSendBacklog();
  std::vector<uint8_t> chunk(1 << 20, 0x55);
  bool short_write = false;
  // The server never reads, so the buffers fill up and a write falls short. The limit is 64 chunks
  // of 1 MiB; a write that takes 0 counts as short too.
  for (int i = 0; i < 64 && !short_write; ++i) {
    ssize_t n = p.client.Write(chunk);
    ASSERT_GE(n, 0);
    short_write = static_cast<size_t>(n) < chunk.size();
  }
  ASSERT_TRUE(short_write);
  EXPECT_TRUE(TakeSendBacklog());
  EXPECT_FALSE(TakeSendBacklog());
}

TEST(HandleSet, LimitsDuplicatesAndEmptySet) {
  HandleSet set;
  EXPECT_EQ(set.WaitReady(1000), -1);  // empty: at once
  EXPECT_FALSE(set.Add(-1));
  std::vector<int> fds;
  // Each dup gives a new valid number, one more than the set can hold.
  for (size_t i = 0; i < HandleSet::kMaxHandles + 1; ++i) fds.push_back(dup(0));
  for (size_t i = 0; i < HandleSet::kMaxHandles; ++i) EXPECT_TRUE(set.Add(fds[i]));
  EXPECT_FALSE(set.Add(fds[0]));
  EXPECT_FALSE(set.Add(fds.back()));
  // The refused adds have left the size as it was.
  EXPECT_EQ(set.size(), HandleSet::kMaxHandles);
  EXPECT_GE(set.highest(), fds[HandleSet::kMaxHandles - 1]);
  for (int fd : fds) close(fd);
}

TEST(HandleSet, TimeoutAndWakeFromAnotherThread) {
  Pair p = Connected();
  HandleSet set;
  set.Add(p.server);
  Wakeup wake;
  uint64_t t0 = MonotonicNs();
  EXPECT_EQ(set.WaitReady(20ms, &wake), 0);
  // 20,000,000 ns are the 20 ms asked for: the wait must not end early.
  EXPECT_GE(MonotonicNs() - t0, 20000000u);

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    wake.Wake();
  });
  t0 = MonotonicNs();
  EXPECT_EQ(set.WaitReady(10s, &wake), 0);
  // A wake and a timeout both return 0, so only the time tells them apart: well under the 10 s
  // limit means the wake ended the wait.
  EXPECT_LT(MonotonicNs() - t0, 5000000000u);
  waker.join();
  EXPECT_FALSE(wake.Drain());  // the wait consumed it

  // A readable socket and a wake together count the socket only.
  const uint8_t b[] = {7};
  p.client.Write(b);
  // The octet is in first (a busy kernel may hand it over on loopback a moment later).
  ASSERT_EQ(set.WaitReady(2000), 1);
  // The wake is already pending when the wait starts, so both are ready together and the result
  // must be 1, not 2.
  wake.Wake();
  EXPECT_EQ(set.WaitReady(1s, &wake), 1);
}

TEST(Clock, MillisecondsAndNanosecondsAgree) {
  uint64_t ms = NowMs();
  uint64_t ns = NowNs();
  // The milliseconds are read first, so they cannot be ahead of the nanoseconds. The next check
  // relies on this, as its unsigned difference would wrap below zero; its 5 ms leave room for a
  // pause between the two reads.
  EXPECT_LE(ms, ns / 1000000);
  EXPECT_LE(ns / 1000000 - ms, 5u);
  EXPECT_GT(ms, 1600000000000u);  // after 2020
  uint64_t m0 = MonotonicMs();
  EXPECT_LE(m0, MonotonicNs() / 1000000);
}

}  // namespace
}  // namespace netio
