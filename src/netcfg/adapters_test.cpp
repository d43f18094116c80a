#include "netcfg/adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace netcfg {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A /sys/class/net look-alike: a wired and a wireless device, a bridge, a tunnel of each VPN
// and Bluetooth kind, and lo. Listed by kind, whatever their names.
struct NetcfgAdapters : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("netcfg_test_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::path net = root / "net";
    Write(net / "eth0/flags", "0x1003");
    Write(net / "eth0/carrier", "1");
    fs::create_directories(root / "drivers/e1000e");
    fs::create_directories(net / "eth0/device");
    fs::create_symlink(root / "drivers/e1000e", net / "eth0/device/driver");
    Write(net / "wlan0/flags", "0x1003");
    Write(net / "wlan0/carrier", "0");
    fs::create_directories(net / "wlan0/wireless");
    fs::create_directories(net / "wlan0/device");
    Write(net / "br0/flags", "0x1002");
    Write(net / "br0/uevent", "DEVTYPE=bridge\nINTERFACE=br0");
    Write(net / "wg0/flags", "0x91");
    Write(net / "wg0/uevent", "DEVTYPE=wireguard");
    Write(net / "bnep0/flags", "0x1003");
    Write(net / "lo/flags", "0x9");
    Write(root / "route",
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t0000FFFF\t0\t0\t0");
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(NetcfgAdapters, AdaptersKindsStatusAndDefaultRoute) {
  pyjson::ListPtr adapters = Adapters((root / "net").string(), (root / "route").string());
  std::string out;
  for (const pyjson::Value& a : *adapters) out += pyjson::Compact(a) + "\n";
  EXPECT_EQ(out,
            R"({"guid":"{65746830-0000-0000-0000-000000000000}","name":"eth0","description":"e1000e","status":"Up","kind":"ethernet","default_route":true}
{"guid":"{776C616E-3000-0000-0000-000000000000}","name":"wlan0","description":"wlan0","status":"Disconnected","kind":"wifi","default_route":false}
{"guid":"{62723000-0000-0000-0000-000000000000}","name":"br0","description":"br0","status":"Down","kind":"virtual","default_route":false}
{"guid":"{77673000-0000-0000-0000-000000000000}","name":"wg0","description":"wg0","status":"Disconnected","kind":"vpn","default_route":false}
{"guid":"{626E6570-3000-0000-0000-000000000000}","name":"bnep0","description":"bnep0","status":"Disconnected","kind":"bluetooth","default_route":false}
)");
}

TEST(NetcfgNpcap, StatusNamesTheLibrary) {
  pyjson::ObjectPtr s = NpcapStatus();
  EXPECT_EQ(s->Keys(), (std::vector<std::string>{"installed", "path", "download", "message"}));
  const pyjson::Value* installed = s->Find("installed");
  ASSERT_TRUE(installed && installed->IsBool());
  if (!installed->AsBool()) {
    EXPECT_EQ(s->Find("message")->AsString(), "libpcap isn't installed, so GOOSE can't leave this PC.");
  } else {
    EXPECT_NE(s->Find("message")->AsString().find("tavrin_goose"), std::string::npos);
  }
}

}  // namespace
}  // namespace netcfg
