#include "netcfg/ipv4.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apperr/error.h"

namespace netcfg {
namespace {

using pyjson::Value;

TEST(IPv4Test, Parsers) {
  EXPECT_EQ(ParseIPv4("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(ParseIPv4("0.0.0.0"), 0u);
  for (const char* bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", "1.2.3.4 ", "",
                          "1..3.4", "0x1.2.3.4"}) {
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  }
  const struct {
    const char* text;
    std::optional<int> prefix;
  } prefixes[] = {{"24", 24},
                  {"024", 24},
                  {"0000024", 24},
                  {"0", 0},
                  {"00", 0},
                  {"33", std::nullopt},
                  {"0033", std::nullopt},
                  {"100", std::nullopt},
                  {"255.255.255.0", 24},
                  {"0.0.0.255", 24},
                  {"0.0.0.0", 0},
                  {"255.255.255.255", 32},
                  {"255.0.255.0", std::nullopt},
                  {"", std::nullopt},
                  {"+24", std::nullopt}};
  for (const auto& c : prefixes) EXPECT_EQ(ParsePrefix(c.text), c.prefix) << c.text;

  auto i = ParseInterface("10.1.2.3");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->prefix, 32);
  i = ParseInterface("10.1.2.3/8");
  ASSERT_TRUE(i);
  EXPECT_EQ(FormatIPv4(i->ip), "10.1.2.3");
  EXPECT_EQ(i->prefix, 8);
  EXPECT_EQ(FormatIPv4(i->Network()), "10.0.0.0");
  EXPECT_EQ(FormatIPv4(i->Broadcast()), "10.255.255.255");
  EXPECT_FALSE(ParseInterface("10.1.2.3/"));
  EXPECT_FALSE(ParseInterface("10.1.2.3/8/1"));
}

TEST(IPv4Test, AddressFromJSONValues) {
  EXPECT_EQ(IPv4Address(Value(true)), 1u);
  EXPECT_EQ(IPv4Address(Value(false)), 0u);
  EXPECT_EQ(IPv4Address(Value(int64_t{3232235777})), 0xC0A80101u);
  EXPECT_FALSE(IPv4Address(Value(-1)));
  EXPECT_FALSE(IPv4Address(Value(int64_t{4294967296})));
  EXPECT_FALSE(IPv4Address(Value("10.0.0.1/24")));
  EXPECT_FALSE(IPv4Address(Value(1.0)));
  EXPECT_EQ(IPv4Address(Value("10.0.0.1")), 0x0A000001u);
}

TEST(IPv4Test, EachHostAndClasses) {
  auto hosts = [](const char* text) {
    std::vector<std::pair<int64_t, std::string>> seen;
    ParseInterface(text)->EachHost([&](int64_t n, uint32_t h) {
      seen.emplace_back(n, FormatIPv4(h));
      return true;
    });
    return seen;
  };
  using H = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(hosts("192.168.1.5/30"), (H{{0, "192.168.1.5"}, {1, "192.168.1.6"}}));
  EXPECT_EQ(hosts("10.0.0.0/31"), (H{{0, "10.0.0.0"}, {1, "10.0.0.1"}}));
  EXPECT_EQ(hosts("10.0.0.7/32"), (H{{0, "10.0.0.7"}}));
  EXPECT_EQ(hosts("255.255.255.255/32"), (H{{0, "255.255.255.255"}}));
  int calls = 0;
  ParseInterface("10.0.0.0/8")->EachHost([&](int64_t, uint32_t) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(IsLoopback(*ParseIPv4("127.255.255.255")));
  EXPECT_FALSE(IsLoopback(*ParseIPv4("128.0.0.1")));
  EXPECT_TRUE(IsMulticast(*ParseIPv4("239.1.1.1")));
  EXPECT_FALSE(IsMulticast(*ParseIPv4("240.0.0.1")));
  EXPECT_TRUE(IsLinkLocal(*ParseIPv4("169.254.3.4")));
  EXPECT_TRUE(IsUnspecified(0));
  EXPECT_EQ(MaskOf(0), 0u);
  EXPECT_EQ(MaskOf(32), 0xFFFFFFFFu);
}

TEST(ARPProberTest, AsksAtMost64AtOnceAndReportsEachAnswer) {
  std::atomic<int> running{0}, most{0}, asked{0};
  std::mutex mu;
  std::map<std::string, bool> reported;
  ARPProber p;
  p.answers = [&](const std::string& a) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return a.back() == '7';
  };
  p.report = [&](const std::string& a, bool answered) {
    std::lock_guard lock(mu);
    reported[a] = answered;
  };
  std::vector<std::string> addresses;
  for (int k = 0; k < 100; ++k)
    addresses.push_back("10.0." + std::to_string(k / 10) + "." + std::to_string(k % 10));
  const std::set<std::string> in_use = p.InUse(addresses);
  EXPECT_EQ(asked, 100);
  EXPECT_LE(most, kMaxARPQuestions);
  EXPECT_GT(most, 1);
  EXPECT_EQ(in_use.size(), 10u);
  EXPECT_TRUE(in_use.count("10.0.3.7"));
  EXPECT_EQ(reported.size(), 100u);
  EXPECT_TRUE(reported["10.0.3.7"]);
  EXPECT_FALSE(reported["10.0.3.6"]);
}

TEST(ARPProberTest, RefusesBadAddressesBeforeAskingAnything) {
  int asked = 0;
  ARPProber p;
  p.answers = [&](const std::string&) { return ++asked, true; };
  EXPECT_TRUE(p.InUse({}).empty());
  EXPECT_TRUE(p.InUse({"", ""}).empty());
  try {
    p.InUse({"10.0.0.1", "10.0.0.256"});
    FAIL() << "no refusal";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_STREQ(e.what(), "'10.0.0.256' does not appear to be an IPv4 address");
  }
  EXPECT_EQ(asked, 0);
}

TEST(ARPProberTest, SendARPNeverAnswersForTextThatIsNoAddress) {
  EXPECT_FALSE(SendARP("not an address"));
  EXPECT_FALSE(SendARP("127.0.0.1"));  // on this PC: no neighbour entry ever appears
}

}  // namespace
}  // namespace netcfg
