/*
 * Keeps the state of the update check in a JSON file and decides when to ask the server. Run wakes
 * about once an hour and calls Check when Due says a day has passed; Check reads the state, lets
 * Ask fetch and verify an answer, and saves the outcome. Configure changes the auto and dismissed
 * settings in the same file, and Status builds a report from it. mu_ covers the reading and
 * writing in Check and Configure but not the network request, so Check reads the file again before
 * it saves.
 */
#include "updates/service.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "releasesig/releasesig.h"
#include "releasetext/releasetext.h"

#ifndef TRV_UPDATE_KEY
#define TRV_UPDATE_KEY ""
#endif
#ifndef TRV_UPDATE_URL
#define TRV_UPDATE_URL ""
#endif

namespace updates {
namespace {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

constexpr double kDay = 86400;
constexpr double kManualGap = 60;

// The system clock and not a steady one, because checked_at is saved and compared in later runs of
// the program.
double WallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Value* Member(const Object& o, std::string_view key) { return o.Find(key); }

Value MemberOrNull(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? *v : Value();
}

}  // namespace

ObjectPtr ConfigError::Body() const {
  auto o = pyjson::NewObjectSize(2);
  o->Set("error", what()).Set("code", "invalid");
  return o;
}

Keys BuiltInKeys() {
  const std::string_view hex = TRV_UPDATE_KEY;
  // Text of another length, or with a character that is not a hex digit, gives no keys, and
  // without keys Verify accepts no answer. At 64 characters the hex[i + 1] below stays in range.
  if (hex.size() != 64) return {};
  std::string key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    key.push_back(static_cast<char>(hi * 16 + lo));
  }
  return {{releasesig::KeyID(key), key}};
}

std::string DefaultServerURL() {
  if (const char* env = std::getenv("TREVALINOR_UPDATE_URL")) return env;
  return TRV_UPDATE_URL;
}

bool BackgroundOff() {
  const char* env = std::getenv("TREVALINOR_UPDATE_CHECK");
  return env && std::string_view(env) == "off";
}

// https is allowed to whatever host, plain http only to the local machine. rfind with position 0
// tests the prefix alone.
bool ServerAllowed(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  std::string_view authority = std::string_view(url).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part would make the text before "@" look like the host.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = host.substr(0, host.find(':'));
  }
  // The search starts after the host: in [::1]:8080 the host has 5 characters and the colon found
  // is at 5, not inside the brackets.
  const size_t port_at = authority.find(':', host.size());
  if (port_at != std::string_view::npos) {
    for (char c : authority.substr(port_at + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

double CheckedAt(const Object& state) {
  const Value* v = Member(state, "checked_at");
  // A missing time reads as 0, the epoch, so the check counts as due.
  if (!v || v->IsNull()) return 0;
  if (const int64_t* i = v->GetInt()) return static_cast<double>(*i);
  if (const pyjson::BigInt* b = v->GetBigInt()) return b->convert_to<double>();
  if (const double* d = v->GetFloat()) return *d;
  if (const bool* b = v->GetBool()) return *b ? 1 : 0;
  if ((v->IsString() || v->IsList() || v->IsObject()) && !pyjson::Truthy(*v)) return 0;
  throw releasesig::UncaughtError("unsupported operand type for checked_at");
}

Schedule RealSchedule() {
  Schedule s;
  s.Sleep = [](std::stop_token stop, double seconds) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    const auto d = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    // The predicate stays false, so the wait ends by time or by a stop request and not by a stray
    // wake-up.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  s.Uniform = [](double a, double b) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    return a + std::uniform_real_distribution<double>(0, 1)(rng) * (b - a);
  };
  return s;
}

Service::Service(Options options) : options_(std::move(options)) {
  if (!options_.keys) options_.keys = BuiltInKeys();
  if (!options_.opener) options_.opener = NewCurlOpener();
  if (!options_.clock) options_.clock = WallClock;
  if (!options_.logf) options_.logf = [](const std::string&) {};
  path_ = (std::filesystem::path(options_.directory) / "update_check.json").string();
}

ObjectPtr Service::Read() const {
  std::optional<Value> v = releasetext::ReadJSON(path_);
  if (v && v->IsObject()) return v->AsObject();
  return pyjson::NewObject();
}

void Service::Write(const ObjectPtr& state) {
  std::string text;
  releasetext::AppendIndented(text, Value(state), 0);
  releasetext::WriteReplace(path_, text);
}

ObjectPtr Service::Status() {
  ObjectPtr state = Read();
  const Value* stored = Member(*state, "release");
  const Object* release = stored ? stored->GetObject() : nullptr;
  bool available = false, important = false, dismissed = false;
  const Value current(options_.current);
  if (release && release->Len() > 0) {
    const Value* version = release->Find("version");
    if (!version) throw releasesig::UncaughtError("'version'");
    available = IsNewer(*version, current);
    if (available) {
      const Value* min = release->Find("min_version");
      // The release is important when its min_version is above the running one: with 1.2.0
      // running, 1.4.0 offered and 1.3.0 as minimum, this is true.
      if (min && pyjson::Truthy(*min)) important = IsNewer(*min, current);
      const Value* d = Member(*state, "dismissed");
      if (d && d->IsString() && version->IsString() && version->AsString() == d->AsString()) {
        // Dismissal holds for this exact version text and gives way when the release is important.
        dismissed = !important;
      }
    }
  }
  const Value* a = Member(*state, "auto");
  // Only a stored false turns auto off; a missing or odd value leaves it on.
  const bool auto_on = !(a && a->IsBool() && !a->AsBool());
  auto out = pyjson::NewObjectSize(9);
  out->Set("current", options_.current).Set("auto", auto_on);
  out->Set("checked_at", MemberOrNull(*state, "checked_at"));
  out->Set("error", MemberOrNull(*state, "error"));
  out->Set("checking", checking_.load()).Set("available", available);
  out->Set("important", important).Set("dismissed", dismissed);
  out->Set("latest", available ? Value(*stored) : Value());
  return out;
}

bool Service::Due() {
  ObjectPtr state = Read();
  const Value* a = Member(*state, "auto");
  if (a && a->IsBool() && !a->AsBool()) return false;
  return options_.clock() - CheckedAt(*state) >= kDay;
}

ObjectPtr Service::Check(bool manual) {
  ObjectPtr work;
  {
    std::unique_lock lock(mu_);
    work = Read();
    // A manual check within 60 seconds of the last one reports the saved state without a request.
    if (manual && options_.clock() - CheckedAt(*work) < kManualGap) {
      lock.unlock();
      return Status();
    }
    checking_ = true;
  }
  // Errors are held back so that checking_ is cleared and the outcome saved before the caller sees
  // them.
  std::exception_ptr ask_error;
  try {
    Ask(*work);
  } catch (...) {
    ask_error = std::current_exception();
  }
  std::exception_ptr write_error;
  {
    std::lock_guard lock(mu_);
    checking_ = false;
    // Configure may have saved new settings while Ask ran unlocked. Reading again and copying
    // three keys from work keeps those settings; writing work itself would undo them.
    ObjectPtr fresh = Read();
    for (const char* key : {"release", "etag", "error"}) fresh->Set(key, MemberOrNull(*work, key));
    // The time is saved after a failed check too, so failures also wait a full day or the manual
    // gap.
    fresh->Set("checked_at", static_cast<int64_t>(std::trunc(options_.clock())));
    try {
      Write(fresh);
    } catch (...) {
      write_error = std::current_exception();
    }
  }
  if (ask_error) std::rethrow_exception(ask_error);
  if (write_error) std::rethrow_exception(write_error);
  return Status();
}

void Service::Ask(Object& state) {
  std::optional<std::pair<std::string, Value>> answer;
  try {
    answer = Fetch(MemberOrNull(state, "etag"));
  } catch (const FetchError& e) {
    // The stored release and etag stay as they were, so a failed request does not take away a
    // release already found.
    state.Set("error", e.code());
    return;
  }
  // No answer means status 304: the stored release still holds and only an old error is cleared.
  if (!answer) {
    state.Set("error", nullptr);
    return;
  }
  ObjectPtr record;
  try {
    record = Verify(*options_.keys, answer->first);
  } catch (const Refused&) {
    state.Set("error", "bad_answer");
    return;
  }
  // The etag is saved with the release it came with and not for an answer that was refused;
  // otherwise the server could answer 304 for a release that was not stored.
  state.Set("release", record).Set("etag", answer->second).Set("error", nullptr);
}

std::optional<std::pair<std::string, Value>> Service::Fetch(const Value& etag) {
  std::string base = options_.server_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!ServerAllowed(base)) throw FetchError("no_server");
  HTTPRequest request;
  request.url = base + "/api/v1/release";
  request.headers = {{"User-Agent", "Trevalinor"},
                     {"Accept", "application/json"},
                     {"Accept-Encoding", "identity"}};
  if (const std::string* tag = etag.GetString(); tag && !tag->empty()) {
    request.headers.emplace_back("If-None-Match", *tag);
  }
  HTTPResponse response;
  try {
    response = options_.opener->Do(request);
  } catch (const std::exception&) {
    throw FetchError("offline");
  }
  if (response.status == 304) return std::nullopt;
  if (response.status == 404) throw FetchError("no_release");
  if (response.status < 200 || response.status > 299) throw FetchError("server_error");
  if (response.body_failed) throw FetchError("offline");
  if (response.body.size() > request.max_body) response.body.resize(request.max_body);
  Value tag = response.etag ? Value(*response.etag) : Value();
  return std::make_pair(std::move(response.body), std::move(tag));
}

ObjectPtr Service::Configure(const Value& value) {
  const Object* change = value.GetObject();
  if (!change) throw ConfigError("Only auto and dismissed can be changed");
  for (const auto& e : change->entries()) {
    if (e.key != "auto" && e.key != "dismissed") {
      throw ConfigError("Only auto and dismissed can be changed");
    }
  }
  {
    // Shares the lock with Check so that reading, changing and writing the file is not mixed with
    // its save.
    std::lock_guard lock(mu_);
    ObjectPtr state = Read();
    const Value* a = change->Find("auto");
    // The checks on both values come before the first Set, so a refused change leaves the file as
    // it was. A null clears the dismissal.
    if (a && !a->IsBool()) throw ConfigError("auto must be true or false");
    const Value* d = change->Find("dismissed");
    if (d && !d->IsNull() && !Parse(*d).valid) throw ConfigError("dismissed must be a version");
    if (a) state->Set("auto", *a);
    if (d) state->Set("dismissed", *d);
    Write(state);
  }
  return Status();
}

void Service::Run(std::stop_token stop, const Schedule& schedule) {
  if (!schedule.Sleep(stop, schedule.Uniform(20, 120))) return;
  for (;;) {
    try {
      if (Due()) Check(false);
    } catch (const std::exception& e) {
      options_.logf(fmt::format("Update check failed: {}", e.what()));
    }
    // Waits 3600 to 4200 seconds, so a check can start up to about 70 minutes after it falls due.
    // A stop during the wait ends the loop.
    if (!schedule.Sleep(stop, 3600 + schedule.Uniform(0, 600))) return;
  }
}

}  // namespace updates
