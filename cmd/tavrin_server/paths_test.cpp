#include "paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "entry.h"
#include "platform/test_util.h"

namespace tavrin_server {
namespace {

namespace fs = std::filesystem;

platform::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

void Touch(const std::string& path, const std::string& text = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(UpwardTest, ListsEveryParent) {
  EXPECT_EQ(Upward("/a/b", "x/y"), (std::vector<std::string>{"/a/b/x/y", "/a/x/y", "/x/y"}));
  EXPECT_EQ(Upward("a/b/", "x"), (std::vector<std::string>{"a/b/x", "a/x", "x"}));
}

TEST(SourceVersionTest, ReadsTheFirstVersionFileAbove) {
  platform::testing::TempFolder tree;
  std::string bin = tree / "build/bin";
  fs::create_directories(bin);
  EXPECT_EQ(SourceVersion(bin), "0.0.0+dev");
  Touch(tree / "cmd/tavrin_server/version.txt", "# x\n__version__ =  \"1.2.3\"\n");
  EXPECT_EQ(SourceVersion(bin), "1.2.3");
  // The nearest file wins even when it holds no version.
  Touch(tree / "build/cmd/tavrin_server/version.txt", "version = 9\n");
  EXPECT_EQ(SourceVersion(bin), "0.0.0+dev");
  // The real tree's file is found from the build tree.
  EXPECT_NE(SourceVersion(TRV_BIN_DIR), "0.0.0+dev");
}

class ResolvePathsTest : public ::testing::Test {
 protected:
  PathInputs In(std::map<std::string, std::string> env = {}) {
    PathInputs in;
    in.program_path = bin_ + "/Trevalinor";
    in.cwd = tree_ / "work";
    in.env = Env(std::move(env));
    return in;
  }
  platform::testing::TempFolder tree_;
  std::string bin_ = tree_ / "prefix/bin";
};

TEST_F(ResolvePathsTest, InstalledLayout) {
  fs::create_directories(bin_ + "/data");
  Touch(bin_ + "/frontend.pak");
  Touch(bin_ + "/native/tavrin_ied");
  fs::create_directories(bin_ + "/schemas/SCL2007B4");
  PathInputs in = In({{"XDG_DATA_HOME", "/xdg"}});
  in.installed = true;
  in.build_version = "0.1.38";
  Paths p = ResolvePaths({}, in);
  EXPECT_EQ(p.data_dir, bin_ + "/data");  // a data folder beside the program comes first
  EXPECT_EQ(p.frontend_dir, bin_ + "/frontend.pak");
  EXPECT_EQ(p.native_dir, bin_ + "/native");
  EXPECT_EQ(p.schemas_dir, bin_ + "/schemas");
  EXPECT_EQ(p.version, "0.1.38");

  launcher::Options o;
  o.data_dir = "rel/data";
  o.native_exe = "/opt/w/tavrin_ied";
  p = ResolvePaths(o, in);
  EXPECT_EQ(p.data_dir, "rel/data");  // as given
  EXPECT_EQ(p.native_dir, "/opt/w");
}

TEST_F(ResolvePathsTest, FallbacksAndDevelopmentTree) {
  fs::create_directories(bin_);
  Paths p = ResolvePaths({}, In({{"XDG_DATA_HOME", "/xdg"}}));
  EXPECT_EQ(p.data_dir, "/xdg/Trevalinor/data");
  EXPECT_EQ(p.frontend_dir, "");
  EXPECT_EQ(p.native_dir, bin_ + "/native");
  EXPECT_EQ(p.schemas_dir, "");
  EXPECT_EQ(p.version, "0.0.0+dev");
  EXPECT_EQ(ResolvePaths({}, In({{"HOME", "/home/u"}})).data_dir,
            "/home/u/.local/share/Trevalinor/data");
  EXPECT_EQ(ResolvePaths({}, In()).data_dir, bin_ + "/data");

  // Folders found above the program (a development tree) and above the working folder.
  fs::create_directories(tree_ / "frontend/dist");
  Touch(tree_ / "native/build/Release/tavrin_ied");
  fs::create_directories(tree_ / "work/tavrin/schemas/SCL2007B4");
  p = ResolvePaths({}, In());
  EXPECT_EQ(p.frontend_dir, tree_ / "frontend/dist");
  EXPECT_EQ(p.native_dir, tree_ / "native/build/Release");
  EXPECT_EQ(p.schemas_dir, tree_ / "work/tavrin/schemas");

  // "_internal" is the resource folder only when it holds "native".
  fs::create_directories(bin_ + "/_internal/native");
  Touch(bin_ + "/_internal/frontend/index.html");
  p = ResolvePaths({}, In());
  EXPECT_EQ(p.frontend_dir, bin_ + "/_internal/frontend");
  EXPECT_EQ(p.native_dir, tree_ / "native/build/Release");
}

TEST(SeedFilesTest, SplitsAtColonsAndDropsBlankEntries) {
  EXPECT_TRUE(SeedFiles(Env({})).empty());
  EXPECT_EQ(SeedFiles(Env({{"TAVRIN_XSD_SEED", "/a.json:: \t: b.json :\"/c\""}})),
            (std::vector<std::string>{"/a.json", " b.json ", "\"/c\""}));
}

TEST(WorkerMemoryCeilingTest, WholeMebibytesFrom64OnElseTheDefaults) {
  const struct {
    const char* text;
    uint64_t want;
  } cases[] = {{"", 0},
               {"2048", uint64_t{2048} << 20},
               {"64", uint64_t{64} << 20},
               {"63", 0},
               {"1.5", 0},
               {"-1", 0},
               {" 512", 0},
               {"1e3", 0},
               {"9999999999", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerMemoryCeiling(Env({{"TAVRIN_WORKER_MEMORY_MB", c.text}})), c.want) << c.text;
  }
  EXPECT_EQ(WorkerMemoryCeiling(Env({})), 0u);
}

TEST(FrontendReadyTest, ProbesTheURLsPort) {
  EXPECT_FALSE(FrontendReady("not a url", std::chrono::milliseconds(2000)));
  EXPECT_FALSE(FrontendReady("http://[::1", std::chrono::milliseconds(2000)));
  // Nothing listens on port 1 of loopback.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FrontendReady("http://127.0.0.1:1/", std::chrono::milliseconds(600)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(InstalledTest, TheBuildTreeIsNotInstalled) { EXPECT_TRUE(Installed()); }

}  // namespace
}  // namespace tavrin_server
