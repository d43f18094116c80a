#include "capture/adapter_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace capture {
namespace {

TEST(AdapterId, IsTheZeroPaddedNameInBracedGroups) {
  const std::pair<std::string, std::string> cases[] = {
      {"eth0", "{65746830-0000-0000-0000-000000000000}"},
      {"", "{00000000-0000-0000-0000-000000000000}"},
      {"veth-goose-a", "{76657468-2D67-6F6F-7365-2D6100000000}"},
      {"abcdefghijklmno", "{61626364-6566-6768-696A-6B6C6D6E6F00}"},
      // A name longer than an interface name can be is cut to 15 bytes.
      {"abcdefghijklmnopq", "{61626364-6566-6768-696A-6B6C6D6E6F00}"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(AdapterId(name), id) << name;
    EXPECT_TRUE(IsAdapterId(id));
  }
}

TEST(AdapterId, RecognisesOnlyTheBracedForm) {
  EXPECT_TRUE(IsAdapterId("{65746830-0000-0000-0000-00000000abcd}"));
  for (const char* text :
       {"", "eth0", "any", "65746830-0000-0000-0000-000000000000",
        "{65746830-0000-0000-0000-000000000000", "{65746830-0000-0000-0000-00000000000G}",
        "{657468300-000-0000-0000-000000000000}", "{65746830-0000-0000-0000-000000000000}x",
        "\\Device\\NPF_{x}"}) {
    EXPECT_FALSE(IsAdapterId(text)) << text;
  }
}

class FakeSysClassNet : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("capture_net_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    Add("lo", 772);
    Add("eth1", 1);
    Add("veth0", 1);
    Add("wg0", 65534);
    std::filesystem::create_directories(dir_ / "broken");  // no type file
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Add(const std::string& name, int type) {
    std::filesystem::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "type") << type << "\n";
  }
  std::filesystem::path dir_;
};

TEST_F(FakeSysClassNet, FindsOnlyEthernetInterfacesByTheirIdentifier) {
  EXPECT_EQ(EthernetInterfaces(dir_), (std::vector<std::string>{"eth1", "veth0"}));
  EXPECT_EQ(FindEthernetInterface(AdapterId("veth0"), dir_), "veth0");
  std::string lower = AdapterId("eth1");
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(FindEthernetInterface(lower, dir_), "eth1");
  EXPECT_EQ(FindEthernetInterface(AdapterId("lo"), dir_), std::nullopt);
  EXPECT_EQ(FindEthernetInterface(AdapterId("wg0"), dir_), std::nullopt);
  EXPECT_EQ(FindEthernetInterface("eth1", dir_), std::nullopt);
  EXPECT_EQ(FindEthernetInterface("any", dir_), std::nullopt);
  EXPECT_EQ(FindEthernetInterface(AdapterId("eth2"), dir_), std::nullopt);
  EXPECT_TRUE(EthernetInterfaces((dir_ / "missing").string()).empty());
}

}  // namespace
}  // namespace capture
