#include "app/network_provider.h"

#include <gtest/gtest.h>

#include "netcfg/test_fakes.h"
#include "platform/paths.h"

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
  EXPECT_NE(dynamic_cast<netcfg::ARPProber*>(s->probe.get()), nullptr);
  ASSERT_NE(s->elevator, nullptr);
  EXPECT_TRUE(s->rules && s->snmp_rules && s->firewall && s->dhcp && s->new_id);
  EXPECT_EQ(s->new_id().size(), 32u);
  EXPECT_EQ(s->snmp, nullptr);
  EXPECT_FALSE(s->real_cards);

  options.app_executable.clear();  // the running program
  EXPECT_EQ(MakeNetworkService(options, &projects)->executable, platform::ExecutablePath());
}

}  // namespace
}  // namespace app
