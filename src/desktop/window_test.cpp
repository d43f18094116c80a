#include "desktop/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/latch.h"
#include "platform/test_util.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

using platform::testing::ReadFile;

class FakeProcess : public Process {
 public:
  bool Exited() override { return ended.IsSet(); }
  int PID() override { return 4242; }
  bool Wait(std::stop_token stop) override { return ended.Wait(stop); }
  base::Latch ended;
};

// A window system on a clock that only sleeps move, with a profile lock given as a function of
// the time since the start.
class FakeSystem {
 public:
  WindowSystem Table() {
    WindowSystem sys;
    sys.find_browser = [this] { return browser; };
    sys.start = [this](const std::vector<std::string>& args) -> std::shared_ptr<Process> {
      std::lock_guard lock(mu);
      starts.push_back(args);
      if (start_fails) throw std::runtime_error("cannot start");
      last = std::make_shared<FakeProcess>();
      return last;
    };
    sys.open_default = [this](const std::string& target) {
      std::lock_guard lock(mu);
      defaults.push_back(target);
    };
    sys.focus = [this](int) { return focus_works; };
    sys.in_use = [this](const std::string&) {
      std::lock_guard lock(mu);
      return profile_busy && profile_busy(now - Time{});
    };
    sys.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    sys.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
      if (stop.stop_requested()) return false;
      std::lock_guard lock(mu);
      now += d;
      return true;
    };
    return sys;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::chrono::steady_clock::duration Elapsed() {
    std::lock_guard lock(mu);
    return now - Time{};
  }

  std::mutex mu;
  Time now{};
  std::string browser = "/usr/bin/chromium";
  bool start_fails = false;
  bool focus_works = false;
  std::function<bool(std::chrono::steady_clock::duration)> profile_busy;
  std::vector<std::vector<std::string>> starts;
  std::vector<std::string> defaults;
  std::shared_ptr<FakeProcess> last;
};

class WindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<AppWindow> Make() {
    int fd = open((data_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    auto log = std::make_shared<Logger>(fd, true, nullptr);
    return std::make_unique<AppWindow>(
        "http://127.0.0.1:1/#session=t", "file:///p", "/prof", [this] { closes++, closed.Set(); },
        log, fake_.Table());
  }
  std::string Log() { return ReadFile(data_ / "log"); }

  platform::testing::TempFolder data_;
  FakeSystem fake_;
  std::atomic<int> closes = 0;
  base::Latch closed;
};

TEST_F(WindowTest, LateEndWithFreeProfileClosesAtOnce) {
  auto window = Make();
  window->Open();
  EXPECT_EQ(window->PID(), 4242);
  ASSERT_EQ(fake_.starts.size(), 1u);
  EXPECT_EQ(fake_.starts[0],
            (std::vector<std::string>{"/usr/bin/chromium", "--app=file:///p",
                                      "--user-data-dir=/prof", "--no-first-run",
                                      "--no-default-browser-check", "--window-size=1440,900"}));
  fake_.Advance(20s);
  fake_.last->ended.Set();
  ASSERT_TRUE(closed.WaitFor(10s));
  EXPECT_EQ(fake_.Elapsed(), 20s);
  EXPECT_EQ(Log(), "");
}

TEST_F(WindowTest, EarlyEndWithHandOffWaitsForTheProfile) {
  // Another browser process holds the profile from 3 s to 8 s after start.
  fake_.profile_busy = [](auto t) { return t >= 3s && t < 8s; };
  auto window = Make();
  window->Open();
  fake_.Advance(2s);
  fake_.last->ended.Set();
  ASSERT_TRUE(closed.WaitFor(10s));
  EXPECT_EQ(fake_.Elapsed(), 8s);
  EXPECT_EQ(Log(),
            "WARNING:tavrin_app.launcher.app_window:App window was handed to another "
            "browser process\r\n");
}

TEST_F(WindowTest, EarlyEndWithoutHandOffClosesAfterFiveSeconds) {
  auto window = Make();
  window->Open();
  fake_.Advance(2s);
  fake_.last->ended.Set();
  ASSERT_TRUE(closed.WaitFor(10s));
  EXPECT_EQ(fake_.Elapsed(), 7s);
  EXPECT_EQ(Log(), "");

  // After the close, with the profile free, Show does nothing.
  window->Show();
  EXPECT_EQ(fake_.starts.size(), 1u);
  EXPECT_TRUE(fake_.defaults.empty());
}

TEST_F(WindowTest, ShowFocusesOrStartsAgain) {
  auto window = Make();
  window->Open();
  auto first = fake_.last;
  fake_.focus_works = true;
  window->Show();
  EXPECT_EQ(fake_.starts.size(), 1u);
  fake_.focus_works = false;
  window->Show();  // running, nothing to focus: the same command line again
  ASSERT_EQ(fake_.starts.size(), 2u);
  EXPECT_EQ(fake_.starts[1], fake_.starts[0]);
  EXPECT_EQ(window->PID(), 4242);
  // The first process still decides when the window closes.
  fake_.last->ended.Set();
  EXPECT_FALSE(closed.WaitFor(200ms));
  // Ended while another browser process holds the profile: started once more.
  {
    std::lock_guard lock(fake_.mu);
    fake_.profile_busy = [](auto) { return true; };
  }
  first->ended.Set();
  for (int i = 0; i < 100 && fake_.Elapsed() == 0s; i++) std::this_thread::sleep_for(10ms);
  window->Show();
  EXPECT_EQ(fake_.starts.size(), 3u);
  window.reset();  // stops the watcher that waits for the profile, without a close
  EXPECT_EQ(closes, 0);
}

TEST_F(WindowTest, DefaultBrowserWithoutBrowserOrWhenStartFails) {
  fake_.browser = "";
  auto window = Make();
  window->Open();
  EXPECT_EQ(window->PID(), 0);
  window->Show();
  EXPECT_EQ(fake_.defaults, (std::vector<std::string>{"file:///p", "file:///p"}));

  fake_.browser = "/usr/bin/chromium";
  fake_.start_fails = true;
  auto failing = Make();
  failing->Open();
  EXPECT_EQ(failing->PID(), 0);
  EXPECT_EQ(fake_.defaults.size(), 3u);
  EXPECT_EQ(closes, 0);
}

TEST_F(WindowTest, ProfileChoice) {
  std::vector<std::string> asked;
  auto busy = [&](const std::string& dir) {
    asked.push_back(dir);
    return dir != data_ / "browser-profile-3";
  };
  EXPECT_EQ(ChooseProfile(data_.path(), busy), data_ / "browser-profile-3");
  EXPECT_EQ(asked.size(), 3u);

  std::string tmp = ChooseProfile(data_.path(), [](const std::string&) { return true; });
  EXPECT_EQ(std::filesystem::path(tmp).filename().string().rfind("Trevalinor-browser-", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  rmdir(tmp.c_str());

  // A profile name that cannot be made ends the search at once.
  std::ofstream(data_ / "blocked") << "x";
  asked.clear();
  tmp = ChooseProfile(data_ / "blocked", busy);
  EXPECT_TRUE(asked.empty());
  EXPECT_NE(tmp.find("Trevalinor-browser-"), std::string::npos);
  rmdir(tmp.c_str());
}

TEST_F(WindowTest, NewWindowStartsTheBrowserOnAPrivateLaunchPage) {
  std::string address = "http://127.0.0.1:8765#session=tok_en-1&window=app";
  auto window = NewAppWindow(
      address, data_.path(), [this] { closes++; }, nullptr, fake_.Table());
  std::string page = data_ / "launch.html";
  struct stat st;
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string html = ReadFile(page);
  EXPECT_NE(
      html.find("location.replace(\"http://127.0.0.1:8765#session=tok_en-1\\u0026window=app\")"),
      std::string::npos)
      << html;
  EXPECT_EQ(window->URL(), address);
  EXPECT_EQ(window->Profile(), data_ / "browser-profile");
  window->Open();
  ASSERT_EQ(fake_.starts.size(), 1u);
  for (const auto& arg : fake_.starts[0]) EXPECT_EQ(arg.find("tok_en"), std::string::npos) << arg;
  EXPECT_EQ(fake_.starts[0][1], "--app=file://" + page);
  // The close operation runs once, however often the watcher would call it.
  fake_.Advance(20s);
  fake_.last->ended.Set();
  for (int i = 0; i < 500 && closes == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closes, 1);
  window.reset();
  EXPECT_NE(access(page.c_str(), F_OK), 0);
}

TEST(MigrateLegacyFolderTest, MovesOnlyIntoAFreeName) {
  platform::testing::TempFolder root;
  MigrateLegacyFolder("");
  std::filesystem::create_directory(root / "Quorvelandhaugen");
  std::filesystem::create_directory(root / "Trevalinor");
  MigrateLegacyFolder(root.path());
  EXPECT_TRUE(std::filesystem::exists(root / "Quorvelandhaugen"));
  std::filesystem::remove(root / "Trevalinor");
  std::ofstream(root / "Quorvelandhaugen/marker") << "x";
  MigrateLegacyFolder(root.path());
  EXPECT_FALSE(std::filesystem::exists(root / "Quorvelandhaugen"));
  EXPECT_TRUE(std::filesystem::exists(root / "Trevalinor/marker"));
}

}  // namespace
}  // namespace desktop
