#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "apperr/error.h"
#include "httpapi/respond.h"
#include "pyjson/value.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/area.h"

namespace toolsapi {
namespace {

using runtime::pyval::Obj;

using pyjson::Compact;

httpapi::Recorder Serve(Operation op) {
  httpapi::Recorder w;
  httpapi::Request r = httpapi::NewRequest("GET", "/x");
  Frame(std::move(op))(w, r);
  return w;
}

apperr::Error Wrapped(apperr::Error inner) {
  return apperr::RuntimeError("outer").WithCause(std::make_exception_ptr(std::move(inner)));
}

TEST(ToolsFrame, ErrorMapping) {
  const std::string generic =
      "{\"error\":\"" + std::string(httpapi::kInternalErrorText) + "\"}\n";
  struct Case {
    const char* name;
    std::exception_ptr error;
    int status;
    std::string body;
  } cases[] = {
      {"http", std::make_exception_ptr(httpapi::HTTPError(413, "too big")), 413,
       "{\"error\":\"too big\"}\n"},
      {"conflict", std::make_exception_ptr(apperr::Coded("conflict", "taken")), 409,
       "{\"code\":\"conflict\",\"details\":[],\"error\":\"taken\"}\n"},
      {"validation empty list",
       std::make_exception_ptr(apperr::New("bad").WithDetails(pyjson::NewList())), 400,
       "{\"code\":\"validation\",\"details\":[],\"error\":\"bad\"}\n"},
      {"validation empty object",
       std::make_exception_ptr(apperr::New("bad").WithDetails(pyjson::NewObject())), 400,
       "{\"code\":\"validation\",\"details\":[],\"error\":\"bad\"}\n"},
      {"validation details", std::make_exception_ptr(apperr::New("bad").WithDetails(Obj({"k", 1}))),
       400, "{\"code\":\"validation\",\"details\":{\"k\":1},\"error\":\"bad\"}\n"},
      {"value", std::make_exception_ptr(apperr::ValueError("nope")), 400, "{\"error\":\"nope\"}\n"},
      {"key", std::make_exception_ptr(apperr::KeyError("id")), 400, "{\"error\":\"'id'\"}\n"},
      {"unavailable", std::make_exception_ptr(apperr::RuntimeError("gone")), 503,
       "{\"error\":\"gone\"}\n"},
      {"wrapped conflict", std::make_exception_ptr(Wrapped(apperr::Coded("conflict", "in"))), 503,
       "{\"error\":\"outer\"}\n"},
      {"text error", std::make_exception_ptr(TextError("Unknown kind")), 500, generic},
      {"panic", std::make_exception_ptr(std::logic_error("internal error")), 500, generic},
      {"not even an exception", std::make_exception_ptr(42), 500, generic},
  };
  for (const auto& c : cases) {
    auto w = Serve([&](auto&) -> Result { std::rethrow_exception(c.error); });
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }
}

TEST(ToolsFrame, WrappedHTTPErrorAndCodedErrorAreFound) {
  // An HTTP error nested in a plain failure still answers its own status.
  auto nested = [] {
    try {
      throw httpapi::HTTPError(415, "type");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("reading"));
    }
  };
  auto w = Serve([&](auto&) -> Result {
    nested();
    return Value();
  });
  EXPECT_EQ(w.status(), 415);
  auto coded = std::make_exception_ptr(
      std::runtime_error("x"));  // a plain error wrapping nothing stays 500
  w = Serve([&](auto&) -> Result { std::rethrow_exception(coded); });
  EXPECT_EQ(w.status(), 500);
  w = Serve([&](auto&) -> Result {
    try {
      throw apperr::Coded("conflict", "dup");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving"));
    }
  });
  EXPECT_EQ(w.status(), 409);
}

TEST(ToolsFrame, Answers) {
  auto w = Serve([](auto&) -> Result { return Value(); });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "null\n");
  w = Serve([](auto&) -> Result { return Answer{201, Obj({"b", 1, "a", 2})}; });
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "{\"a\":2,\"b\":1}\n");
  w = Serve([](auto&) -> Result {
    return Download{"a,b\r\n", "text/csv; charset=utf-8", Attachment("watch-10-0-0-5.csv")};
  });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "a,b\r\n");
  EXPECT_EQ(*w.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(*w.headers().Get("Content-Length"), "5");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=watch-10-0-0-5.csv");
  EXPECT_EQ(Attachment("a\r\nb.csv"), "attachment; filename=a__b.csv");
}

httpapi::Request WithBody(const char* type, std::string body) {
  httpapi::Request r = httpapi::NewRequest("PUT", "/x", std::move(body));
  if (type) r.headers.Set("Content-Type", type);
  return r;
}

TEST(ToolsRequests, ContentTypes) {
  struct Case {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/problem+json", true},
      {"APPLICATION/JSON; charset=UTF-8", true},
      {"application/json; bad param", true},
      {"text/json", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJSON(WithBody(c.type, "{}")), c.json) << (c.type ? c.type : "none");
  }
}

TEST(ToolsRequests, BodyReaders) {
  auto load = [](std::string body) {
    auto r = WithBody("application/json", std::move(body));
    return LoadJSON(r);
  };
  EXPECT_EQ(Compact(*load("\xEF\xBB\xBF[1]")), "[1]");
  EXPECT_FALSE(load("\xEF\xBB\xBF\xEF\xBB\xBF[1]"));
  EXPECT_FALSE(load("\"\xFF\""));
  EXPECT_FALSE(load("{"));
  std::string big(kMaxJSONBytes, ' ');
  big[0] = '1';
  EXPECT_TRUE(load(big));
  big.push_back(' ');
  EXPECT_FALSE(load(std::move(big)));

  // body(): anything but an object is the one fixed refusal.
  for (auto [type, text] : {std::pair{"application/json", "[1]"}, {"text/plain", "{}"},
                            {"application/json", "{nope"}}) {
    auto r = WithBody(type, text);
    try {
      Body(r);
      ADD_FAILURE() << text;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_STREQ(e.what(), "Send a JSON object");
    }
  }
  auto plain = WithBody("text/plain", "[]");
  auto w = Serve([&](auto&) -> Result { return StrictJSON(plain); });
  EXPECT_EQ(w.status(), 415);
  EXPECT_EQ(w.body(),
            "{\"error\":\"Did not attempt to load JSON data because the request Content-Type was "
            "not 'application/json'.\"}\n");
  auto broken = WithBody("application/json", "[");
  w = Serve([&](auto&) -> Result { return StrictJSON(broken); });
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(),
            "{\"error\":\"The browser (or proxy) sent a request that this server could not "
            "understand.\"}\n");
  auto list = WithBody("application/json", "[2]");
  EXPECT_EQ(Compact(StrictJSON(list)), "[2]");
}

TEST(ToolsRequests, After) {
  auto after = [](const char* target) { return AfterArg(httpapi::NewRequest("GET", target)); };
  EXPECT_EQ(after("/x?after=12"), 12);
  EXPECT_EQ(after("/x"), 0);
  EXPECT_EQ(after("/x?after=1180591620717411303424"), INT64_MAX);
  EXPECT_EQ(after("/x?after=-1180591620717411303424"), INT64_MIN);
  auto w = Serve([&](auto&) -> Result { return after("/x?after=abc"); });
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"invalid literal for int() with base 10: 'abc'\"}\n");
  EXPECT_EQ(Query(httpapi::NewRequest("GET", "/x?k="), "k").value_or("absent"), "");
}

}  // namespace
}  // namespace toolsapi
