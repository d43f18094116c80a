#include "httpapi/static.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "httpapi/respond.h"
#include "httpapi/server.h"
#include "httpapi/settings.h"

namespace httpapi {
namespace {

namespace fs = std::filesystem;

const std::string kNonce = "0123456789abcdef";

void WriteFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A package around a plain body (index length, index, data), scrambled as the reader expects.
std::string RawPackage(std::string body) {
  ScrambleBody(body, PackageKey(), kNonce);
  return std::string(kPackageMagic) + kNonce + body;
}

std::string Body(std::string_view index, std::string_view data) {
  std::string b;
  auto n = static_cast<uint32_t>(index.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  b += index;
  b += data;
  return b;
}

class StaticTest : public ::testing::Test {
 protected:
  StaticTest() {
    dir_ = fs::temp_directory_path() /
           ("trv-static-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~StaticTest() override { fs::remove_all(dir_); }

  Recorder Get(std::shared_ptr<const Frontend> fe, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {},
               const char* method = "GET") {
    Config c;
    c.token = "t";
    c.frontend = std::move(fe);
    Server s(std::move(c));
    Request r = NewRequest(method, target);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    Recorder w;
    s.ServeHTTP(w, r);
    return w;
  }

  fs::path dir_;
};

TEST_F(StaticTest, PackageServedFromMemory) {
  Frontend::Files files{
      {"index.html", "<p>hi</p>"}, {"assets/app.js", "x=1"}, {"assets/img/logo.svg", "<svg/>"}};
  WriteFile(dir_ / "frontend" / "frontend.pak", PackFrontend(files, kNonce));
  auto fe = LoadFrontend((dir_ / "frontend").string());
  ASSERT_NE(fe->files(), nullptr);
  EXPECT_EQ(*fe->files(), files);

  Recorder page = Get(fe, "/");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.body(), "<p>hi</p>");
  EXPECT_EQ(*page.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(*page.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(*page.headers().Get("Content-Security-Policy"), kContentSecurityPolicy);

  Recorder js = Get(fe, "/assets/app.js", {{"If-None-Match", "*"}});
  EXPECT_EQ(js.status(), 200);  // a packaged file ignores conditions
  EXPECT_EQ(*js.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*js.headers().Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(js.headers().Has("Content-Security-Policy"));
  EXPECT_EQ(*Get(fe, "/assets/img/logo.svg").headers().Get("Content-Type"),
            "image/svg+xml; charset=utf-8");
  Recorder none = Get(fe, "/assets/none.js");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "Not found");
  EXPECT_EQ(*none.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // A path ending in .pak (any case) names the package itself.
  WriteFile(dir_ / "web.PAK", PackFrontend({{"assets/a.css", "b{}"}}, kNonce));
  auto named = LoadFrontend((dir_ / "web.PAK").string());
  ASSERT_NE(named->files(), nullptr);
  EXPECT_FALSE(named->Available());
  EXPECT_EQ(Get(named, "/").status(), 503);
  EXPECT_EQ(Get(named, "/assets/a.css").body(), "b{}");
}

TEST_F(StaticTest, DamagedPackages) {
  auto zipped = [](std::string_view s) {
    uLongf len = compressBound(static_cast<uLong>(s.size()));
    std::string out(len, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(s.data()),
             static_cast<uLong>(s.size()));
    out.resize(len);
    return out;
  };
  std::string z = zipped("hello");
  std::string zlen = std::to_string(z.size());
  struct Case {
    std::string bytes;
    const char* message;  // nullptr: the JSON parser's message, checked by prefix only
  } cases[] = {
      {std::string(kPackageMagic) + std::string(19, 'x'),
       "frontend.pak is not a Trevalinor frontend package"},
      {"QHPAK2" + std::string(30, 'x'), "frontend.pak is not a Trevalinor frontend package"},
      {RawPackage(Body("", "")), nullptr},
      {RawPackage(Body("[]", "")), "frontend.pak header is damaged"},
      {RawPackage(std::string("\xff\0\0\0{}", 6)), "frontend.pak header is damaged"},
      {RawPackage(Body("{\"a\":[5,-1]}", z)), "frontend.pak index is damaged"},
      {RawPackage(Body("{\"a\":[1," + zlen + "]}", z)), "frontend.pak index is damaged"},
      {RawPackage(Body("{\"a\":[1,2,3]}", z)), "frontend.pak index is damaged"},
      {RawPackage(Body("{\"a\":[0.0,4]}", z)), "frontend.pak index is damaged"},
      {RawPackage(Body("{\"a\":[0,99999999999999999999]}", z)), "frontend.pak index is damaged"},
      {RawPackage(Body("{\"a\":[9223372036854775807,9223372036854775807]}", z)),
       "frontend.pak index is damaged"},
      {RawPackage(Body("{\"a\":[0,5]}", "plain")),
       "Error -3 while decompressing data: incorrect header check"},
      {RawPackage(Body("{\"a\":[0,4]}", z)),
       "Error -5 while decompressing data: incomplete or truncated stream"},
  };
  for (const auto& c : cases) {
    try {
      UnpackFrontend(c.bytes);
      ADD_FAILURE() << "accepted: " << (c.message ? c.message : "empty index");
    } catch (const std::exception& e) {
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      } else {
        EXPECT_TRUE(std::string(e.what()).starts_with("pyjson: ")) << e.what();
      }
    }
  }
  EXPECT_EQ(UnpackFrontend(RawPackage(Body("{\"a\":[0," + zlen + "]}", z))).at("a"), "hello");
  EXPECT_TRUE(UnpackFrontend(RawPackage(Body("{}", ""))).empty());

  // A damaged package file fails the load; a folder without one is served as a folder.
  WriteFile(dir_ / "bad" / "frontend.pak", "QHPAK1");
  EXPECT_THROW(LoadFrontend((dir_ / "bad").string()), PackageError);
  fs::create_directories(dir_ / "dir.pak");
  EXPECT_EQ(LoadFrontend((dir_ / "dir.pak").string())->files(), nullptr);
}

TEST_F(StaticTest, FolderServedFromDisk) {
  fs::path root = dir_ / "v1.2" / "front";
  WriteFile(root / "index.html", "<p>disk</p>");
  WriteFile(root / "assets" / "app.js", "0123456789abcdefghij");
  WriteFile(root / "assets" / "x.unknownext", "?");
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "assets" / "app.js").c_str(), times, 0), 0);
  auto fe = LoadFrontend(root.string());
  EXPECT_EQ(fe->files(), nullptr);  // "v1.2" has a dot, but it is no extension of the path
  ASSERT_TRUE(fe->Available());

  Recorder page = Get(fe, "/");
  EXPECT_EQ(page.body(), "<p>disk</p>");
  EXPECT_EQ(*page.headers().Get("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(*page.headers().Get("Content-Disposition"), "inline; filename=index.html");

  Recorder js = Get(fe, "/assets/app.js");
  EXPECT_EQ(js.status(), 200);
  std::string joined = (root / "assets").string() + "/app.js";
  uLong adler = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(joined.data()),
                        static_cast<uInt>(joined.size()));
  std::string etag = "\"1700000000.0-20-" + std::to_string(adler) + "\"";
  EXPECT_EQ(*js.headers().Get("ETag"), etag);
  EXPECT_EQ(*js.headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(*js.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(*js.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(*js.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*Get(fe, "/assets/x.unknownext").headers().Get("Content-Type"),
            "application/octet-stream");

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;  // nullptr: not checked
    const char* content_range;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304, "", nullptr},
      {{{"If-None-Match", "W/" + etag + ", \"other\""}}, 304, "", nullptr},
      {{{"If-None-Match", "\"other\""}}, 200, "0123456789abcdefghij", nullptr},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304, "", nullptr},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, nullptr, nullptr},
      {{{"If-Match", "\"other\""}}, 412, "", nullptr},
      {{{"If-Match", etag}}, 200, nullptr, nullptr},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", nullptr},
      {{{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/20"},
      {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {{{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {{{"Range", "bytes=30-40"}}, 416, nullptr, "bytes */20"},
      {{{"Range", "bytes=x"}}, 416, nullptr, "bytes */20"},
      {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", "bytes 0-1/20"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789abcdefghij", nullptr},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 206, "01", nullptr},
  };
  for (const auto& c : cases) {
    Recorder w = Get(fe, "/assets/app.js", c.headers);
    EXPECT_EQ(w.status(), c.status) << c.headers[0].first << ": " << c.headers[0].second;
    if (c.body) {
      EXPECT_EQ(w.body(), c.body) << c.headers[0].second;
    }
    const std::string* cr = w.headers().Get("Content-Range");
    if (c.content_range) {
      ASSERT_NE(cr, nullptr) << c.headers[0].second;
      EXPECT_EQ(*cr, c.content_range);
    }
  }
  Recorder multi = Get(fe, "/assets/app.js", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.status(), 206);
  const std::string& type = *multi.headers().Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body(), "--" + boundary +
                              "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: "
                              "bytes 0-1/20\r\n\r\n01\r\n--" +
                              boundary +
                              "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: "
                              "bytes 5-6/20\r\n\r\n56\r\n--" +
                              boundary + "--\r\n");
  EXPECT_EQ(*multi.headers().Get("Content-Length"), std::to_string(multi.body().size()));

  Recorder not_modified = Get(fe, "/assets/app.js", {{"If-None-Match", etag}});
  EXPECT_FALSE(not_modified.headers().Has("Content-Type"));
  EXPECT_FALSE(not_modified.headers().Has("Last-Modified"));

  // Names that leave the folder, or could on another system, are refused with the JSON 404.
  for (const char* target : {"/assets/../index.html", "/assets/a%5Cb.js", "/assets/c:x.js",
                             "/assets/missing.js", "/assets/.", "/assets/a/../../x"}) {
    Recorder w = Get(fe, target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "{\"error\":\"" + ErrNotFound().description() + "\"}\n") << target;
  }
}

TEST_F(StaticTest, NothingToServe) {
  auto fe = LoadFrontend((dir_ / "missing").string());
  Recorder page = Get(fe, "/");
  EXPECT_EQ(page.status(), 503);
  EXPECT_EQ(page.body(), "Trevalinor frontend build is not available yet.");
  EXPECT_EQ(*page.headers().Get("Content-Type"), "text/html; charset=utf-8");
  Recorder js = Get(fe, "/assets/app.js");
  EXPECT_EQ(js.status(), 404);
  EXPECT_EQ(js.body(), "{\"error\":\"" + ErrNotFound().description() + "\"}\n");
}

TEST(Names, SafeJoinAndMime) {
  struct Case {
    const char* name;
    std::optional<std::string> joined;
  } cases[] = {
      {"a/b.js", "F/a/b.js"}, {"a//b/./c/", "F/a/b/c"}, {"a/../b", "F/b"},
      {"..", std::nullopt},   {"../x", std::nullopt},   {"/etc/passwd", std::nullopt},
      {"", std::nullopt},     {"a\\b", std::nullopt},   {"c:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeJoin("F", c.name), c.joined) << c.name;
  EXPECT_EQ(GuessMime("a.b/c"), "application/octet-stream");
  EXPECT_EQ(GuessMime("x.PNG"), "image/png");
  EXPECT_EQ(PackedMime("x.mjs"), "text/javascript");
  EXPECT_EQ(WithCharset("application/xml"), "application/xml; charset=utf-8");
  EXPECT_EQ(WithCharset("image/png"), "image/png");
}

}  // namespace
}  // namespace httpapi
