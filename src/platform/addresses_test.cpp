#include "platform/addresses.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace platform {
namespace {

// The loopback address is configured by the system, never leased.
TEST(AddressesTest, LoopbackIsListedWithItsPrefixAndPermanent) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  if (lo == 0) GTEST_SKIP() << "no loopback interface here";
  bool found = false;
  for (const InterfaceAddress& a : IPv4Addresses()) {
    if (a.index != lo || a.ip != "127.0.0.1") continue;
    found = true;
    EXPECT_EQ(a.prefix, 8);
    EXPECT_TRUE(a.permanent);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace platform
