/*
 * Runs the platform routes without a server: a request is built in memory, given to the matching
 * handler, and the recorded status and body are compared. Behind the routes stand fakes that write
 * their calls into one shared log, so a test can also see which operation was reached, with which
 * arguments, or that none was. Setting calls.fail makes a fake's operation throw, and runtime's
 * state and mutex let a test play a running simulation or a busy life lock. The tests cover the
 * route table, arguments and answers, odd bodies, the stopped check and locking, and how failures
 * become statuses.
 */
#include "platformapi/area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "apperr/error.h"
#include "httpapi/http.h"
#include "platformapi/test_fakes.h"
#include "releasesig/releasesig.h"
#include "updates/service.h"

namespace platformapi {
namespace {

using namespace platformapi::testing;
using pyjson::Value;

// The fixture keeps its own pointers to the fakes, so a test can change the run state or the
// stored section after the routes were built.
class PlatformAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One adapter with a known guid, so that a test can find it again in the adapters answer.
    network->adapters = {netcfg::Adapter{}};
    network->adapters[0].guid = "{A}";
    // The last member answers for the capture library, so the result does not depend on what is
    // installed on the test machine.
    Deps deps{updates,  network, firewall,
              projects, runtime, [] { return Obj("installed", false); }};
    // The Area is a temporary and is gone before any test body runs, so every test also relies on
    // the handlers keeping their dependencies alive.
    for (auto& r : Area(deps).Routes()) routes.push_back(std::move(r));
  }
  // Status and body of one exchange.
  std::pair<int, std::string> Call(const std::string& method, const std::string& target,
                                   std::string body = "", std::string type = "application/json") {
    httpapi::Request r = httpapi::NewRequest(method, target, body);
    // An empty type sends no Content-Type header at all, which is a different case from a wrong
    // type.
    if (!type.empty()) r.headers.Set("Content-Type", type);
    // Patterns hold no query, so /api/v1/network/adapters?refresh=1 is looked up as
    // /api/v1/network/adapters. Without a question mark the whole target is kept.
    const std::string path = target.substr(0, target.find('?'));
    for (auto& route : routes) {
      if (route.method == method && route.pattern == path) {
        httpapi::Recorder w;
        route.handler(w, r);
        // Line ends at the end of the body are cut off, so the expected texts can be plain JSON.
        std::string text = w.body();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return {w.status(), text};
      }
    }
    // Marks the test as failed but lets it go on; the status 0 then fits none of the expected ones
    // either.
    ADD_FAILURE() << "no route " << method << " " << path;
    return {0, ""};
  }
  std::string Last() { return calls.log.empty() ? "<none>" : calls.log.back(); }

  // Must stay ahead of the fakes: members are built in the order of declaration, and the fakes are
  // given this object.
  Calls calls;
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>(calls);
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(calls);
  std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>(calls);
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>(calls);
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::vector<api::Route> routes;
};

// Compares the whole list in order, so a route that is added, dropped, renamed or moved fails
// here.
TEST_F(PlatformAreaTest, FifteenRoutesInOrderNonePolled) {
  std::vector<std::string> got;
  for (const auto& r : routes) {
    got.push_back(r.method + " " + r.pattern);
    EXPECT_FALSE(r.polled);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "GET /api/v1/app/update", "POST /api/v1/app/update/check", "PUT /api/v1/app/update",
                "GET /api/v1/network", "GET /api/v1/network/adapters", "PUT /api/v1/network",
                "POST /api/v1/network/plan/preview", "POST /api/v1/network/plan/apply",
                "GET /api/v1/network/plan/progress", "GET /api/v1/network/cleanup/preview",
                "POST /api/v1/network/cleanup/apply", "GET /api/v1/network/leftovers",
                "POST /api/v1/network/leftovers/remove", "GET /api/v1/network/gateway-firewall",
                "POST /api/v1/network/gateway-firewall"}));
}

TEST_F(PlatformAreaTest, CallsAndAnswers) {
  // Gives the network route a stored section to show; its case expects it next to the npcap state.
  projects->network = Value(Obj("mode", "loopback"));
  struct Case {
    std::string method, target, body, call, answer;
  };
  // The call column is the log entry with the arguments as JSON, so a missing key shows as null.
  // An empty answer column means that the body is not compared. The false sent to the update
  // settings has to arrive as false, and refresh=true has to arrive as no refresh.
  const Case cases[] = {
      {"GET", "/api/v1/app/update", "", "Status()", R"({"ok":true})"},
      {"POST", "/api/v1/app/update/check", "", "Check(true)", R"({"ok":true})"},
      {"PUT", "/api/v1/app/update", R"({"auto":false})", R"(Configure({"auto":false}))", ""},
      {"PUT", "/api/v1/app/update", "false", "Configure(false)", ""},
      {"GET", "/api/v1/network", "", "<none>",
       R"({"network":{"mode":"loopback"},"npcap":{"installed":false}})"},
      {"GET", "/api/v1/network/adapters?refresh=1", "", "Adapters(true)", ""},
      {"GET", "/api/v1/network/adapters?refresh=true", "", "Adapters(false)", ""},
      {"GET", "/api/v1/network/adapters", "", "Adapters(false)", ""},
      {"PUT", "/api/v1/network", R"({"mode":"lab"})", R"(UpdateNetwork({"mode":"lab"}))",
       R"({"network":{"ok":true}})"},
      {"POST", "/api/v1/network/plan/preview", R"({"adapter_guid":"{A}"})",
       R"(Preview("{A}","scd",null))", ""},
      {"POST", "/api/v1/network/plan/preview",
       R"({"adapter_guid":null,"strategy":"adapter","manual":{"x":1}})",
       R"(Preview(null,"adapter",{"x":1}))", ""},
      {"POST", "/api/v1/network/plan/apply", R"({"fingerprint":"f","confirm":true})",
       R"(Apply("f",true))", ""},
      {"GET", "/api/v1/network/plan/progress", "", "PreviewProgress()", ""},
      {"GET", "/api/v1/network/cleanup/preview", "", "CleanupPreview()", ""},
      {"POST", "/api/v1/network/cleanup/apply", R"({"confirm":1})", "Cleanup(null,1)", ""},
      {"GET", "/api/v1/network/leftovers", "", "LeftoverAddresses()", ""},
      {"POST", "/api/v1/network/leftovers/remove", "{}", "RemoveLeftoverAddresses(null,null)", ""},
      {"GET", "/api/v1/network/gateway-firewall", "", "FirewallPreview()", ""},
      {"POST", "/api/v1/network/gateway-firewall", R"({"fingerprint":"g"})",
       R"(FirewallApply("g",null))", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, or the entry of the case before would pass for this one's.
    calls.log.clear();
    auto [status, body] = Call(c.method, c.target, c.body);
    EXPECT_EQ(status, 200) << c.method << " " << c.target << ": " << body;
    EXPECT_EQ(Last(), c.call) << c.method << " " << c.target;
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer) << c.target;
    }
  }
  // The adapters answer is checked only for the guid, so new adapter fields do not break the test.
  auto [status, body] = Call("GET", "/api/v1/network/adapters");
  EXPECT_NE(body.find(R"("guid":"{A}")"), std::string::npos) << body;
}

TEST_F(PlatformAreaTest, LenientBodies) {
  struct Case {
    std::string body, type;
    int status;
    std::string call;
  };
  // Three groups. False-like bodies such as [] and 0, and bodies that are not read as JSON because
  // of their text or their type, act as an empty object, so Apply gets two nulls. Other values
  // that are no objects, such as [1] or true, give 400, and Apply is not reached.
  const Case cases[] = {
      {"", "application/json", 200, "Apply(null,null)"},
      {"[]", "application/json", 200, "Apply(null,null)"},
      {"false", "application/json", 200, "Apply(null,null)"},
      {"0", "application/json", 200, "Apply(null,null)"},
      {R"("")", "application/json", 200, "Apply(null,null)"},
      {"not json", "application/json", 200, "Apply(null,null)"},
      {R"({"fingerprint":"f"})", "text/plain", 200, "Apply(null,null)"},
      {R"({"fingerprint":"f"})", "", 200, "Apply(null,null)"},
      {"[1]", "application/json", 400, "<none>"},
      {"true", "application/json", 400, "<none>"},
      {R"("x")", "application/json", 400, "<none>"},
      {"7", "application/json", 400, "<none>"},
  };
  for (const auto& c : cases) {
    calls.log.clear();
    auto [status, body] = Call("POST", "/api/v1/network/plan/apply", c.body, c.type);
    EXPECT_EQ(status, c.status) << c.body << " " << c.type;
    EXPECT_EQ(Last(), c.call) << c.body << " " << c.type;
  }
  // The update settings take the value itself: non-JSON is null.
  calls.log.clear();
  // Configure gets null here, where the apply route above made an empty object of the same kind of
  // body.
  Call("PUT", "/api/v1/app/update", "nope");
  EXPECT_EQ(Last(), "Configure(null)");

  // A body larger than the framework reads is refused before anything is called.
  calls.log.clear();
  httpapi::Request r = httpapi::NewRequest("POST", "/api/v1/network/plan/apply", "{}");
  r.headers.Set("Content-Type", "application/json");
  // One byte more than 2^30, that is 1073741825. Only the declared length is large, the body
  // itself is two bytes, so the refusal has to come from the header value.
  r.content_length = (int64_t{1} << 30) + 1;
  httpapi::Recorder w;
  // The handler is called directly because Call builds its own request and would not carry the
  // changed length.
  for (auto& route : routes) {
    if (route.pattern == "/api/v1/network/plan/apply") route.handler(w, r);
  }
  // Being lenient ends here: an oversized body must not be taken for an empty object, or Apply
  // would run with nulls.
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(Last(), "<none>");
}

TEST_F(PlatformAreaTest, StoppedAndLockedRoutes) {
  const std::string refusal =
      R"({"code":"validation","details":[],"error":"Stop the simulation before editing its structure"})";
  runtime->state = "running";
  struct Case {
    std::string method, target, body;
  };
  // The body [1] would be refused for its shape too, so the stopped refusal in the answer shows
  // which check comes first.
  const Case refused[] = {
      {"PUT", "/api/v1/network", "{}"},
      {"POST", "/api/v1/network/plan/preview", "[1]"},  // before any key is read
      {"POST", "/api/v1/network/plan/apply", "{}"},
      {"POST", "/api/v1/network/cleanup/apply", "{}"},
      {"POST", "/api/v1/network/leftovers/remove", "{}"},
  };
  for (const auto& c : refused) {
    calls.log.clear();
    auto [status, body] = Call(c.method, c.target, c.body);
    EXPECT_EQ(status, 400) << c.target;
    EXPECT_EQ(body, refusal) << c.target;
    // The refusal must come before the operation, not after it has changed something.
    EXPECT_EQ(Last(), "<none>") << c.target;
  }
  // The firewall and the read routes do not care about the run.
  EXPECT_EQ(Call("POST", "/api/v1/network/gateway-firewall", "{}").first, 200);
  EXPECT_EQ(Call("GET", "/api/v1/network/leftovers").first, 200);

  // A held life lock holds the locked routes, not the preview or the firewall.
  runtime->state = "stopped";
  // Held by the test's own thread. If the preview or the firewall route took the lock as well, the
  // next two calls would not come back.
  std::unique_lock held(runtime->mu);
  EXPECT_EQ(Call("POST", "/api/v1/network/plan/preview", "{}").first, 200);
  EXPECT_EQ(Call("POST", "/api/v1/network/gateway-firewall", "{}").first, 200);
  // Atomic because the other thread sets it while this one reads it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    Call("POST", "/api/v1/network/plan/apply", "{}");
    done = true;
  });
  // Time enough for a route that does not lock to finish and set done, which the next check would
  // then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // Has to come before the join: the thread waits for this mutex, so joining first would block for
  // good.
  held.unlock();
  t.join();
  EXPECT_TRUE(done.load());

  // A failure inside the lock releases it.
  calls.fail = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_EQ(Call("POST", "/api/v1/network/cleanup/apply", "{}").first, 500);
  // Taking the mutex is the proof that the failed request gave it back. It is released again at
  // once because the next request needs it.
  EXPECT_TRUE(runtime->mu.try_lock());
  runtime->mu.unlock();
  // An int is caught by no handler for std::exception, so this reaches the last handler in
  // Guarded, which must still answer 500.
  calls.fail = std::make_exception_ptr(42);  // not even an exception object
  EXPECT_EQ(Call("POST", "/api/v1/network/cleanup/apply", "{}").first, 500);
  EXPECT_TRUE(runtime->mu.try_lock());
  runtime->mu.unlock();
}

// A body whose reading notes whether the runtime's life lock was free meanwhile.
class ProbingBody : public httpapi::Body {
 public:
  ProbingBody(std::mutex& mu, std::string data) : mu_(mu), data_(std::move(data)) {}
  // Tries the life lock at the very moment the body is read and gives it back at once, so the
  // probe itself does not block the route.
  size_t Read(char* dst, size_t n) override {
    if (mu_.try_lock()) {
      mu_.unlock();
    } else {
      // Set and not reset, so one read under the lock is enough to fail the test even if later
      // reads find it free.
      held = true;
    }
    // Gives at most what is left: when all the data has been handed out, n becomes 0 and nothing
    // is copied.
    n = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool held = false;

 private:
  std::mutex& mu_;
  std::string data_;
  size_t pos_ = 0;
};

TEST_F(PlatformAreaTest, NoBodyIsReadUnderTheLifeLock) {
  // These are the four routes that take the life lock. A slow client sending to one of them must
  // not be able to stop the ticks.
  for (const char* target : {"/api/v1/network", "/api/v1/network/plan/apply",
                             "/api/v1/network/cleanup/apply", "/api/v1/network/leftovers/remove"}) {
    const std::string method = std::string(target) == "/api/v1/network" ? "PUT" : "POST";
    httpapi::Request r = httpapi::NewRequest(method, target);
    r.headers.Set("Content-Type", "application/json");
    // An object suits all four: the three POST routes take the fingerprint from it, and the PUT
    // passes it on as the change.
    auto body = std::make_shared<ProbingBody>(runtime->mu, R"({"fingerprint":"f"})");
    r.body = body;
    r.content_length = -1;
    httpapi::Recorder w;
    for (auto& route : routes) {
      if (route.method == method && route.pattern == target) route.handler(w, r);
    }
    // Shows that the request went all the way through, so the check of held is not made on a
    // request refused early.
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_FALSE(body->held) << target;
  }
}

TEST_F(PlatformAreaTest, StrategyKinds) {
  // Has to be the same text as the one in the route, or the list and object cases would not take
  // the branch for unhashable types.
  const auto refusal = apperr::ValueError("Address strategy must be 'scd' or 'adapter'");
  struct Case {
    std::string strategy;
    int status;
  };
  // The list and the object are turned into a type error and the others keep the refusal, but all
  // of them have to end as 400.
  const Case cases[] = {
      {"5", 400},          {"null", 400},       {"true", 400},
      {R"(["scd"])", 400}, {R"({"a":1})", 400}, {R"("bad")", 400},
  };
  for (const auto& c : cases) {
    // The fake throws the refusal whatever it is given, so the test is about how the route passes
    // it on, not about the strategy check itself.
    calls.fail = std::make_exception_ptr(refusal);
    auto [status, body] =
        Call("POST", "/api/v1/network/plan/preview", R"({"strategy":)" + c.strategy + "}");
    EXPECT_EQ(status, c.status) << c.strategy << ": " << body;
  }
  // Another refusal of a list strategy is answered as it is.
  calls.fail = std::make_exception_ptr(apperr::New("No IED is set"));
  // The strategy is a list, but the message is another one, so the route must rethrow it and not
  // speak of the type.
  EXPECT_EQ(Call("POST", "/api/v1/network/plan/preview", R"({"strategy":[1]})").first, 400);
}

TEST_F(PlatformAreaTest, UpdateFailures) {
  struct Case {
    std::exception_ptr error;
    std::string target, method;
    int status;
    std::string body;
  };
  // Has spaces and no quotes, so it is no bare key and has to stay an internal error.
  const std::string sentence = "unsupported operand type for checked_at";
  // The pairs mark the borders of the key pattern: '_a1' may start with an underscore and gives
  // 400, '9x' may not start with a digit and gives 500. The key 'dismissed' on PUT shows that a
  // failure which is no ConfigError still gets the key check, and "disk full" that any other
  // passes both and becomes 500.
  const Case cases[] = {
      {std::make_exception_ptr(releasesig::UncaughtError("'version'")), "/api/v1/app/update", "GET",
       400, R"({"error":"'version'"})"},
      {std::make_exception_ptr(releasesig::UncaughtError(sentence)), "/api/v1/app/update", "GET",
       500, ""},
      {std::make_exception_ptr(releasesig::UncaughtError("'9x'")), "/api/v1/app/update/check",
       "POST", 500, ""},
      {std::make_exception_ptr(releasesig::UncaughtError("'_a1'")), "/api/v1/app/update/check",
       "POST", 400, R"({"error":"'_a1'"})"},
      {std::make_exception_ptr(updates::ConfigError("Only auto and dismissed can be changed")),
       "/api/v1/app/update", "PUT", 400,
       R"({"code":"invalid","error":"Only auto and dismissed can be changed"})"},
      {std::make_exception_ptr(releasesig::UncaughtError("'dismissed'")), "/api/v1/app/update",
       "PUT", 400, R"({"error":"'dismissed'"})"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "/api/v1/app/update", "PUT", 500,
       ""},
  };
  for (const auto& c : cases) {
    calls.fail = c.error;
    auto [status, body] = Call(c.method, c.target, "{}");
    EXPECT_EQ(status, c.status) << c.method << " " << c.target << " " << body;
    // For most of the 500 cases, and all of them here, no body is given, so only the status
    // counts.
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
  }
}

}  // namespace
}  // namespace platformapi
