#include "desktop/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/latch.h"
#include "desktop/console.h"
#include "platform/test_util.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Captures what the program tells its user, and chooses whether it has a console.
class TerminalCapture {
 public:
  explicit TerminalCapture(bool headless) : saved_(ProcessTerminal()) {
    Terminal& t = ProcessTerminal();
    t.headless = [headless] { return headless; };
    t.write_stdout = [this](std::string_view s) { out += s; };
    t.write_stderr = [this](std::string_view s) { err += s; };
    t.message_box = [this](std::string_view s, bool is_error) {
      boxes += std::string(is_error ? "E:" : "I:") + std::string(s) + "|";
    };
  }
  ~TerminalCapture() { ProcessTerminal() = saved_; }
  std::string out, err, boxes;

 private:
  Terminal saved_;
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("XDG_RUNTIME_DIR"); }
  platform::testing::TempFolder data_;
};

TEST_F(InstanceTest, EventNameIgnoresSpelling) {
  std::string name = ShowEventName(data_.path());
  EXPECT_EQ(name.size(), std::string("Trevalinor-Show-").size() + 24);
  EXPECT_EQ(name.rfind("Trevalinor-Show-", 0), 0u);
  std::filesystem::create_directory(data_ / "sub");
  EXPECT_EQ(ShowEventName(data_.path() + "/"), name);
  EXPECT_EQ(ShowEventName(data_.path() + "//sub/.."), name);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(data_.path());
  EXPECT_EQ(ShowEventName("."), name);
  EXPECT_EQ(ShowEventName("sub/../"), name);
  std::filesystem::current_path(cwd);
  EXPECT_NE(ShowEventName(data_ / "sub"), name);
}

TEST_F(InstanceTest, SecondStartShowsTheFirstInstance) {
  std::atomic<int> shows = 0;
  base::Latch failed, shown;
  auto stop = StartShowListener(
      data_.path(),
      [&] {
        if (++shows == 1) {
          failed.Set();
          throw std::runtime_error("no window");  // logged, listening goes on
        }
        shown.Set();
      },
      Logger::Discard());
  {
    TerminalCapture console(false);
    EXPECT_EQ(ShowRunningInstance(data_.path(), "lease error"), 0);
    EXPECT_EQ(console.err, std::string(kAlreadyRunning) + "\r\n");
  }
  ASSERT_TRUE(failed.WaitFor(5s));
  {
    TerminalCapture headless(true);
    EXPECT_EQ(ShowRunningInstance(data_.path(), "lease error"), 0);
    EXPECT_EQ(headless.err + headless.boxes, "");
  }
  EXPECT_TRUE(shown.WaitFor(5s));
  stop();
  stop();
  EXPECT_FALSE(RequestShow(data_.path()));
}

TEST_F(InstanceTest, NoInstanceShowsTheLeaseError) {
  {
    TerminalCapture headless(true);
    EXPECT_EQ(ShowRunningInstance(data_.path(), "This folder is locked."), 1);
    EXPECT_EQ(headless.boxes, "E:This folder is locked.|");
  }
  TerminalCapture console(false);
  EXPECT_EQ(ShowRunningInstance(data_.path(), "This folder is locked."), 1);
  EXPECT_EQ(console.err, "This folder is locked.\r\n");
}

TEST_F(InstanceTest, StopGivesUpOnAStuckShowAfterTwoSeconds) {
  // Shared with the listening task, which outlives the stop.
  auto entered = std::make_shared<base::Latch>();
  auto release = std::make_shared<base::Latch>();
  auto stop = StartShowListener(
      data_.path(),
      [entered, release] {
        entered->Set();
        release->WaitFor(30s);
      },
      Logger::Discard());
  ASSERT_TRUE(RequestShow(data_.path()));
  ASSERT_TRUE(entered->WaitFor(5s));
  auto start = std::chrono::steady_clock::now();
  stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  release->Set();
}

TEST(TellUserTest, ConsoleOrMessageBox) {
  {
    TerminalCapture console(false);
    TellUser("note", false);
    TellUser("bad", true);
    EXPECT_EQ(console.out, "note\r\n");
    EXPECT_EQ(console.err, "bad\r\n");
  }
  TerminalCapture headless(true);
  TellUser("note", false);
  EXPECT_EQ(headless.boxes, "I:note|");
}

}  // namespace
}  // namespace desktop
