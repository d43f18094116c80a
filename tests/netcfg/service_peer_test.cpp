// The network set-up service end to end over a real kernel: inside a network namespace of the
// test's own (sysfs mounted again) with a veth card, the service the engine builds previews a
// lab plan, applies it through the real program's helper mode (run directly, as the test is
// root), and the clean-up takes every change back. `ip -j addr` and `nft -j list` are the
// judges. Needs root; skips otherwise. Never touches an adapter outside the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/lab_wiring.h"
#include "app/network_provider.h"
#include "app/snmp_provider.h"
#include "netcfg/backend.h"
#include "netcfg/firewall.h"
#include "netcfg/service.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "peertest/tools.h"
#include "platform/executor.h"
#include "platform/test_util.h"
#include "pyjson/value.h"
#include "snmp/service/service.h"

namespace service_peer_test {
namespace {

using namespace std::chrono_literals;
using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kInNamespace[] = "TRV_SERVICE_NETNS";
const std::string kBin = TRV_BIN_DIR;

// The IPv4 addresses on card0 with whether each is kept from being a source address.
std::map<std::string, bool> CardAddresses() {
  std::map<std::string, bool> out;
  const pyjson::Value ip = pyjson::Decode(RunCommand("ip -j -4 addr show dev card0"));
  for (const pyjson::Value& info : *(*ip.AsList())[0].AsObject()->Find("addr_info")->AsList()) {
    const pyjson::Object& a = *info.AsObject();
    const pyjson::Value* deprecated = a.Find("deprecated");
    out[a.Find("local")->AsString()] = deprecated && deprecated->AsBool();
  }
  return out;
}

std::vector<std::string> Rules() {
  return netcfg::RuleComments(RunCommand("nft -j list table inet trevalinor 2>/dev/null"));
}

// The project's snmp section, in memory.
class SNMPSection final : public snmp::service::Projects {
 public:
  pyjson::ObjectPtr SNMP() override {
    std::lock_guard lock(mu_);
    return section_;
  }
  void SaveSNMP(pyjson::ObjectPtr section) override {
    std::lock_guard lock(mu_);
    section_ = std::move(section);
  }

 private:
  std::mutex mu_;
  pyjson::ObjectPtr section_;
};

class ServiceInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside ServicePeer.InANamespace";
    RunCommandChecked(
        "ip link set lo up && ip link add card0 type veth peer name far0 && "
        "ip addr add 10.30.0.1/24 dev card0 && ip link set card0 up && ip link set far0 up 2>&1");
    for (int k = 0; k < 50; ++k) {
      if (RunCommand("cat /sys/class/net/card0/carrier 2>/dev/null") == "1\n") break;
      std::this_thread::sleep_for(100ms);
    }
    projects_.ieds = {netcfg::testing::IED("a"), netcfg::testing::IED("b")};
    app::Options options;
    options.data_dir = dir_.path();
    options.native_dir = kBin + "/native";
    options.app_executable = kBin + "/Trevalinor";
    service_ = app::MakeNetworkService(options, &projects_);
    service_->elevator = std::make_shared<platform::DirectElevator>();
    // One SNMP device, seen by the network set-up through the shell's SNMP tool, as the
    // engine composes it.
    auto snmp = std::make_shared<snmp::service::Service>(std::make_shared<SNMPSection>(),
                                                         kBin + "/native/tavrin_snmp",
                                                         dir_ / "snmp", nullptr, nullptr);
    switch_id_ = snmp->AddDevice("switch").id;
    snmp_ = std::make_shared<app::SNMPTool>(snmp);
    snmp_network_ = std::make_unique<app::SNMPNetwork>(snmp_);
    service_->snmp = snmp_network_.get();
  }
  void TearDown() override {
    if (snmp_) snmp_->Close();
  }

  std::string CardGUID() {
    for (const netcfg::Adapter& a : service_->Adapters(true)) {
      if (a.name == "card0") return a.guid;
    }
    ADD_FAILURE() << "card0 is not listed";
    return "";
  }

  netcfg::testing::FakeProjects projects_;
  platform::testing::TempFolder dir_;
  std::unique_ptr<netcfg::NetworkService> service_;
  std::string switch_id_;
  std::shared_ptr<app::SNMPTool> snmp_;
  std::unique_ptr<app::SNMPNetwork> snmp_network_;
};

TEST_F(ServiceInNamespace, PreviewApplyThenCleanUpLeavesNothing) {
  const pyjson::ObjectPtr preview =
      service_->Preview(pyjson::Value(CardGUID()), "adapter", nullptr);
  ASSERT_TRUE(preview->Find("ready")->AsBool()) << pyjson::Dumps(preview);
  std::set<std::string> planned;
  std::string switch_address;
  for (const pyjson::Value& row : *preview->Find("rows")->AsList()) {
    const pyjson::Object& r = *row.AsObject();
    planned.insert(netcfg::Field(r, "proposed"));
    if (netcfg::Field(r, "ied_id") == "snmp:" + switch_id_)
      switch_address = netcfg::Field(r, "proposed");
  }
  // Two IEDs and the SNMP device's row.
  ASSERT_EQ(planned.size(), 3u) << pyjson::Dumps(preview);
  ASSERT_FALSE(switch_address.empty()) << pyjson::Dumps(preview);

  const pyjson::ObjectPtr applied = service_->Apply(*preview->Find("fingerprint"), true);
  EXPECT_TRUE(applied->Find("applied")->AsBool()) << pyjson::Dumps(applied);
  for (const pyjson::Value& r : *applied->Find("results")->AsList()) {
    EXPECT_TRUE(r.AsObject()->Find("ok")->AsBool()) << pyjson::Dumps(applied);
  }
  // Our addresses are on the card, never chosen as a source; the card's own stays as it was.
  std::map<std::string, bool> expected = {{"10.30.0.1", false}};
  for (const std::string& ip : planned) expected[ip] = true;
  EXPECT_EQ(CardAddresses(), expected);
  std::vector<std::string> rules = Rules();
  std::sort(rules.begin(), rules.end());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].rfind("Quorvelandhaugen-MMS-", 0), 0u) << rules[0];
  EXPECT_EQ(rules[1].rfind("Trevalinor-SNMP-", 0), 0u) << rules[1];
  // The SNMP rule lets UDP in on the device's port.
  const std::string table = RunCommand("nft list table inet trevalinor");
  EXPECT_NE(table.find("udp dport 161"), std::string::npos) << table;
  // The SNMP service stored the device's lab address.
  const auto devices = snmp_->LabDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].lab_ip, switch_address);
  // Every journal line decodes, and the journal holds the changes in force.
  EXPECT_EQ(service_->ChangeJournal().Outstanding().size(), 5u);
  EXPECT_EQ(service_->Leftovers().size(), 5u);

  const pyjson::ObjectPtr review = service_->CleanupPreview();
  EXPECT_EQ(review->Find("items")->AsList()->size(), 5u) << pyjson::Dumps(review);
  service_->Cleanup(*review->Find("fingerprint"), pyjson::Value(true));
  EXPECT_EQ(CardAddresses(), (std::map<std::string, bool>{{"10.30.0.1", false}}));
  EXPECT_TRUE(Rules().empty());
  EXPECT_TRUE(service_->ChangeJournal().Outstanding().empty());
  EXPECT_TRUE(service_->Leftovers().empty());

  platform::SystemExecutor executor;
  netcfg::LinuxChangeBackend backend(executor, {});
  const netcfg::FirewallUndo undo = service_->FirewallCleanup(backend);
  EXPECT_EQ(undo.count, 0);
  EXPECT_EQ(undo.message, "");
}

TEST(ServicePeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nft"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && ip link add t0 type veth "
                  "peer name t1 && nft list tables' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth links and nft are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out =
      RunCommand(std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && ") + kInNamespace +
                     "=1 \"$0\" --gtest_filter=ServiceInNamespace.*' '" + self + "' 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace service_peer_test
