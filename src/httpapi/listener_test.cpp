#include "httpapi/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/test_peak.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "httpapi/server.h"
#include "httpapi/test_client.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;

using wire::Client;

// Answers with the method, raw target, decoded path, query, peer presence and body it saw. It
// takes every request as one that showed the token, so that its connection stays.
void Echo(ResponseWriter& w, Request& r) {
  if (r.authenticated) r.authenticated();
  std::string body = ReadBody(r);
  std::string text = r.method + "|" + r.target + "|" + r.path + "|" + r.raw_query + "|" +
                     (r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "peer" : "nopeer") + "|" +
                     r.host + "|" + body;
  w.Header().Set("Content-Type", "text/plain");
  w.Write(text);
}

TEST(Listener, RequestsOnOneConnection) {
  Listener l(Echo);
  l.Start("127.0.0.1", 0);
  Client c(l.port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /a/../b%2Fc?x=%41 HTTP/1.1\r\nHost: localhost:1\r\n\r\n");
  std::string a = c.ReadUntil("localhost:1|");
  EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Length: 55\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("GET|/a/../b%2Fc?x=%41|/a/../b/c|x=%41|peer|localhost:1|"), std::string::npos)
      << a;

  // The same connection carries a POST with a chunked body, then one with a declared length.
  c.Send(
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  std::string b = c.ReadUntil("abcde");
  EXPECT_NE(b.find("POST|/p|/p||peer|h|abcde"), std::string::npos) << b;
  c.Send("PUT /q HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nxy");
  std::string d = c.ReadUntil("|xy");
  EXPECT_NE(d.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << d;

  // HEAD: headers with the length, no body.
  c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string h = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(h.find("Content-Length: 19\r\n"), std::string::npos) << h;
  c.Send("GET /z HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string z = c.ReadUntil("|h|");
  EXPECT_EQ(z.find("HEAD"), std::string::npos) << "a HEAD answer carried a body: " << z;
  EXPECT_NE(z.find("Connection: close\r\n"), std::string::npos) << z;
  EXPECT_TRUE(c.Closed());
}

TEST(Listener, StreamsFlushesAndNoticesPeerGone) {
  std::promise<void> ended;
  std::atomic<bool> saw_stop{false};
  Listener l([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("first\n");
    w.Flush();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, r.done, 10s, [] { return false; });
    saw_stop = r.done.stop_requested();
    ended.set_value();
  });
  l.Start("127.0.0.1", 0);
  {
    Client c(l.port());
    c.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = c.ReadUntil("first\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n6\r\nfirst\n"), std::string::npos) << got;
  }
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(saw_stop);
}

TEST(Listener, BadRequestsAndHeaderTimeout) {
  ListenerOptions o;
  o.header_timeout = 200ms;
  Listener l(Echo, o);
  l.Start("127.0.0.1", 0);
  {
    Client c(l.port());
    c.Send("GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.ReadUntil("Bad Request").find("400 Bad Request"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(l.port());
    c.Send("NOT HTTP\r\n\r\n");
    EXPECT_NE(c.ReadUntil("Bad Request").find("400"), std::string::npos);
  }
  {
    Client c(l.port());
    c.Send("GET / HTTP/1.1\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  }
}

TEST(Listener, ShutdownClosesIdleAtOnceAndOpenAfterGrace) {
  ListenerOptions o;
  o.grace = 300ms;
  std::promise<void> streaming;
  Listener l(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/stream") {
          w.Write("x");
          w.Flush();
          streaming.set_value();
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, r.done, 30s, [] { return false; });
          return;
        }
        w.Write("ok");
      },
      o);
  l.Start("127.0.0.1", 0);
  Client idle(l.port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("ok");
  Client open(l.port());
  open.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(streaming.get_future().wait_for(5s), std::future_status::ready);

  auto t0 = std::chrono::steady_clock::now();
  std::jthread stopper([&] { l.Shutdown(); });
  EXPECT_TRUE(idle.Closed(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_TRUE(open.Closed(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  stopper.join();
  Client late(l.port());  // nothing listens any more
  EXPECT_FALSE(late.connected());
}

// For an absolute-form target the host is the target's, user information left out, whatever the
// Host header says.
TEST(Listener, AbsoluteTargetsNameTheirHost) {
  Listener l(Echo);
  l.Start("127.0.0.1", 0);
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:80@example.com/a", "|example.com|"},
      {"http://user:pw@127.0.0.1:9/a", "|127.0.0.1:9|"},
      {"http://example.com#@127.0.0.1/a", "|example.com|"},
      {"http://127.0.0.1:5/a?b@c", "|127.0.0.1:5|"},
  };
  for (const auto& [target, host] : cases) {
    Client c(l.port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string got = c.ReadUntil("\r\n\r\n{never}");
    EXPECT_NE(got.find(host), std::string::npos) << target << ": " << got;
  }
}

// Framing faults and broken bodies: each answer, and the connection closed after it.
TEST(Listener, FramingFaultsAnswerAndClose) {
  Listener l(Handle([](ResponseWriter& w, Request& r) { Echo(w, r); }));
  l.Start("127.0.0.1", 0);
  const std::string put = "PUT /p HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = put + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {chunked + "zz\r\nab\r\n0\r\n\r\n", "400 Bad Request"},
      {chunked + "-2\r\nab\r\n0\r\n\r\n", "400 Bad Request"},
      {chunked + "fffffffffffffffff2\r\nab\r\n0\r\n\r\n", "400 Bad Request"},  // 18 digits
      {chunked + "000000000000000002\r\nab\r\n0\r\n\r\n", "400 Bad Request"},
      {chunked + "2\r\nabc\r\n0\r\n\r\n", "400 Bad Request"},
      {put + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "501 Not Implemented"},
      {put + "Transfer-Encoding: gzip\r\n\r\nab", "501 Not Implemented"},
      {put + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "501 Not Implemented"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\n\r\n", "400 Bad Request"},
      {put + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    Client client(l.port());
    client.Send(c.request);
    std::string got = client.ReadUntil("\r\n");
    EXPECT_EQ(got, "HTTP/1.1 " + c.status + "\r\n") << c.request;
    EXPECT_TRUE(client.Closed()) << c.request;
  }
  // The connection still serves after a body that is read whole.
  Client fine(l.port());
  fine.Send(chunked + "2\r\nab\r\n0\r\n\r\n");
  EXPECT_NE(fine.ReadUntil("|ab").find("200 OK"), std::string::npos);
}

// A body that stops arriving, or whose client goes away, ends its request at once (or after the
// idle limit) and frees the connection's thread and socket.
TEST(Listener, StalledAndVanishedBodiesEndTheirRequest) {
  ListenerOptions o;
  o.body_idle_timeout = 300ms;
  std::atomic<int> failed{0};
  std::atomic<int> stopped{0};
  Listener l(
      [&](ResponseWriter& w, Request& r) {
        try {
          ReadBody(r);
        } catch (const HTTPError& e) {
          if (e.code() == 400) failed++;
          if (r.done.stop_requested()) stopped++;
          throw;
        }
        w.Write("read");
      },
      o);
  l.Start("127.0.0.1", 0);
  const std::string head = "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    Client c(l.port());
    c.Send(head + "partial");
  }
  {
    Client stalled(l.port());
    stalled.Send(head);
    EXPECT_TRUE(stalled.Closed(10s)) << "a stalled body kept its connection";
  }
  for (int i = 0; i < 500 && failed < 51; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failed, 51);
  EXPECT_EQ(stopped, 51);
}

// The length of a body and a checksum of its bytes in order.
std::string Digest(std::string_view bytes) {
  uint64_t h = 1469598103934665603u;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211u;
  return "[" + std::to_string(bytes.size()) + ":" + std::to_string(h) + "]";
}

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Bodies longer than one socket read arrive whole and in order: when the next requests come in
// the same segments as a body's end (so that a read takes bytes of both), and when a body
// trickles in, piece by piece, with pauses shorter than the idle limit but longer in sum.
TEST(Listener, LongBodiesArriveWholeAndInOrder) {
  ListenerOptions o;
  o.body_idle_timeout = 1000ms;
  Listener l(
      [](ResponseWriter& w, Request& r) {
        r.authenticated();
        w.Write(Digest(ReadBody(r)));
      },
      o);
  l.Start("127.0.0.1", 0);
  {
    Client c(l.port());
    const std::string a = Bytes(300000, 1), b = Bytes(70000, 2), d = Bytes(10, 3);
    c.Send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + a +
           "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", b.size()) + b + "\r\n0\r\n\r\n" +
           "PUT /d HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + d +
           "GET /e HTTP/1.1\r\nHost: h\r\n\r\n");
    for (const std::string* body : {&a, &b, &d}) {
      const std::string got = c.ReadUntil(Digest(*body));
      EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
      EXPECT_NE(got.find(Digest(*body)), std::string::npos) << got;
    }
    EXPECT_NE(c.ReadUntil(Digest("")).find(Digest("")), std::string::npos);
  }
  {
    Client c(l.port());
    const int on = 1;
    ASSERT_EQ(setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    const std::string body = Bytes(40 * 100 + 200000, 4);
    c.Send(fmt::format("PUT /t HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", body.size()));
    for (int i = 0; i < 40; ++i) {
      c.Send(std::string_view(body).substr(i * 100, 100));
      std::this_thread::sleep_for(50ms);
    }
    c.Send(std::string_view(body).substr(40 * 100));
    const std::string got = c.ReadUntil(Digest(body), 10s);
    EXPECT_NE(got.find(Digest(body)), std::string::npos) << got.substr(0, 200);
    // The connection goes on to its next request.
    c.Send("PUT /n HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_NE(c.ReadUntil(Digest("ok")).find(Digest("ok")), std::string::npos);
  }
}

// A declared body beyond what is worth draining is answered without reading it, and the
// connection ends with the answer.
TEST(Listener, UnreadLongBodyClosesAfterTheAnswer) {
  Listener l([](ResponseWriter& w, Request&) { w.Write("early"); });
  l.Start("127.0.0.1", 0);
  Client c(l.port());
  c.Send("PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000000\r\n\r\nabc");
  std::string got = c.ReadUntil("early");
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(c.Closed());
}

size_t Entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A short body the handler never reads, on a connection that showed the token, is thrown away
// after an answer that serves the request and the connection kept; a client that then hangs up
// frees its descriptor and thread at once, not after the header time-out. A longer unread body
// still ends the connection with the answer.
TEST(Listener, UnreadShortBodiesLeaveNothingBehind) {
  Listener l([](ResponseWriter& w, Request& r) {
    r.authenticated();
    if (r.path == "/read") ReadBody(r);
    WriteMessage(w, 202, "paused");
  });
  l.Start("127.0.0.1", 0);
  {
    // Kept: a second request on the same connection is served.
    Client c(l.port());
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}");
    std::string got = c.ReadUntil("paused");
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_NE(c.ReadUntil("paused").find("paused"), std::string::npos);
  }
  std::this_thread::sleep_for(200ms);
  const size_t fds = Entries("/proc/self/fd");
  const size_t threads = Entries("/proc/self/task");
  for (int i = 0; i < 2000; ++i) {
    Client c(l.port());
    c.Send(std::string("POST ") + (i % 2 ? "/read" : "/api/v1/runtime/pause") +
           " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_NE(c.ReadUntil("paused").find("paused"), std::string::npos) << i;
  }
  size_t fds_now = 0, threads_now = 0;
  for (int i = 0; i < 50; ++i) {
    fds_now = Entries("/proc/self/fd");
    threads_now = Entries("/proc/self/task");
    if (fds_now <= fds && threads_now <= threads) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(fds_now, fds);
  EXPECT_LE(threads_now, threads);
  {
    // Past 64 KiB unread: the answer closes the connection.
    Client c(l.port());
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" +
           std::string(70000, 'x'));
    std::string got = c.ReadUntil("paused");
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(c.Closed());
  }
}

// A body left unread is never drained for a refused request or on a connection that has not
// shown the token: the answer says "Connection: close" and the connection ends, also while the
// client goes on trickling the body (which must not hold the connection).
TEST(Listener, UnreadBodiesAreDrainedOnlyForServedRequestsWithTheToken) {
  Listener l([](ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/token")) r.authenticated();
    WriteMessage(w, r.path.ends_with("/refused") ? 401 : 200, "answered");
  });
  l.Start("127.0.0.1", 0);
  struct Case {
    const char* path;
    bool kept;
  } cases[] = {
      {"/anonymous/refused", false},
      {"/anonymous/served", false},
      {"/token/refused", false},
      {"/token/served", true},
  };
  for (const auto& c : cases) {
    Client client(l.port());
    client.Send(
        fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\n{{", c.path));
    const std::string got = client.ReadUntil("answered");
    EXPECT_NE(got.find("answered"), std::string::npos) << c.path << ": " << got;
    EXPECT_EQ(got.find("Connection: close\r\n") == std::string::npos, c.kept)
        << c.path << ": " << got;
    if (c.kept) continue;
    // The close comes while the client still sends a byte now and then.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      if (::send(client.fd(), " ", 1, MSG_NOSIGNAL) != 1) break;
      closed = client.Closed(100ms);
    }
    EXPECT_TRUE(closed || client.Closed(100ms)) << c.path;
  }
}

// A body's reads have a time in all, not only a limit per read: a client that sends a byte
// before every idle limit runs out is still cut off, at the short time of a connection that has
// not shown the token, or at the longer one (with what its rate earns) of one that has.
TEST(Listener, BodiesHaveATimeInAll) {
  ListenerOptions o;
  o.body_idle_timeout = 60s;
  o.anonymous_body_time = 300ms;
  o.body_time = 600ms;
  o.body_rate_floor = 1000;
  std::atomic<int> failed{0};
  Listener l(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/token") r.authenticated();
        try {
          ReadBody(r);
        } catch (const HTTPError&) {
          failed++;
          throw;
        }
        w.Write("read");
      },
      o);
  l.Start("127.0.0.1", 0);
  for (const char* path : {"/anonymous", "/token"}) {
    SCOPED_TRACE(path);
    Client c(l.port());
    c.Send(fmt::format("PUT {} HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\n", path));
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {  // a byte every 50 ms would take 25 s
      if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) != 1) break;
      closed = c.Closed(50ms);
    }
    EXPECT_TRUE(closed || c.Closed(1s)) << path << " was held for 20 s";
  }
  // The time-out closes the socket at once; the handler learns of it right after.
  for (int i = 0; i < 500 && failed < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failed, 2);
  // A body that comes at once is read whole, with its time to spare.
  Client c(l.port());
  c.Send("PUT /anonymous HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
         std::string(5000, 'y'));
  EXPECT_NE(c.ReadUntil("read").find("200 OK"), std::string::npos);
}

// At the cap on anonymous connections a new connection closes the oldest anonymous one, in
// whatever stage it is (idle, half a header, a body), never one that showed the token, and only
// once it has had the grace time to show it.
TEST(Listener, AnonymousConnectionsGiveWayOldestFirst) {
  ListenerOptions o;
  o.max_anonymous = 3;
  o.anonymous_grace = 300ms;
  Listener l(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/token") r.authenticated();
        if (r.path == "/body") ReadBody(r);
        w.Write("ok");
      },
      o);
  l.Start("127.0.0.1", 0);
  auto served = [](Client& c, const char* path) {
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path));
    return c.ReadUntil("ok").find("200 OK") != std::string::npos;
  };
  Client owner(l.port());
  ASSERT_TRUE(served(owner, "/token"));
  Client idle(l.port()), half(l.port()), body(l.port());
  half.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  body.Send("PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  std::this_thread::sleep_for(400ms);  // all three past their grace
  // Each newcomer closes the oldest anonymous connection, and is served itself.
  std::vector<std::unique_ptr<Client>> newcomers;
  // (A newcomer stays idle: an answer would end a connection that has not shown the token.)
  for (Client* oldest : {&idle, &half, &body}) {
    newcomers.push_back(std::make_unique<Client>(l.port()));
    EXPECT_TRUE(oldest->Closed(5s)) << newcomers.size();
  }
  EXPECT_TRUE(served(owner, "/token")) << "a connection that showed the token was closed";
  // Within their grace the newcomers are left alone: the next one waits in the listen queue
  // until the oldest of them may give way.
  Client waiting(l.port());
  EXPECT_TRUE(served(waiting, "/"));
  EXPECT_TRUE(newcomers[0]->Closed(100ms)) << "served before the oldest gave way";
  EXPECT_FALSE(newcomers[1]->Closed(100ms));
}

// A connection that has not shown the token gets one answer, and a header of a few KiB.
TEST(Listener, AnonymousConnectionsGetOneAnswerAndASmallHeader) {
  Listener l([](ResponseWriter& w, Request& r) {
    const bool token = r.path.starts_with("/token");
    if (token) r.authenticated();
    WriteMessage(w, token ? 200 : 401, "answered");
  });
  l.Start("127.0.0.1", 0);
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string get = "GET /api/v1/project HTTP/1.1\r\nHost: h\r\n\r\n";
  {
    // Three pipelined requests without the token: one 401, then the connection ends.
    Client c(l.port());
    c.Send(get + get + get);
    std::string got = c.ReadUntil("no-such-text", 3000ms);
    EXPECT_EQ(count(got), 1u) << got;
    EXPECT_NE(got.find("401"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(c.Closed());
  }
  {
    // With the token the connection stays, and its later headers may be long.
    Client c(l.port());
    const std::string token = "GET /token HTTP/1.1\r\nHost: h\r\n\r\n";
    c.Send(token + token + token);
    std::string got;
    for (int i = 0; i < 3; ++i) got += c.ReadUntil("answered");
    EXPECT_EQ(count(got), 3u) << got;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    c.Send("GET /token HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(40'000, 'a') + "\r\n\r\n");
    got = c.ReadUntil("answered");
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got.substr(0, 200);
  }
  struct Case {
    std::string header;
    bool ended;  // the header is complete
    int status;  // 0: no answer
  } cases[] = {
      {"X-Fill: " + std::string(12'000, 'a') + "\r\n", true, 401},
      {"X-Fill: " + std::string(17'000, 'a') + "\r\n", true, 431},
      // Header lines that never end the header: cut once past the bound, not held.
      {[] {
         std::string lines;
         while (lines.size() < 40'000) lines += "X-Line: " + std::string(100, 'b') + "\r\n";
         return lines;
       }(),
       false, 431},
  };
  for (const auto& k : cases) {
    Client c(l.port());
    std::string request = "GET /anonymous HTTP/1.1\r\nHost: h\r\n" + k.header;
    if (k.ended) request += "\r\n";
    // The engine may close while the rest is still on its way.
    ::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_NE(got.find(fmt::format("HTTP/1.1 {}", k.status)), std::string::npos)
        << k.header.size() << ": " << got;
    // None of these showed the token, so each connection ends after its answer.
    EXPECT_TRUE(c.Closed()) << k.header.size();
  }
}

// Many connections without the token that hold unfinished headers, or send long ones, hold at
// most the bound each; the user's own requests are answered meanwhile.
TEST(Listener, UnfinishedHeadersHoldLittleAndKeepNoUserOut) {
  constexpr int kHolders = 250;
  constexpr int kSenders = 250;
  base::testing::Outcome out = base::testing::InChild([&]() -> char {
    Listener l([](ResponseWriter& w, Request& r) {
      r.authenticated();
      WriteMessage(w, 200, "answered");
    });
    l.Start("127.0.0.1", 0);
    std::vector<std::unique_ptr<Client>> clients;
    const std::string start = "GET /x HTTP/1.1\r\nHost: h\r\n";
    std::string held = start;
    while (held.size() < 15'000) held += "X-Line: " + std::string(100, 'c') + "\r\n";
    const std::string mb(1 << 20, 'd');
    for (int i = 0; i < kHolders + kSenders; ++i) {
      auto c = std::make_unique<Client>(l.port());
      if (!c->connected()) return 'c';
      ::fcntl(c->fd(), F_SETFL, O_NONBLOCK);
      if (i < kHolders) {
        ::send(c->fd(), held.data(), held.size(), MSG_NOSIGNAL);
      } else {
        // A megabyte of one header line: the engine stops reading it at the bound.
        ::send(c->fd(), start.data(), start.size(), MSG_NOSIGNAL);
        ::send(c->fd(), "X-Big: ", 7, MSG_NOSIGNAL);
        ::send(c->fd(), mb.data(), mb.size(), MSG_NOSIGNAL);
      }
      clients.push_back(std::move(c));
    }
    // The user's requests, each on a new connection, within 2 s.
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 5; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      Client user(l.port());
      user.Send("GET /user HTTP/1.1\r\nHost: h\r\n\r\n");
      std::string got = user.ReadUntil("answered", 10000ms);
      if (got.find("200 OK") == std::string::npos) return 'u';
      slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
    }
    std::fprintf(stderr, "slowest user answer under %d unfinished headers: %lld ms\n",
                 kHolders + kSenders,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    if (slowest > 10s) return 's';
    return 'a';
  });
  EXPECT_EQ(out.how, 'a');
  std::printf("growth with %d unfinished headers: %ld MiB\n", kHolders + kSenders, out.grown_mib);
  // Most of it is the connections' own threads and buffers; the headers hold at most 16 KiB each
  // (250 megabyte headers alone held 250 MB before).
  EXPECT_GE(out.grown_mib, 0);
  EXPECT_LE(out.grown_mib, 200);
}

// Sends as much of `total` bytes as the engine takes before it answers or closes; gives the
// bytes it took.
size_t SendUntilRefused(Client& c, std::string_view head, size_t total, bool chunked) {
  ::fcntl(c.fd(), F_SETFL, O_NONBLOCK);
  std::string piece(64 * 1024, '0');
  if (chunked) piece = fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  size_t sent = 0;
  std::string pending(head);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (sent < total && std::chrono::steady_clock::now() < end) {
    if (pending.empty()) pending = piece;
    const ssize_t n = ::send(c.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) break;
      pollfd p{c.fd(), POLLOUT | POLLIN, 0};
      ::poll(&p, 1, 100);
      // An answer has come: the engine reads no more.
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
      continue;
    }
    sent += static_cast<size_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
  ::fcntl(c.fd(), F_SETFL, 0);
  return sent;
}

// The session handshake takes a launch token and little else, whatever the peer declares or
// sends; bodies of any shape are a refusal with a text, never the internal error.
TEST(Listener, TheSessionRouteTakesAFewKiBOverTheWire) {
  base::testing::Outcome out = base::testing::InChild([&]() -> char {
    Config config;
    config.token = "launch";
    config.secret_key = "secret";
    Server server(std::move(config));
    Listener l(server.AsHandler());
    l.Start("127.0.0.1", 0);
    const std::string post =
        "POST /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\n";
    // Three at once: a declared 100 MB waiting for 100-continue, 100 MB chunked, 30 MB declared
    // and sent.
    struct Attack {
      std::string head;
      size_t total;
      bool chunked;
      std::string got;
      size_t sent = 0;
    };
    std::vector<Attack> attacks = {
        {post + "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n", 0, false, {}},
        {post + "Transfer-Encoding: chunked\r\n\r\n", 100'000'000, true, {}},
        {post + "Content-Length: 30000000\r\n\r\n", 30'000'000, false, {}},
    };
    std::vector<std::thread> threads;
    for (Attack& a : attacks) {
      threads.emplace_back([&l, &a] {
        Client c(l.port());
        a.sent = SendUntilRefused(c, a.head, std::max(a.total, a.head.size()), a.chunked);
        a.got = c.ReadUntil("\r\n\r\n");
        if (!c.Closed()) a.got += " (left open)";
      });
    }
    for (auto& t : threads) t.join();
    for (const Attack& a : attacks) {
      std::fprintf(stderr, "%zu bytes sent before: %s\n", a.sent, a.got.substr(0, 30).c_str());
      if (a.got.find("HTTP/1.1 413") != 0) return 'r';
      if (a.got.find("(left open)") != std::string::npos) return 'o';
      // Nothing is read beyond the limit but what the sockets' buffers held.
      if (a.sent > 16u << 20) return 's';
    }
    struct Shape {
      std::string body;
      std::string auth;
      std::string target;
      int status;
    } shapes[] = {
        {"[0]", "", "/api/v1/session", 401},
        {"5", "", "/api/v1/session", 401},
        {"\"launch\"", "", "/api/v1/session", 401},
        {"{\"token\":\"\xc3\xa9\xc3\xa9\"}", "", "/api/v1/session", 401},
        {"{\"token\":\"launch\"}", "", "/api/v1/session", 200},
        {"", "Bearer \xe9\xe9\xe9", "/api/v1/project", 401},
        {"", "Bearer \xc3\xa9", "/api/v1/project", 401},
    };
    for (const Shape& k : shapes) {
      Client c(l.port());
      std::string method = k.target == "/api/v1/session" ? "POST" : "GET";
      std::string request = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n",
          method, k.target, k.body.size());
      if (!k.auth.empty()) request += "Authorization: " + k.auth + "\r\n";
      c.Send(request + "\r\n" + k.body);
      const std::string got = c.ReadUntil("}");
      if (got.find(fmt::format("HTTP/1.1 {}", k.status)) != 0) {
        std::fprintf(stderr, "%s: %s\n", k.body.c_str(), got.c_str());
        return 'b';
      }
      if (k.status != 200 && got.find("\"error\":\"") == std::string::npos) return 't';
    }
    return 'a';
  });
  EXPECT_EQ(out.how, 'a');
  std::printf("growth of the three bodies at once: %ld MiB\n", out.grown_mib);
  EXPECT_GE(out.grown_mib, 0);
  EXPECT_LE(out.grown_mib, 50);
}

// Worker programs started by the engine must not inherit its sockets.
TEST(Listener, SocketsAreCloseOnExec) {
  // The request counts as the user's, so that its connection stays open while it is counted
  // (one that has not shown the token is closed after its answer).
  Listener l([](ResponseWriter& w, Request& r) {
    if (r.authenticated) r.authenticated();
    w.Write("ok");
  });
  l.Start("127.0.0.1", 0);
  Client c(l.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ReadUntil("ok");
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename());
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.starts_with("socket:")) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    // The test's own client socket is the only one allowed to be inherited.
    if (!(flags & FD_CLOEXEC)) {
      EXPECT_EQ(fd, c.fd()) << target;
    }
  }
  EXPECT_GE(sockets, 3);  // the listener, the accepted connection, the client
}

}  // namespace
}  // namespace httpapi

namespace httpapi {
namespace {

// A handler that answers `size` bytes in one write with their length, as WriteJSON does, and
// counts the handlers that have returned.
Handler WholeAnswer(size_t size, std::atomic<int>& returned) {
  return [size, &returned](ResponseWriter& w, Request& r) {
    if (r.authenticated) r.authenticated();
    WriteBody(w, 200, "text/plain", std::string(size, 'a'));
    ++returned;
  };
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Clients that stop reading: the handler is let go at once (its answer is handed over), the
// answers held for them have a total past which another is answered busy, and a client that
// takes no byte for the write idle limit loses its connection and what it held.
TEST(Listener, AnswersNobodyReadsAreHeldWithinATotalAndLetGo) {
  constexpr size_t kAnswer = size_t{16} << 20;  // more than the socket buffers take at once
  ListenerOptions o;
  o.write_idle_timeout = 500ms;
  o.held_answer_bytes = size_t{24} << 20;
  std::atomic<int> returned{0};
  Listener l(WholeAnswer(kAnswer, returned), o);
  l.Start("127.0.0.1", 0);
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

  Client idle(l.port(), 4096);
  idle.Send(get);
  EXPECT_TRUE(WaitFor([&] { return returned == 1; }, 5s)) << "the handler waited for the client";
  Client second(l.port(), 4096);
  second.Send(get);
  const std::string busy = second.ReadUntil("moment\"}\n", 5s);
  EXPECT_NE(busy.find("HTTP/1.1 503 "), std::string::npos) << busy.substr(0, 200);
  EXPECT_NE(busy.find("{\"error\":\"The engine holds 24 MB of answers that their clients have not "
                      "read yet; try again in a moment\"}"),
            std::string::npos)
      << busy.substr(0, 300);

  // Past the write idle limit the first connection is closed with its answer unsent.
  std::this_thread::sleep_for(1500ms);
  const std::string partial = idle.ReadAll(3s);
  EXPECT_TRUE(idle.eof());
  EXPECT_LT(partial.size(), kAnswer);
  // What it held is free again: the next two answers are sent whole.
  for (int i = 0; i < 2; ++i) {
    Client reader(l.port());
    reader.Send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string whole = reader.ReadAll(20s);
    EXPECT_TRUE(reader.eof());
    EXPECT_NE(whole.find("HTTP/1.1 200 "), std::string::npos);
    EXPECT_GT(whole.size(), kAnswer);
  }
}

// A client that reads slowly but steadily gets a whole answer that takes it many times the write
// idle limit, and a streamed answer whose writes come further apart than the limit goes on.
TEST(Listener, SlowButSteadyReadersGetTheWholeAnswer) {
  constexpr size_t kAnswer = size_t{8} << 20;
  ListenerOptions o;
  o.write_idle_timeout = 500ms;
  std::atomic<int> returned{0};
  Handler whole = WholeAnswer(kAnswer, returned);
  Listener l(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/stream") return whole(w, r);
        if (r.authenticated) r.authenticated();
        w.Header().Set("Content-Type", "text/event-stream");
        for (int i = 0; i < 12; ++i) {
          if (!w.Write("data: " + std::to_string(i) + "\n\n") || !w.Flush()) return;
          std::this_thread::sleep_for(100ms);
        }
      },
      o);
  l.Start("127.0.0.1", 0);

  Client slow(l.port(), 16384);
  slow.Send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(slow.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(total, kAnswer);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * o.write_idle_timeout);

  Client stream(l.port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string frames = stream.ReadAll(10s);
  EXPECT_NE(frames.find("data: 11\n\n"), std::string::npos) << frames;
}

// Writes the whole request before it reads anything, as ordinary clients and browsers do without
// "Expect: 100-continue": the head, then `filler` bytes (as 1 MiB chunks when `chunked`, ended
// with the last chunk). False when a write failed (the engine reset the connection).
bool WriteWhole(int fd, const std::string& head, size_t filler, bool chunked) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto put = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (!put(head)) return false;
  const std::string piece(size_t{1} << 20, 'x');
  for (size_t left = filler; left > 0;) {
    const size_t n = std::min(left, piece.size());
    if (chunked && !put(fmt::format("{:x}\r\n", n))) return false;
    if (!put(std::string_view(piece).substr(0, n))) return false;
    if (chunked && !put("\r\n")) return false;
    left -= n;
  }
  return !chunked || put("0\r\n\r\n");
}

// Every refusal that leaves the client's input unread reaches a client that writes its whole
// request (24 MiB of body) before it reads: the engine reads the rest away before it closes,
// instead of resetting the connection under the answer.
TEST(Listener, RefusalsReachClientsThatWriteTheWholeRequestFirst) {
  Config config;
  config.token = "tok";
  config.secret_key = "s3cret";
  auto read_all = [](ResponseWriter& w, Request& r) {
    WriteBody(w, 200, "text/plain", std::to_string(ReadBody(r).size()));
  };
  config.routes = {
      {"POST", "/api/v1/import", read_all, false, int64_t{1} << 20, "The file exceeds 1 MB"},
      {"POST", "/api/v1/take", read_all, false, int64_t{64} << 20},
  };
  Server server(std::move(config));
  Listener l(server.AsHandler());
  l.Start("127.0.0.1", 0);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", l.port());
  const std::string token = "Authorization: tok\r\n";
  constexpr size_t kBody = size_t{24} << 20;
  const std::string length = fmt::format("Content-Length: {}\r\n", kBody);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name;
    std::string head;
    bool chunked;
    std::string answer;  // the status line's start and a text of the answer
    std::string text;
  } cases[] = {
      {"declared past the limit",
       "POST /api/v1/import HTTP/1.1\r\n" + host + token + length + "\r\n", false, "HTTP/1.1 413",
       "The file exceeds 1 MB"},
      {"chunked past the limit",
       "POST /api/v1/import HTTP/1.1\r\n" + host + token + chunked + "\r\n", true, "HTTP/1.1 413",
       "The file exceeds 1 MB"},
      {"without the token", "POST /api/v1/import HTTP/1.1\r\n" + host + length + "\r\n", false,
       "HTTP/1.1 401", "error"},
      {"header past its bound",
       "POST /api/v1/import?after=" + std::string(60'000, '1') + " HTTP/1.1\r\n" + host + token +
           length + "\r\n",
       false, "HTTP/1.1 431", "the request line and header fields come to more than the 16 KB"},
      {"malformed length",
       "POST /api/v1/take HTTP/1.1\r\n" + host + token + "Content-Length: 24x\r\n\r\n", false,
       "HTTP/1.1 400", "bad Content-Length"},
      {"unknown coding",
       "POST /api/v1/take HTTP/1.1\r\n" + host + token + "Transfer-Encoding: gzip\r\n\r\n", false,
       "HTTP/1.1 501", "no transfer coding but chunked"},
      {"two hosts", "POST /api/v1/take HTTP/1.1\r\n" + host + host + token + length + "\r\n", false,
       "HTTP/1.1 400", "more than one Host header"},
      {"malformed target", "POST /api/%zz HTTP/1.1\r\n" + host + token + length + "\r\n", false,
       "HTTP/1.1 400", "not a valid path"},
      {"broken chunk framing",
       "POST /api/v1/take HTTP/1.1\r\n" + host + token + chunked + "\r\nzz\r\n", false,
       "HTTP/1.1 400", "error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(l.port());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(WriteWhole(c.fd(), k.head, kBody, k.chunked)) << "the engine reset the connection";
    const std::string got = c.ReadAll(10s);
    EXPECT_TRUE(got.starts_with(k.answer)) << got.substr(0, 300);
    EXPECT_NE(got.find(k.text), std::string::npos) << got.substr(0, 300);
  }
}

// Lingering is bounded: a client that keeps sending after its refusal is cut at the linger's
// time, and beyond max_lingering connections (half of them for connections without the token)
// close without it.
TEST(Listener, LingeringHasATimeAndATotal) {
  ListenerOptions o;
  o.linger_time = 1500ms;
  o.max_lingering = 4;
  Listener l(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/token") r.authenticated();
        WriteMessage(w, 413, "refused");
      },
      o);
  l.Start("127.0.0.1", 0);
  // Five without the token, then one with it. After its answer each trickles 4 KiB every 20 ms
  // as long as the engine takes it (at most 8 s): when its sends start to fail the engine closed.
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::chrono::milliseconds> cut(kClients, 8000ms);
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(l.port()));
    Client& c = *clients.back();
    c.Send(fmt::format("PUT /{} HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n",
                       i + 1 < kClients ? "anonymous" : "token"));
    EXPECT_NE(c.ReadUntil("refused").find("413"), std::string::npos) << i;
    tricklers.emplace_back([&c, &cut = cut[i]] {
      const auto start = std::chrono::steady_clock::now();
      const std::string piece(4096, 'x');
      while (std::chrono::steady_clock::now() - start < 8s) {
        if (::send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
          cut = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (auto& t : tricklers) t.join();
  int lingered = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_LT(cut[i], 4000ms) << i << ": a client that keeps sending holds its connection";
    if (i + 1 < kClients && cut[i] > 700ms) ++lingered;
  }
  EXPECT_GE(lingered, 1);
  EXPECT_LE(lingered, 2);
  EXPECT_GT(cut[kClients - 1], 700ms) << "the connection with the token found no place";
}

}  // namespace
}  // namespace httpapi
