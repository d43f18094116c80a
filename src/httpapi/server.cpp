#include "httpapi/server.h"

#include <arpa/inet.h>

#include <algorithm>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "httpapi/static.h"

namespace httpapi {

namespace {

constexpr std::chrono::seconds kDefaultStartupWait{300};

bool IsLoopbackIP(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void CheckBracketedHost(const std::string& text) {
  if (text.starts_with("v")) return;
  std::string host = text.substr(0, text.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    throw apperr::ValueError("An IPv4 address cannot be in brackets");
  }
  throw apperr::ValueError("'" + text + "' does not appear to be an IPv4 or IPv6 address");
}

// Tells the socket server that the request's connection showed the token.
void Authenticated(Request& r) {
  if (r.authenticated) r.authenticated();
}

// Whether a presented token is the launch token; a text of other than ASCII characters never is.
bool TokenMatches(std::string_view presented, std::string_view token) {
  const bool ascii = std::none_of(presented.begin(), presented.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0x80) != 0;
  });
  return ascii && detail::CompareDigest(presented, token);
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

namespace detail {

bool CompareDigest(std::string_view a, std::string_view b) {
  auto high = [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; };
  if (std::any_of(a.begin(), a.end(), high) || std::any_of(b.begin(), b.end(), high)) {
    throw TypeError("comparing strings with non-ASCII characters is not supported");
  }
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool LoopbackCaller(const Request& r) {
  const std::string& addr = r.remote_addr;
  if (addr.empty()) return r.in_process;
  if (IsLoopbackIP(addr)) return true;
  // "ip:port" or "[ip6]:port".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string_view host(addr.data(), colon);
  std::string_view port = std::string_view(addr).substr(colon + 1);
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  return IsLoopbackIP(host);
}

std::string URLNetloc(std::string_view url) {
  size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  std::string s;
  for (char c : url.substr(lead)) {
    if (c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  }
  size_t colon = s.find(':');
  if (colon != std::string::npos && colon > 0 &&
      ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
      std::all_of(s.begin(), s.begin() + static_cast<ptrdiff_t>(colon), IsSchemeChar)) {
    s.erase(0, colon + 1);
  }
  if (!s.starts_with("//")) return {};
  std::string netloc = s.substr(2, s.find_first_of("/?#", 2) - 2);
  size_t open = netloc.find('['), close = netloc.find(']');
  if ((open == std::string::npos) != (close == std::string::npos)) {
    throw apperr::ValueError("Invalid IPv6 URL");
  }
  if (open != std::string::npos) {
    size_t end = netloc.find(']', open + 1);
    std::string inside =
        end == std::string::npos ? std::string() : netloc.substr(open + 1, end - open - 1);
    CheckBracketedHost(inside);
  }
  return netloc;
}

}  // namespace detail

bool OpenWithoutToken(std::string_view path) {
  return !path.starts_with("/api/") || path == "/api/v1/session";
}

void SetOfflinePolicy(ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy", kContentSecurityPolicy);
}

Server::Server(Config config)
    : config_(std::move(config)),
      signer_(config_.secret_key),
      now_([] { return std::chrono::system_clock::now(); }),
      intake_(std::make_unique<Intake>(config_.intake)) {
  if (config_.token.empty()) {
    throw std::invalid_argument("the launch token must not be empty");
  }
  if (config_.startup_wait <= std::chrono::milliseconds::zero()) {
    config_.startup_wait = kDefaultStartupWait;
  }
  router_.Add(
      "POST", "/api/v1/session", [this](ResponseWriter& w, Request& r) { EstablishSession(w, r); },
      false);
  router_.Add(
      "GET", "/", [this](ResponseWriter& w, Request& r) { Index(w, r); }, false);
  router_.Add(
      "GET", "/assets/{filename...}", [this](ResponseWriter& w, Request& r) { Asset(w, r); },
      false);
  for (auto& route : config_.routes) {
    router_.Add(route.method, route.pattern, route.handler, route.polled, route.max_body,
                route.too_large, route.work_bytes);
  }
}

int64_t Server::NowSeconds() const {
  using namespace std::chrono;
  return duration_cast<seconds>(now_().time_since_epoch()).count();
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  try {
    if (RejectBadURI(w, r)) return;
    NormalizePath(r);
    if (!Protect(w, r)) return;
    if (!WaitForStartup(w, r)) return;
    Resolution res = router_.Resolve(r);
    // The body's room in the intake (or the room of the route's own work), held while the
    // handler reads it, decodes it, works with what it decoded and builds its answer, and given
    // back however the request ends.
    Intake::Pass intake;
    if (res.kind == Resolution::kRoute) {
      // Every route reads only the body it declares; one that answers without the token takes
      // no more than a launch token needs.
      int64_t limit = res.route->max_body;
      std::string_view too_large = res.route->too_large;
      if (OpenWithoutToken(r.path) && limit > kOpenRouteBodyBytes) {
        limit = kOpenRouteBodyBytes;
        too_large = {};
      }
      LimitBody(r, limit, too_large);
      intake = intake_->Enter(r, r.body_limit, res.route->work_bytes);
    }
    AnswerResolution(w, r, res);
  } catch (const AbortHandler&) {
    throw;
  } catch (...) {
    WriteError(w, std::current_exception());
  }
}

// True when the request may go on; otherwise it has been answered.
bool Server::Protect(ResponseWriter& w, Request& r) {
  std::string host = RequestHost(r);
  std::string_view name = std::string_view(host).substr(0, host.find(':'));
  if ((name != "127.0.0.1" && name != "localhost") || !detail::LoopbackCaller(r)) {
    WriteMessage(w, 403, "Administration is available on loopback only");
    return false;
  }
  const bool dev = !config_.admin_origin.empty();
  if (dev) {
    std::string identity = Header(r, "X-Tavrin-Frontend").value_or("");
    if (identity.empty()) identity = Header(r, "Origin").value_or("");
    if (!identity.empty() && TrimTrailingSlashes(identity) != config_.admin_origin) {
      auto body = pyjson::NewObject();
      body->Set("active_frontend", config_.admin_origin)
          .Set("error", "This is not the active Trevalinor browser tab. Reopen Trevalinor from " +
                            std::string(kDevStartScript) + ".");
      WriteJSON(w, 403, body);
      return false;
    }
  } else if (std::string origin = Header(r, "Origin").value_or(""); !origin.empty()) {
    if (detail::URLNetloc(origin) != host) {
      auto body = pyjson::NewObject();
      body->Set("active_frontend", nullptr)
          .Set("error", "Cross-origin administration is not permitted");
      WriteJSON(w, 403, body);
      return false;
    }
  }
  if (OpenWithoutToken(r.path)) return true;
  if (SessionAuthenticated(w, r)) {
    Authenticated(r);
    return true;
  }

  // Compared only when a token was actually presented.
  std::string auth = Header(r, "Authorization").value_or("");
  if (auth.size() > 6 && auth.starts_with("Bearer ")) auth.erase(0, 7);
  if (!auth.empty() && TokenMatches(auth, config_.token)) {
    Authenticated(r);
    return true;
  }
  std::string who = dev ? std::string(kDevStartScript) : "Trevalinor";
  WriteMessage(w, 401,
               "This browser tab has no Trevalinor session. Open the full address printed by " +
                   who + " (it ends with #session=...).");
  return false;
}

bool Server::WaitForStartup(ResponseWriter& w, const Request& r) {
  if (!config_.startup || !r.path.starts_with("/api/")) return true;
  if (r.path.starts_with("/api/v1/session") || r.path.starts_with("/api/v1/preferences")) {
    return true;
  }
  if (config_.startup->Wait(config_.startup_wait)) {
    std::exception_ptr err = config_.startup->Err();
    if (!err) return true;
    std::string text;
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown failure";
    }
    auto body = pyjson::NewObject();
    body->Set("code", "startup_recovery_failed")
        .Set("error", "Trevalinor stopped to protect your last autosave: " + text +
                          ". Close Trevalinor, inspect the data folder, then start it again.");
    WriteJSON(w, 503, body);
    return false;
  }
  auto body = pyjson::NewObject();
  body->Set("code", "project_opening")
      .Set("error", "Trevalinor is still opening your last project. Try again in a moment.");
  WriteJSON(w, 503, body);
  return false;
}

void Server::EstablishSession(ResponseWriter& w, Request& r) {
  std::optional<pyjson::Value> value;
  try {
    value = ReadJSON(r, true);
  } catch (...) {
    WriteError(w, std::current_exception());
    return;
  }
  // Anything but an object that holds the token as a text is no session request: a list, a
  // bare number or text, a token of other characters are answered as a wrong token.
  const pyjson::Object* object = value ? value->GetObject() : nullptr;
  const pyjson::Value* token = object ? object->Find("token") : nullptr;
  const std::string* text = token ? token->GetString() : nullptr;
  if (text && TokenMatches(*text, config_.token)) {
    Authenticated(r);
    GrantSession(w);
    return;
  }
  WriteMessage(w, 401, "Invalid launch session. Reopen the app from its launcher.");
}

void Server::GrantSession(ResponseWriter& w) {
  auto session = pyjson::NewObject();
  session->Set("authenticated", true);
  std::string signed_value;
  try {
    signed_value = signer_.Dumps(session, NowSeconds());
  } catch (...) {
    WriteError(w, std::current_exception());
    return;
  }
  w.Header().Add("Vary", "Cookie");
  w.Header().Add("Set-Cookie", std::string(kSessionCookie) + "=" + signed_value +
                                   "; HttpOnly; Path=/; SameSite=Strict");
  auto body = pyjson::NewObject();
  body->Set("ok", true);
  WriteJSON(w, 200, body);
}

bool Server::SessionAuthenticated(ResponseWriter& w, const Request& r) {
  w.Header().Add("Vary", "Cookie");
  auto cookie = detail::CookieValue(r, kSessionCookie);
  if (!cookie || cookie->empty()) return false;
  pyjson::ObjectPtr session = signer_.Loads(*cookie, NowSeconds());
  if (!session) return false;
  return !IsFalseLike(session->Find("authenticated"));
}

void Server::Index(ResponseWriter& w, Request& r) {
  const Frontend* fe = config_.frontend.get();
  if (fe && fe->Available()) {
    SetOfflinePolicy(w);
    if (fe->files()) {
      fe->Memory(w, "index.html");
    } else {
      fe->Send(w, r, fe->folder(), "index.html");
    }
    return;
  }
  WriteBody(w, 503, "text/html; charset=utf-8", "Trevalinor frontend build is not available yet.");
}

void Server::Asset(ResponseWriter& w, Request& r) {
  const Frontend* fe = config_.frontend.get();
  std::string name = r.PathValue("filename");
  if (!fe) {
    WriteError(w, ErrNotFound());
  } else if (fe->files()) {
    fe->Memory(w, "assets/" + name);
  } else {
    fe->Send(w, r, fe->folder() + "/assets", name);
  }
}

}  // namespace httpapi
