// The HTTPS client against a python3 server on loopback with a certificate openssl makes here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/test_util.h"
#include "updates/service.h"

namespace updates {
namespace {

// Paths: /big (16,385+ bytes), /redirect (302 to /ok), /slow (answers after 7 s), /ok, and
// /headers (echoes the request headers as the body).
constexpr char kServer[] = R"PY(
import http.server, ssl, sys, time, threading
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("ETag", '"e1"')
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/big": self.answer(200, b"x" * 40000)
        elif self.path == "/redirect": self.answer(302, b"", [("Location", "/ok")])
        elif self.path == "/slow":
            time.sleep(7); self.answer(200, b"late")
        elif self.path == "/headers":
            self.answer(200, "".join("%s: %s\n" % kv for kv in self.headers.items()).encode())
        else: self.answer(200, b"ok")
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(sys.argv[3], "w").write(str(srv.server_address[1]))
srv.serve_forever()
)PY";

class CurlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0 ||
        std::system("python3 -c 'import ssl' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "openssl or python3 missing";
    }
    const std::string cert = dir / "cert.pem", key = dir / "key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                           "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                           key + "' -out '" + cert + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::ofstream(dir / "server.py") << kServer;
    const std::string port_file = dir / "port";
    server_ = std::thread([=, this] {
      const std::string cmd = "exec python3 '" + (dir / "server.py") + "' '" + cert + "' '" + key +
                              "' '" + port_file + "' & echo $! > '" + (dir / "pid") + "'; wait";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    });
    // Python with its TLS module may take seconds to start on a loaded machine; the bound only
    // ends a server that never comes.
    for (int i = 0; i < 600 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(port_file);
      std::getline(in, port_);
    }
    ASSERT_FALSE(port_.empty());
    opener = NewCurlOpener(cert);
  }
  void TearDown() override {
    std::ifstream in(dir / "pid");
    std::string pid;
    std::getline(in, pid);
    if (!pid.empty()) [[maybe_unused]]
      int rc = std::system(("kill " + pid).c_str());
    if (server_.joinable()) server_.join();
  }
  HTTPRequest Get(const std::string& path) {
    HTTPRequest r;
    r.url = "https://127.0.0.1:" + port_ + path;
    r.headers = {{"User-Agent", "Trevalinor"}, {"Accept-Encoding", "identity"}};
    return r;
  }

  platform::testing::TempFolder dir;
  std::shared_ptr<Opener> opener;
  std::string port_;
  std::thread server_;
};

TEST_F(CurlOpenerTest, ExchangeLimits) {
  HTTPResponse ok = opener->Do(Get("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.etag.value_or(""), "\"e1\"");

  const std::string headers = opener->Do(Get("/headers")).body;
  EXPECT_NE(headers.find("Accept-Encoding: identity\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("User-Agent: Trevalinor\n"), std::string::npos) << headers;

  HTTPResponse big = opener->Do(Get("/big"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 16385u);
  EXPECT_FALSE(big.body_failed);

  HTTPResponse moved = opener->Do(Get("/redirect"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(opener->Do(Get("/slow")), std::runtime_error);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(5900));
  EXPECT_LT(took, std::chrono::milliseconds(6900));

  // A certificate the client does not trust fails the exchange.
  EXPECT_THROW(NewCurlOpener("/nonexistent-ca.pem")->Do(Get("/ok")), std::runtime_error);
}

}  // namespace
}  // namespace updates
