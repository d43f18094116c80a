#include "httpapi/router.h"

#include <gtest/gtest.h>

namespace httpapi {
namespace {

// A router whose handlers answer with their own name.
class RouterTest : public ::testing::Test {
 protected:
  void Add(const std::string& method, const std::string& pattern) {
    std::string name = method + " " + pattern;
    router_.Add(
        method, pattern, [name](ResponseWriter& w, Request&) { w.Write(name); }, false);
  }

  // Runs the request through Resolve and answers the way the server does.
  Recorder Serve(const std::string& method, const std::string& target, Request* out = nullptr) {
    Request r = NewRequest(method, target);
    Recorder w;
    AnswerResolution(w, r, router_.Resolve(r));
    if (out) *out = std::move(r);
    return w;
  }

  Router router_;
};

TEST(Pattern, ParseErrors) {
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"x", "route pattern \"x\" must start with /"},
      {"/{a}{b}", "route pattern \"/{a}{b}\" has a malformed segment \"{a}{b}\""},
      {"/a}", "route pattern \"/a}\" has a malformed segment \"a}\""},
      {"/}a{", "route pattern \"/}a{\" has a malformed segment \"}a{\""},
      {"/{a", "route pattern \"/{a\" has a malformed segment \"{a\""},
      {"/{rest...}/x", "route pattern \"/{rest...}/x\": {name...} must be the last segment"},
      {"/x{rest...}", "route pattern \"/x{rest...}\": {name...} must be the last segment"},
  };
  for (const auto& c : cases) {
    try {
      ParsePattern(c.pattern);
      ADD_FAILURE() << c.pattern;
    } catch (const RouteError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(ParsePattern("/{}").segments[0].kind, Segment::kParam);
  EXPECT_EQ(ParsePattern("/a{x}").segments[0].kind, Segment::kFixedParam);
}

TEST(Pattern, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    const char* name;
    const char* value;
  } cases[] = {
      {"/", "/", true, "", ""},
      {"/", "/x", false, "", ""},
      {"/a", "/a/", false, "", ""},
      {"/a/", "/a", false, "", ""},
      {"/assets/{filename...}", "/assets/a/b.js", true, "filename", "a/b.js"},
      {"/assets/{filename...}", "/assets/", false, "", ""},
      {"/assets/{filename...}", "/assets//a.js", false, "", ""},
      {"/assets/{filename...}", "/assets/../x", true, "filename", "../x"},
      {"/reports/{id}.csv", "/reports/7.csv", true, "id", "7"},
      {"/reports/{id}.csv", "/reports/.csv", false, "", ""},
      {"/x/{id}", "/x/", false, "", ""},
      {"/x/{a}/{a}", "/x/1/2", true, "a", "2"},
  };
  for (const auto& c : cases) {
    PathValues values;
    EXPECT_EQ(ParsePattern(c.pattern).Match(c.path, values), c.match) << c.pattern << " " << c.path;
    if (c.match && *c.name) {
      EXPECT_EQ(values[c.name], c.value) << c.pattern;
    }
  }
}

TEST_F(RouterTest, Precedence) {
  Add("GET", "/api/v1/ieds/{id}");
  Add("GET", "/api/v1/ieds/import");
  Add("GET", "/f/{rest...}");
  Add("GET", "/f/{id}");
  Add("GET", "/f/{id}.csv");
  Add("GET", "/g/{id}");
  Add("GET", "/g/{id}/{x...}");
  Add("GET", "/h/{a}");
  Add("GET", "/h/{b}");
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {
      {"/api/v1/ieds/import", "GET /api/v1/ieds/import"},
      {"/api/v1/ieds/7", "GET /api/v1/ieds/{id}"},
      {"/f/7", "GET /f/{id}"},
      {"/f/7.csv", "GET /f/{id}.csv"},
      {"/f/7/8", "GET /f/{rest...}"},
      {"/g/7/8", "GET /g/{id}/{x...}"},
      {"/g/7", "GET /g/{id}"},
      {"/h/1", "GET /h/{a}"},  // a tie keeps the earlier route
  };
  for (const auto& c : cases) EXPECT_EQ(Serve("GET", c.path).body(), c.route) << c.path;
  Request r;
  Serve("GET", "/api/v1/ieds/7", &r);
  EXPECT_EQ(r.PathValue("id"), "7");
}

TEST_F(RouterTest, RegistrationErrors) {
  Add("get", "/x");
  try {
    Add("GET", "/x");
    ADD_FAILURE();
  } catch (const RouteError& e) {
    EXPECT_STREQ(e.what(), "route GET /x is registered twice");
  }
  Add("POST", "/x");
  Add("GET", "/{id}");  // other text, same paths: accepted
}

TEST_F(RouterTest, MethodsOptionsAndErrors) {
  Add("POST", "/api/v1/session");
  Add("GET", "/thing");
  Add("PUT", "/thing/{id}");
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // nullptr: no Allow header
    const char* body;
  } cases[] = {
      {"OPTIONS", "/api/v1/session", 200, "OPTIONS, POST", ""},
      {"OPTIONS", "/thing", 200, "GET, HEAD, OPTIONS", ""},
      {"OPTIONS", "/nothing", 404, nullptr, nullptr},
      {"HEAD", "/thing", 200, nullptr, "GET /thing"},
      {"PUT", "/thing", 405, nullptr, nullptr},
      {"get", "/thing", 405, nullptr, nullptr},
      {"GET", "/api//v1/session", 405, nullptr, nullptr},
      {"GET", "/nothing", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    const std::string* allow = w.headers().Get("Allow");
    if (c.allow) {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allow);
    } else {
      EXPECT_EQ(allow, nullptr) << c.method << " " << c.target;
    }
    if (c.body) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
  Recorder w = Serve("PUT", "/thing");
  EXPECT_EQ(w.body(), "{\"error\":\"The method is not allowed for the requested URL.\"}\n");
  EXPECT_EQ(*Serve("OPTIONS", "/thing").headers().Get("Content-Length"), "0");
}

TEST_F(RouterTest, Redirects) {
  Add("GET", "/assets/{filename...}");
  Recorder w = Serve("GET", "/assets//a.js?a=1&b=<x>");
  EXPECT_EQ(w.status(), 308);
  EXPECT_EQ(*w.headers().Get("Location"), "http://127.0.0.1/assets/a.js?a=1&b=%3Cx%3E");
  EXPECT_EQ(w.body(),
            "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n"
            "<h1>Redirecting...</h1>\n<p>You should be redirected automatically to the target "
            "URL: <a href=\"http://127.0.0.1/assets/a.js?a=1&amp;b=&lt;x&gt;\">"
            "http://127.0.0.1/assets/a.js?a=1&amp;b=&lt;x&gt;</a>. If not, click the link.\n");

  Request r = NewRequest("GET", "/assets//%C3%A9%20x.js?q=%41\xE9");
  r.host = "localhost:80";
  Recorder w2;
  WriteRedirect(w2, r, MergedPath(r.path));
  EXPECT_EQ(*w2.headers().Get("Location"), "http://localhost/assets/%C3%A9%20x.js?q=%41%C3%A9");
  EXPECT_EQ(MergedPath("/a"), "");
  EXPECT_EQ(MergedPath("//a///b/"), "/a/b/");
}

TEST(Target, NormalizeAndBadURI) {
  Request r = NewRequest("GET", "///api/v1/project");
  NormalizePath(r);
  EXPECT_EQ(r.path, "/api/v1/project");
  EXPECT_EQ(r.raw_path, "");
  Request one = NewRequest("GET", "/");
  NormalizePath(one);
  EXPECT_EQ(one.path, "/");

  Request bad = NewRequest("GET", "/");
  bad.target = "/caf\xE9";
  Recorder w;
  EXPECT_TRUE(RejectBadURI(w, bad));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "Bad Request\r\n\r\nBad URI");
  EXPECT_EQ(*w.headers().Get("Connection"), "close");
  bad.target = "//caf\xE9";
  Recorder w2;
  EXPECT_FALSE(RejectBadURI(w2, bad));
  EXPECT_FALSE(w2.wrote_header());
}

}  // namespace
}  // namespace httpapi
