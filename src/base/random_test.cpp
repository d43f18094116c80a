#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

#include "base/hex.h"

namespace base {
namespace {

TEST(RandomTest, UUIDIsVersion4InLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;                                                    // version
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomTest, RandomBytesHasTheAskedLength) {
  EXPECT_EQ(RandomBytes(0), "");
  const std::string a = RandomBytes(1 << 20);  // above getrandom's single-call limit for urandom
  ASSERT_EQ(a.size(), size_t{1} << 20);
  EXPECT_NE(a, std::string(a.size(), '\0'));
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(HexTest, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

}  // namespace
}  // namespace base
