#include "selftest/selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace selftest::detail {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/selftest_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SelfTestClient, CookieJarKeepsArrivalOrderAndDropsExpiredOrEmptyCookies) {
  std::vector<std::string> answers;  // Set-Cookie headers of the next answer, "|" between
  std::string seen;
  Client client([&](httpapi::ResponseWriter& w, httpapi::Request& r) {
    EXPECT_EQ(r.host, "localhost");
    EXPECT_EQ(r.remote_addr, "127.0.0.1:50000");
    EXPECT_FALSE(r.headers.Has("Origin"));
    EXPECT_FALSE(r.headers.Has("Authorization"));
    const std::string* cookie = r.headers.Get("Cookie");
    seen = cookie ? *cookie : "";
    for (const auto& a : answers) w.Header().Add("Set-Cookie", a);
  });
  struct Step {
    std::vector<std::string> set;
    std::string sent_next;
  };
  const Step steps[] = {
      {{"b=1; Path=/; HttpOnly", "a=2"}, "b=1; a=2"},
      {{"b=3; Max-Age=60"}, "b=3; a=2"},  // a new value keeps its place
      {{"a=; Path=/"}, "b=3"},            // an empty value leaves
      {{"c=4", "a=5"}, "b=3; c=4; a=5"},  // a returning name goes last
      {{"b=x; Max-Age=-1"}, "c=4; a=5"},  // negative max age
      {{"c=x; Max-Age=0"}, "a=5"},        // zero counts as expired too
      {{"a=6; Max-Age=soon"}, "a=6"},     // a bad max age is ignored
  };
  for (const auto& step : steps) {
    answers = step.set;
    client.Get("/");
    answers.clear();
    client.Get("/");
    EXPECT_EQ(seen, step.sent_next) << step.set.front();
  }
}

TEST(SelfTestClient, UploadSendsTheFilePartThenTheField) {
  std::string type, body;
  Client client([&](httpapi::ResponseWriter& w, httpapi::Request& r) {
    type = *r.headers.Get("Content-Type");
    char buf[4096];
    size_t n;
    while ((n = r.body->Read(buf, sizeof buf)) > 0) body.append(buf, n);
    w.WriteHeader(201);
  });
  EXPECT_EQ(client.Upload("/up", "a.cid", "<SCL/>", "selected_names", "[\"X\"]").status, 201);
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(body, "--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.cid\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n<SCL/>\r\n--" +
                      boundary +
                      "\r\nContent-Disposition: form-data; name=\"selected_names\"\r\n\r\n"
                      "[\"X\"]\r\n--" +
                      boundary + "--\r\n");
}

TEST(SelfTestPaths, Within) {
  struct Case {
    std::string path, root;
    bool within;
  };
  const Case cases[] = {
      {"/data/tavrin-check-1", "/data", true},
      {"/data/tavrin-check-1", "/data/", true},
      {"/data", "/data/", true},
      {"/data//a/./b", "/data", true},
      {"/data/../etc/passwd", "/data", false},
      {"/database/x", "/data", false},  // a sibling with a common prefix
      {"/Data/x", "/data", false},      // this file system tells letter cases apart
      {"", "/data", false},
      {"/", "/", true},
      {"/x", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(SelfTestPaths, ResolvedLinkedDataFolderContainsItsRunFolder) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/real");
  fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/link");
  const std::string made = MakeRunFolder(tmp.path() + "/link/");
  EXPECT_EQ(fs::path(made).filename().string().rfind("tavrin-check-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Within(Resolve(made), Resolve(tmp.path() + "/link/")));
  EXPECT_FALSE(Within(Resolve(made), tmp.path() + "/link"));  // unresolved, it looks outside
  EXPECT_THROW(Resolve(tmp.path() + "/missing"), fs::filesystem_error);
}

TEST(SelfTestRemoveAll, RetriesThenReportsTheLastFailure) {
  int calls = 0;
  RemoveAll(
      "/f",
      [&](const std::string&) {
        if (++calls < 5) throw std::runtime_error("busy");
      },
      std::chrono::milliseconds(0));
  EXPECT_EQ(calls, 5);

  calls = 0;
  try {
    RemoveAll(
        "/f",
        [&](const std::string&) { throw std::runtime_error("busy " + std::to_string(++calls)); },
        std::chrono::milliseconds(0));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "remove the self-test folder /f: busy 100");
  }
  EXPECT_EQ(calls, 100);
}

TEST(SelfTestRemoveAll, RemovesLinksNotWhatTheyPointAt) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/outside");
  std::ofstream(tmp.path() + "/outside/keep") << "x";
  fs::create_directory(tmp.path() + "/run");
  fs::create_directory_symlink(tmp.path() + "/outside", tmp.path() + "/run/link");
  RemoveAll(tmp.path() + "/run");
  EXPECT_FALSE(fs::exists(tmp.path() + "/run"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/keep"));
}

TEST(SelfTestReadNative, ProbeOutcomes) {
  TempDir tmp;
  struct Case {
    std::string script;  // body of the stub probe; empty: no program at all
    std::string error;   // empty: success with value
    double value = 0;
    // The probe's time limit: 0.3 s only where the probe is meant to outlast it; a stub that
    // answers at once gets time to start on a loaded machine.
    std::chrono::milliseconds limit = std::chrono::seconds(10);
  };
  const Case cases[] = {
      {"echo '{\"ok\": true, \"error\": 0, \"value\": \"42.500000\"}'", "", 42.5},
      {"echo '{\"ok\": true, \"value\": 17.25}'", "", 17.25},
      {"sleep 30", "tavrin_probe did not answer within 0.3 seconds", 0,
       std::chrono::milliseconds(300)},
      {"echo '[1]'", "tavrin_probe printed no JSON object"},
      {"echo '{\"ok\": true}'", "tavrin_probe printed no value"},
      {"echo '{\"ok\": false, \"error\": 3}'; echo refused >&2; exit 1",
       "Self-test check failed: tavrin_probe read A/B.c failed: {\"ok\": false, \"error\": 3}\n"
       "refused\n"},
      {"echo '{\"value\": \"x\"}'", "could not convert string to float: 'x'"},
  };
  platform::SystemExecutor executor;
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = tmp.path() + "/" + std::to_string(n++);
    fs::create_directory(dir);
    std::ofstream(dir + "/tavrin_probe")
        << "#!/bin/sh\n"
        << "[ \"$*\" = '127.0.0.1 1234 read A/B.c MX' ] || exit 9\n"
        << c.script << "\n";
    fs::permissions(dir + "/tavrin_probe", fs::perms::owner_all);
    try {
      const double v = ReadNative(executor, dir, "127.0.0.1", "1234", "A/B.c", c.limit);
      EXPECT_TRUE(c.error.empty()) << c.script;
      EXPECT_EQ(v, c.value) << c.script;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.script;
    }
  }
  // A missing program fails with the system's own text, not as a failed check.
  try {
    ReadNative(executor, tmp.path() + "/none", "127.0.0.1", "1", "A/B.c");
    ADD_FAILURE();
  } catch (const CheckError&) {
    ADD_FAILURE() << "a missing probe is no failed check";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST(SelfTestCheck, DataFolderThatIsAFileFailsBeforeAnyEngine) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/file") << "x";
  RunSettings s;
  s.data_dir = tmp.path() + "/file";
  std::string out, err;
  EXPECT_EQ(selftest::Run([&](std::string_view t) { out += t; },
                          [&](std::string_view t) { err += t; }, s),
            1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find(s.data_dir), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace selftest::detail
