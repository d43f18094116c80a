#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include "platform/process.h"
#include "platform/test_util.h"

namespace platform {
namespace {

void MakeExecutable(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n";
  chmod(path.c_str(), 0755);
}

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(FindBrowserTest, SettingFirstThenPathInNameOrder) {
  testing::TempFolder dir;
  std::string a = dir / "a", b = dir / "b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  EXPECT_EQ(FindBrowser(Env({{"PATH", a + ":" + b}})), "");

  MakeExecutable(b + "/google-chrome");
  mkdir((a + "/chromium").c_str(), 0755);  // a folder is no program
  std::ofstream(a + "/chromium-browser") << "not executable";
  EXPECT_EQ(FindBrowser(Env({{"PATH", a + ":" + b}})), b + "/google-chrome");
  MakeExecutable(b + "/chromium");
  EXPECT_EQ(FindBrowser(Env({{"PATH", a + "::" + b}})), b + "/chromium");

  std::string own = dir / "mybrowser";
  MakeExecutable(own);
  EXPECT_EQ(FindBrowser(Env({{"PATH", b}, {"TAVRIN_BROWSER", own}})), own);
  EXPECT_EQ(FindBrowser(Env({{"PATH", b}, {"TAVRIN_BROWSER", dir / "missing"}})), b + "/chromium");
}

TEST(ProfileInUseTest, ReadsChromiumSingletonLock) {
  testing::TempFolder dir;
  std::string lock = dir / "SingletonLock";
  EXPECT_FALSE(ProfileInUse(dir.path()));

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  auto mark = [&](const std::string& target) {
    unlink(lock.c_str());
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
  };
  mark(std::string(host) + "-" + std::to_string(getpid()));
  EXPECT_TRUE(ProfileInUse(dir.path()));
  mark(std::string("elsewhere-") + std::to_string(getpid()));
  EXPECT_FALSE(ProfileInUse(dir.path()));

  // A process that has ended (and was reaped) leaves a stale mark.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  mark(std::string(host) + "-" + std::to_string(child));
  EXPECT_FALSE(ProfileInUse(dir.path()));
  mark("garbage");
  EXPECT_FALSE(ProfileInUse(dir.path()));
}

TEST(ChildProcessTest, ReportsEndAndLetsARunningProgramGo) {
  auto quick = ChildProcess::Start({"/bin/sh", "-c", "exit 3"});
  quick->Wait();
  EXPECT_TRUE(quick->Exited());
  EXPECT_GT(quick->PID(), 0);

  auto slow = ChildProcess::Start({"sleep", "30"});
  int pid = slow->PID();
  EXPECT_FALSE(slow->Exited());
  auto start = std::chrono::steady_clock::now();
  slow.reset();  // stops watching without waiting for the program
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  EXPECT_THROW(ChildProcess::Start({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace platform
