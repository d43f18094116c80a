// Test helper: the real portable launcher of the build, hard-linked (or copied) into a folder
// of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace portable_test {

// The real launcher, hard-linked (or copied) into a folder of its own so that its data folder
// lies there. The folder is in the build tree: a hard link needs the same file system.
class RealLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(TRV_REAL_LAUNCHER))
      GTEST_SKIP() << "the build assembles no portable launcher";
    std::string pattern =
        std::filesystem::path(TRV_REAL_LAUNCHER).parent_path().string() + "/test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    launcher_ = dir_ + "/trevalinor_portable";
    std::error_code ec;
    std::filesystem::create_hard_link(TRV_REAL_LAUNCHER, launcher_, ec);
    if (ec) std::filesystem::copy_file(TRV_REAL_LAUNCHER, launcher_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"HOME", dir_ + "/home"}, {"XDG_DATA_HOME", dir_ + "/home/.local/share"}};
  }

  std::string dir_, launcher_;
};

}  // namespace portable_test
