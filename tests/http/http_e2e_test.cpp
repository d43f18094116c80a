// The HTTP service over a real loopback socket: page, protection, handshake, cookie, event
// stream and shutdown, as a browser tab meets them.
#include <gtest/gtest.h>

#include <thread>

#include "events/bus.h"
#include "httpapi/listener.h"
#include "httpapi/server.h"
#include "httpapi/static.h"
#include "httpapi/test_client.h"

namespace {

using namespace std::chrono_literals;
using httpapi::wire::Client;

class HttpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_shared<events::Bus>();
    bus_->SetClock([] { return 1718000000.5; });
    httpapi::Config config;
    config.token = "e2e-token";
    config.secret_key = "e2e-secret";
    config.frontend = std::make_shared<httpapi::Frontend>(
        "", httpapi::Frontend::Files{{"index.html", "<!doctype html><p>page</p>"},
                                     {"assets/app.js", "start();"}});
    config.routes = events::Area(bus_, 200ms).Routes();
    server_ = std::make_unique<httpapi::Server>(std::move(config));
    httpapi::ListenerOptions options;
    options.grace = 300ms;
    listener_ = std::make_unique<httpapi::Listener>(server_->AsHandler(), options);
    listener_->Start("127.0.0.1", 0);
    host_ = "127.0.0.1:" + std::to_string(listener_->port());
  }

  // One request on a fresh connection; the whole answer up to `until`.
  std::string Exchange(const std::string& request, std::string_view until) {
    Client c(listener_->port());
    EXPECT_TRUE(c.connected());
    c.Send(request);
    return c.ReadUntil(until);
  }

  std::shared_ptr<events::Bus> bus_;
  std::unique_ptr<httpapi::Server> server_;
  std::unique_ptr<httpapi::Listener> listener_;
  std::string host_;
};

TEST_F(HttpE2E, TabSessionAndEventStream) {
  std::string page = Exchange("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "</p>");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'; script-src 'self';"),
            std::string::npos);
  EXPECT_NE(page.find("Cache-Control: no-cache\r\n"), std::string::npos);

  std::string foreign = Exchange("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "}\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign;
  std::string cross = Exchange(
      "GET /api/v1/events HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://localhost:1\r\n\r\n",
      "}\n");
  EXPECT_NE(cross.find("Cross-origin administration is not permitted"), std::string::npos);
  std::string anonymous =
      Exchange("GET /api/v1/events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "}\n");
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << anonymous;

  // The handshake hands out the cookie, which then opens the stream.
  std::string body = "{\"token\": \"e2e-token\"}";
  std::string grant = Exchange("POST /api/v1/session HTTP/1.1\r\nHost: " + host_ +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               "{\"ok\":true}\n");
  EXPECT_TRUE(grant.starts_with("HTTP/1.1 200 OK\r\n")) << grant;
  size_t at = grant.find("Set-Cookie: tavrin_session=");
  ASSERT_NE(at, std::string::npos) << grant;
  std::string cookie = grant.substr(at + 12, grant.find(';', at) - at - 12);

  Client stream(listener_->port());
  stream.Send("GET /api/v1/events?after=0 HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie +
              "\r\n\r\n");
  std::string head = stream.ReadUntil("retry: 1000\n\n");
  EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  auto payload = pyjson::NewObject();
  payload->Set("revision", 3);
  bus_->Publish("project_changed", payload);
  std::string event = stream.ReadUntil("}\n\n");
  EXPECT_NE(event.find("id: 1\ndata: {\"id\": 1, \"kind\": \"project_changed\", \"timestamp\": "
                       "1718000000.5, \"revision\": 3}\n\n"),
            std::string::npos)
      << event;
  EXPECT_NE(stream.ReadUntil(": heartbeat\n\n").find(": heartbeat"), std::string::npos);

  // Shutdown ends the open stream after the grace time.
  auto t0 = std::chrono::steady_clock::now();
  listener_->Shutdown();
  EXPECT_TRUE(stream.Closed(3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
}

TEST_F(HttpE2E, RawTargetChecks) {
  Client c(listener_->port());
  c.Send("GET /caf\xE9 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  std::string bad = c.ReadUntil("Bad URI");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
  EXPECT_NE(bad.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.Closed());

  // A doubled slash is merged by a redirect; the dot segment reaches the router unchanged.
  std::string moved =
      Exchange("GET /assets//app.js?v=1 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "link.\n");
  EXPECT_TRUE(moved.starts_with("HTTP/1.1 308 Permanent Redirect\r\n")) << moved;
  EXPECT_NE(moved.find("Location: http://" + host_ + "/assets/app.js?v=1\r\n"), std::string::npos);
  std::string dotted =
      Exchange("GET /assets/x/../app.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "Not found");
  EXPECT_TRUE(dotted.starts_with("HTTP/1.1 404 Not Found\r\n")) << dotted;
  std::string head =
      Exchange("HEAD /assets/app.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
}

}  // namespace
