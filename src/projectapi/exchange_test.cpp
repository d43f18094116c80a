/*
 * Pins down the exact answers, texts and header values of the project area's exchange helpers.
 * Most tests run a table of cases through one function and use SCOPED_TRACE to name the failing
 * row. Requests are built in memory by Post, and answers are caught by httpapi::Recorder, so no
 * server is involved. Expected strings are compared in full, which makes a change of wording or
 * key order show up as a failure.
 */
#include "projectapi/exchange.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "httpapi/respond.h"
#include "project/contract/contract.h"

namespace projectapi {
namespace {

using namespace std::string_literals;

// An empty content type leaves the header out altogether, which is how the tables cover a request
// without Content-Type.
httpapi::Request Post(std::string content_type, std::string body) {
  httpapi::Request r = httpapi::NewRequest("POST", "/x", std::move(body));
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  return r;
}

// The status of what fn throws, 0 when it throws nothing.
template <typename F>
int StatusOf(F fn) {
  // Only HTTPError is turned into a status. An exception of another type escapes and fails the
  // test, so a case cannot pass with the wrong kind of error.
  try {
    fn();
  } catch (const httpapi::HTTPError& e) {
    return e.code();
  }
  return 0;
}

TEST(GetJSONTest, LenientAndStrictReadings) {
  struct Case {
    std::string type, body;
    std::string lenient;  // compact value, or "-" for nothing
    // Otherwise the status that strict mode has to throw for the same request.
    int strict;           // 0: the same value
  };
  // The rows fall into three groups: JSON media types that parse, content types that are refused
  // before the body matters, and JSON types whose bytes do not parse. The last two rows are
  // UTF-16, one with a mark and one recognised by its zero byte.
  const Case cases[] = {
      {"application/json", R"({"a": [1, 2.5]})", R"({"a":[1,2.5]})", 0},
      {"application/vnd.example+json", "[]", "[]", 0},
      {"Application/JSON; charset=utf-8", "1", "1", 0},
      {"", "{}", "-", 415},
      {"text/plain", "{}", "-", 415},
      {"application/json; charset", "{}", "-", 415},  // a parameter without a value
      {"application/json", "{", "-", 400},
      {"application/json", "", "-", 400},
      {"application/json", "\xFF\xFE\x7B\x00\x7D\x00"s, "{}", 0},
      {"application/json", "\x00\x31"s, "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    httpapi::Request lenient = Post(c.type, c.body);
    auto value = GetJSON(lenient, true);
    EXPECT_EQ(value ? pyjson::Compact(*value) : "-", c.lenient);
    // A second request is needed because the lenient call has already read the first one's body.
    httpapi::Request strict = Post(c.type, c.body);
    if (c.strict == 0) {
      EXPECT_EQ(pyjson::Compact(*GetJSON(strict, false)), c.lenient);
    } else {
      EXPECT_EQ(StatusOf([&] { GetJSON(strict, false); }), c.strict);
    }
  }
}

TEST(GetJSONTest, BodyOverTheBoundIsRefusedWithoutReading) {
  httpapi::Request r = Post("application/json", "{}");
  // The real body is two bytes long; the declared length alone must bring the 413. Lenient mode is
  // used to show that it does not turn this refusal into "no value".
  r.content_length = kMaxJSONBytes + 1;
  EXPECT_EQ(StatusOf([&] { GetJSON(r, true); }), 413);
}

TEST(JSONTextTest, EncodingsByMarkAndZeroBytes) {
  struct Case {
    std::string bytes;
    std::string text;  // "!" for undecodable
  };
  // Literals with zero bytes carry the s suffix; without it the string would stop at the first
  // zero. The pairs of rows for 7B 7D and 31 differ just in byte order or width.
  const Case cases[] = {
      {"\x00\x00\xFE\xFF\x00\x00\x00\x31"s, "1"},
      {"\xFF\xFE\x00\x00\x31\x00\x00\x00"s, "1"},  // UTF-32, not UTF-16 with a NUL
      {"\xFE\xFF\x00\xE9"s, "\xC3\xA9"},
      {"\xEF\xBB\xBF[]", "[]"},
      {"\xEF\xBB\xBF\xFF", "!"},
      {"\x7B\x00\x7D\x00"s, "{}"},
      {"\x00\x7B\x00\x7D"s, "{}"},
      {"\x00\x00\x00\x31"s, "1"},
      {"\x31\x00\x00\x00"s, "1"},
      {"\x00\x31"s, "1"},
      {"\x31\x00"s, "1"},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "!"},
      {"\xFF\xFE\x00\xD8"s, "!"},                         // a lone surrogate
      {"\xFF\xFE\xFD\xFF"s, "!"},                         // U+FFFD itself
      {"\xFF\xFE\x31"s, "!"},                             // an odd byte count
      {"\x00\x00\xFE\xFF\x80\x00\x00\x00"s, "!"},         // above U+10FFFF
      {"\x00\x00\xFE\xFF\x00\x00\xD8\x00"s, "!"},         // a surrogate
      {"\x00\x00\xFE\xFF\x00\x00\x31"s, "!"},             // not a multiple of 4
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // a surrogate pair
  };
  for (const Case& c : cases) {
    // The inputs hold zeros and invalid UTF-8, so they are printed in escaped form.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::string got;
    try {
      got = JSONText(c.bytes);
    } catch (const UndecodableError&) {
      got = "!";
    }
    EXPECT_EQ(got, c.text);
  }
}

TEST(JSONErrorTextTest, FirstFaultWithItsPosition) {
  struct Case {
    std::string text, message;
  };
  // Positions count characters, not bytes: in the row with the two-byte C3 A9, the x is at char 5
  // although it is the seventh byte. "01", "-" and "[1.]" fix where a number is taken to end.
  const Case cases[] = {
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"\"ab", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[\"a\", 2, {\"b\": null}, -1.5e3, NaN, -Infinity]", ""},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"\xEF\xBB\xBF[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[\"\xC3\xA9\" x]", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {"[1,\n 2,\n]", "Expecting value: line 3 column 1 (char 8)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\": 1,}",
       "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{\"a\": 1", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"a\\qb\"", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSONErrorText(c.text), c.message);
  }
}

// Nesting far beyond any call stack: the fault is still found where it is, and a text that
// only nests deep has none to name.
TEST(JSONErrorTextTest, DeepNesting) {
  // A scanner that called itself once per bracket would use up the call stack at this depth.
  const size_t n = 1000000;
  // The text ends where a value is due, so the fault is at its length, 1000000, and the column is
  // one more.
  EXPECT_EQ(JSONErrorText(std::string(n, '[')),
            "Expecting value: line 1 column 1000001 (char 1000000)");
  // One bracket stays open: the 1 is at char 1000000, the closing brackets run to 1999999, and the
  // brace at 2000000 meets an array that expects ',' or ']'.
  EXPECT_EQ(JSONErrorText(std::string(n, '[') + "1" + std::string(n - 1, ']') + "}"),
            "Expecting ',' delimiter: line 1 column 2000001 (char 2000000)");
  std::string objects;
  // 125000 rounds of an object holding an array give 250000 open containers of alternating kind,
  // which checks that each closing sign is matched with the right one.
  for (size_t i = 0; i < n / 8; ++i) objects += "{\"a\":[";
  objects += "0";
  for (size_t i = 0; i < n / 8; ++i) objects += "]}";
  EXPECT_EQ(JSONErrorText(objects), "");
}

TEST(ContentDispositionTest, Names) {
  struct Case {
    std::string name, value;
  };
  // A name with a byte beyond ASCII gets both forms. The plain form may lose characters, as with
  // the first letter and the euro sign in the ".scd" row, while the percent-encoded form keeps
  // every byte, even the invalid FF.
  const Case cases[] = {
      {"plan.xml", "attachment; filename=plan.xml"},
      {"", "attachment; filename=\"\""},
      {"R\xC3\xA9seau 1.cid",
       "attachment; filename=\"Reseau 1.cid\"; filename*=UTF-8''R%C3%A9seau%201.cid"},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"\xC3\x86sir \xE2\x82\xAC.scd",
       "attachment; filename=\"sir .scd\"; filename*=UTF-8''%C3%86sir%20%E2%82%AC.scd"},
      {"\xFF.cid", "attachment; filename=.cid; filename*=UTF-8''%FF.cid"},
      // Header injection: line breaks and other controls never reach the header.
      {"a\r\nSet-Cookie: x.csv", "attachment; filename=\"aSet-Cookie: x.csv\""},
      {"\xC3\xA9\r\n\x01.csv", "attachment; filename=e.csv; filename*=UTF-8''%C3%A9%0D%0A%01.csv"},
      {"\x7F", "attachment; filename=\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(ContentDisposition(c.name), c.value);
  }
  // Of the eleven letters and signs, seven have a plain form. U+00D0, U+00D7 and U+00DF have a
  // zero in the table, and U+00B5 lies below its range, so these four vanish.
  EXPECT_EQ(ASCIIFallback("\xC3\x80\xC3\x85\xC3\x87\xC3\x90\xC3\x91\xC3\x97\xC3\x9D\xC3\x9F"
                          "\xC3\xA0\xC3\xBF\xC2\xB5"),
            "AACNYay");
}

TEST(SendFileTest, Headers) {
  httpapi::Recorder w;
  httpapi::Request get = httpapi::NewRequest("GET", "/x");
  SendFile(w, get, "<SCL/>", "application/xml", "a b.scd");
  EXPECT_EQ(w.status(), 200);
  // The charset is added for exactly "application/xml".
  EXPECT_EQ(*w.headers().Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=\"a b.scd\"");
  EXPECT_EQ(*w.headers().Get("Content-Length"), "6");
  EXPECT_EQ(*w.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(*w.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.body(), "<SCL/>");

  httpapi::Recorder post;
  httpapi::Request r = httpapi::NewRequest("POST", "/x");
  SendFile(post, r, "", "application/zip", "x");
  // Accept-Ranges belongs to GET and HEAD answers, so the same call for a POST must leave it out.
  EXPECT_FALSE(post.headers().Has("Accept-Ranges"));
}

// Builds a body with a preamble before the first boundary, which a reader has to skip. Each part
// brings its own headers and blank line, and nl sets the line ending around the boundaries but not
// inside the parts.
std::string Multipart(std::string_view boundary, std::initializer_list<std::string> parts,
                      std::string_view nl = "\r\n") {
  std::string body = "preamble";
  body += nl;
  for (const std::string& p : parts) {
    body += "--" + std::string(boundary) + std::string(nl) + p + std::string(nl);
  }
  body += "--" + std::string(boundary) + "--" + std::string(nl);
  return body;
}

TEST(ParseFormTest, FirstPartOfEachFieldWins) {
  // The first file holds "--XyZnot" at the start of a line: it begins like the boundary but goes
  // on, so it has to stay part of the data. The parts without a usable Content-Disposition must be
  // skipped without failing the form.
  std::string body = Multipart(
      "XyZ", {"Content-Disposition: form-data; name=\"file\"; filename=\"a.scd\"\r\n"
              "Content-Type: application/xml\r\n\r\n<SCL>\r\n--XyZnot</SCL>",
              "Content-Disposition: form-data; name=\"file\"; filename=\"b.scd\"\r\n\r\nsecond",
              "Content-Type: text/plain\r\n\r\nno disposition",
              "Content-Disposition: form-data; name=apply\r\n\r\n1",
              "Content-Disposition: form-data; name=apply\r\n\r\n2",
              "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n",
              "Content-Disposition: broken;;\r\n\r\nskipped"});
  httpapi::Request r = Post("multipart/form-data; boundary=XyZ", body);
  Form form = ParseForm(r);
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files["file"].name, "a.scd");
  EXPECT_EQ(form.files["file"].data, "<SCL>\r\n--XyZnot</SCL>");
  // A part with an empty file name still counts as a file, not as a field.
  EXPECT_EQ(form.files["empty"].name, "");
  EXPECT_EQ(form.files["empty"].data, "");
  // Just "apply" is a plain value, and its second part with "2" must not replace the first.
  ASSERT_EQ(form.values.size(), 1u);
  EXPECT_EQ(form.values["apply"], "1");
}

TEST(ParseFormTest, LineFeedOnlyBodies) {
  std::string body = Multipart(
      "b", {"Content-Disposition: form-data; name=\"file\"; filename=\"x\"\n\nline1\nline2"}, "\n");
  httpapi::Request r = Post("multipart/form-data; boundary=b", body);
  // The line break inside the data stays, while the one before the boundary belongs to the
  // boundary and is removed.
  EXPECT_EQ(Upload(r, "file").data, "line1\nline2");
}

TEST(ParseFormTest, RequestErrors) {
  struct Case {
    std::string type, body;
    int status;  // of Upload(r, "file"); 0 for a found file
  };
  const std::string ok =
      Multipart("b", {"Content-Disposition: form-data; name=file; filename=x\r\n\r\nX"});
  // In the cut-off row, eight characters go: the closing line "--b--\r\n" is seven long, and the
  // eighth is the line feed before it. The body then ends in "X\r" with no closing boundary.
  const Case cases[] = {
      {"multipart/form-data; boundary=b", ok, 0},
      {"application/json", ok, 400},  // not multipart: an empty form
      {"", ok, 400},
      {"multipart/form-data", ok, 400},  // no boundary
      {"multipart/form-data; boundary=b", "", 400},
      {"multipart/form-data; boundary=b", ok.substr(0, ok.size() - 8), 400},  // cut off
      {"multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nX\r\n--b--\r\n", 400},
      {"multipart/form-data; boundary=b", "--b--\r\n", 400},  // no parts, no file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " | " + c.body);
    httpapi::Request r = Post(c.type, c.body);
    EXPECT_EQ(StatusOf([&] { Upload(r, "file"); }), c.status);
  }
  // As with JSON, the declared length alone is enough for the refusal; the body itself is small
  // and well formed.
  httpapi::Request big = Post("multipart/form-data; boundary=b", ok);
  big.content_length = kMaxFormBytes + 1;
  EXPECT_EQ(StatusOf([&] { ParseForm(big); }), 413);
}

TEST(WriteErrorTest, TheAreasOwnForms) {
  auto details = pyjson::NewList();
  details->push_back(pyjson::Value("d"));
  struct Case {
    std::exception_ptr error;
    int status;
    std::string body;
  };
  // Each row reaches a different branch or fallback of the error mapping. Kind 7 is cast from a
  // bare number to reach the default branch, and the ValueError with a cause shows that the
  // HTTPError inside wins over the error around it. Keys are expected in alphabetical order,
  // whatever the order in which they were set.
  const Case cases[] = {
      {std::make_exception_ptr(httpapi::ErrUnsupportedMedia()), 415,
       R"({"error":"Did not attempt to load JSON data because the request Content-Type was not 'application/json'."})"},
      {std::make_exception_ptr(project::contract::ContractError(details)), 400,
       R"({"details":["d"],"error":"Invalid request"})"},
      {std::make_exception_ptr(apperr::New("bad")), 400,
       R"({"code":"validation","details":[],"error":"bad"})"},
      {std::make_exception_ptr(apperr::Coded("conflict", "late")), 409,
       R"({"code":"conflict","details":[],"error":"late"})"},
      {std::make_exception_ptr(apperr::Coded("", "x").WithDetails(pyjson::Value("s"))), 400,
       R"({"code":"","details":"s","error":"x"})"},
      {std::make_exception_ptr(apperr::ValueError("v")), 400, R"({"error":"v"})"},
      {std::make_exception_ptr(apperr::KeyError("k")), 400, R"({"error":"'k'"})"},
      {std::make_exception_ptr(apperr::Error(static_cast<apperr::Kind>(7), "odd")), 400,
       R"({"error":"odd"})"},
      {std::make_exception_ptr(apperr::RuntimeError("gone")), 503, R"({"error":"gone"})"},
      {std::make_exception_ptr(apperr::ValueError("outer").WithCause(
           std::make_exception_ptr(httpapi::ErrBadRequest()))),
       400,
       R"({"error":"The browser (or proxy) sent a request that this server could not understand."})"},
      {std::make_exception_ptr(NotObjectError()), 400,
       R"({"error":"The request body must be a JSON object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    httpapi::Recorder w;
    projectapi::WriteError(w, c.error);
    EXPECT_EQ(w.status(), c.status);
    // The JSON writer ends its answer with a line feed, which the table leaves out.
    EXPECT_EQ(w.body(), c.body + "\n");
  }
}

TEST(ServeTest, DrainsTheBodyBeforeTheErrorAnswer) {
  // 100000 bytes are more than the 64 KiB drain buffer, so a single read cannot empty the body.
  httpapi::Request r = Post("text/plain", std::string(100000, 'x'));
  httpapi::Recorder w;
  Serve([](httpapi::ResponseWriter&, httpapi::Request&) { throw NotObjectError(); })(w, r);
  EXPECT_EQ(w.status(), 400);
  char c;
  // Zero bytes read means the end of the body: the handler read nothing, so the wrapper must have
  // drained it all.
  EXPECT_EQ(r.body->Read(&c, 1), 0u);
}

}  // namespace
}  // namespace projectapi
