// `Trevalinor --self-test` as a user runs it: one result line or one failure, and nothing left
// in the data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../shell/program.h"
#include "platform/test_util.h"

namespace {

namespace fs = std::filesystem;
using shell_test::Program;
using namespace std::chrono_literals;

const std::string kProgram = std::string(TRV_BIN_DIR) + "/Trevalinor";
const std::string kResult =
    "{\"ok\": true, \"schema\": \"SCL2007B4\", \"mms_value\": 42.5, \"array_value\": 17.25, "
    "\"edited_export_verified\": true, \"stopped_recovery_verified\": true, "
    "\"ied_deletion_verified\": true, \"saved_panel_and_pulse_verified\": true, "
    "\"customer_data_used\": false, \"clean_machine_verified\": false}\n";
class SelfTestE2E : public ::testing::Test {
 protected:
  // The programs run from a folder whose tavrin/schemas is the shared schema folder, where a
  // build tree's program finds its schemas.
  void SetUp() override {
    fs::create_directories(tmp_ / "cwd/tavrin");
    fs::create_directory_symlink(std::string(TRV_SHARED_DIR) + "/schemas",
                                 tmp_ / "cwd/tavrin/schemas");
    cwd_ = fs::current_path();
    fs::current_path(tmp_ / "cwd");
  }
  void TearDown() override { fs::current_path(cwd_); }

  std::map<std::string, std::optional<std::string>> Env() {
    return {{"XDG_DATA_HOME", tmp_ / "xdg"},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"TAVRIN_XSD_SEED", std::nullopt},
            {"TAVRIN_BROWSER", std::nullopt}};
  }

  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the self-test on the folder, which must hold no self-test folder afterwards (and
  // nothing at all when empty is set).
  void ExpectPass(const std::string& data_dir, bool empty) {
    Program p(kProgram, {"--self-test", "--data-dir", data_dir}, Env());
    const int code = p.Wait(300s);
    EXPECT_TRUE(fs::is_directory(data_dir));
    for (const auto& name : Entries(data_dir)) {
      EXPECT_NE(name.rfind("tavrin-check-", 0), 0u) << "the self-test folder must go";
      EXPECT_FALSE(empty) << name << " left in the data folder";
    }
    // Standard error may carry the engines' own warnings, never a failure.
    EXPECT_EQ(code, 0) << p.err();
    EXPECT_EQ(p.out(), kResult);
    EXPECT_EQ(p.err().find("Self-test check failed"), std::string::npos) << p.err();
  }

  platform::testing::TempFolder tmp_;
  fs::path cwd_;
};

TEST_F(SelfTestE2E, PassesInAMissingDataFolderAndLeavesItEmpty) {
  ExpectPass(tmp_ / "new/data", true);
}

TEST_F(SelfTestE2E, PassesBesideARunningEngineOnALinkedDataFolder) {
  const std::string real = tmp_ / "real";
  const std::string link = tmp_ / "link";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  Program engine(kProgram, {"--data-dir", link + "/", "--no-browser", "--port", "0"}, Env());
  ASSERT_TRUE(engine.LineStartingWith("Trevalinor: ")) << engine.err();
  ExpectPass(link + "/", false);
  // The running engine was not disturbed: it still runs and still holds its lease.
  int status = 0;
  EXPECT_EQ(waitpid(engine.pid(), &status, WNOHANG), 0);
  EXPECT_TRUE(fs::exists(real + "/tavrin.lock"));
}

TEST_F(SelfTestE2E, DataFolderThatIsAFileFails) {
  const std::string file = tmp_ / "file";
  std::ofstream(file) << "x";
  Program p(kProgram, {"--self-test", "--data-dir", file}, Env());
  EXPECT_EQ(p.Wait(60s), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find(file), std::string::npos) << p.err();
  EXPECT_EQ(p.err().back(), '\n');
}

// A run whose every check passes still fails when its folder cannot be removed: the user must
// learn that something was left behind. An append-only data folder lets the run make and fill
// its folder but not unlink it (needs the right to set the attribute and a file system that has
// it; skips otherwise).
TEST_F(SelfTestE2E, AFolderThatCannotBeRemovedFailsAPassingRun) {
  const std::string data = tmp_ / "append-only";
  fs::create_directories(data);
  if (std::system(("chattr +a '" + data + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot make an append-only folder here (needs root and ext4 or the like)";
  }
  Program p(kProgram, {"--self-test", "--data-dir", data}, Env());
  const int code = p.Wait(300s);
  EXPECT_EQ(std::system(("chattr -a '" + data + "'").c_str()), 0);
  EXPECT_EQ(code, 1) << p.err();
  EXPECT_EQ(p.out(), "");
  const std::string failure = "remove the self-test folder " + data + "/tavrin-check-";
  const size_t at = p.err().rfind(failure);
  ASSERT_NE(at, std::string::npos) << p.err();
  EXPECT_TRUE(at == 0 || p.err()[at - 1] == '\n') << p.err();
  EXPECT_EQ(p.err().find("Self-test check failed"), std::string::npos) << p.err();
}

}  // namespace
