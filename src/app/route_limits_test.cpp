// Every route of the composed engine, walked from its real route table: a route reads only the
// body it declares. A route added later is covered here with no new test.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/engine.h"
#include "app/test_engine.h"
#include "base/test_peak.h"
#include "httpapi/body.h"
#include "httpapi/http.h"
#include "httpapi/intake.h"
#include "httpapi/respond.h"
#include "httpapi/server.h"
#include "platform/test_util.h"

namespace app {
namespace {

// Fails the test if anything reads it.
class UnreadBody : public httpapi::Body {
 public:
  explicit UnreadBody(std::string route) : route_(std::move(route)) {}
  size_t Read(char*, size_t) override {
    ADD_FAILURE() << route_ << " read a body it had to refuse by its declared length";
    throw std::runtime_error("the body was read");
  }

 private:
  std::string route_;
};

// "[0,0,...,0]" of exactly `size` bytes (at least 2), made as it is read.
class ZerosBody : public httpapi::Body {
 public:
  explicit ZerosBody(int64_t size) : size_(size) {}
  size_t Read(char* dst, size_t n) override {
    size_t k = 0;
    while (k < n && pos_ < size_) {
      char c;
      if (pos_ == 0) {
        c = '[';
      } else if (pos_ == size_ - 1) {
        c = ']';
      } else if (pos_ % 2 == 1) {
        c = '0';
      } else {
        // No comma right before "]" (an even size ends on a space).
        c = pos_ == size_ - 2 ? ' ' : ',';
      }
      dst[k++] = c;
      ++pos_;
    }
    return k;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// A body of a prefix, a unit repeated and a suffix, made as it is read.
class RepeatedBody : public httpapi::Body {
 public:
  RepeatedBody(std::string prefix, std::string unit, int64_t count, std::string suffix)
      : parts_{std::move(prefix), std::move(unit), std::move(suffix)}, count_(count) {}
  // The body of at most `size` bytes: as many units as fit between prefix and suffix.
  static std::shared_ptr<RepeatedBody> Within(int64_t size, std::string prefix, std::string unit,
                                              std::string suffix) {
    const int64_t room = size - static_cast<int64_t>(prefix.size() + suffix.size());
    const int64_t count = std::max<int64_t>(0, room / static_cast<int64_t>(unit.size()));
    return std::make_shared<RepeatedBody>(std::move(prefix), std::move(unit), count,
                                          std::move(suffix));
  }
  size_t Read(char* dst, size_t n) override {
    size_t k = 0;
    while (k < n && stage_ < 3) {
      const std::string& part = parts_[stage_];
      const size_t take = std::min(n - k, part.size() - at_);
      std::memcpy(dst + k, part.data() + at_, take);
      k += take;
      at_ += take;
      if (at_ < part.size()) continue;
      at_ = 0;
      if (stage_ != 1 || ++done_ >= count_) ++stage_;
      if (stage_ == 1 && count_ == 0) ++stage_;
    }
    return k;
  }

 private:
  std::string parts_[3];
  int64_t count_;
  int64_t done_ = 0;
  size_t stage_ = 0;
  size_t at_ = 0;
};

// The hostile forms of a file route, each at `size` bytes: one part whose disposition holds
// parameters over folded lines, tiny parts, one part whose header is one long line.
std::vector<std::pair<std::string, std::shared_ptr<httpapi::Body>>> HostileForms(int64_t size) {
  const std::string end = "\r\n\r\nx\r\n--b--\r\n";
  return {
      {"parameters",
       RepeatedBody::Within(size,
                            "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"",
                            "\r\n ; p=v", end)},
      {"parts",
       RepeatedBody::Within(size, "", "--b\r\nContent-Disposition: form-data; name=v\r\n\r\nx\r\n",
                            "--b--\r\n")},
      {"header", RepeatedBody::Within(size, "--b\r\nX-Pad: ", "xxxxxxxx",
                                      "\r\nContent-Disposition: form-data; name=\"file\"; "
                                      "filename=\"a\"" +
                                          end)},
  };
}

// A path the pattern matches: every parameter becomes "zz1".
std::string PathOf(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      i = pattern.find('}', i);
      out += "zz1";
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// What the pipeline holds a request to the route to.
int64_t LimitOf(const httpapi::Route& route) {
  return httpapi::OpenWithoutToken(PathOf(route.pattern))
             ? std::min(route.max_body, httpapi::kOpenRouteBodyBytes)
             : route.max_body;
}

// A route as the table declares it, without its handler (which holds the engine it came from).
httpapi::Route Declared(const httpapi::Route& route) {
  return {route.method, route.pattern, nullptr, route.polled, route.max_body};
}

bool TakesBody(const std::string& method) { return method != "GET" && method != "HEAD"; }

// What a JSON body of many small values at its route's limit may cost the engine at most: the
// body read whole (with its string's growth) and the values it decodes to, for the JSON routes
// whose limits are a few MiB; the file routes read forms of their own limits.
constexpr long kMostGrowthMiB = 300;

class RouteLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options = testing::EngineOptions(dir_.path(), dir_.path() + "/native");
    engine_ = Engine::Compose(options);
  }

  httpapi::Request RequestTo(const httpapi::Route& route) {
    httpapi::Request r = httpapi::NewRequest(route.method, PathOf(route.pattern));
    r.headers.Set("Authorization", "Bearer launch-token");
    r.headers.Set("Content-Type", "application/json");
    return r;
  }

  platform::testing::TempFolder dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(RouteLimits, EveryRouteRefusesALongerDeclaredBodyBeforeReadingIt) {
  const auto routes = engine_->app.server->routes();
  ASSERT_GT(routes.size(), 200u);
  for (const httpapi::Route* route : routes) {
    const std::string name = route->method + " " + route->pattern;
    SCOPED_TRACE(name);
    EXPECT_GT(route->max_body, 0);
    // No route the pipeline does not name takes more than the largest file it reads.
    EXPECT_LE(route->max_body, int64_t{1} << 30);
    httpapi::Request r = RequestTo(*route);
    r.content_length = LimitOf(*route) + 1;
    r.body = std::make_shared<UnreadBody>(name);
    httpapi::Recorder w;
    engine_->app.server->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 413) << w.body();
    std::printf("%-8s %-56s %10lld\n", route->method.c_str(), route->pattern.c_str(),
                static_cast<long long>(LimitOf(*route)));
  }
}

// The routes whose own work is much more than their body (they unpack an upload, read every
// stored SNMP point or build a page of them) declare it, so that the intake takes each of their
// requests as a large body: many at once are let in two at a time.
TEST_F(RouteLimits, RoutesThatBuildMuchMoreThanTheirBodyAreTakenAsLargeBodies) {
  const std::vector<std::pair<std::string, std::string>> building = {
      {"POST", "/api/v1/project/open"},
      {"POST", "/api/v1/tools/gateway/points.xlsx"},
      {"POST", "/api/v1/tools/master/list.xlsx"},
      {"GET", "/api/v1/tools/snmp/config"},
      {"GET", "/api/v1/tools/snmp/devices/{id}/points"},
      {"GET", "/api/v1/tools/snmp/devices/{id}/points.csv"},
      {"GET", "/api/v1/tools/snmp/devices/{id}/actions"},
      {"POST", "/api/v1/tools/snmp/devices/{id}/trap"},
      {"GET", "/api/v1/tools/snmp/read/values"},
  };
  const httpapi::IntakeOptions intake;
  for (const auto& [method, pattern] : building) {
    SCOPED_TRACE(method + " " + pattern);
    const httpapi::Route* found = nullptr;
    for (const httpapi::Route* route : engine_->app.server->routes()) {
      if (route->method == method && route->pattern == pattern) found = route;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_GT(found->work_bytes, intake.large_body);
  }
}

// Every route that takes a body answers one it cannot use with a refusal: a list, a bare number,
// a text, null and an empty object are each a 2xx or a 4xx with a text, never a 500. (A 503 is
// what a body that passed its checks gets here from the routes that start a worker program or
// read the bundled schemas, which this engine's folders do not hold.)
TEST_F(RouteLimits, EveryRouteAnswersABodyOfTheWrongShapeWithARefusal) {
  const auto routes = engine_->app.server->routes();
  size_t asked = 0;
  for (const httpapi::Route* route : routes) {
    if (!TakesBody(route->method)) continue;
    for (const char* body : {"[0]", "5", "\"x\"", "null", "{}"}) {
      SCOPED_TRACE(route->method + " " + route->pattern + " " + body);
      httpapi::Request r = RequestTo(*route);
      r.body = std::make_shared<httpapi::StringBody>(body);
      r.content_length = static_cast<int64_t>(std::strlen(body));
      httpapi::Recorder w;
      engine_->app.server->ServeHTTP(w, r);
      const bool unavailable =
          w.status() == 503 && w.body().find(httpapi::kInternalErrorText) == std::string::npos;
      EXPECT_TRUE((w.status() >= 200 && w.status() < 300) ||
                  (w.status() >= 400 && w.status() < 500) || unavailable)
          << w.status() << " " << w.body().substr(0, 300);
      if (w.status() >= 400) {
        EXPECT_NE(w.body().find("\"error\""), std::string::npos) << w.body();
      }
      ++asked;
    }
  }
  EXPECT_GT(asked, 500u);
}

// The peak growth of one request with a body of `size` bytes of "[0,0,...]" to the route, in a
// child that composes an engine of its own (so that every service has its threads) and measures
// from the moment it is composed. Gives the child's pid; it writes "<how> <MiB>" to `fd`.
pid_t MeasureInChild(const std::string& folder, const httpapi::Route& route,
                     std::shared_ptr<httpapi::Body> body, const std::string& content_type, int fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A handler that never comes back ends the child, which then reports nothing.
  alarm(300);
  char how = 'x';
  long grown = -1;
  try {
    std::unique_ptr<Engine> engine =
        Engine::Compose(testing::EngineOptions(folder, folder + "/native"));
    malloc_trim(0);
    long before = -1;
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      if (std::fputs("5", f) >= 0 && std::fclose(f) == 0)
        before = base::testing::StatusKiB("VmRSS");
    }
    httpapi::Request r = httpapi::NewRequest(route.method, PathOf(route.pattern));
    r.headers.Set("Authorization", "Bearer launch-token");
    r.headers.Set("Content-Type", content_type);
    r.content_length = -1;  // as a chunked body comes
    r.body = std::move(body);
    httpapi::Recorder w;
    engine->app.server->ServeHTTP(w, r);
    how = w.status() == 500 ? 'e' : 'a';
    const long peak = base::testing::StatusKiB("VmHWM");
    if (before >= 0) grown = (peak - before) / 1024;
  } catch (...) {
  }
  char msg[64];
  const int n = std::snprintf(msg, sizeof msg, "%c %ld", how, grown);
  if (write(fd, msg, static_cast<size_t>(n)) != n) _exit(2);
  _exit(0);
}

// The routes of an engine composed in the folder that `keep` keeps, as the table declares them.
std::vector<httpapi::Route> TableRoutes(const std::string& folder,
                                        const std::function<bool(const httpapi::Route&)>& keep) {
  std::vector<httpapi::Route> routes;
  std::unique_ptr<Engine> engine =
      Engine::Compose(testing::EngineOptions(folder + "/table", folder + "/native"));
  for (const httpapi::Route* route : engine->app.server->routes()) {
    if (keep(*route)) routes.push_back(Declared(*route));
  }
  return routes;
}

// The routes that take a body are many, and each is measured in a child of its own: they are
// split into parts that run as tests of their own, side by side, so that each part fits the time
// a test has on a slower machine too. Part k takes every kParts-th route from the k-th.
constexpr size_t kParts = 4;

class AJSONBodyOfSmallValuesAtTheLimit : public ::testing::TestWithParam<size_t> {};

TEST_P(AJSONBodyOfSmallValuesAtTheLimit, CostsAFewTimesIt) {
  platform::testing::TempFolder dir;
  const std::vector<httpapi::Route> all =
      TableRoutes(dir.path(), [](const httpapi::Route& route) { return TakesBody(route.method); });
  ASSERT_GT(all.size(), 100u);
  std::vector<httpapi::Route> routes;
  for (size_t i = GetParam(); i < all.size(); i += kParts) routes.push_back(all[i]);
  // A few children at once, each with its own data folder.
  constexpr size_t kAtOnce = 3;
  long worst = 0;
  std::string worst_route;
  for (size_t first = 0; first < routes.size(); first += kAtOnce) {
    struct Child {
      pid_t pid;
      int fd;
      size_t index;
    };
    std::vector<Child> children;
    for (size_t i = first; i < std::min(routes.size(), first + kAtOnce); ++i) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const std::string folder = dir.path() + "/child" + std::to_string(i);
      const pid_t pid =
          MeasureInChild(folder, routes[i], std::make_shared<ZerosBody>(LimitOf(routes[i])),
                         "application/json", fds[1]);
      close(fds[1]);
      ASSERT_GT(pid, 0);
      children.push_back({pid, fds[0], i});
    }
    for (const Child& c : children) {
      char msg[64] = {};
      const ssize_t got = ::read(c.fd, msg, sizeof msg - 1);
      close(c.fd);
      int status = 0;
      waitpid(c.pid, &status, 0);
      const httpapi::Route& route = routes[c.index];
      const std::string name = route.method + " " + route.pattern;
      SCOPED_TRACE(name);
      char how = 'x';
      long grown = -1;
      if (got > 0) std::sscanf(msg, "%c %ld", &how, &grown);
      ASSERT_NE(how, 'x') << "the child did not report";
      ASSERT_GE(grown, 0);
      // A route open without the token answers a body of the wrong shape with a refusal.
      if (httpapi::OpenWithoutToken(PathOf(route.pattern))) {
        EXPECT_EQ(how, 'a') << "500";
      }
      EXPECT_LE(grown, kMostGrowthMiB) << "limit " << LimitOf(route);
      std::printf("%-8s %-56s limit %10lld  grown %4ld MiB\n", route.method.c_str(),
                  route.pattern.c_str(), static_cast<long long>(LimitOf(route)), grown);
      if (grown > worst) {
        worst = grown;
        worst_route = name;
      }
    }
  }
  std::printf("largest growth: %ld MiB (%s)\n", worst, worst_route.c_str());
}

INSTANTIATE_TEST_SUITE_P(RouteLimitsInChildren, AJSONBodyOfSmallValuesAtTheLimit,
                         ::testing::Range(size_t{0}, kParts));

// The file routes, which read forms: a form at the route's limit that is hostile in its parts,
// their headers or their parameters is refused while it is read, at a few times its size.
TEST(RouteLimitsInChildren, AHostileFormAtTheLimitIsRefusedAtAFewTimesItsSize) {
  platform::testing::TempFolder dir;
  const std::vector<httpapi::Route> routes =
      TableRoutes(dir.path(), [](const httpapi::Route& route) {
        return TakesBody(route.method) && LimitOf(route) > httpapi::kDefaultRouteBodyBytes;
      });
  ASSERT_GE(routes.size(), 5u);
  long worst = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const httpapi::Route& route = routes[i];
    for (auto& [what, body] : HostileForms(LimitOf(route))) {
      const std::string name = route.method + " " + route.pattern + " " + what;
      SCOPED_TRACE(name);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const std::string folder = dir.path() + "/child" + std::to_string(i) + what;
      const pid_t pid =
          MeasureInChild(folder, route, body, "multipart/form-data; boundary=b", fds[1]);
      close(fds[1]);
      ASSERT_GT(pid, 0);
      char msg[64] = {};
      const ssize_t got = ::read(fds[0], msg, sizeof msg - 1);
      close(fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      char how = 'x';
      long grown = -1;
      if (got > 0) std::sscanf(msg, "%c %ld", &how, &grown);
      ASSERT_NE(how, 'x') << "the child did not report";
      EXPECT_EQ(how, 'a') << "500";
      EXPECT_LE(grown, kMostGrowthMiB) << "limit " << LimitOf(route);
      std::printf("%-8s %-44s %-10s limit %10lld  grown %4ld MiB\n", route.method.c_str(),
                  route.pattern.c_str(), what.c_str(), static_cast<long long>(LimitOf(route)),
                  grown);
      worst = std::max(worst, grown);
    }
  }
  std::printf("largest growth: %ld MiB\n", worst);
}

}  // namespace
}  // namespace app
