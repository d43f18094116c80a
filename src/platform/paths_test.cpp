#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/test_util.h"

namespace platform {
namespace {

TEST(PathsTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"/..", "/"},        {"../a/../..", "../.."},
      {"a/..", "."},       {"/data/sub/..", "/data"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsTest, AbspathAndLists) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Abspath("x/../y/"), CleanPath(std::string(cwd) + "/y"));
  EXPECT_EQ(Abspath("/a//b/../c"), "/a/c");
  EXPECT_EQ(Normcase("/A/b"), "/A/b");
  EXPECT_EQ(SplitPathList("a: b ::\"c\""), (std::vector<std::string>{"a", " b ", "", "\"c\""}));
  EXPECT_EQ(ProgramFile("tavrin_ied"), "tavrin_ied");
}

TEST(PathsTest, LocalAppDataAndTempFolders) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view n) {
      auto it = m.find(std::string(n));
      return it == m.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(LocalAppData(env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x");
  EXPECT_EQ(LocalAppData(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h/"}})), "/h/.local/share");
  EXPECT_EQ(LocalAppData(env({})), "");

  std::string dir = MakeTempDir("trv-paths-");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(dir, MakeTempDir("trv-paths-"));
  rmdir(dir.c_str());
  EXPECT_EQ(ExecutablePath().substr(ExecutablePath().rfind('/') + 1), "platform_test");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(PathsTest, MakeFolders) {
  testing::TempFolder tmp;
  const std::string& root = tmp.path();
  MakeFolders(root + "/a/b//c/");
  struct stat st;
  ASSERT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // at most 0755
  MakeFolders(root + "/a/b/c");      // existing folders are fine
  FILE* f = fopen((root + "/file").c_str(), "w");
  fclose(f);
  try {
    MakeFolders(root + "/file/x");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("mkdir " + root + "/file/x: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(MakeFolders(root + "/file"), std::system_error);
}

}  // namespace
}  // namespace platform
