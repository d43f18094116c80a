// The engine's one HTTP handler: every request passes a panic guard, the checks of the request
// target, the protection (loopback caller and host, origin, a session for the API), a wait for
// the project's start-up recovery, and then the router. It also owns the session handshake and
// the stateless signed session cookie.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpapi/http.h"
#include "httpapi/intake.h"
#include "httpapi/router.h"
#include "pyjson/value.h"

namespace httpapi {

class Frontend;

// The start-up recovery as the server waits for it.
class StartupGate {
 public:
  virtual ~StartupGate() = default;
  // The recovery's failure; null while it runs or after it succeeded.
  virtual std::exception_ptr Err() = 0;
  // True when the recovery has finished within the duration (at once when it had already).
  virtual bool Wait(std::chrono::nanoseconds timeout) = 0;
};

struct Config {
  // The launch token; must not be empty.
  std::string token;
  // The per-run secret the cookie key is derived from.
  std::string secret_key;
  // Developer mode only: the separately served front end's origin ("" in normal operation).
  std::string admin_origin;
  std::shared_ptr<StartupGate> startup;
  // Zero means 300 s.
  std::chrono::milliseconds startup_wait{0};
  std::shared_ptr<const Frontend> frontend;
  std::vector<Route> routes;
  // How many bodies are taken in at once (see Intake).
  IntakeOptions intake;
};

// The name of the developer start script, which the developer-mode messages point to.
inline constexpr std::string_view kDevStartScript = "scripts/dev";
inline constexpr std::string_view kSessionCookie = "tavrin_session";
inline constexpr int64_t kSessionMaxAgeSeconds = 2'678'400;
// The policy of the front-end page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src "
    "'none'; worker-src 'self' blob:; base-uri 'self'; form-action 'self'; frame-ancestors "
    "'none'";

// Signs and checks session values: payload "." stamp "." HMAC-SHA1 signature, each part
// URL-safe Base64 without padding.
class Signer {
 public:
  explicit Signer(std::string_view secret);
  std::string Signature(std::string_view text) const;
  // Throws pyjson::Error when the object cannot be encoded.
  std::string Dumps(const pyjson::ObjectPtr& object, int64_t unix_seconds) const;
  // The signed object, or null when the value is invalid, forged, or older than 31 days.
  pyjson::ObjectPtr Loads(std::string_view text, int64_t now_unix_seconds) const;

 private:
  std::string key_;
};

class Server {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Registers the built-in routes (POST /api/v1/session, GET /, GET /assets/{filename...}) and
  // then config.routes in order. A request to a route is held to the route's max_body (see
  // LimitBody), and to kOpenRouteBodyBytes where it answers without the token, and its body
  // takes its room in the intake for the whole of its handling (see Intake). Throws RouteError
  // for the first route that cannot be registered, and std::invalid_argument for an empty token
  // (which would open the API).
  explicit Server(Config config);

  // The pipeline; safe for any number of requests at once.
  void ServeHTTP(ResponseWriter& w, Request& r);
  // ServeHTTP as a Handler (the server must outlive it).
  Handler AsHandler() {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // Every route of the table, the built-in ones first, in the order they were registered.
  std::vector<const Route*> routes() const { return router_.routes(); }

  // Replaces the clock that stamps and checks cookies; only before serving.
  void SetClock(Clock now) { now_ = std::move(now); }

 private:
  bool Protect(ResponseWriter& w, Request& r);
  bool WaitForStartup(ResponseWriter& w, const Request& r);
  void EstablishSession(ResponseWriter& w, Request& r);
  void GrantSession(ResponseWriter& w);
  bool SessionAuthenticated(ResponseWriter& w, const Request& r);
  void Index(ResponseWriter& w, Request& r);
  void Asset(ResponseWriter& w, Request& r);
  int64_t NowSeconds() const;

  Config config_;
  Signer signer_;
  Router router_;
  Clock now_;
  std::unique_ptr<Intake> intake_;
};

// Whether a request to the (normalised) path is answered without the token: the session
// handshake and everything outside the API (the front end's page and files). Such a request
// takes a body of at most kOpenRouteBodyBytes, whatever its route declares.
bool OpenWithoutToken(std::string_view path);

// Sets the page's Content-Security-Policy header.
void SetOfflinePolicy(ResponseWriter& w);

namespace detail {
// Equal texts, compared over all bytes; throws TypeError when either holds a non-ASCII byte.
bool CompareDigest(std::string_view a, std::string_view b);
// Whether the peer address ("ip:port", "[ip6]:port" or a bare IP) is on loopback; an empty
// address counts only for a request made inside the process.
bool LoopbackCaller(const Request& r);
// The network location of an origin or URL; throws a kind-1 apperr::Error for bracket errors.
std::string URLNetloc(std::string_view url);
// The value of the first valid cookie of that name, or nullopt.
std::optional<std::string> CookieValue(const Request& r, std::string_view name);
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);
}  // namespace detail

}  // namespace httpapi
