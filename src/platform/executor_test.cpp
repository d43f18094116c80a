#include "platform/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace platform {
namespace {

using namespace std::chrono_literals;

Output Sh(const std::string& script, std::chrono::milliseconds timeout = 20000ms) {
  return SystemExecutor().Run({{"sh", "-c", script}, timeout});
}

TEST(ExecutorTest, ExitCodesAndBothOutputs) {
  Output o = Sh("printf 'a\\r\\nb\\n'; echo err >&2; exit 3");
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.stdout_text, "a\r\nb\n");
  EXPECT_EQ(o.stderr_text, "err\n");
  EXPECT_EQ(Sh("exit 0").exit_code, 0);
  EXPECT_EQ(Sh("kill -9 $$").exit_code, -1);                   // a signal death has no status
  EXPECT_EQ(Sh("read x; echo \"[$x]\"").stdout_text, "[]\n");  // standard input is empty
  // Arguments stay one each: no shell reads them.
  EXPECT_EQ(SystemExecutor().Run({{"printf", "%s|", "a b", "$HOME", "'"}, 5000ms}).stdout_text,
            "a b|$HOME|'|");
}

TEST(ExecutorTest, OutputThatIsNoUTF8ReadsAsLatin1) {
  EXPECT_EQ(Sh("printf 'A\\351'").stdout_text, "A\xC3\xA9");
  EXPECT_EQ(Sh("printf 'A\\303\\251'").stdout_text, "A\xC3\xA9");
  EXPECT_EQ(DecodeConsole("\xE0\x80"), "\xC3\xA0\xC2\x80");  // overlong start, cut short
}

TEST(ExecutorTest, TimeOutKillsTheGroup) {
  const auto start = std::chrono::steady_clock::now();
  try {
    Sh("sleep 30 & sleep 30", 300ms);
    FAIL() << "no time-out";
  } catch (const RunError& e) {
    EXPECT_STREQ(e.what(), "Command 'sh' timed out after 0.3 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(SecondsText(20000ms), "20");
  EXPECT_EQ(SecondsText(1500ms), "1.5");
}

TEST(ExecutorTest, MissingProgramFailsWithExitCodeZero) {
  try {
    SystemExecutor().Run({{"trevalinor-no-such-program"}, 1000ms});
    FAIL() << "ran";
  } catch (const RunError& e) {
    EXPECT_EQ(e.output.exit_code, 0);
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST(ExecutorTest, ArgumentsWithNULStartNothing) {
  const std::string marker = ::testing::TempDir() + "/trv-nul-marker";
  const std::string cut = std::string("touch ") + marker + std::string("\0 ignored", 9);
  EXPECT_THROW(SystemExecutor().Run({{"sh", "-c", cut}, 1000ms}), RunError);
  EXPECT_THROW(DirectElevator().Elevate("sh", {"-c", cut}), ElevationError);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ElevatorTest, RefusalsAndExitCodes) {
  RefusingElevator refusing;
  try {
    refusing.Elevate("/bin/touch", {"/tmp/should-not-exist"});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotPermitted(e));
    EXPECT_STREQ(e.what(), "Administrator permission was not given, so nothing was changed");
  }
  // A stand-in for pkexec: the shell runs "-c script", so its exit code is pkexec's.
  PkexecElevator sh("/bin/sh", 300ms);
  for (const char* refused : {"exit 126", "exit 127"}) {
    try {
      sh.Elevate("-c", {refused});
      FAIL() << refused;
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsNotPermitted(e)) << e.what();
    }
  }
  EXPECT_EQ(sh.Elevate("-c", {"exit 3"}), 3u);
  try {
    sh.Elevate("-c", {"sleep 5"});
    FAIL();
  } catch (const ElevationError& e) {
    EXPECT_STREQ(e.what(), "The network helper did not finish within ten minutes");
  }
  try {
    PkexecElevator("/nonexistent/pkexec").Elevate("x", {});
    FAIL();
  } catch (const ElevationError& e) {
    EXPECT_STREQ(e.what(), "This PC could not start the network helper (error 2)");
  }
}

TEST(ElevatorTest, DirectElevatorRunsTheProgramAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(DirectElevator().Elevate("sh", {"-c", "test \"$(id -u)\" = 0"}), 0u);
  EXPECT_EQ(DirectElevator().Elevate("sh", {"-c", "exit 4"}), 4u);
}

}  // namespace
}  // namespace platform
