/*
 * Drives an HTTP server object in memory: requests are built with NewRequest or Make, handed to
 * ServeHTTP with a Recorder, and judged by status, body and headers. The fixture's servers share
 * one adjustable clock and one startup gate, so a test can move time or finish startup under a
 * server already built. Tests of body limits and intake build their own servers and use bodies
 * that count or hold back their bytes; promises and counters then show how many requests are
 * inside a handler at once. The last tests call the intake and the address and URL helpers
 * directly, without a server.
 */
#include "httpapi/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/intake.h"
#include "httpapi/respond.h"
#include "pyjson/value.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The tables below also spell this value out, as in "Bearer tok-123" and the near miss "Bearer
// tok-12", so a change here must be made there too.
constexpr const char* kToken = "tok-123";
// Start time of the fixture's clock. CookieAgeAndTampering signs a payload with the same number of
// seconds written out, so the two must stay equal for that cookie to have age zero.
const system_clock::time_point kT0 = system_clock::time_point(1'700'000'000s);

// A gate whose answers the test sets through its public fields and which notes how it was asked.
// The fields have no lock, so it suits servers that are called from the test's own thread, as all
// users of Build do.
class FakeGate : public StartupGate {
 public:
  std::exception_ptr Err() override { return err; }
  // Returns at once whatever the timeout, so a test can check a wait of 300 seconds without
  // spending it. With `finished` false it plays a startup that outlasts the whole timeout.
  bool Wait(std::chrono::nanoseconds timeout) override {
    waits++;
    last_wait = timeout;
    return finished;
  }
  bool finished = false;
  // Null stands for a startup that went well. StartupWait sets it to get the recovery failure
  // answer and clears it again to get a 200.
  std::exception_ptr err;
  int waits = 0;
  std::chrono::nanoseconds last_wait{};
};

// The fourth field makes a route wait for startup: the project route has it, the preferences route
// does not, and StartupWait rests on that difference. The two panic routes throw an apperr error
// and a plain int, so that both a coded error and a thrown value that is no exception object have
// to be turned into an answer.
std::vector<Route> TestRoutes() {
  auto ok = [](ResponseWriter& w, Request&) { WriteBody(w, 200, "text/plain", "ok"); };
  return {
      {"GET", "/api/v1/project", ok, true},
      {"GET", "/api/v1/preferences", ok, false},
      {"GET", "/api/v1/panic-coded",
       [](ResponseWriter&, Request&) { throw apperr::Coded("conflict", "busy"); }},
      {"GET", "/api/v1/panic-text", [](ResponseWriter&, Request&) { throw 5; }},
  };
}

// A request as the socket server makes it: a peer address, not in-process.
Request Make(std::string method, std::string target, std::string host = "127.0.0.1:8765",
             std::string remote = "127.0.0.1:50000", std::string body = {}) {
  Request r = NewRequest(method, target, std::move(body));
  r.host = std::move(host);
  r.remote_addr = std::move(remote);
  // With this flag cleared the peer address alone decides whether the caller is loopback. Left
  // set, an empty `remote_addr` would pass as an in-process call, and the matrix row with an empty
  // peer expects 403.
  r.in_process = false;
  return r;
}

// GoogleTest makes a fresh fixture for each test, so changes to the gate and the clock do not leak
// from one test to the next. The servers' clock holds a pointer to the fixture, so a server must
// not outlive it.
class ServerTest : public ::testing::Test {
 protected:
  // Servers built in one test share `gate_` and `now_` and differ only in origin and secret. With
  // the default secret on both, a cookie made by one is accepted by the other; a different secret
  // makes it worthless there.
  std::unique_ptr<Server> Build(std::string admin_origin = "", std::string secret = "s3cret") {
    Config c;
    c.token = kToken;
    c.secret_key = std::move(secret);
    c.admin_origin = std::move(admin_origin);
    c.startup = gate_;
    c.routes = TestRoutes();
    auto s = std::make_unique<Server>(std::move(c));
    // The clock reads `now_` at each call instead of copying it, which lets a test age a cookie by
    // assigning to `now_` after the server was built.
    s->SetClock([this] { return now_; });
    return s;
  }

  // Takes the request by value because ServeHTTP wants one it can change. The call runs to its end
  // on the calling thread, so callbacks and counters set by the request can be checked as soon as
  // it returns.
  Recorder Serve(Server& s, Request r) {
    Recorder w;
    s.ServeHTTP(w, r);
    return w;
  }

  // The cookie value a handshake hands out at the current time.
  std::string Handshake(Server& s) {
    Request r = Make("POST", "/api/v1/session", "127.0.0.1:8765", "127.0.0.1:50000",
                     std::string("{\"token\": \"") + kToken + "\"}");
    // The type matters: the same body sent as text/plain is answered 401, as a row of the
    // Handshake test shows.
    r.headers.Set("Content-Type", "application/json");
    Recorder w = Serve(s, std::move(r));
    EXPECT_EQ(w.status(), 200);
    const std::string* set = w.headers().Get("Set-Cookie");
    if (!set) return {};
    // Cuts the cookie's name off the front and its attributes off the end: "tavrin_session=abc;
    // HttpOnly" gives "abc". Without a Set-Cookie header the result is empty, which callers can
    // assert on.
    std::string v = set->substr(std::string("tavrin_session=").size());
    return v.substr(0, v.find(';'));
  }

  // Shared with each server built, while the test keeps this handle to change the gate between
  // requests.
  std::shared_ptr<FakeGate> gate_ = std::make_shared<FakeGate>();
  system_clock::time_point now_ = kT0;
};

// Each row is one GET to the normal or the developer-mode server. Rows with a bad host, peer or
// origin still carry a valid cookie, so a missing session cannot be what refused them. An unknown
// API path gives 401 without a session and 404 with one, so the session is checked before the
// route is looked up.
TEST_F(ServerTest, ProtectionMatrix) {
  // The project route waits for startup; without this its rows that expect 200 would get 503.
  gate_->finished = true;
  auto normal = Build();
  auto dev = Build("http://localhost:5173");
  // One cookie serves both servers, since they are built with the same secret and read the same
  // clock.
  std::string cookie = Handshake(*normal);
  ASSERT_FALSE(cookie.empty());

  // A null pointer leaves the header out, which differs from an empty value: the row with remote
  // "" sends a request whose peer address is empty. `body_part` need only occur somewhere in the
  // answer, so a row may give a fragment or the full JSON text.
  struct Case {
    bool dev;
    const char* host;
    const char* remote;
    const char* origin;  // nullptr: no header
    const char* front;   // X-Tavrin-Frontend
    const char* auth;    // Authorization
    bool with_cookie;
    const char* path;
    int status;
    const char* body_part;
  } cases[] = {
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true, "/api/v1/project",
       200, "ok"},
      {false, "localhost:8765", "127.0.0.2:1", nullptr, nullptr, nullptr, true, "/api/v1/project",
       200, "ok"},
      {false, "localhost:8765", "[::1]:1", nullptr, nullptr, nullptr, true, "/api/v1/project", 200,
       "ok"},
      {false, "localhost:8765", "[::ffff:127.0.0.1]:1", nullptr, nullptr, nullptr, true,
       "/api/v1/project", 200, "ok"},
      {false, "LOCALHOST:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true, "/", 403,
       "loopback only"},
      {false, "[::1]:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true, "/", 403,
       "loopback only"},
      {false, "192.168.1.5:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true, "/", 403,
       "loopback only"},
      {false, "127.0.0.1:8765", "192.168.1.9:1", nullptr, nullptr, nullptr, true, "/", 403,
       "loopback only"},
      {false, "127.0.0.1:8765", "", nullptr, nullptr, nullptr, true, "/", 403, "loopback only"},
      {false, "127.0.0.1:8765", "myhost:1", nullptr, nullptr, nullptr, true, "/", 403,
       "loopback only"},
      // Origins in normal mode.
      {false, "127.0.0.1:8765", "127.0.0.1:1", "http://127.0.0.1:8765", nullptr, nullptr, true,
       "/api/v1/project", 200, "ok"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", "http://localhost:8765", nullptr, nullptr, true,
       "/api/v1/project", 403,
       "\"active_frontend\":null,\"error\":\"Cross-origin administration is not permitted\""},
      {false, "127.0.0.1:8765", "127.0.0.1:1", "null", nullptr, nullptr, true, "/", 403,
       "Cross-origin"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", "http://[127.0.0.1]:8765", nullptr, nullptr, true,
       "/", 400, "An IPv4 address cannot be in brackets"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", "http://[::1", nullptr, nullptr, true, "/", 400,
       "Invalid IPv6 URL"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", "http://[zz]:1", nullptr, nullptr, true, "/", 400,
       "'zz' does not appear to be an IPv4 or IPv6 address"},
      // Developer mode: the front-end identity header wins over Origin.
      {true, "127.0.0.1:8765", "127.0.0.1:1", "http://evil", "http://localhost:5173/", nullptr,
       true, "/api/v1/project", 200, "ok"},
      {true, "127.0.0.1:8765", "127.0.0.1:1", "http://localhost:5173", nullptr, nullptr, true,
       "/api/v1/project", 200, "ok"},
      {true, "127.0.0.1:8765", "127.0.0.1:1", nullptr, "http://localhost:5174", nullptr, true,
       "/api/v1/project", 403,
       "{\"active_frontend\":\"http://localhost:5173\",\"error\":\"This is not the active "
       "Trevalinor browser tab. Reopen Trevalinor from scripts/dev.\"}"},
      {true, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, false, "/api/v1/project",
       401, "printed by scripts/dev (it ends"},
      // Sessions: page and files are open; the API needs a cookie or the token.
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, false, "/", 503,
       "not available yet"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, false, "/assets/app.js",
       404, "not found"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, false, "/api/v1/project",
       401,
       "{\"error\":\"This browser tab has no Trevalinor session. Open the full address printed by "
       "Trevalinor (it ends with #session=...).\"}"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, false, "/api/v1/unknown",
       401, "no Trevalinor session"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, "Bearer tok-123", false,
       "/api/v1/project", 200, "ok"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, "tok-123", false,
       "/api/v1/project", 200, "ok"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, "bearer tok-123", false,
       "/api/v1/project", 401, "no Trevalinor session"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, "Bearer ", false,
       "/api/v1/project", 401, "no Trevalinor session"},
      // A token of other than ASCII characters is a wrong token, on any route.
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, "Bearer t\xc3\xa9", false,
       "/api/v1/project", 401, "no Trevalinor session"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, "Bearer \xe9\xe9\xe9", false,
       "/api/v1/tools/gateway", 401, "no Trevalinor session"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true, "/api/v1/unknown",
       404, "was not found"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true, "//api/v1/project",
       200, "ok"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, false, "//api/v1/project",
       401, "no Trevalinor session"},
      // A panic is answered like a returned error.
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true,
       "/api/v1/panic-coded", 409, "{\"code\":\"conflict\",\"details\":[],\"error\":\"busy\"}"},
      {false, "127.0.0.1:8765", "127.0.0.1:1", nullptr, nullptr, nullptr, true,
       "/api/v1/panic-text", 500, "internal error"},
  };
  for (const auto& c : cases) {
    Request r = Make("GET", c.path, c.host, c.remote);
    if (c.origin) r.headers.Set("Origin", c.origin);
    if (c.front) r.headers.Set("X-Tavrin-Frontend", c.front);
    if (c.auth) r.headers.Set("Authorization", c.auth);
    // Another cookie stands in front, so the server has to find its own by name and not take the
    // header as a whole.
    if (c.with_cookie) r.headers.Set("Cookie", "other=1; tavrin_session=" + cookie);
    Recorder w = Serve(c.dev ? *dev : *normal, std::move(r));
    EXPECT_EQ(w.status(), c.status)
        << c.host << " " << c.remote << " " << c.path << " " << w.body();
    EXPECT_NE(w.body().find(c.body_part), std::string::npos) << c.path << ": " << w.body();
    // Holds for accepted and refused rows alike, also in developer mode, where a front end on
    // another port is let in: the server lets it through without giving the browser a cross-origin
    // grant.
    EXPECT_EQ(w.headers().Has("Access-Control-Allow-Origin"), false);
  }

  // A request made inside the process has no peer and counts as loopback.
  Request inside = NewRequest("GET", "/api/v1/project");
  // The bare token without "Bearer " is accepted here as it is in the matrix.
  inside.headers.Set("Authorization", kToken);
  EXPECT_EQ(Serve(*normal, std::move(inside)).status(), 200);
}

// Startup is left unfinished on purpose or not at issue: the right token still gets its 200, so a
// session can be opened while the project is loading. A body that fails to parse, is no object or
// has a token that is no string gets the same 401 text as a wrong token, and no cookie.
TEST_F(ServerTest, Handshake) {
  auto s = Build();
  struct Case {
    const char* type;
    std::string body;
    int status;
    const char* body_part;
  } cases[] = {
      {"application/json", std::string("{\"token\": \"") + kToken + "\"}", 200, "{\"ok\":true}\n"},
      {"application/json", "{\"token\": \"other\"}", 401,
       "Invalid launch session. Reopen the app from its launcher."},
      {"application/json", "{\"token\": 5}", 401, "Invalid launch session"},
      {"application/json", "", 401, "Invalid launch session"},
      {"application/json", "0", 401, "Invalid launch session"},
      {"text/plain", std::string("{\"token\": \"") + kToken + "\"}", 401, "Invalid launch session"},
      // Bodies of the wrong shape and tokens of other characters are wrong tokens.
      {"application/json", "[1]", 401, "Invalid launch session"},
      {"application/json", "[0]", 401, "Invalid launch session"},
      {"application/json", "\"launch\"", 401, "Invalid launch session"},
      {"application/json", "null", 401, "Invalid launch session"},
      {"application/json", "{\"token\": \"t\xc3\xa9\"}", 401, "Invalid launch session"},
      {"application/json", "{\"token\": \"\\u00e9\\u00e9\"}", 401, "Invalid launch session"},
      {"application/json", "{\"token\": [\"t\"]}", 401, "Invalid launch session"},
      {"application/json", "[", 401, "Invalid launch session"},
  };
  for (const auto& c : cases) {
    Request r = Make("POST", "/api/v1/session", "127.0.0.1:8765", "127.0.0.1:1", c.body);
    r.headers.Set("Content-Type", c.type);
    bool shown = false;
    // The callback writes to a local variable by reference. That works because Serve finishes
    // before `shown` is read and before it goes out of scope.
    r.authenticated = [&shown] { shown = true; };
    Recorder w = Serve(*s, std::move(r));
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_NE(w.body().find(c.body_part), std::string::npos) << w.body();
    EXPECT_EQ(w.headers().Has("Set-Cookie"), c.status == 200);
    // Only the right token lets the connection out of the limits on anonymous ones.
    EXPECT_EQ(shown, c.status == 200) << c.body;
  }
  Request r = Make("POST", "/api/v1/session", "127.0.0.1:8765", "127.0.0.1:1",
                   std::string("{\"token\": \"") + kToken + "\"}");
  r.headers.Set("Content-Type", "application/json");
  Recorder w = Serve(*s, std::move(r));
  // A reference into the recorder's headers, so `w` has to live as long as `cookie` is used.
  const std::string& cookie = *w.headers().Get("Set-Cookie");
  // Only the fixed start and end are compared. What follows the first dot depends on the signing
  // time and the secret.
  EXPECT_TRUE(cookie.starts_with("tavrin_session=eyJhdXRoZW50aWNhdGVkIjp0cnVlfQ."));
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; Path=/; SameSite=Strict"));
  // Counts the values as well as reading one, so a second Vary header added by another layer would
  // fail here.
  EXPECT_EQ(w.headers().Values("Vary").size(), 1u);
  EXPECT_EQ(*w.headers().Get("Vary"), "Cookie");

  // A config with nothing set is refused by the constructor itself, before any request can be
  // served.
  Config empty;
  EXPECT_THROW(Server{empty}, std::invalid_argument);
  Config clash;
  // A token is set so that construction gets past the refusal above and reaches the route table,
  // where GET "/" meets the page path the server answers by itself.
  clash.token = "x";
  clash.routes.push_back({"GET", "/", nullptr});
  EXPECT_THROW(Server{clash}, RouteError);
}

// The socket server learns that a connection is the user's own from exactly the requests that
// showed the token or a session made with it, whatever their answer was.
TEST_F(ServerTest, TellsTheConnectionWhenTheTokenWasShown) {
  // Lets the project rows run through to the handler, so that "shown" is tested on a request that
  // is really answered.
  gate_->finished = true;
  auto s = Build();
  const std::string cookie = "tavrin_session=" + Handshake(*s);
  // The unknown path expects true although its answer is 404, because the token was right. The
  // foreign host expects false although its token is right, because the host is refused before the
  // token counts. "X-None" stands for a request with no credentials.
  struct Case {
    const char* host;
    const char* path;
    const char* header;
    std::string value;
    bool shown;
  } cases[] = {
      {"127.0.0.1:8765", "/api/v1/project", "Cookie", cookie, true},
      {"127.0.0.1:8765", "/api/v1/unknown", "Authorization", "Bearer tok-123", true},
      {"127.0.0.1:8765", "/api/v1/project", "Authorization", "Bearer tok-12", false},
      {"127.0.0.1:8765", "/api/v1/project", "Cookie", "tavrin_session=forged", false},
      {"127.0.0.1:8765", "/api/v1/project", "X-None", "", false},
      {"example.com", "/api/v1/project", "Authorization", "Bearer tok-123", false},
  };
  for (const auto& c : cases) {
    Request r = Make("GET", c.path, c.host);
    r.headers.Set(c.header, c.value);
    bool shown = false;
    r.authenticated = [&shown] { shown = true; };
    Serve(*s, std::move(r));
    EXPECT_EQ(shown, c.shown) << c.host << " " << c.path << " " << c.header << ": " << c.value;
  }
}

// Checks first the age limits, then altered cookies, then a foreign secret, and last payloads
// signed by hand with the right secret, so that each 401 has one cause.
TEST_F(ServerTest, CookieAgeAndTampering) {
  auto s = Build();
  std::string cookie = Handshake(*s);
  // Asks for a route that does not wait for startup, so the gate can stay unfinished. Vary is
  // checked on each call, which covers refused cookies as well as accepted ones.
  auto status = [&](const std::string& value, Server& server) {
    Request r = Make("GET", "/api/v1/preferences");
    r.headers.Set("Cookie", "tavrin_session=" + value);
    Recorder w = Serve(server, std::move(r));
    EXPECT_EQ(*w.headers().Get("Vary"), "Cookie");
    return w.status();
  };
  // The limit itself is still good: a cookie exactly kSessionMaxAgeSeconds old gives 200, one
  // second more gives 401.
  now_ = kT0 + std::chrono::seconds(kSessionMaxAgeSeconds);
  EXPECT_EQ(status(cookie, *s), 200);
  now_ += 1s;
  EXPECT_EQ(status(cookie, *s), 401);
  // The cookie now carries a time one second ahead of the clock, and a session from the future is
  // refused, not treated as new.
  now_ = kT0 - 1s;
  EXPECT_EQ(status(cookie, *s), 401);
  // Back to age zero, so the refusals that follow come from the alterations and not from the age.
  now_ = kT0;

  std::string altered_payload = cookie;
  // Picks 'B' when the character is already 'A', so the copy is sure to differ from the cookie.
  // The signature's last character is handled the same way.
  altered_payload[2] = altered_payload[2] == 'A' ? 'B' : 'A';
  std::string altered_sig = cookie;
  altered_sig.back() = altered_sig.back() == 'A' ? 'B' : 'A';
  // A cookie is payload, time and signature joined by dots. Dropping all up to the first dot
  // leaves time and signature, one part too few.
  std::string one_dot = cookie.substr(cookie.find('.') + 1);
  for (const std::string& bad : {altered_payload, altered_sig, one_dot, std::string("x")}) {
    EXPECT_EQ(status(bad, *s), 401) << bad;
  }
  // Same clock and same cookie; only the secret differs, so the 401 comes from the signature.
  auto other = Build("", "another secret");
  EXPECT_EQ(status(cookie, *other), 401);

  // The signer accepts compressed payloads and refuses a false-like "authenticated".
  Signer signer("s3cret");
  auto no = pyjson::NewObject();
  // The signature and the time are both good here, which leaves the value 0 as the only reason for
  // the 401. A valid signature alone does not make a session.
  no->Set("authenticated", 0);
  EXPECT_EQ(status(signer.Dumps(no, 1'700'000'000), *s), 401);
  // The leading dot marks the payload as compressed. The length 30 has to be given because the
  // data holds a zero byte, at which a plain C string would end.
  std::string zlib_payload =
      "." +
      detail::Base64URLEncode(std::string(
          "\x78\x9c\xab\x56\x4a\x2c\x2d\xc9\x48\xcd\x2b\xc9\x4c\x4e\x2c\x49\x4d\x51\xb2\x2a\x29"
          "\x2a\x4d\xad\x05\x00\x62\x34\x08\x9a",
          30));
  // The time part ends in a zero byte, hence the explicit length 4. Payload and time are joined
  // first because the signature is made over both.
  std::string value =
      zlib_payload + "." + detail::Base64URLEncode(std::string("\x65\x53\xf1\x00", 4));
  EXPECT_EQ(status(value + "." + signer.Signature(value), *s), 200);
}

TEST_F(ServerTest, StartupWait) {
  auto s = Build();
  // Sends the token each time, so no answer in this test can come from a missing session.
  auto get = [&](const char* path) {
    Request r = Make("GET", path);
    r.headers.Set("Authorization", kToken);
    return Serve(*s, std::move(r));
  };
  gate_->finished = false;
  EXPECT_EQ(get("/api/v1/preferences").status(), 200);
  EXPECT_EQ(get("/api/v1/preferences/x").status(), 404);
  EXPECT_EQ(get("/").status(), 503);
  // None of the three requests above asked the gate. The 503 for "/" is therefore the page's own
  // answer and not a startup wait.
  EXPECT_EQ(gate_->waits, 0);
  Recorder w = get("/api/v1/project");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(),
            "{\"code\":\"project_opening\",\"error\":\"Trevalinor is still opening your last "
            "project. Try again in a moment.\"}\n");
  // The fake returned at once, so this is the timeout the server asked for, not time that passed.
  EXPECT_EQ(gate_->last_wait, std::chrono::seconds(300));

  gate_->finished = true;
  // Startup is now over but failed. The exception's own text, "journal damaged", must appear
  // inside the message the user gets.
  gate_->err = std::make_exception_ptr(std::runtime_error("journal damaged"));
  w = get("/api/v1/project");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(),
            "{\"code\":\"startup_recovery_failed\",\"error\":\"Trevalinor stopped to protect your "
            "last autosave: journal damaged. Close Trevalinor, inspect the data folder, then "
            "start it again.\"}\n");
  // The same server answers 200 once the error is gone, so it asks the gate anew and does not
  // remember the earlier failure.
  gate_->err = nullptr;
  EXPECT_EQ(get("/api/v1/project").status(), 200);
}

// A body of `size` spaces around "{}" that counts what was read of it.
class CountingBody : public Body {
 public:
  explicit CountingBody(int64_t size) : size_(size) {}
  // The first two bytes are the braces and the rest spaces: size 100 gives "{}" and 98 spaces,
  // still valid JSON, while size 1 gives only "{". The position carries over between calls, and 0
  // is returned once `size_` bytes are out.
  size_t Read(char* dst, size_t n) override {
    size_t k = 0;
    for (; k < n && read_ < size_; ++k, ++read_) dst[k] = read_ == 0 ? '{' : read_ == 1 ? '}' : ' ';
    return k;
  }
  int64_t read() const { return read_; }

 private:
  int64_t size_;
  int64_t read_ = 0;
};

// Measures two things for each request: the answer, and how many bytes the server pulled from the
// body before giving it.
TEST_F(ServerTest, EveryRouteReadsOnlyTheBodyItDeclares) {
  Config c;
  c.token = kToken;
  c.secret_key = "s3cret";
  // Answers with the number of bytes read, through the same ReadBody call an ordinary handler
  // would use.
  auto read_all = [](ResponseWriter& w, Request& r) {
    WriteBody(w, 200, "text/plain", std::to_string(ReadBody(r).size()));
  };
  // A handler that reads the body its own way, past the route's limit.
  auto read_raw = [](ResponseWriter& w, Request& r) {
    // The handler has no check of its own, yet rows for this route expect 413. The limit must
    // therefore sit in the body the server hands over, not in ReadBody alone.
    char buf[4096];
    size_t total = 0;
    while (size_t n = r.body->Read(buf, sizeof buf)) total += n;
    WriteBody(w, 200, "text/plain", std::to_string(total));
  };
  // The fifth field is the route's limit; the default route leaves it out and gets
  // kDefaultRouteBodyBytes. "/outside" is not under the API path and needs no token, so the
  // smaller limit for open routes holds there in spite of its 1 MiB.
  c.routes = {{"POST", "/api/v1/small", read_all, false, 100},
              {"POST", "/api/v1/raw", read_raw, false, 100},
              {"POST", "/api/v1/default", read_all},
              {"POST", "/outside", read_all, false, int64_t{1} << 20}};
  Server s(std::move(c));
  const int64_t open = kOpenRouteBodyBytes;
  const int64_t standard = kDefaultRouteBodyBytes;
  // `most_read` is an upper bound. A body of undeclared length can be known as too long only by
  // reading one byte past the limit: with limit 100, 101 bytes may be read. A declared 101 is
  // refused with 0 read. The session row of exactly the open limit passes the size check and gets
  // 401, as its "{}" holds no token.
  struct Case {
    const char* path;
    bool token;
    int64_t declared;  // -1: none, as a chunked body comes
    int64_t size;
    int status;
    int64_t most_read;
  } cases[] = {
      {"/api/v1/small", true, 100, 100, 200, 100},
      {"/api/v1/small", true, 101, 101, 413, 0},
      {"/api/v1/small", true, -1, 100, 200, 101},
      {"/api/v1/small", true, -1, 10'000'000, 413, 101},
      {"/api/v1/raw", true, -1, 100, 200, 101},
      {"/api/v1/raw", true, -1, 10'000'000, 413, 101},
      // A length that lies short: the body is cut at the route's limit all the same.
      {"/api/v1/raw", true, 50, 10'000'000, 413, 101},
      {"/api/v1/default", true, standard + 1, standard + 1, 413, 0},
      {"/api/v1/default", true, -1, standard + 1, 413, standard + 1},
      // Without the token: refused before anything is read.
      {"/api/v1/small", false, 50, 50, 401, 0},
      {"/api/v1/small", false, -1, 10'000'000, 401, 0},
      // Routes open without the token take a few KiB, whatever they declare.
      {"/api/v1/session", false, open + 1, open + 1, 413, 0},
      {"/api/v1/session", false, int64_t{100} << 20, int64_t{100} << 20, 413, 0},
      {"/api/v1/session", false, -1, int64_t{100} << 20, 413, open + 1},
      {"/api/v1/session", false, open, open, 401, open},
      {"/outside", false, open + 1, open + 1, 413, 0},
      {"/outside", false, -1, 10'000'000, 413, open + 1},
      {"/outside", false, -1, open, 200, open + 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " declared " + std::to_string(k.declared) + " size " +
                 std::to_string(k.size));
    Request r = Make("POST", k.path);
    if (k.token) r.headers.Set("Authorization", kToken);
    r.headers.Set("Content-Type", "application/json");
    // A second owner of the body, so the count can still be read after the request has been moved
    // into Serve.
    auto body = std::make_shared<CountingBody>(k.size);
    r.body = body;
    // Set apart from the real size, which lets a row declare 50 and send 10'000'000 bytes, or
    // declare nothing at all.
    r.content_length = k.declared;
    Recorder w = Serve(s, std::move(r));
    EXPECT_EQ(w.status(), k.status) << w.body();
    EXPECT_LE(body->read(), k.most_read);
  }
  // The table holds each route's limit.
  for (const Route* route : s.routes()) {
    // The table shows limits after the server filled them in: the default route declared none and
    // must list the standard one.
    if (route->pattern == "/api/v1/small") {
      EXPECT_EQ(route->max_body, 100);
    } else if (route->pattern == "/api/v1/default") {
      EXPECT_EQ(route->max_body, standard);
    }
  }
  // The session path is open by exact match, so a path below it still needs the token, while files
  // under the assets path are open.
  EXPECT_TRUE(OpenWithoutToken("/api/v1/session"));
  EXPECT_TRUE(OpenWithoutToken("/assets/app.js"));
  EXPECT_FALSE(OpenWithoutToken("/api/v1/session/x"));
  EXPECT_FALSE(OpenWithoutToken("/api/v1/project"));
}

// A refusal says what was too large: the route's own text, or the limit in plain words.
TEST_F(ServerTest, ARefusedBodySaysWhatWasTooLarge) {
  Config c;
  c.token = kToken;
  c.secret_key = "s3cret";
  auto read_all = [](ResponseWriter& w, Request& r) {
    WriteBody(w, 200, "text/plain", std::to_string(ReadBody(r).size()));
  };
  // A handler whose own reader has a wider limit than the route still gives the route's text.
  auto read_form = [](ResponseWriter& w, Request& r) {
    // Its own limit is 1 GiB, so the route's 5'308'416 bytes are reached first and decide the
    // text.
    WriteBody(w, 200, "text/plain", std::to_string(detail::ReadBodyLimited(r, 1 << 30).size()));
  };
  // The sixth field is the refusal text, used word for word: the CSV route says 2 MB though its
  // limit here is 4096 bytes, which shows the text is not worked out from the limit.
  c.routes = {{"POST", "/api/v1/default", read_all},
              {"POST", "/api/v1/csv", read_all, false, 4096, "The CSV file is larger than 2 MB"},
              {"POST", "/api/v1/form", read_form, false, 5'308'416},
              {"POST", "/outside", read_all, false, int64_t{1} << 20, "never shown"}};
  Server s(std::move(c));
  // Rows with a declared length carry a body of a single byte, since the declaration alone must
  // bring the refusal. Rows with -1 need a body that really runs past the limit. Both ways have to
  // give the same text.
  struct Case {
    const char* path;
    int64_t declared;  // -1: none, as a chunked body comes
    int64_t size;
    std::string text;
  } cases[] = {
      {"/api/v1/default", kDefaultRouteBodyBytes + 1, 1,
       "The request body is larger than the "
       "4 MB this route takes"},
      {"/api/v1/default", -1, kDefaultRouteBodyBytes + 1,
       "The request body is larger than the 4 MB this route takes"},
      {"/api/v1/csv", 5000, 1, "The CSV file is larger than 2 MB"},
      {"/api/v1/csv", -1, 5000, "The CSV file is larger than 2 MB"},
      {"/api/v1/form", 5'308'417, 1, "The request body is larger than the 5.1 MB this route takes"},
      {"/api/v1/form", -1, 5'308'417,
       "The request body is larger than the 5.1 MB this route takes"},
      // An open route's own limit is the one that holds, so its text names that.
      {"/outside", -1, kOpenRouteBodyBytes + 1,
       "The request body is larger than the 4 KB this route takes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " declared " + std::to_string(k.declared));
    Request r = Make("POST", k.path);
    // The token is sent to "/outside" as well, and its row still names 4 KB: a valid token does
    // not raise the limit of an open route.
    r.headers.Set("Authorization", kToken);
    r.headers.Set("Content-Type", "application/json");
    r.body = std::make_shared<CountingBody>(k.size);
    r.content_length = k.declared;
    Recorder w = Serve(s, std::move(r));
    EXPECT_EQ(w.status(), 413);
    EXPECT_EQ(w.body(), "{\"error\":\"" + k.text + "\"}\n");
  }
  // Units are steps of 1024 with one decimal, dropped when it is zero. 5'308'416 / 1'048'576 is
  // 5.0625 and shows as 5.1 MB; 1500 / 1024 is about 1.46 and shows as 1.5 KB; 100 stays in bytes.
  const std::pair<int64_t, const char*> sizes[] = {
      {4096, "4 KB"},         {65'536, "64 KB"},       {1'048'576, "1 MB"},
      {101'711'872, "97 MB"}, {105'906'176, "101 MB"}, {5'308'416, "5.1 MB"},
      {12'582'912, "12 MB"},  {1500, "1.5 KB"},        {100, "100 bytes"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

// A body that an in-memory body gives at the pace the test sets: it waits at `gate` first.
class HeldBody : public Body {
 public:
  // The gate is a shared future, so one promise can hold back many bodies and let them all go with
  // a single set_value.
  HeldBody(int64_t size, std::shared_future<void> gate) : size_(size), gate_(std::move(gate)) {}
  size_t Read(char* dst, size_t n) override {
    // Blocks the thread that serves the request, and with it keeps the request's place in the
    // intake taken. Once the gate is set, this returns at once on each later call.
    gate_.wait();
    size_t k = 0;
    for (; k < n && read_ < size_; ++k, ++read_) dst[k] = read_ == 0 ? '[' : ' ';
    return k;
  }

 private:
  int64_t size_;
  std::shared_future<void> gate_;
  int64_t read_ = 0;
};

// Large bodies are taken in a few at a time, small ones within a byte budget; the others wait
// for room within the wait or are answered 503, and every way a request ends gives its room back.
TEST_F(ServerTest, TheIntakeHoldsHowManyBodiesAreTakenInAtOnce) {
  // `inside` counts handlers now running and lets the test wait until requests have really been
  // let in; `most` keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  auto handle = [&](ResponseWriter& w, Request& r) {
    const int now = ++inside;
    // Raises `most` to `now` without a lock. A failed exchange loads the current value into
    // `seen`, and the loop ends when that is at least `now`, so a smaller count can never
    // overwrite a larger one.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    try {
      ReadBody(r);
    } catch (...) {
      // ReadBody throws when the body passes the limit. Without this step the count would stay one
      // too high.
      --inside;
      throw;
    }
    --inside;
    WriteBody(w, 200, "text/plain", "ok");
  };
  auto fail = [](ResponseWriter&, Request& r) {
    ReadBody(r);
    throw std::runtime_error("the handler failed");
  };
  Config c;
  c.token = kToken;
  c.secret_key = "s3cret";
  // Short enough that the expected 503 answers come soon, yet well above the 50 ms pauses below.
  // The small budget is exactly three bodies of 1 MiB.
  c.intake.wait = 1s;
  c.intake.small_bytes = 3 << 20;
  c.routes = {{"POST", "/api/v1/big", handle, false, 8 << 20},
              {"POST", "/api/v1/fail", fail, false, 8 << 20},
              {"POST", "/api/v1/ok", handle},
              {"POST", "/api/v1/empty",
               [](ResponseWriter& w, Request&) { WriteBody(w, 200, "text/plain", "ok"); }}};
  Server s(std::move(c));
  // Gives the answer's status, or -1 when ServeHTTP ends by throwing AbortHandler, which is how a
  // request without an answer shows. The default stop token can never be triggered, so only calls
  // that pass one can be cut off.
  auto post = [&](const char* path, int64_t declared, int64_t size, std::shared_future<void> gate,
                  std::stop_token done = {}) {
    Request r = Make("POST", path);
    r.headers.Set("Authorization", kToken);
    r.headers.Set("Content-Type", "application/json");
    r.body = std::make_shared<HeldBody>(size, std::move(gate));
    r.content_length = declared;
    r.done = done;
    Recorder w;
    try {
      s.ServeHTTP(w, r);
    } catch (const AbortHandler&) {
      return -1;
    }
    return w.status();
  };
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::promise<void> open_now;
  // Set right away: bodies given `open` never block, so any delay they meet comes from the intake.
  open_now.set_value();
  std::shared_future<void> open = open_now.get_future().share();

  // Two large bodies (one of them of unknown length on a route that takes more) fill the large
  // places; a third waits out the wait and is told the engine is busy.
  auto first =
      std::async(std::launch::async, [&] { return post("/api/v1/big", 2 << 20, 2 << 20, held); });
  // Only 10 bytes long, but without a declared length it is charged its route's full limit of 8
  // MiB and so takes a large place.
  auto second = std::async(std::launch::async, [&] { return post("/api/v1/big", -1, 10, held); });
  while (inside < 2) std::this_thread::sleep_for(1ms);
  {
    // Both handlers are inside and stuck on `held`, so both large places stay taken. This body is
    // free to be read; the 503 after one second can only come from waiting for a place.
    Request r = Make("POST", "/api/v1/big");
    r.headers.Set("Authorization", kToken);
    r.body = std::make_shared<HeldBody>(2 << 20, open);
    r.content_length = 2 << 20;
    Recorder w = Serve(s, std::move(r));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(kLargeIntakeBusy) + "\"}\n");
  }
  // Small bodies pass beside them until their budget is full: three of 1 MiB fill it.
  std::vector<std::future<int>> small;
  // Each body is 1 MiB, the largest size that still counts as small. All three stay in their
  // handlers until `release` is set.
  for (int i = 0; i < 3; ++i) {
    small.push_back(
        std::async(std::launch::async, [&] { return post("/api/v1/ok", 1 << 20, 1 << 20, held); }));
  }
  while (inside < 5) std::this_thread::sleep_for(1ms);
  // 3 × 1'048'576 bytes are taken out of a budget of 3'145'728, so even 100 more find no room and
  // the call ends in 503 after the wait.
  EXPECT_EQ(post("/api/v1/ok", 100, 100, open), 503);
  // A request whose client goes away while it waits ends without an answer.
  std::stop_source gone;
  auto waiting = std::async(std::launch::async,
                            [&] { return post("/api/v1/ok", 100, 100, open, gone.get_token()); });
  // Gives the request time to join the queue. The stop must come before the one-second wait is
  // over, or the result would be 503 instead of -1.
  std::this_thread::sleep_for(50ms);
  gone.request_stop();
  EXPECT_EQ(waiting.get(), -1);
  // A request without a body takes no room.
  EXPECT_EQ(post("/api/v1/empty", 0, 0, open), 200);
  // Once the others end, a waiting large body gets its place within the wait.
  auto late =
      std::async(std::launch::async, [&] { return post("/api/v1/big", 2 << 20, 2 << 20, open); });
  // Lets the late request queue up while both large places are still taken, with most of its one
  // second left.
  std::this_thread::sleep_for(50ms);
  // Opens all five held bodies at once; the large ones that finish make the room the late request
  // waits for.
  release.set_value();
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  for (auto& f : small) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(late.get(), 200);
  // Two large and three small is the most that fit together. The late body enters only after a
  // large one has left.
  EXPECT_LE(most.load(), 5);

  // A handler that fails, a body past its limit and a refusal by the route all give their room
  // back: a full round of large bodies passes after them.
  EXPECT_EQ(post("/api/v1/fail", 2 << 20, 2 << 20, open), 500);
  // Past 8 MiB only while being read, so this request is refused after it was let in; the next one
  // declares 9 MiB and is refused by its length.
  EXPECT_EQ(post("/api/v1/big", -1, 9 << 20, open), 413);
  EXPECT_EQ(post("/api/v1/big", 9 << 20, 1, open), 413);
  std::vector<std::future<int>> round;
  // If no large place were left, both would wait out the second and get 503.
  for (int i = 0; i < 2; ++i) {
    round.push_back(std::async(std::launch::async,
                               [&] { return post("/api/v1/big", 2 << 20, 2 << 20, open); }));
  }
  for (auto& f : round) EXPECT_EQ(f.get(), 200);
}

// Many large bodies at once: never more than two are inside the route at once, and every one is
// answered within the wait (the others at once) with 200 or the busy text.
TEST_F(ServerTest, ManyLargeBodiesAtOnceAreTakenTwoAtATime) {
  std::atomic<int> inside{0}, most{0};
  auto handle = [&](ResponseWriter& w, Request& r) {
    const int now = ++inside;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::string body = ReadBody(r);
    // Holds the place a little longer, so that requests overlap and `most` really reaches 2.
    std::this_thread::sleep_for(5ms);
    --inside;
    WriteBody(w, 200, "text/plain", std::to_string(body.size()));
  };
  Config c;
  c.token = kToken;
  c.secret_key = "s3cret";
  // The intake options are left alone, so the two places seen here are the default.
  c.routes = {{"POST", "/api/v1/big", handle, false, 8 << 20}};
  Server s(std::move(c));
  std::vector<std::future<int>> all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      Request r = Make("POST", "/api/v1/big");
      r.headers.Set("Authorization", kToken);
      r.body = std::make_shared<CountingBody>(int64_t{2} << 20);
      r.content_length = int64_t{2} << 20;
      Recorder w = Serve(s, std::move(r));
      return w.status();
    }));
  }
  // 40 requests, two at a time, make 20 turns of at least 5 ms each. All must fit within the
  // default wait, as none may be turned away.
  for (auto& f : all) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(most.load(), 2);
}

// A route that builds much more than its body (it unpacks an archive, or builds a page of a large
// list for a request without a body) is taken as a large body of what it builds: such requests
// arriving together are let in two at a time, while a request of another route is answered at
// once.
TEST_F(ServerTest, RequestsOfRoutesThatBuildMuchAreTakenAsLargeBodies) {
  std::atomic<int> inside{0}, most{0};
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  auto handle = [&](ResponseWriter& w, Request& r) {
    const int now = ++inside;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Reading comes first, then the hold, so a request stuck here has its whole body and is in the
    // phase of building its answer.
    ReadBody(r);
    open.wait();
    --inside;
    WriteBody(w, 200, "text/plain", "built");
  };
  Config c;
  c.token = kToken;
  c.secret_key = "s3cret";
  // The last field is what the route declares it builds. The bodies are empty or two bytes long,
  // so it is this figure, 64 or 176 MiB, that puts the requests among the large ones. The empty
  // text before it has to be written because the fields go by position.
  c.routes = {{"GET", "/api/v1/page", handle, false, kDefaultRouteBodyBytes, {}, int64_t{64} << 20},
              {"POST", "/api/v1/open", handle, false, 8 << 20, {}, int64_t{176} << 20},
              {"GET", "/api/v1/other",
               [](ResponseWriter& w, Request&) { WriteBody(w, 200, "text/plain", "ok"); }}};
  Server s(std::move(c));
  auto serve = [&](const char* method, const char* path, std::string body) {
    Request r = Make(method, path, "127.0.0.1:8765", "127.0.0.1:50000", std::move(body));
    r.headers.Set("Authorization", kToken);
    return Serve(s, std::move(r)).status();
  };
  constexpr int kAtOnce = 30;
  // Holds the threads back until all 30 are running, so that the requests arrive together and not
  // one after another.
  std::latch start(kAtOnce);
  std::vector<std::future<int>> all;
  for (int i = 0; i < kAtOnce; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run. Odd numbers ask
    // for the page and even ones send "{}", which shows that both routes draw on the same two
    // places.
    all.push_back(std::async(std::launch::async, [&, i] {
      start.arrive_and_wait();
      return i % 2 ? serve("GET", "/api/v1/page", "") : serve("POST", "/api/v1/open", "{}");
    }));
  }
  while (inside < 2) std::this_thread::sleep_for(1ms);
  // A third request that slipped through would need a moment to be counted, so the test pauses
  // before it looks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inside.load(), 2);
  // Sent while the other requests hold or wait for the large places. It has no body and declares
  // no work, so it needs no room.
  EXPECT_EQ(serve("GET", "/api/v1/other", ""), 200);
  release.set_value();
  for (auto& f : all) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(most.load(), 2);
}

// What a request is charged: the larger of its body (at most its route's limit) and what its
// route declares it builds, as a large place past 1 MiB, else among the small bodies.
TEST(Intake, ARequestIsChargedTheLargerOfItsBodyAndWhatItsRouteBuilds) {
  // `large` and `small` are the expected charge, of which at most one is set. A body of unknown
  // length counts as its route's limit: with 512 KiB and a work of 100 the charge is 524'288 small
  // bytes. A declared 3 MiB outweighs a work of 512 KiB and takes a large place, which adds
  // nothing to the small bytes.
  struct Case {
    const char* name;
    std::string body;
    int64_t declared;  // the declared length; -1 for none
    int64_t route_limit, work;
    bool large;
    int64_t small;
  } cases[] = {
      {"nothing", "", 0, 4 << 20, 0, false, 0},
      {"a small body", "{}", 2, 4 << 20, 0, false, 2},
      {"a page built for no body", "", 0, 4 << 20, int64_t{64} << 20, true, 0},
      {"a small archive that unpacks much", "{}", 2, 8 << 20, int64_t{176} << 20, true, 0},
      {"a route that builds a little", "", 0, 4 << 20, 512 << 10, false, 512 << 10},
      {"a body larger than what is built", "{}", 3 << 20, 8 << 20, 512 << 10, true, 0},
      {"a body of unknown length", "{}", -1, 512 << 10, 100, false, 512 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Intake intake(IntakeOptions{});
    Request r = NewRequest("POST", "/x", c.body);
    // Overrides the length that belongs to the real body: the charge follows the declaration, so
    // "{}" can stand for 3 MiB.
    r.content_length = c.declared;
    {
      // The pass gives its room back when it is destroyed. The inner block ends its life before
      // the two checks for zero that follow.
      Intake::Pass pass = intake.Enter(r, c.route_limit, c.work);
      EXPECT_EQ(pass.large(), c.large);
      EXPECT_EQ(intake.large_taken(), c.large ? 1 : 0);
      EXPECT_EQ(intake.small_taken(), c.small);
    }
    EXPECT_EQ(intake.large_taken(), 0);
    EXPECT_EQ(intake.small_taken(), 0);
  }
}

// A freed large place goes to the oldest body waiting for one: clients that keep coming back
// (or send their bodies slowly and come again) cannot keep a waiting body out.
TEST(Intake, AFreedPlaceGoesToTheOldestWaitingLargeBody) {
  IntakeOptions o;
  // With a single place the waiting bodies must enter one by one, which makes their order visible.
  // The long wait keeps any of them from giving up during the test.
  o.large_at_once = 1;
  o.wait = 10s;
  Intake intake(o);
  Request big = NewRequest("POST", "/x", "x");
  big.content_length = int64_t{2} << 20;
  // Held through a pointer so that the test can choose the moment the place is freed.
  auto held = std::make_unique<Intake::Pass>(intake.Enter(big, int64_t{8} << 20));
  EXPECT_TRUE(held->large());
  std::mutex mu;
  std::vector<int> order;
  auto enter = [&](int who) {
    // The pass is declared before the lock and so is destroyed after it. The number is recorded
    // while the only place is still held, which makes `order` the order of admission and not of a
    // race for the mutex.
    Intake::Pass pass = intake.Enter(big, int64_t{8} << 20);
    std::lock_guard lock(mu);
    order.push_back(who);
  };
  std::vector<std::thread> waiting;
  for (int who = 1; who <= 4; ++who) {
    // The next thread starts only when this one is counted as waiting, so the queue is known to be
    // 1, 2, 3, 4.
    waiting.emplace_back(enter, who);
    while (intake.large_waiting() < static_cast<size_t>(who)) std::this_thread::sleep_for(1ms);
  }
  // Frees the place for the first in line; each pass that ends then frees it for the next.
  held.reset();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(intake.large_taken(), 0);
  EXPECT_EQ(intake.small_taken(), 0);
}

TEST(Security, NetlocAndLoopback) {
  struct Case {
    const char* url;
    const char* netloc;
  } cases[] = {
      {"http://127.0.0.1:8765", "127.0.0.1:8765"},
      {" \x01http://h:1/x", "h:1"},
      {"ht\ttp://a\nb/c", "ab"},
      {"null", ""},
      {"//h?x", "h"},
      {"1http://h", ""},
      {"http://[::1]:80", "[::1]:80"},
      {"http://[fe80::1%eth0]", "[fe80::1%eth0]"},
      {"http://[v1.x]", "[v1.x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::URLNetloc(c.url), c.netloc) << c.url;
  // A bracket without its partner is an error and not an empty host; the matrix expects 400 for an
  // Origin of that kind.
  EXPECT_THROW(detail::URLNetloc("http://a]"), apperr::Error);

  EXPECT_TRUE(detail::CompareDigest("abc", "abc"));
  EXPECT_FALSE(detail::CompareDigest("abc", "abd"));
  EXPECT_FALSE(detail::CompareDigest("abc", "ab"));
  Request r = NewRequest("GET", "/");
  r.remote_addr = "127.9.9.9";
  EXPECT_TRUE(detail::LoopbackCaller(r));
  r.remote_addr = "::1";
  EXPECT_TRUE(detail::LoopbackCaller(r));
  // The request is still marked as NewRequest left it, yet a foreign peer address is refused:
  // being in-process helps only when there is no peer.
  r.remote_addr = "10.0.0.1:5";
  EXPECT_FALSE(detail::LoopbackCaller(r));
  r.remote_addr = "";
  // With the mark cleared, an empty peer is an unknown caller and is refused.
  r.in_process = false;
  EXPECT_FALSE(detail::LoopbackCaller(r));
}

}  // namespace
}  // namespace httpapi
