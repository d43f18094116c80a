// The network set-up over a real kernel: a network namespace of the test's own (sysfs mounted
// again) with a veth pair whose far end lives in a second namespace, as another device on the
// card's network would. The adapters are checked against `ip -j addr`, the ARP probe against the
// far end (and tshark's view of the requests), and a preview against the address the far end
// holds. Needs root; skips otherwise. Never touches an adapter outside the namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "netcfg/changeplan.h"
#include "netcfg/firewall.h"
#include "netcfg/ipv4.h"
#include "netcfg/service.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "peertest/arp_watch.h"
#include "peertest/tools.h"
#include "platform/addresses.h"
#include "pyjson/value.h"

namespace netsetup_peer_test {
namespace {

using namespace std::chrono_literals;
using peertest::RunCommand;
using peertest::RunCommandChecked;

// Set inside the namespace, to the file that holds the far end's holder process id.
constexpr char kInNamespace[] = "TRV_NETSETUP_NETNS";

bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

// card0 (aliased "Plant LAN", 10.20.0.1/24 permanent, 10.20.0.9/24 deprecated, 10.20.1.5/24
// with a lease) whose peer far0 sits in a namespace of its own with 10.20.0.21 and 10.20.0.40.
// trevalinor-lab is the port-less lab bridge.
void MakeLinks() {
  static const bool made = [] {
    RunCommandChecked(
        "ip link set lo up"
        " && ip link add card0 type veth peer name far0"
        " && ip link set card0 alias 'Plant LAN'"
        " && ip addr add 10.20.0.1/24 dev card0"
        " && ip addr add 10.20.0.9/24 dev card0 preferred_lft 0"
        " && ip addr add 10.20.1.5/24 dev card0 valid_lft 3600 preferred_lft 3600"
        " && ip link set card0 up"
        " && ip link add trevalinor-lab type bridge && ip link set trevalinor-lab alias "
        "'Trevalinor Lab' && ip link set trevalinor-lab up 2>&1");
    // The far end's namespace: a sleeping child holds it.
    const std::string pid_file = std::getenv(kInNamespace);
    RunCommandChecked("unshare -n sleep 600 >/dev/null 2>&1 & echo $! > " + pid_file);
    std::this_thread::sleep_for(200ms);
    const std::string pid = RunCommand("cat " + pid_file);
    const std::string far = pid.substr(0, pid.find('\n'));
    RunCommandChecked("ip link set far0 netns " + far + " && nsenter -t " + far +
                      " -n sh -c 'ip link set lo up && ip addr add 10.20.0.21/24 dev far0 && ip "
                      "addr add 10.20.0.40/24 dev far0 && ip link set far0 up' 2>&1");
    for (int k = 0; k < 50; ++k) {
      if (RunCommand("cat /sys/class/net/card0/carrier 2>/dev/null") == "1\n") break;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }();
  (void)made;
}

class NetworkInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of NetsetupPeer.InANamespace";
    MakeLinks();
  }
  static netcfg::Adapter Card() {
    for (netcfg::Adapter& a : netcfg::SystemAdapters().List()) {
      if (a.name == "Plant LAN") return a;
    }
    ADD_FAILURE() << "card0 is not listed";
    return {};
  }
};

TEST_F(NetworkInNamespace, AdaptersAgreeWithTheKernel) {
  const netcfg::Adapter card = Card();
  // What `ip -j addr` says of the card: addresses in order, the deprecated one, the lease.
  const pyjson::Value ip = pyjson::Decode(RunCommand("ip -j -4 addr show dev card0"));
  const pyjson::Object& link = *(*ip.AsList())[0].AsObject();
  const pyjson::List& infos = *link.Find("addr_info")->AsList();
  ASSERT_EQ(infos.size(), card.addresses.size());
  for (size_t k = 0; k < infos.size(); ++k) {
    const pyjson::Object& info = *infos[k].AsObject();
    EXPECT_EQ(card.addresses[k].ip, info.Find("local")->AsString());
    EXPECT_EQ(card.addresses[k].prefix, info.Find("prefixlen")->AsInt());
    const pyjson::Value* deprecated = info.Find("deprecated");
    EXPECT_EQ(card.addresses[k].skip_as_source, deprecated && deprecated->AsBool()) << k;
    const pyjson::Value* lifetime = info.Find("valid_life_time");
    const bool forever = lifetime && lifetime->IsInt() && lifetime->AsInt() == 4294967295;
    EXPECT_EQ(card.addresses[k].origin, forever ? "Manual" : "Dhcp") << k;
  }
  int deprecated = 0;
  for (const netcfg::Address& a : card.addresses) {
    deprecated += a.skip_as_source;
    if (a.skip_as_source) {
      EXPECT_EQ(a.ip, "10.20.0.9");
    }
  }
  EXPECT_EQ(deprecated, 1);
  EXPECT_TRUE(netcfg::DHCPEnabled(card.guid));
  EXPECT_EQ(netcfg::AddressesOn(card.guid),
            (std::set<std::string>{"10.20.0.1", "10.20.0.9", "10.20.1.5"}));
  EXPECT_TRUE(netcfg::HasAddress("10.20.0.1"));
  EXPECT_FALSE(netcfg::HasAddress("10.20.0.21"));  // the far end's, not this PC's

  bool lab = false;
  for (const netcfg::Adapter& a : netcfg::SystemAdapters().List()) {
    if (a.kind == "virtual_lab") {
      lab = true;
      EXPECT_EQ(a.name, "Trevalinor Lab");
      EXPECT_FALSE(netcfg::DHCPEnabled(a.guid));
    }
  }
  EXPECT_TRUE(lab);
}

TEST_F(NetworkInNamespace, SendARPAnswersOnlyForTheFarEnd) {
  std::optional<peertest::ArpWatch> arp;
  if (peertest::HaveTool("tshark")) {
    arp.emplace("card0", std::string(std::getenv(kInNamespace)) + ".arp", [](int i) {
      const std::string probe = "10.20.0." + std::to_string(200 + i);
      netcfg::SendARP(probe);
      return probe;
    });
    ASSERT_TRUE(arp->live()) << arp->seen();
  }
  EXPECT_TRUE(netcfg::SendARP("10.20.0.21"));
  EXPECT_FALSE(netcfg::SendARP("10.20.0.77"));
  EXPECT_FALSE(netcfg::SendARP("10.99.0.1"));  // on no network of this PC
  if (!arp) return;
  // Requests (opcode 1, who-has) for both addresses of the card's network went out.
  EXPECT_TRUE(arp->Saw("10.20.0.21", 20s)) << arp->seen();
  EXPECT_TRUE(arp->Saw("10.20.0.77", 20s)) << arp->seen();
}

TEST_F(NetworkInNamespace, PreviewAvoidsTheAddressTheFarEndHolds) {
  netcfg::testing::FakeProjects projects;
  projects.ieds = {netcfg::testing::IED("a")};
  std::unique_ptr<netcfg::NetworkService> s =
      netcfg::NewNetworkService(&projects, "/tmp", "/opt/trevalinor/native/tavrin_ied", "/x");
  s->dhcp = nullptr;  // the card holds a lease; the guard is tested elsewhere
  s->rules = [] { return std::vector<std::string>{}; };
  const pyjson::ObjectPtr answer = s->Preview(pyjson::Value(Card().guid), "adapter", nullptr);
  const pyjson::Object& row = *(*answer->Find("rows")->AsList())[0].AsObject();
  EXPECT_EQ(netcfg::Field(row, "proposed"), "10.20.0.22");
  EXPECT_EQ(netcfg::Field(row, "status"), "ok");
  const pyjson::ObjectPtr progress = s->Progress();
  EXPECT_EQ(progress->Find("asked")->AsInt(), 2);
  EXPECT_EQ(progress->Find("answered")->AsInt(), 2);
}

TEST_F(NetworkInNamespace, RuleNamesReadTheFirewallTable) {
  if (!peertest::HaveTool("nft")) GTEST_SKIP() << "nft is not installed";
  platform::SystemExecutor executor;
  EXPECT_TRUE(netcfg::RuleNames(netcfg::kMMSRulePrefix, executor).empty());  // no table yet
  const std::string gateway = netcfg::GatewayRuleName("/opt/t/tavrin_gateway");
  RunCommandChecked(
      "nft add table inet trevalinor && nft add chain inet trevalinor input '{ type filter hook "
      "input priority 0; }' && nft add rule inet trevalinor input tcp dport 102 accept comment "
      "'\"Quorvelandhaugen-MMS-0123456789ab\"' && nft add rule inet trevalinor input tcp dport "
      "103 accept comment '\"quorvelandhaugen-mms-aaaaaaaaaaaa\"' && nft add rule inet "
      "trevalinor input tcp dport 2404 accept comment '\"" +
      gateway + "\"' 2>&1");
  EXPECT_EQ(netcfg::RuleNames(netcfg::kMMSRulePrefix, executor),
            (std::vector<std::string>{"Quorvelandhaugen-MMS-0123456789ab",
                                      "quorvelandhaugen-mms-aaaaaaaaaaaa"}));
  EXPECT_EQ(netcfg::GatewayState({gateway}, executor).gateway, (std::set<std::string>{gateway}));
  EXPECT_TRUE(netcfg::GatewayState({gateway}, executor).disabled.empty());
  RunCommandChecked("nft delete table inet trevalinor");
}

TEST(NetsetupPeer, InANamespaceOfItsOwn) {
  if (InNamespace()) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nsenter"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && ip link add t0 type veth "
                  "peer name t1 && ip link add tb0 type bridge' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth and bridge links are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Where the far end's holder writes its process id (also the capture's file name).
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("trv-netsetup-" + std::to_string(::getpid())))
          .string();
  int status = 0;
  const std::string out = RunCommand(
      std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && ") + kInNamespace + "=" +
          pid_file + " \"$0\" --gtest_filter=NetworkInNamespace.*; r=$?; kill $(cat " + pid_file +
          ") 2>/dev/null; rm -f " + pid_file + " " + pid_file + ".arp; exit $r' '" + self +
          "' 2>&1",
      &status);
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 4 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace netsetup_peer_test
