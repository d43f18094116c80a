// The real portable launcher read by the independent unzip tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/test_util.h"
#include "portable/launcher.h"
#include "portable/zip_payload.h"
#include "real_launcher.h"

namespace {

using platform::testing::ReadFile;
using portable_test::RealLauncherTest;
using ::testing::HasSubstr;

TEST_F(RealLauncherTest, UnzipReadsTheLauncherAsTheLauncherDoes) {
  if (system("command -v unzip >/dev/null && command -v zipinfo >/dev/null") != 0) {
    GTEST_SKIP() << "unzip is not installed";
  }
  std::string cmd = "unzip -tq '" + launcher_ + "' > " + dir_ + "/test.txt 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << ReadFile(dir_ + "/test.txt");
  EXPECT_THAT(ReadFile(dir_ + "/test.txt"), HasSubstr("No errors detected"));
  cmd = "zipinfo -1 '" + launcher_ + "' > " + dir_ + "/list.txt";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::vector<std::string> listed;
  std::istringstream lines(ReadFile(dir_ + "/list.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line != "payload.key") listed.push_back(line);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> ours;
  for (const auto& f : portable::ListPayload(*portable::OpenZipPayload(launcher_))) {
    ours.push_back(f.name);
  }
  EXPECT_EQ(listed, ours);
  EXPECT_GT(ours.size(), 8u);
  // The schemas beside the checkout travel with the launcher.
  if (std::filesystem::exists(std::string(TRV_SHARED_DIR) + "/schemas/SCL2007B4/SCL.xsd")) {
    EXPECT_THAT(listed, ::testing::Contains("_internal/schemas/SCL2007B4/SCL.xsd"));
  }
}

}  // namespace
