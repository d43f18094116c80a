#include "netio/address.h"

#include <gtest/gtest.h>

#include "netio/error.h"

namespace netio {
namespace {

TEST(ParseEndpoint, AcceptsStrictNumericForms) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:102"},
      {"192.168.10.254", "192.168.10.254:102"},
      {"::1", "[::1]:102"},
      {"[fe80::1]", "[fe80::1]:102"},
      {"2001:db8::a:b", "[2001:db8::a:b]:102"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:102"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseEndpoint(c.text, 102).ToString(), c.want) << c.text;
  }
}

TEST(ParseEndpoint, RefusesLenientAndBrokenForms) {
  // The lenient classic forms would read 010 as octal 8, or 127.1 as 127.0.0.1.
  for (const char* text :
       {"010.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "1.2.3.4.5", "256.0.0.1", "", " 1.2.3.4",
        "1.2.3.4 ", "[1.2.3.4]", "::1::2", "localhost"}) {
    try {
      ParseEndpoint(text, 1);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kAddress) << text;
    }
  }
}

TEST(Resolve, NumericNamesAndRefusals) {
  EXPECT_EQ(Resolve("10.1.2.3", 5).ToString(), "10.1.2.3:5");
  Endpoint local = Resolve("localhost", 7);
  EXPECT_EQ(local.port(), 7);
  EXPECT_FALSE(local.Host().empty());
  for (const char* text : {"010.1.1.1", "127.1", "0x7f.0.0.1", "4294967295", ""}) {
    EXPECT_THROW(Resolve(text, 1), Error) << text;
  }
  EXPECT_THROW(Resolve("no-such-host.invalid", 1), Error);
}

TEST(Endpoint, EmptyAndComparison) {
  Endpoint none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.ToString(), "");
  EXPECT_EQ(Endpoint::AnyIPv4(9).ToString(), "0.0.0.0:9");
  EXPECT_EQ(ParseEndpoint("1.2.3.4", 5), ParseEndpoint("1.2.3.4", 5));
  EXPECT_FALSE(ParseEndpoint("1.2.3.4", 5) == ParseEndpoint("1.2.3.4", 6));
  EXPECT_EQ(ParseEndpoint("1.2.3.4", 5).WithPort(6).ToString(), "1.2.3.4:6");
}

}  // namespace
}  // namespace netio
