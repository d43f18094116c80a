#include "labnet/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/test_util.h"

namespace labnet {
namespace {

// systemctl as a script: answers `show` with the given properties and records every call.
class FakeSystemctl final : public platform::Executor {
 public:
  platform::Output Run(const platform::Command& c) override {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    platform::Output out;
    if (c.argv.size() > 1 && c.argv[1] == "show") out.stdout_text = show;
    out.exit_code = fail ? 1 : 0;
    if (fail) out.stderr_text = "Failed to start trevalinor-labnet.service: Unit not found.\n";
    return out;
  }
  std::string show;
  bool fail = false;
  std::vector<std::string> calls;
};

TEST(LabnetManager, SystemdStateAndUnit) {
  platform::testing::TempFolder dir;
  Layout l;
  l.unit_dir = dir / "units";
  FakeSystemctl systemctl;
  auto m = SystemdManager(l, &systemctl);
  systemctl.show = "LoadState=loaded\nActiveState=active\nMainPID=4321\n";
  EXPECT_TRUE(m->Query().installed);
  EXPECT_TRUE(m->Query().running);
  EXPECT_EQ(m->MainPID(), 4321u);
  systemctl.show = "LoadState=not-found\nActiveState=inactive\nMainPID=0\n";
  EXPECT_FALSE(m->Query().installed);
  EXPECT_EQ(m->MainPID(), 0u);
  EXPECT_EQ(systemctl.calls.back(),
            "systemctl show -p LoadState,ActiveState,MainPID trevalinor-labnet.service");

  systemctl.calls.clear();
  m->Install("/usr/local/lib/trevalinor/LabNetwork/trevalinor_labsvc");
  const std::string unit = platform::testing::ReadFile(l.Unit());
  for (const char* line :
       {"ExecStart=/usr/local/lib/trevalinor/LabNetwork/trevalinor_labsvc service\n",
        "Restart=on-failure\n", "RestartSec=1\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(systemctl.calls,
            (std::vector<std::string>{"systemctl daemon-reload",
                                      "systemctl enable trevalinor-labnet.service"}));
  systemctl.fail = true;
  try {
    m->Start();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to start trevalinor-labnet.service: Unit not found.");
  }
  EXPECT_FALSE(m->Query().installed);  // a manager that cannot be asked
  EXPECT_THROW(m->MainPID(), std::system_error);
}

TEST(LabnetManager, PIDFileCountsOnlyARootFileNamingTheService) {
  platform::testing::TempFolder dir;
  Layout l;
  l.run_dir = dir / "run";
  l.program_dir = dir / "lib";
  std::filesystem::create_directories(l.run_dir);
  std::filesystem::create_directories(l.program_dir);
  auto m = PIDFileManager(l);
  EXPECT_EQ(m->MainPID(), 0u);  // no pidfile
  EXPECT_FALSE(m->Query().installed);
  std::ofstream(l.Program()) << "x";
  EXPECT_TRUE(m->Query().installed);
  EXPECT_FALSE(m->Query().running);
  // This test's own process is alive but is not the service: its command line differs.
  std::ofstream(l.PIDFile()) << getpid() << "\n";
  EXPECT_EQ(m->MainPID(), 0u);
  std::ofstream(l.PIDFile()) << "garbage\n";
  EXPECT_EQ(m->MainPID(), 0u);
}

}  // namespace
}  // namespace labnet
