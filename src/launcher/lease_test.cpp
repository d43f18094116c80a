#include "launcher/lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/test_util.h"

namespace launcher {
namespace {

// Exit codes of the child that tries the lease.
constexpr int kTaken = 0, kBusy = 10, kOther = 11;

// Tries the lease in a new process; with hold_and_exit the child ends while holding it.
int TryInChild(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    try {
      Lease lease = AcquireLease(dir);
      _exit(kTaken);  // ends without Release: the kernel drops the lock
    } catch (const LeaseError& e) {
      _exit(std::string(e.what()) == kLeaseBusyMessage ? kBusy : kOther);
    } catch (...) {
      _exit(kOther);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using platform::testing::ReadFile;

TEST(LeaseTest, TwoProcessesOnOneDataFolder) {
  platform::testing::TempFolder tmp;
  std::string dir = tmp / "nested/data";
  Lease first = AcquireLease(dir);  // makes the folders
  EXPECT_EQ(TryInChild(dir), kBusy);
  EXPECT_THROW(AcquireLease(dir), LeaseError);  // a second lease in this process too
  first.Release();
  first.Release();
  EXPECT_EQ(TryInChild(dir), kTaken);
  // The child ended holding it; the lease is free again.
  Lease again = AcquireLease(dir);
  EXPECT_TRUE(again.Held());
  EXPECT_EQ(ReadFile(dir + "/tavrin.lock"), "0");
}

TEST(LeaseTest, RefusesLinkedLockFileAndUncreatableFolder) {
  platform::testing::TempFolder tmp;
  std::ofstream(tmp / "target") << "0";
  ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "tavrin.lock").c_str()), 0);
  try {
    AcquireLease(tmp.path());
    FAIL();
  } catch (const LeaseError& e) {
    EXPECT_EQ(std::string(e.what()), kLinkedLockMessage);
  }
  EXPECT_THROW(AcquireLease(tmp / "target/sub"), std::system_error);
}

}  // namespace
}  // namespace launcher
