#include "desktop/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/test_util.h"

namespace desktop {
namespace {

using platform::testing::ReadFile;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, DailyFileRecordsAndClose) {
  platform::testing::TempFolder data;
  // 2024-03-05 23:59:58.007 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709683198007));
  auto log = OpenLogFile(data.path(), [&] { return t; });
  log->Warning("tavrin_app", "first");
  t += std::chrono::seconds(3);  // past midnight: still the same file
  log->Error("tavrin_app.launcher.app_window", "Could not prepare the app window: x");
  log->Close();
  log->Close();
  log->Warning("tavrin_app", "lost");
  EXPECT_EQ(ReadFile(data / "logs/launcher-20240305.log"),
            "2024-03-05 23:59:58,007 WARNING tavrin_app: first\r\n"
            "2024-03-06 00:00:01,007 ERROR tavrin_app.launcher.app_window: Could not prepare the "
            "app window: x\r\n");
}

TEST_F(LoggerTest, UntimedFormAndDroppingLogger) {
  platform::testing::TempFolder data;
  int fd = open((data / "err").c_str(), O_WRONLY | O_CREAT, 0644);
  {
    Logger log(fd, true, nullptr);
    log.Error("tavrin_app.launcher.app_window", "boom");
  }
  EXPECT_EQ(ReadFile(data / "err"), "ERROR:tavrin_app.launcher.app_window:boom\r\n");

  // A data folder in which "logs" cannot be made: records are dropped without a failure.
  std::ofstream(data / "file") << "x";
  auto dropped = OpenLogFile(data / "file", [] { return std::chrono::system_clock::now(); });
  dropped->Warning("n", "m");
}

TEST_F(LoggerTest, RecordsFromManyTasksStayWhole) {
  platform::testing::TempFolder data;
  auto log = OpenLogFile(data.path(), [] { return std::chrono::system_clock::now(); });
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; i++) {
    tasks.emplace_back([&] {
      for (int j = 0; j < 200; j++) log->Warning("tavrin_app", std::string(100, 'x'));
    });
  }
  for (auto& t : tasks) t.join();
  log->Close();
  std::string path;
  for (auto& e : std::filesystem::directory_iterator(data / "logs")) path = e.path();
  std::istringstream lines(ReadFile(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.substr(line.size() - 103), ": " + std::string(100, 'x') + "\r") << line;
    count++;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace desktop
