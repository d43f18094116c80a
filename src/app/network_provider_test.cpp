/*
 * Checks what MakeNetworkService fills in from Options by reading the fields of the service it
 * returns, without running a set-up. The first test uses made-up paths and asserts the wiring; the
 * second needs a real temporary data folder, because it writes a damaged journal there and reads
 * it back. In both, the fake project section is declared before the service, which keeps a plain
 * pointer to it and so has to be destroyed first.
 */
#include "app/network_provider.h"

#include <gtest/gtest.h>

#include <fstream>

#include "netcfg/test_fakes.h"
#include "platform/paths.h"
#include "platform/test_util.h"

namespace app {
namespace {

TEST(NetworkProviderTest, WiresTheServiceFromTheOptions) {
  Options options;
  options.data_dir = "/data";
  options.native_dir = "/opt/t/native";
  options.app_executable = "/opt/t/trevalinor";
  netcfg::testing::FakeProjects projects;
  const std::unique_ptr<netcfg::NetworkService> s = MakeNetworkService(options, &projects);
  EXPECT_EQ(s->projects, &projects);
  EXPECT_EQ(s->directory, "/data");
  EXPECT_EQ(s->program, "/opt/t/native/tavrin_ied");
  EXPECT_EQ(s->executable, "/opt/t/trevalinor");
  // The cast of a null probe also gives null, so this covers both a missing prober and one of
  // another type.
  EXPECT_NE(dynamic_cast<netcfg::ARPProber*>(s->probe.get()), nullptr);
  ASSERT_NE(s->elevator, nullptr);
  EXPECT_TRUE(s->rules && s->snmp_rules && s->firewall && s->dhcp && s->new_id);
  EXPECT_EQ(s->new_id().size(), 32u);
  EXPECT_EQ(s->snmp, nullptr);
  EXPECT_FALSE(s->real_cards);

  options.app_executable.clear();  // the running program
  EXPECT_EQ(MakeNetworkService(options, &projects)->executable, platform::ExecutablePath());
}

TEST(NetworkProviderTest, TheJournalTellsTheEngineLogOfATornRecord) {
  platform::testing::TempFolder dir;
  Options options;
  options.data_dir = dir.path();
  std::vector<std::string> logged;
  options.logf = [&logged](const std::string& m) { logged.push_back(m); };
  netcfg::testing::FakeProjects projects;
  const std::unique_ptr<netcfg::NetworkService> s = MakeNetworkService(options, &projects);
  ASSERT_NE(s->journal, nullptr);
  EXPECT_EQ(&s->ChangeJournal(), s->journal.get());
  const std::string path = dir / "network/journal.jsonl";
  EXPECT_EQ(s->journal->Path(), path);
  std::filesystem::create_directories(dir / "network");
  // The stream is a temporary, so the half record is flushed and closed before Records() opens the
  // file.
  std::ofstream(path, std::ios::binary) << "{\"event\": \"appl";  // a crash mid-append
  EXPECT_TRUE(s->journal->Records().empty());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cut short by a crash"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace app
