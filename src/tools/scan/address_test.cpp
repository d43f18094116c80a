#include "tools/scan/address.h"

#include <gtest/gtest.h>

#include <functional>

#include "apperr/error.h"

namespace tools::scan {
namespace {

std::string Refusal(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return e.message();
  }
}

TEST(ScanAddressTest, UsableAddressesAndCounts) {
  EXPECT_FALSE(UsableAddress("127.0.0.1", 8));
  EXPECT_FALSE(UsableAddress("169.254.10.1", 16));
  EXPECT_FALSE(UsableAddress("10.0.0.5", 0));
  EXPECT_FALSE(UsableAddress("10.0.0.5", 33));
  EXPECT_FALSE(UsableAddress("01.0.0.5", 24));
  EXPECT_FALSE(UsableAddress(" 10.0.0.5", 24));
  EXPECT_TRUE(UsableAddress("192.168.1.7", 24));
  EXPECT_EQ(CountText(999), "999");
  EXPECT_EQ(CountText(1000), "1,000");
  EXPECT_EQ(CountText(1234567), "1,234,567");
}

TEST(ScanAddressTest, Networks) {
  const std::vector<Card> cards = {
      {"{A}", "Wired", "ethernet", "Up", {{"10.1.2.3", 16}, {"10.1.2.9", 16}, {"127.0.0.1", 8}}},
      {"{B}", "Loop", "ethernet", "Up", {{"192.168.5.7", 32}, {"192.168.6.6", 31}}},
      {"{L}", "Lab", "virtual_lab", "Up", {{"127.50.0.2", 24}, {"10.9.0.2", 24}, {"10.9.0.3", 24}, {"10.9.0.2", 24}}},
      {"{E}", "Empty lab", "virtual_lab", "Down", {}},
      {"{D}", "Unplugged", "ethernet", "Down", {{"172.16.4.1", 12}}},
  };
  const auto networks = Networks(cards);
  ASSERT_EQ(networks.size(), 7u);
  const Network& wide = networks[0];
  EXPECT_EQ(wide.key, "{A}|10.1.0.0/20");
  EXPECT_EQ(wide.range, "10.1.0.0/20");
  EXPECT_EQ(wide.note, "Only the /20 around this PC: the whole /16 network is too big to scan");
  EXPECT_EQ(wide.count, 4094);
  const auto hosts = wide.Hosts();
  ASSERT_EQ(hosts.size(), 4094u);
  EXPECT_EQ(hosts[0], "10.1.2.0");
  EXPECT_EQ(hosts[255], "10.1.2.255");
  EXPECT_EQ(hosts[256], "10.1.0.1");
  EXPECT_EQ(hosts.back(), "10.1.15.254");
  EXPECT_EQ(networks[1].range, "192.168.5.7/32");
  EXPECT_EQ(networks[1].Hosts(), std::vector<std::string>{"192.168.5.7"});
  EXPECT_EQ(networks[2].Hosts(), (std::vector<std::string>{"192.168.6.6", "192.168.6.7"}));
  EXPECT_EQ(networks[3].key, "{L}|lab");
  EXPECT_EQ(networks[3].count, 2);
  EXPECT_EQ(networks[3].range, "2 IEDs running");
  EXPECT_EQ(networks[3].Hosts(), (std::vector<std::string>{"10.9.0.2", "10.9.0.3"}));
  EXPECT_EQ(networks[4].state, "empty");
  EXPECT_EQ(networks[4].note, "No IEDs running on the lab network: press Run");
  EXPECT_EQ(networks[5].state, "down");
  EXPECT_EQ(networks[5].note, "Not connected: plug in its cable, then press Search");
  EXPECT_EQ(networks[6].key, "this-pc");
  EXPECT_EQ(networks[6].count, 254);
  EXPECT_EQ(networks[6].Hosts().front(), "127.50.0.1");

  const auto groups = GroupsOf(networks);
  ASSERT_EQ(groups.size(), 5u);  // the empty and the unplugged networks are left out
  EXPECT_EQ(groups[0].local, "10.1.2.3");
  const auto first = FirstHosts(groups, {"10.1.7.7"});
  EXPECT_EQ(first.size(), 1u + 2u + 254u);
  EXPECT_TRUE(first.count("10.9.0.3"));
  EXPECT_TRUE(first.count("127.50.0.200"));
}

TEST(ScanAddressTest, PlanRange) {
  const std::string too_big =
      "Scan at most 256 addresses (a /24 network) so the scan stays quick and polite";
  const Plan net = PlanRange(" 192.168.1.0/24 ");
  EXPECT_EQ(net.range, "192.168.1.0/24");
  EXPECT_EQ(net.count, 254);
  EXPECT_EQ(net.first, "192.168.1.1");
  EXPECT_EQ(net.last, "192.168.1.254");
  EXPECT_EQ(PlanRange("192.168.1.20-40").count, 21);
  EXPECT_EQ(PlanRange("192.168.1.20 - +4_0").count, 21);
  EXPECT_EQ(PlanRange("10.0.0.0/255.255.255.0").count, 254);
  EXPECT_EQ(PlanRange("10.0.0.0/0.0.0.255").count, 254);
  EXPECT_EQ(PlanRange("10.0.0.9").hosts, std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(PlanRange("255.255.255.255").count, 1);
  EXPECT_EQ(PlanRange("10.0.0.0-10.0.0.255").count, 256);
  struct Case {
    pyjson::Value value;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.0/23", too_big},
      {"10.0.0.0-10.0.1.0", too_big},
      {"192.168.1.40-20", "The range must go from the lower to the higher address"},
      {"192.168.1.250-260", "'192.168.1.250-260' is not a valid address, range or network"},
      {"01.2.3.4", "'01.2.3.4' is not a valid address, range or network"},
      {"10.0.0.0/33", "'10.0.0.0/33' is not a valid address, range or network"},
      {"224.0.0.1", "Multicast and 0.0.0.0 addresses cannot be scanned"},
      {"0.0.0.0", "Multicast and 0.0.0.0 addresses cannot be scanned"},
      {"", "Type a network such as 192.168.1.0/24, one address, or a range such as 192.168.1.20-40"},
      {nullptr, "Type a network such as 192.168.1.0/24, one address, or a range such as 192.168.1.20-40"},
      {5, "'5' is not a valid address, range or network"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal([&] { PlanRange(c.value); }), c.want) << pyjson::Compact(c.value);
  }
}

TEST(ScanAddressTest, PlanTargetsAndLocal) {
  const std::string too_many =
      "Scan at most 4096 addresses at once (a /20 network) so the scan stays quick and polite";
  EXPECT_EQ(PlanTargets("10.0.0.1").size(), 1u);
  EXPECT_EQ(PlanTargets("10.0.0.1;10.0.0.2, ,10.0.0.1").size(), 2u);
  EXPECT_EQ(PlanTargets("10.0.0.0/20, 10.0.16.0/30").size(), 4096u);
  EXPECT_EQ(Refusal([] { PlanTargets("10.0.0.0/20, 10.0.16.0/29"); }), too_many);
  EXPECT_EQ(Refusal([] { PlanTargets("10.0.0.0/19"); }), too_many);
  EXPECT_EQ(Refusal([] { PlanTargets("255.255.255.255"); }),
            "Multicast and 0.0.0.0 addresses cannot be scanned");
  EXPECT_EQ(Refusal([] { PlanTargets(" , ; "); }),
            "Type one address (172.26.0.38), a range (172.26.0.20-60), a network (172.26.0.0/24) "
            "or a list of them separated by commas");
  EXPECT_EQ(Refusal([] { PlanTargets("10.0.0.x"); }),
            "'10.0.0.x' is not a valid address, range or network");
  const auto order = PlanTargets("10.0.0.5, 10.0.0.1-6");
  EXPECT_EQ(order.front(), "10.0.0.5");
  EXPECT_EQ(order.size(), 6u);

  const std::vector<Card> cards = {
      {"{A}", "Wired", "", "Up", {{"10.0.0.5", 24}, {"192.168.1.5", 24}}},
      {"{D}", "Unplugged", "", "Down", {{"10.1.0.5", 24}}},
      {"{N}", "Bare", "", "Up", {{"127.0.0.1", 8}}},
  };
  EXPECT_EQ(LocalFor(cards, "{A}", "192.168.1.80"), "192.168.1.5");
  EXPECT_EQ(LocalFor(cards, "{A}", "172.16.0.1"), "10.0.0.5");
  EXPECT_EQ(LocalFor(cards, "{A}", "junk"), "10.0.0.5");
  EXPECT_EQ(LocalFor(cards, "", "10.0.0.1"), "");
  EXPECT_EQ(LocalFor(cards, "this-pc", "10.0.0.1"), "");
  EXPECT_EQ(Refusal([&] { LocalFor(cards, "{X}", ""); }),
            "That network card is not on this PC any more; choose another one");
  EXPECT_EQ(Refusal([&] { LocalFor(cards, "{D}", ""); }),
            "Unplugged is not connected. Plug it in or choose another card.");
  EXPECT_EQ(Refusal([&] { LocalFor(cards, "{N}", ""); }), "Bare has no address to scan from");
}

}  // namespace
}  // namespace tools::scan
