#include "scadacommon/allowed.h"

#include <gtest/gtest.h>

namespace scadacommon {
namespace {

TEST(ScadaAllowedTest, ComparesParsedIPv4Addresses) {
  struct Case {
    const char* allowed;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"", "10.0.0.6", true},
      {"", "anything", true},
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
      {"::ffff:10.0.0.5", "10.0.0.5", true},  // the mapped form the settings accept
      {"10.0.0.5", "::ffff:10.0.0.5", true},  // a dual-stack peer
      {"::ffff:10.0.0.5", "::ffff:10.0.0.6", false},
      {"scada-host", "10.0.0.5", false},  // not an address: nobody
      {"10.0.0.5 ", "10.0.0.5", false},
      {"::1", "::1", false},  // only IPv4 masters can be named
      {"010.0.0.5", "10.0.0.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressAllowed(c.allowed, c.peer), c.admitted) << c.allowed << " / " << c.peer;
  }
}

}  // namespace
}  // namespace scadacommon
