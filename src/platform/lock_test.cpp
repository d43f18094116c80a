#include "platform/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/test_util.h"

namespace platform {
namespace {

using platform::testing::ReadFile;

TEST(ByteLockTest, ExcludesASecondOpenUntilReleased) {
  testing::TempFolder dir;
  std::string path = dir / "tavrin.lock";
  auto first = ByteLock::Acquire(path);
  EXPECT_EQ(ReadFile(path), "0");
  // The lock belongs to the open file, so even this process cannot take it twice.
  EXPECT_THROW(ByteLock::Acquire(path), std::system_error);
  first->Release();
  first->Release();
  auto again = ByteLock::Acquire(path);
  EXPECT_EQ(ReadFile(path), "0");  // not written a second time
}

TEST(ByteLockTest, KeepsContentAndRefusesLinks) {
  testing::TempFolder dir;
  std::string path = dir / "tavrin.lock";
  { std::ofstream(path) << "busy"; }
  ByteLock::Acquire(path)->Release();
  EXPECT_EQ(ReadFile(path), "busy");

  std::string link = dir / "link.lock";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_THROW(ByteLock::Acquire(link), std::system_error);
}

}  // namespace
}  // namespace platform
