// Every route of the composed engine, walked from its real route table: a route reads only the
// body it declares. A route added later is covered here with no new test.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/test_engine.h"
#include "base/test_peak.h"
#include "httpapi/body.h"
#include "httpapi/http.h"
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

// The peak growth of one request with a body of `size` bytes of "[0,0,...]" to the route, in a
// child that composes an engine of its own (so that every service has its threads) and measures
// from the moment it is composed. Gives the child's pid; it writes "<how> <MiB>" to `fd`.
pid_t MeasureInChild(const std::string& folder, const httpapi::Route& route, int64_t size, int fd) {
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
    r.headers.Set("Content-Type", "application/json");
    r.content_length = -1;  // as a chunked body comes
    r.body = std::make_shared<ZerosBody>(size);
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

TEST(RouteLimitsInChildren, AJSONBodyOfSmallValuesAtTheLimitCostsAFewTimesIt) {
  platform::testing::TempFolder dir;
  std::vector<httpapi::Route> routes;
  {
    std::unique_ptr<Engine> engine =
        Engine::Compose(testing::EngineOptions(dir.path() + "/table", dir.path() + "/native"));
    for (const httpapi::Route* route : engine->app.server->routes()) {
      if (TakesBody(route->method)) routes.push_back(Declared(*route));
    }
  }
  ASSERT_GT(routes.size(), 100u);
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
      const pid_t pid = MeasureInChild(folder, routes[i], LimitOf(routes[i]), fds[1]);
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

}  // namespace
}  // namespace app
