// The network helper mode of the real program over a real kernel: inside a network namespace
// of the test's own, with a veth card, the helper puts addresses on the card and accept rules
// in the nft table, runs again without harm, and takes everything off; `ip -j addr` and
// `nft -j list` are the judges. Run as pkexec runs it (root, PKEXEC_UID naming the user), it
// changes nothing that is not Trevalinor's own. Needs root; skips otherwise. Never touches an
// outside adapter; the lab network's parameters live on a folder of the namespace's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "capture/adapter_id.h"
#include "labnet/params.h"
#include "netcfg/firewall.h"
#include "netcfg/helper.h"
#include "netcfg/journal.h"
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
      // card0 for our addresses; card1 with an address of its own, as a PC's card has.
      RunCommandChecked(
          "ip link set lo up && ip link add card0 type veth peer name far0 && "
          "ip link set card0 up && ip link set far0 up && "
          "ip link add card1 type veth peer name far1 && ip link set card1 up && "
          "ip link set far1 up && ip addr add 192.168.77.10/24 dev card1 2>&1");
      // The addresses that the plan approved on card0, in the namespace's own store.
      labnet::ParamStore store(labnet::kParamDir);
      for (const char* ip : {"10.77.0.5", "10.77.0.6"}) {
        store.Approve(labnet::ParamStore::Key(capture::AdapterId("card0"), ip), 24);
      }
      return true;
    }();
    (void)made;
    index_ = Index("card0");
    std::filesystem::create_directories(requests_);
  }

  static int64_t Index(const std::string& card) {
    const pyjson::Value link = pyjson::Decode(RunCommand("ip -j link show " + card));
    return (*link.AsList())[0].AsObject()->Find("ifindex")->AsInt();
  }

  static std::string Alias(const std::string& card, const std::string& ip) {
    return R"({"kind": "alias", "adapter_guid": ")" + capture::AdapterId(card) +
           R"(", "adapter_index": )" + std::to_string(Index(card)) + R"(, "adapter_name": ")" +
           card + R"(", "ip": ")" + ip +
           R"(", "prefix": 24, "for": "IED1", "owned": true, "action": "add"})";
  }
  // The approval of an address on a card, as the plan writes it for a real card.
  static std::string Approval(const std::string& card, const std::string& ip, int prefix) {
    std::string alias = Alias(card, ip);
    alias.replace(alias.find("\"alias\""), 7, "\"approval\"");
    alias.replace(alias.find("\"prefix\": 24"), 12, "\"prefix\": " + std::to_string(prefix));
    return alias;
  }
  static std::string Items(const std::string& action, const std::string& items) {
    return R"({"action": ")" + action + R"(", "fingerprint": "x", "items": [)" + items + "]}";
  }

  std::string Request(const std::string& action) const {
    auto alias = [](const char* ip) { return Alias("card0", ip); };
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
    const std::string path = requests_ + "/apply-" + std::to_string(++runs_) + ".json";
    std::ofstream(path, std::ios::binary) << text;
    // Written by the folder's user, as the main program writes it.
    struct stat st {};
    if (stat(requests_.c_str(), &st) != 0 || chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
      ADD_FAILURE() << "cannot hand " << path << " to the folder's user";
    }
    return RunAt(path, hash, ied);
  }
  // The helper on a request path as pkexec starts it (`env` prefixes the command), bounded in
  // time so that a helper waiting on a FIFO fails the test instead of hanging it.
  static HelperRun RunAt(const std::string& path, const std::string& hash,
                         const std::string& ied = kIED, const std::string& env = "") {
    HelperRun r;
    RunCommand(env + " timeout 60 '" + kBin + "/Trevalinor' --network-helper '" + path + "' " +
                   hash + " '" + ied + "' 2>&1",
               &r.status);
    r.result = platform::testing::ReadFile(netcfg::WithSuffix(path, ".result.json"));
    return r;
  }

  // Every IPv4 and IPv6 address of every card with its prefix and mark: what a change alters.
  static std::set<std::string> Addresses() {
    std::set<std::string> out;
    const pyjson::Value all = pyjson::Decode(RunCommand("ip -j addr show"));
    for (const pyjson::Value& link : *all.AsList()) {
      const pyjson::Object& l = *link.AsObject();
      for (const pyjson::Value& info : *l.Find("addr_info")->AsList()) {
        const pyjson::Object& a = *info.AsObject();
        const pyjson::Value* deprecated = a.Find("deprecated");
        out.insert(l.Find("ifname")->AsString() + " " + a.Find("local")->AsString() + "/" +
                   std::to_string(a.Find("prefixlen")->AsInt()) +
                   (deprecated && deprecated->AsBool() ? " deprecated" : ""));
      }
    }
    return out;
  }

  static std::vector<std::string> Rules() {
    return netcfg::RuleComments(RunCommand("nft -j list table inet trevalinor 2>/dev/null"));
  }

  int64_t index_ = 0;
  int runs_ = 0;
  platform::testing::TempFolder dir_;
  std::string requests_ = dir_ / "network/requests";
};

TEST_F(HelperInNamespace, ApplyTwiceThenRemove) {
  const std::string apply = Request("apply");
  const std::string ok =
      R"({"refused": false, "results": [{"key": "alias:)" + capture::AdapterId("card0") + ":";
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
  // Our addresses come off only as the journal holds them, as the main program wrote it.
  netcfg::Journal journal(netcfg::Journal::PathIn(dir_.path()),
                          [] { return std::chrono::system_clock::now(); });
  for (const char* ip : {"10.77.0.5", "10.77.0.6"}) {
    journal.Append("applied", pyjson::Decode(Alias("card0", ip)).AsObject(), "x", nullptr);
  }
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
  RunCommandChecked("chown 65534 '" + requests_ + "'");  // the request and result are theirs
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
  RunCommandChecked("chown 0 '" + requests_ + "'");
}

TEST_F(HelperInNamespace, AsPkexecRunsItNothingButTrevalinorsOwnChanges) {
  // The user's data folder, as the main program makes it; the journal holds card1's own
  // address as if it were ours, so only its missing mark keeps it...
  const std::string user = "PKEXEC_UID=65534";
  const std::string network = dir_ / "nobody/network";
  const std::string requests = network + "/requests";
  std::filesystem::create_directories(requests);
  chmod((dir_ / "nobody").c_str(), 0755);
  netcfg::Journal user_journal(network + "/journal.jsonl",
                               [] { return std::chrono::system_clock::now(); });
  user_journal.Append("applied", pyjson::Decode(Alias("card1", "192.168.77.10")).AsObject(), "x",
                      nullptr);
  // ... and a marked address on lo, which none of ours ever is.
  user_journal.Append("applied", pyjson::Decode(Alias("lo", "10.20.0.5")).AsObject(), "x", nullptr);
  RunCommandChecked("chown -R 65534 '" + network + "' && chmod 0700 '" + network + "' '" +
                    requests + "'");
  // Marked like ours, but not in the journal; and marked like ours on lo.
  RunCommandChecked("ip addr add 10.88.0.7/24 dev card1 preferred_lft 0");
  RunCommandChecked("ip addr add 10.20.0.5/16 dev lo preferred_lft 0");
  // Another user's folder (root's) and the odd request files.
  const std::string others = dir_ / "root/network/requests";
  std::filesystem::create_directories(others);
  mkfifo((requests + "/apply-fifo.json").c_str(), 0600);
  const std::set<std::string> before = Addresses();

  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    RunCommandChecked("chown 65534 '" + path + "'");
  };
  const std::string no_card = "may only go on the Trevalinor Lab card";
  const std::string not_ours = "was not put there by Trevalinor";
  const std::string unusable = "cannot be used for the lab network";
  const std::string on_lo = "never changes the addresses of the loopback card 'lo'";
  const struct {
    std::string what;
    std::string request;  // the text, or "" for a file that is there already
    std::string name;     // in the user's requests folder, unless a full path
    int status;
    std::string said;
  } cases[] = {
      {"the card's own address off", Items("remove", Alias("card1", "192.168.77.10")), "a1.json", 0,
       not_ours},
      {"a marked address the journal does not hold off",
       Items("remove", Alias("card1", "10.88.0.7")), "a2.json", 0, not_ours},
      {"an address on lo", Items("apply", Alias("lo", "10.66.0.1")), "a3.json", 0, no_card},
      {"an approval's marked address off lo", Items("remove", Approval("lo", "10.20.0.5", 16)),
       "a9.json", 0, on_lo},
      {"our marked address off lo", Items("remove", Alias("lo", "10.20.0.5")), "a10.json", 0,
       on_lo},
      {"an approval on lo", Items("apply", Approval("lo", "10.66.0.1", 16)), "a11.json", 0, on_lo},
      {"8.8.8.8 on a card without its approval", Items("apply", Alias("card1", "8.8.8.8")),
       "a4.json", 0, no_card},
      {"255.255.255.255", Items("apply", Alias("card0", "255.255.255.255")), "a5.json", 2,
       unusable},
      {"0.1.2.3", Items("apply", Alias("card0", "0.1.2.3")), "a6.json", 2, unusable},
      {"240.0.0.1", Items("apply", Alias("card0", "240.0.0.1")), "a7.json", 2, unusable},
      {"another user's folder", Items("apply", Alias("card0", "10.77.0.5")),
       others + "/apply-1.json", 1, ""},
      {"a linked result name", Items("apply", Alias("card0", "10.77.0.5")), "a8.json", 1, ""},
      {"a FIFO", "", "apply-fifo.json", 1, ""},
      {"a device", "", "/dev/zero", 1, ""},
  };
  for (const auto& c : cases) {
    const std::string path = c.name[0] == '/' ? c.name : requests + "/" + c.name;
    std::string hash = store::fileio::Sha256Hex(c.request);
    if (!c.request.empty()) write(path, c.request);
    if (c.what == "a linked result name") {
      std::filesystem::create_symlink(dir_ / "planted", netcfg::WithSuffix(path, ".result.json"));
    }
    const HelperRun r = RunAt(path, hash, kIED, user);
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.what << ": " << r.result;
    if (c.status == 1) {
      EXPECT_FALSE(std::filesystem::exists(netcfg::WithSuffix(path, ".result.json"))) << c.what;
    } else {
      EXPECT_NE(r.result.find(c.said), std::string::npos) << c.what << ": " << r.result;
    }
    EXPECT_EQ(r.result.find("\"ok\": true"), std::string::npos) << c.what << ": " << r.result;
    EXPECT_EQ(Addresses(), before) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "planted"));
  // No approval was stored for lo either.
  EXPECT_EQ(labnet::ParamStore(labnet::kParamDir)
                .Approved()
                .count(labnet::ParamStore::Key(capture::AdapterId("lo"), "10.66.0.1")),
            0u);
  RunCommandChecked("ip addr del 10.88.0.7/24 dev card1 && ip addr del 10.20.0.5/16 dev lo");
}

TEST(HelperPeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nft"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /var/lib "
                  "&& ip link add t0 type veth peer name t1 && nft list tables' >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "network namespaces with veth links and nft are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  // The namespace's own /sys (the lab card is told by it) and lab-network parameters.
  const std::string out = RunCommand(
      std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none "
                  "/var/lib && ") +
          kInNamespace + "=1 \"$0\" --gtest_filter=HelperInNamespace.*' '" + self + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 4 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace helper_peer_test
