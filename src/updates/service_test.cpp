/*
 * Drives the update check through a scripted opener, a movable clock and a state file in a
 * temporary folder. The fixture's lambdas read url and now when called, so a test steers a service
 * that is already built by changing those members. Results are mostly read back from the state
 * file, which shows what was recorded. A manual check less than 60 s after the last one sends
 * nothing and leaves scripted answers queued, so tests move now forward between manual checks.
 */
#include "updates/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "releasesig/releasesig.h"
#include "releasetext/releasetext.h"
#include "updates/test_signer.h"

namespace updates {
namespace {

using pyjson::Value;

// Answers from a script; records every request.
class FakeOpener : public Opener {
 public:
  // Records the request before anything can fail, so refused and timed-out exchanges count in
  // requests too. An empty script stands for a refused connection, status -1 for a time-out.
  HTTPResponse Do(const HTTPRequest& request) override {
    requests.push_back(request);
    if (during) during();
    if (answers.empty()) throw std::runtime_error("connection refused");
    HTTPResponse r = answers.front();
    answers.pop_front();
    if (r.status == -1) throw std::runtime_error("timed out");
    // With the default limit of kMaxAnswerBytes + 1, an overlong answer still arrives one byte too
    // long, so it can be told from one that just fits.
    if (r.body.size() > request.max_body) r.body.resize(request.max_body);
    return r;
  }
  std::string Header(size_t i, const std::string& name) const {
    for (const auto& [n, v] : requests.at(i).headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
  std::deque<HTTPResponse> answers;
  std::vector<HTTPRequest> requests;
  std::function<void()> during;
};

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl program";
    ASSERT_TRUE(signer.ok());
    Options o;
    o.directory = dir.path();
    o.server_url = [this] { return url; };
    o.current = "1.3.0";
    o.keys = Keys{{signer.id(), signer.public_key()}};
    o.opener = opener;
    o.clock = [this] { return now; };
    o.logf = [this](const std::string& line) { logs.push_back(line); };
    service = std::make_unique<Service>(std::move(o));
  }
  HTTPResponse Good(const std::string& version, const std::string& etag) {
    return {200, etag, signer.Answer(testing::GoodRecord(version)), false};
  }
  pyjson::ObjectPtr State() {
    auto v = releasetext::ReadJSON(service->path());
    return v && v->IsObject() ? v->AsObject() : pyjson::NewObject();
  }
  std::string Get(const char* key) {
    // The local pointer keeps the object alive while v points into it. The result is JSON text: a
    // string keeps its quotes, and null differs from a missing key.
    const pyjson::ObjectPtr state = State();
    const Value* v = state->Find(key);
    return v ? pyjson::Compact(*v) : "<absent>";
  }
  void WriteState(const std::string& json) { releasetext::WriteReplace(service->path(), json); }

  platform::testing::TempFolder dir;
  testing::Signer signer;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::string url = "https://trevalinor.app/";
  // The fraction shows that checked_at is cut, not rounded: 1800000000.75 is stored as 1800000000.
  double now = 1'800'000'000.75;
  std::vector<std::string> logs;
  std::unique_ptr<Service> service;
};

TEST_F(UpdatesTest, OutcomesKeepTheLastGoodRelease) {
  auto status = service->Check(true);
  EXPECT_EQ(opener->requests.at(0).url, "https://trevalinor.app/api/v1/release");
  EXPECT_EQ(opener->Header(0, "Accept-Encoding"), "identity");
  EXPECT_EQ(opener->Header(0, "User-Agent"), "Trevalinor");
  EXPECT_EQ(opener->Header(0, "If-None-Match"), "<none>");
  EXPECT_EQ(Get("error"), R"("offline")");
  EXPECT_EQ(Get("checked_at"), "1800000000");

  opener->answers.push_back(Good("1.4.0", "\"v1\""));
  now += 60;
  status = service->Check(true);
  EXPECT_EQ(Get("etag"), R"("\"v1\"")");
  EXPECT_EQ(Get("error"), "null");
  EXPECT_TRUE(status->Find("available")->AsBool());
  EXPECT_EQ(status->Find("latest")->AsObject()->Find("notes")->AsString(), "Faster start");
  const std::string release = Get("release");

  struct Case {
    const char* name;
    HTTPResponse answer;
    std::string error;
  };
  std::string huge = signer.Answer(testing::GoodRecord("1.5.0"));
  // Spaces after the opening brace leave valid JSON with a valid signature, now exactly
  // kMaxAnswerBytes + 1 bytes long, so size alone can be the reason for refusal.
  huge.insert(1, std::string(kMaxAnswerBytes + 1 - huge.size(), ' '));
  // The signature covers the 1.5.0 payload; a well-formed 1.6.0 record is swapped in, so just the
  // mismatch can refuse it.
  auto bad_sig = pyjson::Decode(signer.Answer(testing::GoodRecord("1.5.0"))).AsObject();
  bad_sig->Set("payload", testing::GoodRecord("1.6.0"));
  const Case cases[] = {
      {"304", {304, std::nullopt, "", false}, "null"},
      {"404", {404, "\"x\"", "", false}, R"("no_release")"},
      {"500", {500, "\"x\"", "", false}, R"("server_error")"},
      {"302 is not followed", {302, "\"x\"", "", false}, R"("server_error")"},
      {"oversize", {200, "\"x\"", huge, false}, R"("bad_answer")"},
      {"bad signature", {200, "\"x\"", pyjson::Compact(bad_sig), false}, R"("bad_answer")"},
      {"body read fails", {200, "\"x\"", "", true}, R"("offline")"},
      {"time-out", {-1, std::nullopt, "", false}, R"("offline")"},
  };
  for (const auto& c : cases) {
    now += 60;
    opener->answers.push_back(c.answer);
    service->Check(true);
    EXPECT_EQ(Get("error"), c.error) << c.name;
    EXPECT_EQ(Get("release"), release) << c.name;
    // The ETag must stay with the release it came with: a new one stored alone could earn a 304
    // for a release that was not kept.
    EXPECT_EQ(Get("etag"), R"("\"v1\"")") << c.name;
    EXPECT_EQ(opener->Header(opener->requests.size() - 1, "If-None-Match"), "\"v1\"") << c.name;
  }

  // The file is replaced, never made executable or group-writable beyond the umask.
  struct stat st {};
  ASSERT_EQ(stat(service->path().c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(UpdatesTest, ServerAddressesAndTheManualGap) {
  struct Case {
    std::string url;
    bool asked;
  };
  // The host must match exactly. In the entry with @, localhost is user information and the real
  // host follows it; two others merely begin with a local name. An upper-case scheme is refused as
  // well.
  const Case cases[] = {
      {"", false},
      {"http://127.0.0.1.evil.test", false},
      {"http://localhost@evil.test", false},
      {"http://localhost.evil.test/", false},
      {"http://127.0.0.1:8443/", true},
      {"http://localhost", true},
      {"http://[::1]:9", true},
      {"ftp://trevalinor.app", false},
      {"HTTPS://trevalinor.app", false},
      {"https://any.host.example///", true},
  };
  for (const auto& c : cases) {
    url = c.url;
    now += 60;
    const size_t before = opener->requests.size();
    EXPECT_NO_THROW(service->Check(true)) << c.url;
    EXPECT_EQ(opener->requests.size() > before, c.asked) << c.url;
    if (!c.asked) {
      EXPECT_EQ(Get("error"), R"("no_server")") << c.url;
    }
  }
  EXPECT_EQ(opener->requests.back().url, "https://any.host.example/api/v1/release");

  now = 1'900'000'000;  // whole seconds, as checked_at keeps them
  service->Check(true);
  const size_t before = opener->requests.size();
  // The check at 0 s starts the gap although it failed as offline. The one at 59 s sends nothing
  // and must not move checked_at, or the one at 60 s would be held back too.
  now += 59;
  service->Check(true);
  EXPECT_EQ(opener->requests.size(), before);
  now += 1;
  service->Check(true);
  EXPECT_EQ(opener->requests.size(), before + 1);
  // The background check has no gap of its own.
  service->Check(false);
  EXPECT_EQ(opener->requests.size(), before + 2);

  url = "https://trevalinor.app";
  Options o;
  o.directory = dir.path();
  // A failing address callback is passed up to the caller, unlike a refused address, which is
  // recorded as no_server.
  o.server_url = []() -> std::string { throw std::runtime_error("no address configured"); };
  o.opener = opener;
  o.clock = [this] { return now; };
  Service broken(std::move(o));
  EXPECT_THROW(broken.Check(false), std::runtime_error);
}

TEST_F(UpdatesTest, StatusFlags) {
  struct Case {
    const char* name;
    std::string current;
    std::string min_version;
    std::string dismissed;
    bool available, important, dismissed_flag;
  };
  // The stored release is 1.4.0, GoodRecord's default. It is important while the running version
  // is below min_version: 1.3.0 is below 1.3.5, so the dismissal is ignored, but 1.3.0 already
  // meets 1.2.0 and the dismissal holds. A running version such as dev gets no offer.
  const Case cases[] = {
      {"newer", "1.3.0", "", "", true, false, false},
      {"same", "1.4.0", "", "", false, false, false},
      {"running build with +", "1.3.0+b7", "", "", true, false, false},
      {"development build", "dev", "", "", false, false, false},
      {"dismissed", "1.3.0", "", "1.4.0", true, false, true},
      {"dismissed other", "1.3.0", "", "1.3.5", true, false, false},
      {"important is never dismissed", "1.3.0", "1.3.5+x", "1.4.0", true, true, false},
      {"minimum already met", "1.3.0", "1.2.0", "1.4.0", true, false, true},
  };
  for (const auto& c : cases) {
    auto record = pyjson::Decode(testing::GoodRecord()).AsObject();
    record->Set("min_version", c.min_version);
    auto state = pyjson::NewObject();
    state->Set("release", record)
        .Set("dismissed", c.dismissed.empty() ? Value() : Value(c.dismissed));
    WriteState(pyjson::Compact(state));
    Options o;
    o.directory = dir.path();
    o.server_url = [] { return std::string(); };
    o.current = c.current;
    o.opener = opener;
    auto s = Service(std::move(o)).Status();
    EXPECT_EQ(s->Find("available")->AsBool(), c.available) << c.name;
    EXPECT_EQ(s->Find("important")->AsBool(), c.important) << c.name;
    EXPECT_EQ(s->Find("dismissed")->AsBool(), c.dismissed_flag) << c.name;
    // The file still holds the release when it is not newer, but the status gives latest as null.
    EXPECT_EQ(s->Find("latest")->IsNull(), !c.available) << c.name;
    EXPECT_EQ(s->Keys(),
              (std::vector<std::string>{"current", "auto", "checked_at", "error", "checking",
                                        "available", "important", "dismissed", "latest"}));
  }
  WriteState(R"({"release": {"date": "x"}})");
  try {
    service->Status();
    FAIL();
  } catch (const releasesig::UncaughtError& e) {
    EXPECT_EQ(e.Reason(), "'version'");
  }
  // An empty release object counts as no release, whereas a filled one without a version throws.
  WriteState(R"({"release": {}})");
  EXPECT_FALSE(service->Status()->Find("available")->AsBool());
}

TEST_F(UpdatesTest, Configure) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
  };
  // The cases share one state file and run in order; the checks after the loop read what the last
  // two accepted bodies left. A null clears a dismissal but is refused for auto, and 0 is refused,
  // not taken as a clearing.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"not an object", "null", "Only auto and dismissed can be changed"},
      {"other key", R"({"auto": true, "x": 1})", "Only auto and dismissed can be changed"},
      {"auto text", R"({"auto": "no"})", "auto must be true or false"},
      {"auto null", R"({"auto": null})", "auto must be true or false"},
      {"dismissed two numbers", R"({"dismissed": "1.4"})", "dismissed must be a version"},
      {"dismissed zero", R"({"dismissed": 0})", "dismissed must be a version"},
      {"good auto, bad dismissed", R"({"auto": false, "dismissed": "x"})",
       "dismissed must be a version"},
      {"both", R"({"auto": false, "dismissed": "1.4.0"})", ""},
      {"clear dismissal", R"({"dismissed": null})", ""},
  };
  for (const auto& c : cases) {
    const std::string before = Get("auto") + Get("dismissed");
    try {
      service->Configure(pyjson::Decode(c.body));
      EXPECT_EQ(c.error, "") << c.name;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
      EXPECT_EQ(pyjson::Compact(e.Body()), R"({"error":")" + c.error + R"(","code":"invalid"})");
      // A refused body changes nothing, not even through its valid half: a good auto is dropped
      // when dismissed is wrong.
      EXPECT_EQ(Get("auto") + Get("dismissed"), before) << c.name;
    }
  }
  EXPECT_EQ(Get("auto"), "false");
  EXPECT_EQ(Get("dismissed"), "null");
  EXPECT_FALSE(service->Status()->Find("auto")->AsBool());
  // A truthy value that is no text fails with the version parser's own error.
  EXPECT_THROW(service->Configure(pyjson::Decode(R"({"dismissed": 3})")),
               releasesig::UncaughtError);
}

TEST_F(UpdatesTest, SettingsChangedDuringASlowCheckSurvive) {
  opener->answers.push_back(Good("1.4.0", "\"v2\""));
  // Runs inside the exchange, on the thread that called Check. Configure takes the service's
  // mutex, which is not recursive, so a Check that held it here would hang the test.
  opener->during = [this] {
    EXPECT_TRUE(service->Status()->Find("checking")->AsBool());
    service->Configure(pyjson::Decode(R"({"auto": false, "dismissed": "1.4.0"})"));
  };
  auto status = service->Check(false);
  EXPECT_FALSE(status->Find("checking")->AsBool());
  // Holds only if the outcome is merged into the state as it stands after the exchange; writing
  // back a copy read before it would undo both settings.
  EXPECT_EQ(Get("auto"), "false");
  EXPECT_EQ(Get("dismissed"), R"("1.4.0")");
  EXPECT_EQ(Get("etag"), R"("\"v2\"")");
}

TEST_F(UpdatesTest, CheckedAtValues) {
  struct Case {
    std::string stored;
    bool fails;
    bool due;
  };
  // Empty values mean no check yet, so one is due, and true reads as a time long past. With the
  // clock at 1800000000.75, the stored 1800000000 is 0.75 s ago and not due.
  const Case cases[] = {
      {"null", false, true},        {R"("")", false, true},  {"[]", false, true},
      {"1800000000", false, false}, {"1.8e9", false, false}, {"true", false, true},
      {"4000000000", false, false},  // in the future: postponed
      {R"("x")", true, false},      {"[1]", true, false},    {R"({"a":1})", true, false},
  };
  for (const auto& c : cases) {
    WriteState(R"({"checked_at": )" + c.stored + "}");
    if (c.fails) {
      EXPECT_THROW(service->Due(), releasesig::UncaughtError) << c.stored;
      const size_t before = opener->requests.size();
      EXPECT_THROW(service->Check(true), releasesig::UncaughtError) << c.stored;
      EXPECT_EQ(opener->requests.size(), before) << c.stored;
      EXPECT_EQ(Get("checked_at"), c.stored) << c.stored;
    } else {
      EXPECT_EQ(service->Due(), c.due) << c.stored;
    }
  }
  WriteState(R"({"auto": false})");
  EXPECT_FALSE(service->Due());
  EXPECT_NO_THROW(service->Check(true));  // manual checks still work
  EXPECT_EQ(opener->requests.size(), 1u);
}

TEST_F(UpdatesTest, RunFollowsItsSchedule) {
  std::vector<double> sleeps;
  int wakes = 5;
  Schedule s;
  // Takes the middle of the range: the first wait is (20 + 120) / 2 = 70 s, later ones are 3600 s
  // plus half of 600 s, so 3900 s.
  s.Uniform = [](double a, double b) { return (a + b) / 2; };
  s.Sleep = [&](std::stop_token, double seconds) {
    sleeps.push_back(seconds);
    now += seconds;
    if (sleeps.size() == 3) now += 86400;  // a day passes before the third look
    if (sleeps.size() == 4) WriteState(R"({"checked_at": "soon"})");
    // True four times, then false, which ends Run; the default stop token can never ask for a
    // stop.
    return --wakes > 0;
  };
  opener->answers.push_back({304, std::nullopt, "", false});
  service->Run(std::stop_token(), s);
  EXPECT_EQ(sleeps, (std::vector<double>{70, 3900, 3900, 3900, 3900}));
  // Look 1 finds no earlier check and asks; look 2, 3900 s later, is not due; look 3, after the
  // added day, asks again and meets the empty script; look 4 fails on the unreadable time.
  EXPECT_EQ(opener->requests.size(), 2u);  // the first look and the one a day later
  // The offline outcome of look 3 is not logged; the thrown error is, and the loop still goes on
  // to a fifth wait.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Update check failed: unsupported operand type for checked_at");
}

TEST(UpdatesEnvironmentTest, OnlyExactlyOffSwitchesTheBackgroundOff) {
  for (const auto& [value, off] : std::vector<std::pair<std::string, bool>>{
           {"off", true}, {"OFF", false}, {"off ", false}, {"", false}}) {
    setenv("TREVALINOR_UPDATE_CHECK", value.c_str(), 1);
    EXPECT_EQ(BackgroundOff(), off) << value;
  }
  unsetenv("TREVALINOR_UPDATE_CHECK");
  EXPECT_FALSE(BackgroundOff());
  setenv("TREVALINOR_UPDATE_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(DefaultServerURL(), "http://127.0.0.1:1");
  unsetenv("TREVALINOR_UPDATE_URL");
  // With the variable unset the build's own setting answers, so this and the next expectation hold
  // only in a build that sets neither an address nor a key.
  EXPECT_EQ(DefaultServerURL(), "");
  EXPECT_TRUE(BuiltInKeys().empty());
}

}  // namespace
}  // namespace updates
