// The update check: asks the update server for the signed record of the latest release, keeps
// the outcome in update_check.json in the data folder, answers the platform routes' status,
// check and settings requests, and checks in the background at most once a day. It never
// downloads or installs anything.
//
// Thread safety: every operation may be called from several threads at once. One mutex
// serialises each read-modify-write of the state file; the exchange with the server runs
// outside it, so a status request or a settings change never waits for a slow server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "updates/release.h"

namespace updates {

// The one exchange the check makes.
struct HTTPRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t max_body = kMaxAnswerBytes + 1;  // bytes of the body read at most
};
struct HTTPResponse {
  int status = 0;
  std::optional<std::string> etag;  // the first ETag value, if any
  std::string body;                 // at most max_body bytes
  bool body_failed = false;         // reading the body failed
};

// Performs a request; throws when the exchange fails or times out.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual HTTPResponse Do(const HTTPRequest& request) = 0;
};

// The HTTPS client: 6 s for the whole exchange, no redirects, TLS verified (against ca_file
// when it is given, else the system's store), the body cut at max_body bytes.
std::shared_ptr<Opener> NewCurlOpener(std::string ca_file = {});

// A refused settings change: answered 400 with Body().
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // {"error": message, "code": "invalid"}.
  pyjson::ObjectPtr Body() const;
};

// An outcome of the exchange that is recorded, not thrown out of Check: "no_server",
// "offline", "no_release" or "server_error".
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  const char* code() const { return what(); }
};

struct Schedule {
  // Waits that many seconds; true when they passed, false when stop came first.
  std::function<bool(std::stop_token, double seconds)> Sleep;
  // A double drawn uniformly from [a, b).
  std::function<double(double a, double b)> Uniform;
};
// The wall clock's timer and a random source.
Schedule RealSchedule();

struct Options {
  std::string directory;                         // folder of the state file
  std::function<std::string()> server_url;       // required; its failure is passed up
  std::string current;                           // the running program's version
  std::optional<Keys> keys;                      // none: the built-in key set
  std::shared_ptr<Opener> opener;                // none: NewCurlOpener()
  std::function<double()> clock;                 // none: seconds since 1970 of the wall clock
  std::function<void(const std::string&)> logf;  // none: nothing
};

// The built-in trusted keys: the build's key (64 hexadecimal digits) under its key id, or none
// when the build names no valid key.
Keys BuiltInKeys();
// The update server's base address: TREVALINOR_UPDATE_URL when set, else the build's setting
// (empty by default, which the check records as "no_server").
std::string DefaultServerURL();
// Whether the background check is switched off: TREVALINOR_UPDATE_CHECK is exactly "off".
bool BackgroundOff();

class Service {
 public:
  explicit Service(Options options);

  // {current, auto, checked_at, error, checking, available, important, dismissed, latest}.
  // Throws releasesig::UncaughtError for a stored release without a valid version.
  pyjson::ObjectPtr Status();
  // Asks the server (a manual check at most once per 60 s) and records the outcome; gives the
  // status. Throws the ServerURL's failure, "release answer is not an object", a failed write,
  // or (manual) a stored checked_at it cannot read.
  pyjson::ObjectPtr Check(bool manual);
  // Changes "auto" and "dismissed"; gives the status. Throws ConfigError (nothing written).
  pyjson::ObjectPtr Configure(const pyjson::Value& value);
  // Whether the background task should check now.
  bool Due();
  // The background loop: first look after 20-120 s, then every hour plus up to 10 minutes;
  // returns when stop is requested.
  void Run(std::stop_token stop, const Schedule& schedule);

  const std::string& path() const { return path_; }

 private:
  pyjson::ObjectPtr Read() const;
  void Write(const pyjson::ObjectPtr& state);
  void Ask(pyjson::Object& state);
  // The body, or nullopt for 304. Throws FetchError.
  std::optional<std::pair<std::string, pyjson::Value>> Fetch(const pyjson::Value& etag);

  Options options_;
  std::string path_;
  std::mutex mu_;
  std::atomic<bool> checking_{false};
};

// The time of the last check in a state object (Truthy rules). Throws releasesig::UncaughtError
// "unsupported operand type for checked_at" for a non-empty text, list or object.
double CheckedAt(const pyjson::Object& state);

// Whether the address may be asked: "https://" to any host, "http://" only to exactly
// 127.0.0.1, localhost or [::1] (any port).
bool ServerAllowed(const std::string& url);

}  // namespace updates
