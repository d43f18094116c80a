#include "labnet/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "labnet/firewall_cleanup.h"
#include "labnet/params.h"
#include "platform/test_util.h"
#include "store/fileio/fileio.h"

namespace labnet {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;

class FakeManager final : public ServiceManager {
 public:
  State Query() override { return {installed, running}; }
  uint32_t MainPID() override { return running ? 1 : 0; }
  void Install(const std::string& program) override {
    log.push_back("install " + program);
    installed = true;
  }
  void Start() override {
    log.push_back("start");
    if (!installed) throw std::runtime_error("not installed");
    running = true;
  }
  void Stop(std::chrono::milliseconds) override {
    log.push_back("stop");
    running = false;
  }
  void Remove() override {
    log.push_back("remove");
    installed = running = false;
  }
  bool installed = false, running = false;
  std::vector<std::string> log;
};

// `ip` as the card operations use it, acting on a folder that stands for /sys/class/net.
class FakeIP final : public platform::Executor {
 public:
  explicit FakeIP(std::string sys) : sys_(std::move(sys)) {}
  platform::Output Run(const platform::Command& c) override {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    log.push_back(line);
    if (c.argv.size() >= 4 && c.argv[1] == "link" && c.argv[2] == "add") {
      fs::create_directories(sys_ + "/" + c.argv[4] + "/bridge");
      fs::create_directories(sys_ + "/" + c.argv[4] + "/brif");
    } else if (c.argv.size() >= 5 && c.argv[1] == "link" && c.argv[2] == "del") {
      fs::remove_all(sys_ + "/" + c.argv[4]);
    }
    return {};
  }
  std::vector<std::string> log;

 private:
  std::string sys_;
};

class LabnetInstallerTest : public ::testing::Test {
 protected:
  LabnetInstallerTest() : ip_(dir_ / "sys") {
    fs::create_directories(dir_ / "sys");
    fs::create_directories(dir_ / "ipv6/trevalinor-lab");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "user");
    chmod((dir_ / "user").c_str(), 0700);
    std::ofstream(dir_ / "bin/trevalinor_labsvc") << "the service program";
    o_.layout.run_dir = dir_ / "run";
    o_.layout.program_dir = dir_ / "lib/LabNetwork";
    o_.layout.param_dir = dir_ / "params";
    o_.card.executor = &ip_;
    o_.card.sys_class_net = dir_ / "sys";
    o_.card.ipv6_conf = dir_ / "ipv6";
    o_.manager = &manager_;
    o_.self = dir_ / "bin/trevalinor_labnet";
    o_.digest = store::fileio::Sha256Hex("the service program");
    o_.uid = static_cast<long>(geteuid());
    o_.state_wait = std::chrono::milliseconds(300);
    o_.copy_pause = std::chrono::milliseconds(1);
  }
  int Run(std::vector<std::string> args) { return RunInstaller(args, o_); }
  std::string Result() { return ReadFile(dir_ / "user/result.json"); }

  platform::testing::TempFolder dir_;
  FakeIP ip_;
  FakeManager manager_;
  InstallerOptions o_;
};

TEST_F(LabnetInstallerTest, CommandLineShapes) {
  const std::string file = dir_ / "user/result.json";
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"install"},
      {"install", "--result", ""},
      {"start", "--result", file, "--data", dir_ / "data"},
      {"firewall", "--result", file},
      {"firewall", "--result", file, "--data", ""},
      {"Install", "--Result", file},
  };
  for (const auto& args : wrong) {
    EXPECT_EQ(Run(args), 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(fs::exists(file)) << ::testing::PrintToString(args);
  }
  // An unknown word of the right shape: the first outcome stays.
  EXPECT_EQ(Run({"reinstall", "--result", file}), 2);
  EXPECT_EQ(Result(),
            "{\"ok\":false,\"message\":\"The lab network program started but did not finish.\"}");
  EXPECT_EQ(Run({"start", "--result", dir_ / "missing/result.json"}), 3);
  // A folder others may write in is never written by the elevated program.
  fs::create_directories(dir_ / "shared");
  chmod((dir_ / "shared").c_str(), 0777);
  EXPECT_EQ(Run({"start", "--result", dir_ / "shared/result.json"}), 3);
  EXPECT_FALSE(fs::exists(dir_ / "shared/result.json"));
}

TEST_F(LabnetInstallerTest, InstallAgainAndUninstall) {
  const std::string file = dir_ / "user/result.json";
  const std::string program = o_.layout.Program();
  ASSERT_EQ(Run({"install", "--result", file}), 0);
  const std::string card = "{74726576-616C-696E-6F72-2D6C61620000}";
  EXPECT_EQ(Result(),
            "{\"ok\":true,\"message\":\"The lab network card is ready.\","
            "\"installed\":{\"card\":\"" +
                card +
                "\",\"created\":true,"
                "\"program\":\"" +
                program + "\"}}");
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(program), "the service program");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ParamStore(o_.layout.param_dir).CardGUID(), card);
  EXPECT_EQ(ParamStore(o_.layout.param_dir).OwnerUID(), static_cast<uint32_t>(geteuid()));
  EXPECT_EQ(ReadFile(dir_ / "ipv6/trevalinor-lab/disable_ipv6"), "1\n");
  EXPECT_EQ(ip_.log,
            (std::vector<std::string>{"ip link add name trevalinor-lab type bridge",
                                      "ip link set dev trevalinor-lab alias Trevalinor Lab",
                                      "ip link set dev trevalinor-lab up"}));
  EXPECT_EQ(manager_.log, (std::vector<std::string>{"install " + program, "start"}));

  // Again: the card is found, the service stopped around the copy and started again.
  ip_.log.clear();
  manager_.log.clear();
  ASSERT_EQ(Run({"install", "--result", file}), 0);
  EXPECT_NE(Result().find("\"created\":false"), std::string::npos);
  EXPECT_EQ(ip_.log.size(), 2u);
  EXPECT_EQ(manager_.log, (std::vector<std::string>{"stop", "install " + program, "start"}));

  // A service program other than the one this installer was built with is never copied; the
  // old service runs again.
  std::ofstream(dir_ / "bin/trevalinor_labsvc") << "something else";
  manager_.log.clear();
  EXPECT_EQ(Run({"install", "--result", file}), 1);
  EXPECT_NE(Result().find("the service program could not be copied: "), std::string::npos);
  EXPECT_NE(Result().find("\"installed\":{\"card\":\"" + card), std::string::npos);
  EXPECT_EQ(manager_.log, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(ReadFile(program), "the service program");

  ip_.log.clear();
  ASSERT_EQ(Run({"uninstall", "--result", file}), 0);
  EXPECT_EQ(Result(),
            "{\"ok\":true,\"message\":\"The lab network card and its service were "
            "removed.\"}");
  EXPECT_FALSE(fs::exists(o_.layout.program_dir));
  EXPECT_EQ(ip_.log, std::vector<std::string>{"ip link del dev trevalinor-lab"});
  EXPECT_FALSE(manager_.installed);
}

TEST_F(LabnetInstallerTest, ABridgeWithPortsIsNeitherTakenNorRemoved) {
  fs::create_directories(dir_ / "sys/trevalinor-lab/bridge");
  fs::create_directories(dir_ / "sys/trevalinor-lab/brif/eth0");
  const std::string file = dir_ / "user/result.json";
  ParamStore(o_.layout.param_dir).SetCardGUID("{74726576-616C-696E-6F72-2D6C61620000}");
  EXPECT_EQ(Run({"uninstall", "--result", file}), 1);
  EXPECT_NE(Result().find("that adapter is not a loopback card; it was not removed"),
            std::string::npos);
  EXPECT_TRUE(ip_.log.empty());
}

TEST_F(LabnetInstallerTest, StartNeedsTheService) {
  const std::string file = dir_ / "user/result.json";
  EXPECT_EQ(Run({"start", "--result", file}), 1);
  EXPECT_NE(Result().find("the Trevalinor network service is not installed"), std::string::npos);
  manager_.installed = manager_.running = true;  // already running: a start succeeds
  EXPECT_EQ(Run({"start", "--result", file}), 0);
  EXPECT_EQ(Result(),
            "{\"ok\":true,\"message\":\"The Trevalinor network service is running again.\"}");
  fs::remove(dir_ / "bin/trevalinor_labsvc");
  EXPECT_EQ(Run({"install", "--result", file}), 1);
  EXPECT_EQ(Result(),
            "{\"ok\":false,\"message\":\"The lab network service program "
            "(trevalinor_labsvc) is missing from this installation. Reinstall "
            "Trevalinor.\"}");
}

TEST_F(LabnetInstallerTest, FirewallCleanUpWithNothingRecorded) {
  const std::string data = dir_ / "data";
  fs::create_directories(data);
  const Outcome out = FirewallOutcome(data, geteuid(), dir_ / "bin/tavrin_ied", o_.self);
  EXPECT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message, "Trevalinor had no firewall changes left to undo.");
  // For another user the same folder is refused, before anything in it is looked at.
  const Outcome other = FirewallOutcome(data, geteuid() + 1, dir_ / "bin/tavrin_ied", o_.self);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.message,
            "Trevalinor did not touch its record of firewall changes: the data folder is not the "
            "folder of the user who asked; nothing was changed");
}

TEST_F(LabnetInstallerTest, WhatRootMadeInTheNetworkFolderGoesToItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  const std::string data = dir_ / "data";
  const std::string network = data + "/network";
  // Folders the run finds, with a file root left there before, and folders the run makes.
  for (const bool existed : {true, false}) {
    fs::remove_all(data);
    fs::create_directories(data);
    if (existed) {
      fs::create_directories(network + "/requests");
      std::ofstream(network + "/old.json") << "";
      for (const std::string& p : {network, network + "/requests"}) {
        ASSERT_EQ(chown(p.c_str(), 12345, -1), 0);
        chmod(p.c_str(), 0700);
      }
    }
    ASSERT_EQ(chown(data.c_str(), 12345, -1), 0);
    NetworkFolders folders = NetworkFolders::Open(data, 12345);
    EXPECT_EQ(folders.Owner(), 12345u);
    fs::create_directories(network + "/requests");
    std::ofstream(network + "/journal.jsonl") << "";
    std::ofstream(network + "/requests/apply-1.json.journaled") << "";
    fs::create_symlink("/etc/passwd", network + "/link");
    // A second name of a root file outside, made where root's new file was (hard links, where
    // they are not protected, let the owner make it).
    const std::string secret = dir_ / "secret";
    std::ofstream(secret, std::ios::trunc) << "root's";
    ASSERT_EQ(link(secret.c_str(), (network + "/hard").c_str()), 0);
    folders.HandOver();
    struct stat st {};
    for (const std::string& p : {network, network + "/requests", network + "/journal.jsonl",
                                 network + "/requests/apply-1.json.journaled"}) {
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, 12345u) << p;
    }
    if (existed) {
      ASSERT_EQ(stat((network + "/old.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);  // not made by this run
    }
    ASSERT_EQ(stat("/etc/passwd", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // a link is never followed
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // nor a second name given away
    fs::remove(secret);
  }
}

TEST_F(LabnetInstallerTest, TheFirewallCleanUpFollowsNoLinkOutOfTheDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  // Root's own folder outside the data folder, with root's files.
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside + "/requests");
  std::ofstream(outside + "/journal.jsonl") << "";
  std::ofstream(outside + "/requests/apply-1.json") << "{}";
  chmod(outside.c_str(), 0755);
  const std::vector<std::string> paths = {outside, outside + "/journal.jsonl",
                                          outside + "/requests",
                                          outside + "/requests/apply-1.json"};
  auto states = [&] {
    std::vector<std::pair<uid_t, mode_t>> out;
    for (const std::string& p : paths) {
      struct stat st {};
      lstat(p.c_str(), &st);
      out.emplace_back(st.st_uid, st.st_mode);
    }
    return out;
  };
  const auto before = states();
  for (const bool network_link : {true, false}) {
    const std::string data = dir_ / (network_link ? "data-network" : "data-requests");
    fs::create_directories(data);
    ASSERT_EQ(chown(data.c_str(), 12345, -1), 0);
    if (network_link) {
      fs::create_symlink(outside, data + "/network");
    } else {
      fs::create_directories(data + "/network");
      ASSERT_EQ(chown((data + "/network").c_str(), 12345, -1), 0);
      chmod((data + "/network").c_str(), 0700);
      fs::create_symlink(outside + "/requests", data + "/network/requests");
    }
    const Outcome out = FirewallOutcome(data, 12345, dir_ / "bin/tavrin_ied", o_.self);
    EXPECT_FALSE(out.ok) << network_link;
    EXPECT_NE(out.message.find("nothing was changed"), std::string::npos) << out.message;
    EXPECT_EQ(states(), before) << network_link;
  }
}

}  // namespace
}  // namespace labnet
