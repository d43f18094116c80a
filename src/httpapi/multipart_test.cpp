#include "httpapi/multipart.h"

#include <gtest/gtest.h>

#include "httpapi/media_type.h"
#include "httpapi/respond.h"

namespace httpapi {
namespace {

Request Post(const std::string& type, std::string body) {
  Request r = NewRequest("POST", "/x", std::move(body));
  if (!type.empty()) r.headers.Set("Content-Type", type);
  return r;
}

int StatusOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HTTPError& e) {
    return e.code();
  }
  return 0;
}

// The reader's own cases: the parts, the limit that each caller chooses, and the refusals
// (the project area's tests cover the rest through its wrappers).
TEST(Multipart, PartsLimitAndRefusals) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.csv\"\r\n\r\na,b\r\n"
      "--b\r\nContent-Disposition: form-data; name=note\r\n\r\nhi\r\n--b--\r\n";
  Request r = Post("multipart/form-data; boundary=b", body);
  Form form = ParseForm(r, static_cast<int64_t>(body.size()));
  EXPECT_EQ(FileOf(form, "file").name, "t.csv");
  EXPECT_EQ(FileOf(form, "file").data, "a,b");
  EXPECT_EQ(form.values["note"], "hi");
  EXPECT_EQ(StatusOf([&] { FileOf(form, "other"); }), 400);

  Request too_long = Post("multipart/form-data; boundary=b", body);
  EXPECT_EQ(StatusOf([&] { Upload(too_long, "file", static_cast<int64_t>(body.size()) - 1); }),
            413);
  Request no_boundary = Post("multipart/form-data", body);
  EXPECT_EQ(StatusOf([&] { Upload(no_boundary, "file", 1000); }), 400);
  Request other = Post("text/plain", body);
  EXPECT_TRUE(ParseForm(other, 1000).files.empty());
  EXPECT_EQ(StatusOf([&] { ParseMultipart("--b\r\nbroken\r\n", "b"); }), 400);
}

std::string Part(const std::string& header, const std::string& data) {
  return "--b\r\n" + header + "\r\n\r\n" + data + "\r\n";
}

std::string Params(size_t n) {
  std::string out = "Content-Disposition: form-data; name=\"file\"; filename=\"t.csv\"";
  for (size_t i = 2; i < n; ++i) out += "; p" + std::to_string(i) + "=v";
  return out;
}

// A form is read only while it keeps within what a form of the engine holds: parts, the bytes
// of a part's header (folded lines included) and the parameters of its disposition; past one
// of them reading stops with a 400 that says which.
TEST(Multipart, PartsHeadersAndParametersAreBounded) {
  const std::string file = Part(Params(2), "a,b");
  auto many_parts = [&](size_t n) {
    std::string body = file;
    for (size_t i = 1; i < n; ++i)
      body += Part("Content-Disposition: form-data; name=v" + std::to_string(i), "x");
    return body + "--b--\r\n";
  };
  auto folded = [&](size_t bytes) {
    std::string header = "Content-Disposition: form-data; name=\"file\"; filename=\"t.csv\"";
    while (header.size() < bytes) header += "\r\n ; q" + std::to_string(header.size()) + "=v";
    return Part(header, "a,b") + "--b--\r\n";
  };
  auto long_line = [&](size_t bytes) {
    return Part("X-Pad: " + std::string(bytes, 'x') + "\r\n" + Params(2), "a,b") + "--b--\r\n";
  };
  struct Case {
    std::string what;
    std::string body;
    std::string error;  // empty: the form is read
  } cases[] = {
      {"256 parts", many_parts(kMaxFormParts), ""},
      {"257 parts", many_parts(kMaxFormParts + 1), std::string(kTooManyParts)},
      {"a million parts", many_parts(1'000'000), std::string(kTooManyParts)},
      {"32 parameters", Part(Params(kMaxMediaTypeParams), "a,b") + "--b--\r\n", ""},
      {"33 parameters", Part(Params(kMaxMediaTypeParams + 1), "a,b") + "--b--\r\n",
       std::string(kTooManyPartParameters)},
      {"a header of 8 KB in one line", long_line(kMaxPartHeaderBytes - 200), ""},
      {"a header past 8 KB in one line", long_line(kMaxPartHeaderBytes),
       std::string(kPartHeaderTooLong)},
      {"a header of 10 MB in one line", long_line(10 << 20), std::string(kPartHeaderTooLong)},
      {"a disposition folded past 8 KB", folded(kMaxPartHeaderBytes + 1),
       std::string(kPartHeaderTooLong)},
      {"a disposition folded over 10 MB", folded(10 << 20), std::string(kPartHeaderTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Form form = ParseMultipart(c.body, "b");
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(FileOf(form, "file").data, "a,b");
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.code(), 400);
      EXPECT_EQ(e.description(), c.error);
    }
  }
}

}  // namespace
}  // namespace httpapi
