// The network set-up service end to end over a real kernel: inside a network namespace of the
// test's own (sysfs mounted again; tmpfs over /run, /usr/local/lib and /var/lib, where the
// lab-network service is installed) with a veth card, the service the engine builds previews a
// lab plan, applies it through the real program's helper mode (run directly, as the test is
// root), and the clean-up takes every change back. `ip -j addr` and `nft -j list` are the
// judges. Needs root; skips otherwise. Never touches an adapter outside the namespace.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/lab_wiring.h"
#include "app/network_provider.h"
#include "app/platform_providers.h"
#include "app/runtime_provider.h"
#include "app/snmp_provider.h"
#include "app/store_providers.h"
#include "app/test_engine.h"
#include "labnet/manager.h"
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

// The root side of SocketElevator until the other side closes: the main program's helper runs
// with PKEXEC_UID set, as pkexec starts them; any other command is root's own change behind
// the program's back. The number of helper runs.
int ServeAsRoot(int fd) {
  int runs = 0;
  for (;;) {
    uint32_t size = 0;
    if (read(fd, &size, 4) != 4) break;
    std::string line(size, '\0');
    if (read(fd, line.data(), size) != ssize_t(size)) {
      ADD_FAILURE() << "a short request";
      break;
    }
    const bool helper = line.substr(0, line.find('\0')) == kBin + "/Trevalinor";
    std::string command = helper ? "env PKEXEC_UID=65534" : "env";
    for (size_t at = 0; at <= line.size();) {
      const size_t end = std::min(line.find('\0', at), line.size());
      command += " '" + line.substr(at, end - at) + "'";
      at = end + 1;
    }
    int status = 0;
    const std::string out = RunCommand(command + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << command << "\n" << out;
    if (helper) ++runs;
    const uint32_t code = WEXITSTATUS(status);
    if (write(fd, &code, 4) != 4) break;
  }
  return runs;
}

// The kind -> action of each item of a preview or clean-up list.
std::map<std::string, std::string> Actions(const pyjson::ObjectPtr& answer) {
  std::map<std::string, std::string> out;
  for (const pyjson::Value& v : *answer->Find("items")->AsList()) {
    out[netcfg::Field(*v.AsObject(), "kind")] = netcfg::Field(*v.AsObject(), "action");
  }
  return out;
}

// Ends the desktop side with the reason of its failure.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "desktop side: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Runs `desktop` in a child that is the user nobody (no groups), its elevations served as root
// here; a throw or Fail fails the test. The number of helper runs.
int AsDesktopUser(const std::function<void(platform::Elevator&)>& desktop) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair";
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      Fail("cannot become nobody");
    }
    try {
      SocketElevator elevator(pair[1]);
      desktop(elevator);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    _exit(0);
  }
  close(pair[1]);
  const int runs = pid > 0 ? ServeAsRoot(pair[0]) : -1;
  close(pair[0]);
  int status = 0;
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0);
  return runs;
}

TEST_F(ServiceInNamespace, AsTheDesktopUserThroughAnElevatedHelper) {
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  const std::string guid = CardGUID();
  // The main program's side: the user nobody, with a data folder of its own.
  const int runs = AsDesktopUser([&](platform::Elevator& elevator) {
    netcfg::testing::FakeProjects projects;
    projects.ieds = {netcfg::testing::IED("a")};
    app::Options options;
    options.data_dir = dir_.path();
    options.native_dir = kBin + "/native";
    options.app_executable = kBin + "/Trevalinor";
    std::unique_ptr<netcfg::NetworkService> service = app::MakeNetworkService(options, &projects);
    service->elevator = std::shared_ptr<platform::Elevator>(&elevator, [](platform::Elevator*) {});
    auto actions = Actions;
    // One typed address, so that the next preview plans the same one.
    const pyjson::Value manual = pyjson::Decode(R"({"a": {"ip": "10.30.0.21", "prefix": 24}})");
    const pyjson::ObjectPtr preview = service->Preview(pyjson::Value(guid), "adapter", manual);
    if (!preview->Find("ready")->AsBool()) Fail("not ready: " + pyjson::Dumps(preview));
    if (actions(preview)["firewall"] != "add") Fail("no rule planned: " + pyjson::Dumps(preview));
    const pyjson::ObjectPtr applied = service->Apply(*preview->Find("fingerprint"), true);
    if (!applied->Find("applied")->AsBool()) Fail("not applied: " + pyjson::Dumps(applied));
    const pyjson::ObjectPtr again = service->Preview(pyjson::Value(guid), "adapter", manual);
    if (actions(again)["firewall"] != "keep" || actions(again)["alias"] != "keep") {
      Fail("not in force: " + pyjson::Dumps(again));
    }
    const pyjson::ObjectPtr review = service->CleanupPreview();
    if (actions(review)["firewall"] != "remove") Fail("not offered: " + pyjson::Dumps(review));
    service->Cleanup(*review->Find("fingerprint"), pyjson::Value(true));
    if (!service->Leftovers().empty()) Fail("left over");
  });
  EXPECT_EQ(runs, 2);  // the apply and the clean-up
  EXPECT_TRUE(Rules().empty());
  EXPECT_EQ(CardAddresses(), (std::map<std::string, bool>{{"10.30.0.1", false}}));
}

// The same user with the engine's platform wiring on a real card: the first apply's repair
// item has the helper install the lab-network service, the card's address is approved in its
// store and the MMS rule made; the next preview has both in force (the service lists the
// firewall table, which the user cannot); a table lost behind the program's back is planned
// again; the clean-up lists and removes both.
TEST_F(ServiceInNamespace, AsTheDesktopUserTheHelperInstallsTheLabService) {
  labnet::ParamStore store;
  for (const auto& [key, prefix] : store.Approved()) store.Revoke(key);  // earlier tests'
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  const std::string guid = CardGUID();
  const int runs = AsDesktopUser([&](platform::Elevator& elevator) {
    netcfg::NetworkService* network = nullptr;
    app::PlatformFactories f = app::DefaultPlatformFactories();
    f.network = [&network, &elevator](const app::Options& o, netcfg::Projects* p) {
      auto n = app::MakeNetworkService(o, p);
      n->elevator = std::shared_ptr<platform::Elevator>(&elevator, [](platform::Elevator*) {});
      network = n.get();
      return n;
    };
    app::Providers providers;
    providers.projects = app::MakeProjects;
    providers.runtime = app::MakeRuntime;
    providers.platform = [f](app::Engine& e) { return app::MakePlatformWith(e, f); };
    app::Options options = app::testing::EngineOptions(dir_.path(), kBin + "/native");
    options.app_executable = kBin + "/Trevalinor";
    std::unique_ptr<app::Engine> engine = app::Engine::Compose(options, std::move(providers));
    if (!network) Fail("no network service");
    engine->projects->Store()->Update([](pyjson::Object& draft) {
      draft.Set("ieds", pyjson::Decode(R"([{"id": "a", "name": "Bay1", "ip": "127.50.0.2",
          "scl_address": {"ip": "10.30.0.21"}}])"));
      return pyjson::Value();
    });
    const pyjson::Value manual = pyjson::Decode(R"({"a": {"ip": "10.30.0.21", "prefix": 24}})");
    auto preview = [&] { return network->Preview(pyjson::Value(guid), "adapter", manual); };
    auto apply = [&](const pyjson::ObjectPtr& plan) {
      const pyjson::ObjectPtr applied = network->Apply(*plan->Find("fingerprint"), true);
      if (!applied->Find("applied")->AsBool()) Fail("not applied: " + pyjson::Dumps(applied));
      for (const pyjson::Value& r : *applied->Find("results")->AsList()) {
        if (!r.AsObject()->Find("ok")->AsBool()) Fail("failed: " + pyjson::Dumps(applied));
      }
    };
    using Kinds = std::map<std::string, std::string>;

    // No lab service yet: its repair comes first, and the address is an approval.
    const pyjson::ObjectPtr first = preview();
    if (!first->Find("ready")->AsBool()) Fail("not ready: " + pyjson::Dumps(first));
    if (Actions(first) !=
        Kinds{{"approval", "add"}, {"firewall", "add"}, {"service_repair", "add"}}) {
      Fail("first plan: " + pyjson::Dumps(first));
    }
    apply(first);
    const pyjson::ObjectPtr again = preview();
    if (Actions(again) != Kinds{{"approval", "keep"}, {"firewall", "keep"}}) {
      Fail("not in force: " + pyjson::Dumps(again));
    }

    // The table goes (as over a reboot) while the journal still holds the rule in force.
    if (elevator.Elevate("nft", {"delete", "table", "inet", "trevalinor"}) != 0) {
      Fail("the table was not deleted");
    }
    const pyjson::ObjectPtr lost = preview();
    if (Actions(lost) != Kinds{{"approval", "keep"}, {"firewall", "add"}}) {
      Fail("lost rule not planned: " + pyjson::Dumps(lost));
    }
    apply(lost);
    if (Actions(preview()) != Kinds{{"approval", "keep"}, {"firewall", "keep"}}) {
      Fail("not made again");
    }

    const pyjson::ObjectPtr review = network->CleanupPreview();
    if (Actions(review) != Kinds{{"approval", "remove"}, {"firewall", "remove"}}) {
      Fail("not offered: " + pyjson::Dumps(review));
    }
    network->Cleanup(*review->Find("fingerprint"), pyjson::Value(true));
    if (!network->Leftovers().empty()) Fail("left over");
    engine->Close();
  });
  EXPECT_EQ(runs, 3);  // two applies and the clean-up
  EXPECT_TRUE(Rules().empty());
  EXPECT_TRUE(store.Approved().empty());
  // The repair installed the lab service for the desktop user, and it still runs.
  const labnet::Layout layout;
  EXPECT_TRUE(labnet::SystemServiceManager(layout)->Query().running);
  EXPECT_EQ(store.OwnerUID(), std::optional<uint32_t>(65534));
  const std::string result_dir = "/run/uninstall-result";  // root's own, as root runs it
  std::filesystem::create_directories(result_dir);
  chmod(result_dir.c_str(), 0700);
  int status = 0;
  RunCommand(
      kBin + "/native/trevalinor_labnet uninstall --result " + result_dir + "/result.json 2>&1",
      &status);
  EXPECT_EQ(status, 0) << peertest::ReadFileText(result_dir + "/result.json");
}

TEST(ServicePeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nft"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /run && "
                  "mount -t tmpfs none /usr/local/lib && mount -t tmpfs none /var/lib && "
                  "ip link add t0 type veth peer name t1 && nft list tables' >/dev/null "
                  "2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth links and nft are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  // The lab-network service the helper installs stays in the namespace's own /run,
  // /usr/local/lib and /var/lib, and is stopped at the end whatever the outcome.
  const std::string out = RunCommand(
      std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /run && "
                  "mount -t tmpfs none /usr/local/lib && mount -t tmpfs none /var/lib && ") +
          kInNamespace +
          "=1 \"$0\" --gtest_filter=ServiceInNamespace.*; r=$?; "
          "kill $(cat /run/trevalinor/labsvc.pid) 2>/dev/null; exit $r' '" +
          self + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace service_peer_test
