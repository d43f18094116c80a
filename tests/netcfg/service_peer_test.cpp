// The network set-up service end to end over a real kernel: inside a network namespace of the
// test's own (sysfs mounted again) with a veth card, the service the engine builds previews a
// lab plan, applies it through the real program's helper mode (run directly, as the test is
// root), and the clean-up takes every change back. `ip -j addr` and `nft -j list` are the
// judges. Needs root; skips otherwise. Never touches an adapter outside the namespace.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/lab_wiring.h"
#include "app/network_provider.h"
#include "app/snmp_provider.h"
#include "labnet/params.h"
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
    if (std::getenv(kInNamespace)) RunCommand("ip link del card0 2>/dev/null");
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

  // The helper puts addresses only on the lab card or where the plan approved them; this
  // service has no lab service to turn the plan's addresses into approvals, so they are
  // approved here, in the namespace's own parameter store.
  labnet::ParamStore store(labnet::kParamDir);
  for (const std::string& ip : planned) {
    store.Approve(labnet::ParamStore::Key(CardGUID(), ip), 24);
  }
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

// Runs the helper for the unprivileged side: the program and its arguments arrive NUL-separated
// over a socket, and the root side starts them with PKEXEC_UID set, as pkexec does.
class SocketElevator final : public platform::Elevator {
 public:
  explicit SocketElevator(int fd) : fd_(fd) {}
  uint32_t Elevate(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const std::string& a : args) line += std::string(1, '\0') + a;
    const uint32_t size = static_cast<uint32_t>(line.size());
    if (write(fd_, &size, 4) != 4 || write(fd_, line.data(), size) != ssize_t(size)) {
      throw platform::ElevationError("no elevation side");
    }
    uint32_t code = 0;
    if (read(fd_, &code, 4) != 4) throw platform::ElevationError("no elevation answer");
    return code;
  }

 private:
  int fd_;
};

TEST_F(ServiceInNamespace, AsTheDesktopUserThroughAnElevatedHelper) {
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  const std::string guid = CardGUID();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The main program's side: the user nobody, with a data folder of its own.
    close(pair[0]);
    auto fail = [](const std::string& what) {
      std::fprintf(stderr, "desktop side: %s\n", what.c_str());
      std::fflush(stderr);
      _exit(1);
    };
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      fail("cannot become nobody");
    }
    try {
      netcfg::testing::FakeProjects projects;
      projects.ieds = {netcfg::testing::IED("a")};
      app::Options options;
      options.data_dir = dir_.path();
      options.native_dir = kBin + "/native";
      options.app_executable = kBin + "/Trevalinor";
      std::unique_ptr<netcfg::NetworkService> service = app::MakeNetworkService(options, &projects);
      service->elevator = std::make_shared<SocketElevator>(pair[1]);
      auto actions = [](const pyjson::ObjectPtr& answer) {
        std::map<std::string, std::string> out;  // kind -> action
        for (const pyjson::Value& v : *answer->Find("items")->AsList()) {
          out[netcfg::Field(*v.AsObject(), "kind")] = netcfg::Field(*v.AsObject(), "action");
        }
        return out;
      };
      // One typed address, so that the next preview plans the same one.
      const pyjson::Value manual = pyjson::Decode(R"({"a": {"ip": "10.30.0.21", "prefix": 24}})");
      const pyjson::ObjectPtr preview = service->Preview(pyjson::Value(guid), "adapter", manual);
      if (!preview->Find("ready")->AsBool()) fail("not ready: " + pyjson::Dumps(preview));
      if (actions(preview)["firewall"] != "add") fail("no rule planned: " + pyjson::Dumps(preview));
      const pyjson::ObjectPtr applied = service->Apply(*preview->Find("fingerprint"), true);
      if (!applied->Find("applied")->AsBool()) fail("not applied: " + pyjson::Dumps(applied));
      const pyjson::ObjectPtr again = service->Preview(pyjson::Value(guid), "adapter", manual);
      if (actions(again)["firewall"] != "keep" || actions(again)["alias"] != "keep") {
        fail("not in force: " + pyjson::Dumps(again));
      }
      const pyjson::ObjectPtr review = service->CleanupPreview();
      if (actions(review)["firewall"] != "remove") fail("not offered: " + pyjson::Dumps(review));
      service->Cleanup(*review->Find("fingerprint"), pyjson::Value(true));
      if (!service->Leftovers().empty()) fail("left over");
    } catch (const std::exception& e) {
      fail(e.what());
    }
    _exit(0);
  }
  // The elevation side, root: runs each helper command as pkexec would.
  close(pair[1]);
  int runs = 0;
  for (;;) {
    uint32_t size = 0;
    if (read(pair[0], &size, 4) != 4) break;
    std::string line(size, '\0');
    ASSERT_EQ(read(pair[0], line.data(), size), ssize_t(size));
    std::string command = "env PKEXEC_UID=65534";
    for (size_t at = 0; at <= line.size();) {
      const size_t end = std::min(line.find('\0', at), line.size());
      command += " '" + line.substr(at, end - at) + "'";
      at = end + 1;
    }
    int status = 0;
    const std::string out = RunCommand(command + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    ++runs;
    const uint32_t code = WEXITSTATUS(status);
    ASSERT_EQ(write(pair[0], &code, 4), 4);
  }
  close(pair[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(runs, 2);  // the apply and the clean-up
  EXPECT_TRUE(Rules().empty());
  EXPECT_EQ(CardAddresses(), (std::map<std::string, bool>{{"10.30.0.1", false}}));
}

TEST(ServicePeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nft"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /var/lib "
                  "&& ip link add t0 type veth peer name t1 && nft list tables' >/dev/null "
                  "2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth links and nft are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out = RunCommand(
      std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs "
                  "none /var/lib && ") +
          kInNamespace + "=1 \"$0\" --gtest_filter=ServiceInNamespace.*' '" + self + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace service_peer_test
