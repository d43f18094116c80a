#include "base/megabytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Sizes and the limits they are counted against share one MB: a size at a limit prints as the
// limit, one byte past it does not.
TEST(Megabytes, CountsInTheUnitOfTheLimits) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0"},
      {1, "0.1"},
      {kMegabyte / 10, "0.1"},
      {kMegabyte, "1.0"},
      {kMegabyte + 1, "1.1"},
      {104'857'600, "100.0"},         // the SCL import limit, 100 MiB
      {int64_t{128} << 20, "128.0"},  // a project's SCL texts, 128 MiB
      {(int64_t{128} << 20) + 1, "128.1"},
      {30'800'000, "29.4"},
      {int64_t{1} << 40, "1048576.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Megabytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace base
