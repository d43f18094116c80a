#include "httpapi/respond.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/disposition.h"

namespace httpapi {
namespace {

const std::string kInternal =
    std::string("{\"error\":\"") + std::string(kInternalErrorText) + "\"}\n";

struct Answer {
  int status;
  std::string body;
};

Answer RunHandler(const std::function<void()>& fn) {
  Recorder w;
  Request r = NewRequest("GET", "/");
  Handle([&](ResponseWriter&, Request&) { fn(); })(w, r);
  return {w.status(), w.body()};
}

TEST(WriteError, StatusMapping) {
  auto details = pyjson::NewList({pyjson::Value("a")});
  struct Case {
    std::function<void()> fn;
    int status;
    std::string body;
  } cases[] = {
      {[] { throw apperr::Coded("conflict", "taken"); }, 409,
       "{\"code\":\"conflict\",\"details\":[],\"error\":\"taken\"}\n"},
      {[&] { throw apperr::New("bad").WithDetails(details); }, 400,
       "{\"code\":\"validation\",\"details\":[\"a\"],\"error\":\"bad\"}\n"},
      {[] { throw apperr::Error(apperr::Kind::kCoded, "m", "", pyjson::Value(0)); }, 400,
       "{\"code\":\"\",\"details\":[],\"error\":\"m\"}\n"},
      {[] { throw apperr::ValueError("v"); }, 400, "{\"error\":\"v\"}\n"},
      {[] { throw apperr::KeyError("name"); }, 400, "{\"error\":\"'name'\"}\n"},
      {[] { throw apperr::RuntimeError("down"); }, 503, "{\"error\":\"down\"}\n"},
      {[] { throw apperr::Error(static_cast<apperr::Kind>(9), "x"); }, 500, kInternal},
      {[] { throw ErrNotFound(); }, 404, "{\"error\":\"" + ErrNotFound().description() + "\"}\n"},
      {[] { throw std::runtime_error("boom"); }, 500, kInternal},
      // A body its route cannot use is a refusal.
      {[] { throw TypeError("no"); }, 400, "{\"error\":\"no\"}\n"},
      {[] { throw BodyShapeError(); }, 400,
       "{\"error\":\"The request body must be a JSON object\"}\n"},
      {[] { throw 42; }, 500, kInternal},
      // Wrapped errors answer as what they wrap.
      {[] {
         try {
           throw ErrTooLarge();
         } catch (...) {
           std::throw_with_nested(std::runtime_error("reading"));
         }
       },
       413, "{\"error\":\"" + ErrTooLarge().description() + "\"}\n"},
      {[] {
         throw apperr::RuntimeError("outer").WithCause(
             std::make_exception_ptr(apperr::Coded("conflict", "inner")));
       },
       503, "{\"error\":\"outer\"}\n"},
      {[] {
         try {
           throw apperr::Coded("conflict", "c");
         } catch (...) {
           std::throw_with_nested(ErrBadRequest());
         }
       },
       409, "{\"code\":\"conflict\",\"details\":[],\"error\":\"c\"}\n"},
  };
  for (const auto& c : cases) {
    Answer a = RunHandler(c.fn);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.body);
  }
  Recorder w;
  WriteError(w, std::exception_ptr());
  EXPECT_EQ(w.status(), 500);
}

TEST(WriteJSON, AnswerStyleAndRefusedValue) {
  Recorder w;
  auto obj = pyjson::NewObject();
  obj->Set("b", 1).Set("a", pyjson::NewList({pyjson::Value("x"), pyjson::Value(true)}));
  WriteJSON(w, 201, obj);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "{\"a\":[\"x\",true],\"b\":1}\n");
  EXPECT_EQ(*w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(*w.headers().Get("Content-Length"), "23");

  Recorder bad;
  WriteJSON(bad, 200, pyjson::Value(pyjson::ListPtr()));
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.body(), kInternal);
}

TEST(ContentDisposition, Names) {
  struct Case {
    const char* type;
    const char* name;
    const char* value;
  } cases[] = {
      {"attachment", "report.csv", "attachment; filename=report.csv"},
      {"attachment", "my report.csv", "attachment; filename=\"my report.csv\""},
      {"attachment", "\xC3\xA9t\xC3\xA9.csv",
       "attachment; filename=t.csv; filename*=UTF-8''%C3%A9t%C3%A9.csv"},
      {"attachment", "", "attachment; filename=\"\""},
      {"inline", "a\"b\\c", "inline; filename=\"a\\\"b\\\\c\""},
      {"attachment", "a\r\nSet-Cookie: x\x7F\t.csv",
       "attachment; filename=\"a__Set-Cookie: x__.csv\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.type, c.name), c.value);
  EXPECT_EQ(PercentQuote("a b/~", "/"), "a%20b/~");
}

}  // namespace
}  // namespace httpapi
