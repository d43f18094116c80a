#include "tools/memory/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tools::memory {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaults =
    "{\"explorer\":{\"host\":\"\",\"port\":102,\"interval_ms\":1000,\"watch_by_host\":{}},"
    "\"find\":{\"range\":\"\",\"port\":102,\"choice\":\"\"}}";

std::string Cleaned(const std::string& json) {
  return pyjson::Compact(Value(Clean(pyjson::Decode(json))));
}

// The cleaned explorer section of {"explorer": <json>} without the defaults' noise.
std::string Explorer(const std::string& json) {
  return pyjson::Compact(*Clean(pyjson::Decode("{\"explorer\":" + json + "}"))->Find("explorer"));
}
std::string Find(const std::string& json) {
  return pyjson::Compact(*Clean(pyjson::Decode("{\"find\":" + json + "}"))->Find("find"));
}

std::string Q(size_t n, char c = 'h') { return "\"" + std::string(n, c) + "\""; }

TEST(Clean, Table) {
  for (const char* bad : {"[]", "null", "5", "{\"explorer\":[],\"find\":\"x\"}"}) {
    EXPECT_EQ(Cleaned(bad), kDefaults) << bad;
  }
  const std::string d = "\"port\":102,\"interval_ms\":1000,\"watch_by_host\":{}";
  struct Case {
    std::string in, want;
  } explorer[] = {
      {"{\"interval_ms\":499}", "{\"host\":\"\"," + d + "}"},
      {"{\"interval_ms\":60001}", "{\"host\":\"\"," + d + "}"},
      {"{\"interval_ms\":500}",
       "{\"host\":\"\",\"port\":102,\"interval_ms\":500,\"watch_by_host\":{}}"},
      {"{\"interval_ms\":60000}",
       "{\"host\":\"\",\"port\":102,\"interval_ms\":60000,\"watch_by_host\":{}}"},
      {"{\"interval_ms\":1500.0}", "{\"host\":\"\"," + d + "}"},
      {"{\"interval_ms\":\"1500\"}", "{\"host\":\"\"," + d + "}"},
      {"{\"interval_ms\":true}", "{\"host\":\"\"," + d + "}"},
      {"{\"port\":\"102\"}", "{\"host\":\"\"," + d + "}"},
      {"{\"port\":70000}",
       "{\"host\":\"\",\"port\":70000,\"interval_ms\":1000,\"watch_by_host\":{}}"},
      {"{\"port\":false}",
       "{\"host\":\"\",\"port\":false,\"interval_ms\":1000,\"watch_by_host\":{}}"},
      {"{\"port\":123456789012345678901234}",
       "{\"host\":\"\",\"port\":123456789012345678901234,\"interval_ms\":1000,"
       "\"watch_by_host\":{}}"},
      {"{\"host\":" + Q(65) + "}", "{\"host\":\"\"," + d + "}"},
      {"{\"host\":" + Q(64) + ",\"x\":1}", "{\"host\":" + Q(64) + "," + d + "}"},
      {"{\"card\":\"\",\"host\":\"a\"}", "{\"host\":\"a\"," + d + ",\"card\":\"\"}"},
      {"{\"card\":" + Q(201) + "}", "{\"host\":\"\"," + d + "}"},
  };
  for (const auto& c : explorer) EXPECT_EQ(Explorer(c.in), c.want) << c.in;
  const std::string fd = "\"range\":\"\",\"port\":102,\"choice\":\"\"";
  Case find[] = {
      {"{\"network\":\"\"}", "{" + fd + "}"},
      {"{\"network\":" + Q(301) + "}", "{" + fd + "}"},
      {"{\"network\":" + Q(300) + "}", "{" + fd + ",\"network\":" + Q(300) + "}"},
      {"{\"specific\":" + Q(500) + ",\"card\":\"c\",\"network\":\"n\"}",
       "{" + fd + ",\"network\":\"n\",\"specific\":" + Q(500) + ",\"card\":\"c\"}"},
      {"{\"specific\":" + Q(501) + "}", "{" + fd + "}"},
      {"{\"choice\":" + Q(201) + ",\"range\":" + Q(65) + "}", "{" + fd + "}"},
      // Characters, not bytes: 64 two-byte characters are a valid range.
      {"{\"range\":\"" + std::string(128, 'x') + "\"}", "{" + fd + "}"},
  };
  for (const auto& c : find) EXPECT_EQ(Find(c.in), c.want) << c.in;
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(*Clean(pyjson::Decode("{\"find\":{\"range\":\"" + wide + "\"}}"))
                 ->Find("find")
                 ->AsObject()
                 ->Find("range")
                 ->GetString(),
            wide);
}

TEST(Clean, WatchLists) {
  // 51 valid keys and one too long: the first key falls out, the long one is dropped.
  std::string hosts = "{";
  for (int i = 0; i < 51; ++i) hosts += (i ? ",\"h" : "\"h") + std::to_string(i) + "\":[]";
  hosts += "," + Q(65, 'k') + ":[]}";
  ObjectPtr by_host = Clean(pyjson::Decode("{\"explorer\":{\"watch_by_host\":" + hosts + "}}"))
                          ->Find("explorer")->AsObject()->Find("watch_by_host")->AsObject();
  std::vector<std::string> keys = by_host->Keys();
  ASSERT_EQ(keys.size(), 49u);  // the last 50 keys hold h2..h50 and the long one
  EXPECT_EQ(keys.front(), "h2");
  EXPECT_EQ(keys.back(), "h50");

  auto watch = [](const std::string& list) {
    return pyjson::Compact(*Clean(pyjson::Decode("{\"explorer\":{\"watch_by_host\":{\"h\":" +
                                                 list + "}}}"))
                                ->Find("explorer")->AsObject()->Find("watch_by_host")
                                ->AsObject()->Find("h"));
  };
  EXPECT_EQ(watch("{}"), "[]");
  EXPECT_EQ(watch("[{\"fc\":\"ST\",\"ref\":\"a\",\"x\":1,\"type\":\"bool\"}]"),
            "[{\"ref\":\"a\",\"fc\":\"ST\",\"type\":\"bool\"}]");
  EXPECT_EQ(watch("[{\"ref\":\"a\",\"fc\":\"ABCDE\"},{\"ref\":\"\",\"fc\":\"ST\"},"
                  "{\"ref\":" + Q(201) + ",\"fc\":\"ST\"},\"x\",{\"ref\":\"b\",\"fc\":\"MX\"}]"),
            "[{\"ref\":\"b\",\"fc\":\"MX\",\"type\":\"\"}]");
  EXPECT_EQ(watch("[{\"ref\":\"a\",\"fc\":\"ST\",\"type\":" + Q(40, 't') + "},"
                  "{\"ref\":\"b\",\"fc\":\"ST\",\"type\":[1,\"x\"]},"
                  "{\"ref\":\"c\",\"fc\":\"ST\",\"type\":null}]"),
            "[{\"ref\":\"a\",\"fc\":\"ST\",\"type\":" + Q(32, 't') +
                "},{\"ref\":\"b\",\"fc\":\"ST\",\"type\":\"[1, 'x']\"},"
                "{\"ref\":\"c\",\"fc\":\"ST\",\"type\":\"None\"}]");
  // 250 elements: only the first 200 are looked at, kept or not.
  std::string many = "[";
  for (int i = 0; i < 250; ++i) {
    many += std::string(i ? "," : "") + "{\"ref\":\"r" + std::to_string(i) + "\",\"fc\":\"" +
            (i == 0 ? "TOOLONG" : "ST") + "\"}";
  }
  ObjectPtr cut = Clean(pyjson::Decode("{\"explorer\":{\"watch_by_host\":{\"h\":" + many + "]}}}"));
  const pyjson::List& kept = *cut->Find("explorer")->AsObject()->Find("watch_by_host")
                                  ->AsObject()->Find("h")->AsList();
  ASSERT_EQ(kept.size(), 199u);
  EXPECT_EQ(kept.back().AsObject()->Find("ref")->AsString(), "r199");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "memory_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/data/sub/tool-settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string dir_, path_;
};

TEST_F(StoreTest, MissingAndBrokenFilesGiveDefaults) {
  Store store(path_);
  EXPECT_EQ(pyjson::Compact(Value(store.Get())), kDefaults);
  for (const char* text : {"", "\xff{}", "{\"explorer\":", "[1,2]"}) {
    Write(text);
    EXPECT_EQ(pyjson::Compact(Value(store.Get())), kDefaults) << text;
  }
}

TEST_F(StoreTest, UpdateWritesTheWholeFileByteForByte) {
  Store store(path_);
  ObjectPtr changes = pyjson::NewObject();
  changes->Set("range", "10.0.0.1-10.0.0.9").Set("bogus", 1).Set("network", "lab");
  ObjectPtr find = store.Update("find", *changes);
  EXPECT_EQ(pyjson::Compact(Value(find)),
            "{\"range\":\"10.0.0.1-10.0.0.9\",\"port\":102,\"choice\":\"\",\"network\":\"lab\"}");
  EXPECT_EQ(Read(path_),
            "{\r\n"
            "  \"explorer\": {\r\n"
            "    \"host\": \"\",\r\n"
            "    \"port\": 102,\r\n"
            "    \"interval_ms\": 1000,\r\n"
            "    \"watch_by_host\": {}\r\n"
            "  },\r\n"
            "  \"find\": {\r\n"
            "    \"range\": \"10.0.0.1-10.0.0.9\",\r\n"
            "    \"port\": 102,\r\n"
            "    \"choice\": \"\",\r\n"
            "    \"network\": \"lab\"\r\n"
            "  }\r\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_FALSE(fs::exists(path_ + ".bad"));

  ObjectPtr watch = pyjson::Decode(
      "{\"host\":\"10.1.1.1\",\"watch_by_host\":{\"10.1.1.1:102\":[{\"ref\":\"LD/LLN0.Mod\","
      "\"fc\":\"ST\",\"type\":\"\\u00e9\"}]}}").AsObject();
  store.Update("explorer", *watch);
  ObjectPtr again = store.Get();
  EXPECT_EQ(again->Find("find")->AsObject()->Find("network")->AsString(), "lab");
  EXPECT_EQ(again->Find("explorer")->AsObject()->Find("host")->AsString(), "10.1.1.1");
  EXPECT_NE(Read(path_).find("\"type\": \"\\u00e9\""), std::string::npos);
  EXPECT_THROW(store.Update("other", *changes), std::invalid_argument);
}

TEST_F(StoreTest, AnUnusableFileIsKeptBeforeItIsReplaced) {
  Write("{\"explorer\": {\"host\": \"kept\"");  // cut short by a crash, say
  Store store(path_);
  ObjectPtr changes = pyjson::NewObject();
  changes->Set("choice", "x");
  store.Update("find", *changes);
  EXPECT_EQ(Read(path_ + ".bad"), "{\"explorer\": {\"host\": \"kept\"");
  // A good file is not copied.
  fs::remove(path_ + ".bad");
  store.Update("find", *changes);
  EXPECT_FALSE(fs::exists(path_ + ".bad"));
}

TEST_F(StoreTest, ConcurrentUpdatesLoseNothing) {
  Store store(path_);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        ObjectPtr changes = pyjson::NewObject();
        if (t % 2 == 0) {
          changes->Set("host", "t" + std::to_string(t) + "-" + std::to_string(i));
          store.Update("explorer", *changes);
        } else {
          changes->Set(t == 1 ? "range" : "choice", "t" + std::to_string(t) + "-" +
                                                        std::to_string(i));
          store.Update("find", *changes);
        }
      }
    });
  }
  threads.clear();
  ObjectPtr got = store.Get();
  EXPECT_EQ(got->Find("find")->AsObject()->Find("range")->AsString(), "t1-9");
  EXPECT_EQ(got->Find("find")->AsObject()->Find("choice")->AsString(), "t3-9");
  const std::string host = got->Find("explorer")->AsObject()->Find("host")->AsString();
  EXPECT_TRUE(host == "t0-9" || host == "t2-9") << host;
}

}  // namespace
}  // namespace tools::memory
