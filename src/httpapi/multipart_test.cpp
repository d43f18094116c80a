#include "httpapi/multipart.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace httpapi
