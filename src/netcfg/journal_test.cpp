#include "netcfg/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "apperr/error.h"
#include "netcfg/values.h"
#include "platform/test_util.h"

namespace netcfg {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempFolder;
using namespace std::chrono_literals;

pyjson::ObjectPtr Alias(const std::string& ip, bool owned = true, const std::string& name = "") {
  std::string text = R"({"kind": "alias", "adapter_guid": "{G}", "adapter_index": 3, )"
                     R"("adapter_name": ")" +
                     name + R"(", "ip": ")" + ip +
                     R"(", "prefix": 24, "for": "IED1", "action": "add")";
  if (owned) text += R"(, "owned": true)";
  return pyjson::Decode(text + "}").AsObject();
}

class JournalTest : public ::testing::Test {
 protected:
  Journal Make() {
    return Journal(Journal::PathIn(dir_.path()), [this] { return now_; });
  }
  std::vector<std::string> OutstandingIPs(const Journal& j) {
    std::vector<std::string> out;
    for (const pyjson::ObjectPtr& item : j.Outstanding()) {
      out.push_back(Field(*item, "ip") + Field(*item, "adapter_name"));
    }
    return out;
  }
  TempFolder dir_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
};

TEST_F(JournalTest, RecordsAreSortedLinesWithTimesAndCutResults) {
  Journal j = Make();
  EXPECT_TRUE(j.Records().empty());
  try {
    j.Append("done", Alias("10.0.0.1"), "fp", "");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Unknown journal event");
  }
  EXPECT_FALSE(std::filesystem::exists(j.Path()));

  j.Append("applied", Alias("10.0.0.1"), "fp", "");
  now_ += 5us;
  j.Append("failed", Alias("10.0.0.2"), "fp", std::string(600, 'x'));
  j.Append("failed", Alias("10.0.0.3"), "fp", [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\xC3\xA9";
    return s;
  }());
  j.Append("failed", Alias("10.0.0.4"), "fp", pyjson::Value(int64_t{7}));
  const std::string text = ReadFile(j.Path());
  EXPECT_EQ(
      text.substr(0, text.find("\r\n") + 2),
      R"({"at": "2023-11-14T22:13:20+00:00", "event": "applied", "fingerprint": "fp", )"
      R"("item": {"action": "add", "adapter_guid": "{G}", "adapter_index": 3, )"
      R"("adapter_name": "", "for": "IED1", "ip": "10.0.0.1", "kind": "alias", "owned": true, )"
      R"("prefix": 24}, )"
      "\"result\": \"\"}\r\n");
  const std::vector<pyjson::ObjectPtr> records = j.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Field(*records[1], "at"), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(Field(*records[1], "result").size(), 500u);
  EXPECT_EQ(Field(*records[2], "result").size(), 1000u);  // 500 characters of two bytes
  EXPECT_EQ(Field(*records[3], "result"), "7");

  struct stat st {};
  ASSERT_EQ(stat(j.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "network").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(JournalTest, OutstandingFold) {
  const struct {
    std::vector<std::pair<const char*, pyjson::ObjectPtr>> records;
    std::vector<std::string> outstanding;
  } cases[] = {
      {{{"applied", Alias("A", true, "1")},
        {"applied", Alias("B")},
        {"applied", Alias("A", true, "2")}},
       {"A2", "B"}},
      {{{"applied", Alias("A")},
        {"applied", Alias("B")},
        {"removed", Alias("A")},
        {"applied", Alias("A")}},
       {"B", "A"}},
      {{{"applied", Alias("A")}, {"failed", Alias("A")}, {"requested", Alias("B")}}, {"A"}},
      {{{"applied", Alias("A", false)}, {"applied", Alias("B")}, {"removed", Alias("B", false)}},
       {"B"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Journal j(dir_ / ("j" + std::to_string(++n)), [this] { return now_; });
    for (const auto& [event, item] : c.records) j.Append(event, item, "fp", "");
    EXPECT_EQ(OutstandingIPs(j), c.outstanding) << n;
  }
  Journal j(dir_ / "bad", [this] { return now_; });
  std::ofstream(j.Path()) << R"({"at": "x", "event": "applied"})"
                          << "\r\n";
  EXPECT_THROW(j.Outstanding(), apperr::Error);  // no "item"
  std::ofstream(j.Path()) << R"({"event": "applied", "item": 5})"
                          << "\r\n";
  EXPECT_THROW(j.Outstanding(), apperr::Error);
}

TEST_F(JournalTest, BlankLinesPassBadLinesFailTornLinesAreSkipped) {
  Journal j = Make();
  std::vector<std::string> logged;
  j.log = [&](const std::string& m) { logged.push_back(m); };
  j.Append("applied", Alias("10.0.0.1"), "fp", "");
  std::ofstream(j.Path(), std::ios::app) << "   \r\n\r\n{\"at\": \"2023-11-14T22:1";  // a crash
  EXPECT_EQ(j.Records().size(), 1u);
  EXPECT_EQ(logged.size(), 1u);
  // The next append closes the torn line; both readers still see every whole record.
  j.Append("applied", Alias("10.0.0.2"), "fp", "");
  EXPECT_EQ(OutstandingIPs(j), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  std::ofstream(j.Path(), std::ios::app) << "not json\r\n";
  EXPECT_THROW(j.Records(), apperr::Error);
  std::ofstream(j.Path(), std::ios::trunc) << "[1]\r\n";
  EXPECT_THROW(j.Records(), apperr::Error);
  std::ofstream(j.Path(), std::ios::trunc) << "\xff\r\n";
  try {
    j.Records();
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "'utf-8' codec can't decode the network journal");
  }
}

TEST_F(JournalTest, ALargeJournalReadsLikeASmallOne) {
  // Large journals are decoded in parts side by side; order, torn lines and the first bad
  // line must come out as they do line by line.
  Journal j = Make();
  std::vector<std::string> logged;
  j.log = [&](const std::string& m) { logged.push_back(m); };
  j.Append("applied", Alias("10.0.0.1"), "fp", "");
  const std::string line = platform::testing::ReadFile(j.Path());
  std::string text;
  for (int k = 0; k < 3000; ++k) {
    std::string l = line;
    l.replace(l.find("10.0.0.1"), 8,
              "10.0." + std::to_string(k / 250) + "." + std::to_string(k % 250));
    text += l;
    if (k == 1500) text += "{\"torn\": \n";  // a crash mid-append, closed by a bare LF
    if (k == 2000) text += "{\"note\": \"caf\xc3\xa9\", \"item\": {}}\r\n";  // not ASCII
    if (k == 2500) text += "{\"item\": {}}\f{\"item\": {}}\r\n";  // two lines for splitlines
  }
  std::ofstream(j.Path(), std::ios::trunc | std::ios::binary) << text;
  const std::vector<pyjson::ObjectPtr> records = j.Records();
  ASSERT_EQ(records.size(), 3003u);
  EXPECT_EQ(Field(*records[0]->Find("item")->AsObject(), "ip"), "10.0.0.0");
  EXPECT_EQ(Field(*records[2001], "note"), "caf\xc3\xa9");
  EXPECT_EQ(Field(*records[2002]->Find("item")->AsObject(), "ip"), "10.0.8.1");
  EXPECT_EQ(Field(*records[3002]->Find("item")->AsObject(), "ip"), "10.0.11.249");
  EXPECT_EQ(logged.size(), 1u);
  // A fold that picks from each record as it is decoded sees the same records in the same
  // order, the split and non-ASCII ones among them.
  const std::function<std::string(pyjson::ObjectPtr)> dump = [](pyjson::ObjectPtr r) {
    return pyjson::Dumps(r);
  };
  int64_t offset = 0;
  const std::vector<std::string> picked = j.PickedFrom(offset, dump);
  ASSERT_EQ(picked.size(), records.size());
  for (size_t k = 0; k < records.size(); ++k) EXPECT_EQ(picked[k], pyjson::Dumps(records[k]));
  EXPECT_EQ(offset, static_cast<int64_t>(text.size()));
  EXPECT_EQ(logged.size(), 2u);

  std::ofstream(j.Path(), std::ios::trunc | std::ios::binary) << text << "[1]\r\n"
                                                              << text << "not json\r\n";
  try {
    j.Records();
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "journal record is not an object");
  }
  offset = 0;
  EXPECT_THROW(j.PickedFrom(offset, dump), apperr::Error);
  EXPECT_EQ(offset, 0);
  std::ofstream(j.Path(), std::ios::trunc | std::ios::binary) << text << "[1]\r\n\xff\r\n";
  try {
    j.Records();
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "'utf-8' codec can't decode the network journal");
  }
}

class CatchUpTest : public JournalTest {
 protected:
  void SetUp() override {
    detail::ForgetSeenResults();
    std::filesystem::create_directories(requests_);
  }
  // A finished helper run: its request and its result file.
  std::string Run(const std::string& name, const std::string& action, const std::string& fp,
                  const std::string& result) {
    const std::string request = requests_ + "/" + name + ".json";
    std::ofstream(request) << R"({"action": ")" << action << R"(", "fingerprint": ")" << fp
                           << R"(", "items": [)" << pyjson::Dumps(Alias("10.0.0.1")) << ", "
                           << pyjson::Dumps(Alias("10.0.0.2")) << "]}";
    std::ofstream(requests_ + "/" + name + ".result.json") << result;
    return request;
  }
  std::vector<std::string> Events(const Journal& j) {
    std::vector<std::string> out;
    for (const pyjson::ObjectPtr& r : j.Records()) {
      out.push_back(Field(*r, "event") + ":" + Field(*r->Find("item")->AsObject(), "ip") + ":" +
                    Field(*r, "result"));
    }
    return out;
  }
  const std::string ok_one_ =
      R"({"refused": false, "results": [{"key": "alias:{G}:10.0.0.1", "ok": true, "message": ""}]})";
  std::string requests_ = dir_ / "network/requests";
};

TEST_F(CatchUpTest, LateResultsAreJournaledOnce) {
  Journal j = Make();
  const std::string waited = Run("apply-01", "apply", "fp1", ok_one_);
  Run("apply-02", "remove", "fp2", ok_one_);  // request and name disagree
  Run("repair-03", "apply", "fp3", ok_one_);  // not a helper run of ours
  Run("apply-04", "apply", "fp4", R"({"refused": true, "reason": "x", "results": []})");
  Run("apply-05", "apply", "", ok_one_);  // no fingerprint
  WaitFor(waited, true);
  CatchUp(j, requests_);
  EXPECT_TRUE(j.Records().empty());

  WaitFor(waited, false);
  CatchUp(j, requests_);
  EXPECT_EQ(Events(j),
            (std::vector<std::string>{"applied:10.0.0.1:", "failed:10.0.0.2:No result"}));
  EXPECT_TRUE(std::filesystem::exists(JournaledMark(waited)));

  // After a restart the mark, not memory, keeps a run from being journaled twice; the same
  // plan applied again (same fingerprint, new run) is a run of its own.
  detail::ForgetSeenResults();
  const std::string again = Run("apply-06", "apply", "fp1", ok_one_);
  CatchUp(j, requests_);
  EXPECT_EQ(j.Records().size(), 4u);
  detail::ForgetSeenResults();
  CatchUp(j, requests_);
  EXPECT_EQ(j.Records().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(JournaledMark(again)));
}

// What a user may put at the journal's name or at a helper run's request or result, for a
// clean-up that root runs for them: a link, a second name of a file of root's, of another
// user's or of their own (hard links, where the system does not protect them), a file given to
// another user. Each is refused, whatever it names stays as it was, and a late result that
// names it is not journaled.
TEST_F(CatchUpTest, OnlyTheOwnersPlainFilesOfOneNameAreTakenUp) {
  const bool root = geteuid() == 0;
  const uid_t owner = root ? 65534 : geteuid();
  std::filesystem::create_directories(dir_ / "other");
  const std::string target = dir_ / "other/target";
  const std::string name = Journal::PathIn(dir_.path());
  const struct {
    const char* what;
    uid_t target_owner;  // whose the file is that the name is made to reach
    bool hard;           // a hard link, else a symbolic one
    bool needs_root;
  } cases[] = {
      {"a hard link to a root file", 0, true, true},
      {"a hard link to another user's file", 1000, true, true},
      {"a second name of the owner's own file", owner, true, false},
      {"a symbolic link to the owner's own file", owner, false, false},
      {"a file of another user", 1000, false, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    detail::ForgetSeenResults();
    std::filesystem::remove_all(dir_ / "network");
    std::filesystem::create_directories(requests_);
    Run("apply-01", "apply", "fp1", ok_one_);
    const std::string before = "{\"root\": \"secret\"}\n";  // 19 bytes, as a clean-up finds it
    std::ofstream(target, std::ios::trunc) << before;
    chmod(target.c_str(), 0600);
    if (root) {
      ASSERT_EQ(chown(target.c_str(), c.target_owner, c.target_owner), 0);
      for (const char* f : {"", "/apply-01.json", "/apply-01.result.json"}) {
        ASSERT_EQ(chown((requests_ + f).c_str(), owner, owner), 0);
      }
    }
    if (std::string(c.what) == "a file of another user") {
      std::filesystem::rename(target, name);
    } else if (c.hard) {
      ASSERT_EQ(link(target.c_str(), name.c_str()), 0) << c.what;
    } else {
      std::filesystem::create_symlink(target, name);
    }
    Journal j(
        name, [this] { return now_; }, owner);
    EXPECT_THROW(j.Records(), std::runtime_error) << c.what;
    EXPECT_THROW(CatchUp(j, requests_), std::runtime_error) << c.what;
    EXPECT_THROW(j.Append("applied", Alias("10.0.0.9"), "fp", ""), std::runtime_error) << c.what;
    EXPECT_EQ(ReadFile(std::filesystem::exists(target) ? target : name), before) << c.what;
    EXPECT_FALSE(std::filesystem::exists(JournaledMark(requests_ + "/apply-01.json"))) << c.what;

    // The journal in order again, the run's result as a second name of another file: the run
    // is not journaled, and neither file changes.
    std::filesystem::remove(name);
    if (std::filesystem::exists(target)) std::filesystem::remove(target);
    Journal fresh(
        name, [this] { return now_; }, owner);
    fresh.Append("applied", Alias("10.0.0.9"), "fp", "");
    const std::string result = requests_ + "/apply-01.result.json";
    std::filesystem::rename(result, target);
    if (c.hard) {
      ASSERT_EQ(link(target.c_str(), result.c_str()), 0) << c.what;
    } else {
      std::filesystem::create_symlink(target, result);
    }
    const std::string journal_before = ReadFile(name);
    detail::ForgetSeenResults();
    CatchUp(fresh, requests_);
    EXPECT_EQ(ReadFile(name), journal_before) << c.what;
    EXPECT_EQ(ReadFile(target), ok_one_) << c.what;
    std::filesystem::remove(result);
    std::filesystem::remove(target);
  }

  // A journal the run makes for its user is that user's, and taken up again.
  std::filesystem::remove_all(dir_ / "network");
  std::filesystem::create_directories(dir_ / "network");
  Journal made(
      name, [this] { return now_; }, owner);
  made.Append("applied", Alias("10.0.0.9"), "fp", "");
  made.Append("removed", Alias("10.0.0.9"), "fp", "");
  struct stat st {};
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(made.Records().size(), 2u);
}

TEST(ReadHelperResultTest, Errors) {
  TempFolder dir;
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {nullptr, kNoHelperResult},
      {"nope", nullptr},
      {"[]", "helper result is not an object"},
      {R"({"refused": true, "reason": "Unknown helper action"})",
       "The network helper refused the request: Unknown helper action"},
      {R"({"refused": false})", "'results'"},
      {R"({"results": [{"ok": true}]})", "'key'"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "r.result.json";
    std::filesystem::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    try {
      ReadHelperResult(path);
      ADD_FAILURE() << (c.text ? c.text : "missing");
    } catch (const apperr::Error& e) {
      if (c.message) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
  std::ofstream(dir / "r.result.json", std::ios::trunc)
      << R"({"results": {"key": "k", "ok": true}})";
  EXPECT_EQ(ReadHelperResult(dir / "r.result.json").count("k"), 1u);
}

TEST_F(JournalTest, SeveralRecordsInOneWriteAndReadingOnFromAnOffset) {
  Journal j = Make();
  EXPECT_THROW(
      j.AppendAll({{"applied", Alias("10.0.0.1"), "", ""}, {"done", Alias("10.0.0.2"), "", ""}}),
      apperr::Error);
  EXPECT_FALSE(std::filesystem::exists(j.Path()));
  j.AppendAll({{"applied", Alias("10.0.0.1"), "", ""}, {"removed", Alias("10.0.0.1"), "", ""}});
  int64_t offset = 0;
  EXPECT_EQ(j.RecordsFrom(offset).size(), 2u);
  EXPECT_EQ(offset, static_cast<int64_t>(ReadFile(j.Path()).size()));
  // A line without its end yet waits; once ended, it is read from where the last read stopped.
  std::ofstream(j.Path(), std::ios::app) << R"({"event": "applied", )";
  EXPECT_TRUE(j.RecordsFrom(offset).empty());
  std::ofstream(j.Path(), std::ios::app) << R"("item": {}})"
                                         << "\r\n";
  const auto tail = j.RecordsFrom(offset);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(Field(*tail[0], "event"), "applied");
  EXPECT_EQ(j.Records().size(), 3u);
}

}  // namespace
}  // namespace netcfg
