// The network helper mode of the real program over a real kernel: inside a network namespace
// of the test's own, with a veth card, the helper puts addresses on the card and accept rules
// in the nft table, runs again without harm, and takes everything off; `ip -j addr` and
// `nft -j list` are the judges. Needs root; skips otherwise. Never touches an outside adapter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "netcfg/firewall.h"
#include "peertest/tools.h"
#include "platform/executor.h"
#include "platform/paths.h"
#include "platform/test_util.h"
#include "pyjson/value.h"
#include "store/fileio/fileio.h"

namespace helper_peer_test {
namespace {

using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kInNamespace[] = "TRV_HELPER_NETNS";
constexpr char kMMS[] = "Quorvelandhaugen-MMS-00112233aabb";
constexpr char kSNMP[] = "Trevalinor-SNMP-00112233aabb";

const std::string kBin = TRV_BIN_DIR;
const std::string kIED = kBin + "/native/tavrin_ied";

struct HelperRun {
  int status = 0;
  std::string result;
};

class HelperInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside HelperPeer.InANamespace";
    static const bool made = [] {
      RunCommandChecked(
          "ip link set lo up && ip link add card0 type veth peer name far0 && "
          "ip link set card0 up && ip link set far0 up 2>&1");
      return true;
    }();
    (void)made;
    const pyjson::Value link = pyjson::Decode(RunCommand("ip -j link show card0"));
    index_ = (*link.AsList())[0].AsObject()->Find("ifindex")->AsInt();
  }

  std::string Request(const std::string& action) const {
    const std::string idx = std::to_string(index_);
    auto alias = [&](const char* ip) {
      return std::string(
                 R"({"kind": "alias", "adapter_guid": "{00000000-0000-0000-0000-00000000000)") +
             idx.back() + R"(}", "adapter_index": )" + idx +
             R"(, "adapter_name": "card0", "ip": ")" + ip +
             R"(", "prefix": 24, "for": "IED1", "owned": true, "action": "add"})";
    };
    return R"({"action": ")" + action + R"(", "fingerprint": "x", "items": [)" +
           alias("10.77.0.5") + ", " + alias("10.77.0.6") + R"(, {"kind": "firewall", "name": ")" +
           kMMS +
           R"(", "group": "Quorveland Haugen", "addresses": ["10.77.0.5", "10.77.0.6"], )"
           R"("ports": [102, 8102], "program": ")" +
           kIED +
           R"(", "owned": true, "action": "add"}, )"
           R"({"kind": "snmp_firewall", "name": ")" +
           kSNMP +
           R"(", "group": "Quorveland Haugen", "addresses": ["10.77.0.9"], "ports": [161], )"
           R"("program": ")" +
           kBin + R"(/native/tavrin_snmp", "owned": true, "action": "add"}]})";
  }

  HelperRun Helper(const std::string& text, const std::string& hash,
                   const std::string& ied = kIED) {
    const std::string path = dir_ / ("apply-" + std::to_string(++runs_) + ".json");
    std::ofstream(path, std::ios::binary) << text;
    HelperRun r;
    RunCommand(
        "'" + kBin + "/Trevalinor' --network-helper '" + path + "' " + hash + " '" + ied + "' 2>&1",
        &r.status);
    r.result =
        platform::testing::ReadFile(dir_ / ("apply-" + std::to_string(runs_) + ".result.json"));
    return r;
  }

  static std::vector<std::string> Rules() {
    return netcfg::RuleComments(RunCommand("nft -j list table inet trevalinor 2>/dev/null"));
  }

  int64_t index_ = 0;
  int runs_ = 0;
  platform::testing::TempFolder dir_;
};

TEST_F(HelperInNamespace, ApplyTwiceThenRemove) {
  const std::string apply = Request("apply");
  const std::string ok =
      R"({"refused": false, "results": [{"key": "alias:{00000000-0000-0000-0000-00000000000)";
  for (int round = 0; round < 2; ++round) {  // the second run finds everything made
    HelperRun r = Helper(apply, store::fileio::Sha256Hex(apply));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.result;
    EXPECT_EQ(r.result.rfind(ok, 0), 0u) << r.result;
    EXPECT_EQ(r.result.find("\"ok\": false"), std::string::npos) << r.result;
  }
  const pyjson::Value ip = pyjson::Decode(RunCommand("ip -j -4 addr show dev card0"));
  int marked = 0;
  for (const pyjson::Value& info : *(*ip.AsList())[0].AsObject()->Find("addr_info")->AsList()) {
    const pyjson::Object& a = *info.AsObject();
    const std::string local = a.Find("local")->AsString();
    EXPECT_TRUE(local == "10.77.0.5" || local == "10.77.0.6") << local;
    EXPECT_EQ(a.Find("prefixlen")->AsInt(), 24);
    const pyjson::Value* deprecated = a.Find("deprecated");
    if (deprecated && deprecated->AsBool()) ++marked;
  }
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(Rules(), (std::vector<std::string>{kMMS, kSNMP}));
  const std::string udp = RunCommand("nft list table inet trevalinor");
  EXPECT_NE(udp.find("udp dport 161 accept comment \"" + std::string(kSNMP) + "\""),
            std::string::npos)
      << udp;

  // The user's own address in the same subnet, after ours: it must outlive our removal.
  RunCommandChecked("ip addr add 10.77.0.50/24 dev card0");
  const std::string remove = Request("remove");
  HelperRun r = Helper(remove, store::fileio::Sha256Hex(remove));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.result;
  EXPECT_EQ(r.result.find("\"ok\": false"), std::string::npos) << r.result;
  EXPECT_EQ(RunCommand("ip -4 addr show dev card0 | grep -o '10.77.0.[0-9]*'"), "10.77.0.50\n");
  RunCommandChecked("ip addr del 10.77.0.50/24 dev card0");
  EXPECT_TRUE(Rules().empty());
  platform::SystemExecutor exec;
  EXPECT_TRUE(netcfg::RuleNames(netcfg::kSNMPRulePrefix, exec).empty());
}

TEST_F(HelperInNamespace, RefusalsAndForeignWorkersChangeNothing) {
  const std::string apply = Request("apply");
  HelperRun r = Helper(apply, store::fileio::Sha256Hex(apply + "x"));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  EXPECT_EQ(r.result,
            R"({"refused": true, "reason": "Request file changed after Trevalinor prepared it", )"
            R"("results": []})");
  // A worker path of the user's choosing would let the rules name any program: exit 1.
  const std::string copy = dir_ / "tavrin_ied";
  std::filesystem::copy_file(kIED, copy);
  r = Helper(apply, store::fileio::Sha256Hex(apply), copy);
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.result, "");
  EXPECT_EQ(RunCommand("ip -4 addr show dev card0 | grep -c 10.77.0"), "0\n");
}

TEST_F(HelperInNamespace, RootRunsNoRepairProgramFromTheUsersFolder) {
  // As pkexec starts it: for the user nobody, whose folder holds a link to our worker and, beside
  // it, a root-owned script (or a link to a root-owned program) as the repair program.
  setenv("PKEXEC_UID", "65534", 1);
  RunCommandChecked("chown 65534 '" + dir_.path() + "'");  // the result goes to that user
  for (const bool script : {true, false}) {
    platform::testing::TempFolder user;
    const std::string marker = user / "ran-as-root";
    const std::string program = user / "trevalinor_labnet";
    std::filesystem::create_symlink(kIED, user / "tavrin_ied");
    if (script) {
      std::ofstream(program) << "#!/bin/sh\ntouch '" << marker << "'\n";
      chmod(program.c_str(), 0755);
    } else {
      std::filesystem::create_symlink("/usr/bin/env", program);
    }
    RunCommandChecked("chown 65534 '" + user.path() + "'");
    const std::string text =
        R"({"action": "apply", "fingerprint": "x", "items": [{"kind": "service_repair", )"
        R"("name": "TrevalinorLabNet", "program": ")" +
        program + R"(", "owned": true, "action": "add"}]})";
    HelperRun r = Helper(text, store::fileio::Sha256Hex(text), user / "tavrin_ied");
    EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.result;
    EXPECT_NE(r.result.find("Only Trevalinor's own network service program can be run"),
              std::string::npos)
        << r.result;
    EXPECT_FALSE(std::filesystem::exists(marker)) << script;
  }
  unsetenv("PKEXEC_UID");
  RunCommandChecked("chown 0 '" + dir_.path() + "'");
}

TEST(HelperPeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nft"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n sh -c 'ip link add t0 type veth peer name t1 && nft list tables' "
                  ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth links and nft are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out = RunCommand(std::string("unshare -n env ") + kInNamespace + "=1 '" + self +
                                         "' --gtest_filter=HelperInNamespace.* 2>&1",
                                     &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace helper_peer_test
