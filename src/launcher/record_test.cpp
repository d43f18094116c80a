#include "launcher/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "launcher/secrets.h"
#include "platform/test_util.h"

namespace launcher {
namespace {

using platform::testing::ReadFile;

TEST(RecordTest, WritesSpacedFormAndReadsWindowPID) {
  platform::testing::TempFolder dir;
  EXPECT_EQ(ReadWindowPID(dir.path()), 0);  // no file
  WriteRecord(dir.path(), "http://127.0.0.1:8765", 4242);
  EXPECT_EQ(ReadFile(dir / "launcher.json"),
            R"({"url": "http://127.0.0.1:8765", "window_pid": 4242})");
  EXPECT_EQ(ReadWindowPID(dir.path()), 4242);
  struct stat st;
  ASSERT_EQ(stat((dir / "launcher.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  WriteRecord(dir.path(), "http://127.0.0.1:1", 0);
  EXPECT_EQ(ReadFile(dir / "launcher.json"), R"({"url": "http://127.0.0.1:1"})");
  EXPECT_EQ(ReadWindowPID(dir.path()), 0);

  const char* zero_cases[] = {
      R"({"window_pid": 12.0})",
      R"({"window_pid": "12"})",
      R"({"window_pid": 99999999999999999999})",
      R"([12])",
      "{broken",
      R"({"window_pid": null})",
  };
  for (const char* text : zero_cases) {
    std::ofstream(dir / "launcher.json") << text;
    EXPECT_EQ(ReadWindowPID(dir.path()), 0) << text;
  }
  std::ofstream(dir / "launcher.json") << R"({"window_pid": -7, "url": 1})";
  EXPECT_EQ(ReadWindowPID(dir.path()), -7);

  EXPECT_THROW(WriteRecord(dir / "missing", "x", 0), std::system_error);
}

TEST(SecretsTest, FormsAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    std::string token = LaunchToken(), key = SecretKey();
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    EXPECT_TRUE(seen.insert(token).second);
    EXPECT_TRUE(seen.insert(key).second);
  }
}

}  // namespace
}  // namespace launcher
