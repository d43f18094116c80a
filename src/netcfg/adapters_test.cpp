#include "netcfg/adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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
    Write(net / "eth0/ifindex", "2");
    Write(net / "eth0/address", "00:15:5d:01:02:0a");
    Write(net / "eth0/speed", "1000");
    Write(net / "eth0/carrier", "1");
    fs::create_directories(root / "drivers/e1000e");
    fs::create_directories(net / "eth0/device");
    fs::create_symlink(root / "drivers/e1000e", net / "eth0/device/driver");
    Write(net / "wlan0/flags", "0x1003");
    Write(net / "wlan0/carrier", "0");
    Write(net / "wlan0/ifindex", "3");
    Write(net / "wlan0/address", "a4:c3:f0:85:ac:2d");
    Write(net / "wlan0/speed", "-1");
    fs::create_directories(net / "wlan0/wireless");
    fs::create_directories(net / "wlan0/device");
    Write(net / "br0/flags", "0x1002");
    Write(net / "br0/uevent", "DEVTYPE=bridge\nINTERFACE=br0");
    Write(net / "br0/ifindex", "4");
    Write(net / "br0/address", "02:42:ac:11:00:01");
    Write(net / "wg0/flags", "0x91");
    Write(net / "wg0/uevent", "DEVTYPE=wireguard");
    Write(net / "wg0/ifindex", "five");
    Write(net / "wg0/address", "");
    Write(net / "bnep0/flags", "0x1003");
    Write(net / "bnep0/ifindex", "6");
    Write(net / "bnep0/speed", "10");
    Write(net / "lo/flags", "0x9");
    Write(root / "route",
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t0000FFFF\t0\t0\t0");
  }
  void TearDown() override { fs::remove_all(root); }
};

// The addresses as the kernel lists them: interleaved between interfaces, one of an index no
// adapter has, one a lease and the others permanent.
std::vector<platform::InterfaceAddress> FakeAddresses() {
  return {{2, "192.168.2.10", 24, true},
          {3, "10.0.0.5", 16, false},
          {9, "172.16.0.1", 12, true},
          {2, "192.168.2.11", 32, false}};
}

TEST_F(NetcfgAdapters, AdaptersKindsStatusAndDefaultRoute) {
  pyjson::ListPtr adapters =
      Adapters((root / "net").string(), (root / "route").string(), FakeAddresses);
  std::string out;
  for (const pyjson::Value& a : *adapters) out += pyjson::Compact(a) + "\n";
  EXPECT_EQ(
      out,
      R"({"guid":"{65746830-0000-0000-0000-000000000000}","name":"eth0","description":"e1000e","status":"Up","index":2,"mac":"00-15-5D-01-02-0A","speed":"1 Gbps","kind":"ethernet","default_route":true,"addresses":[{"ip":"192.168.2.10","prefix":24,"skip_as_source":false,"origin":"Manual"},{"ip":"192.168.2.11","prefix":32,"skip_as_source":false,"origin":"Dhcp"}]}
{"guid":"{776C616E-3000-0000-0000-000000000000}","name":"wlan0","description":"wlan0","status":"Disconnected","index":3,"mac":"A4-C3-F0-85-AC-2D","speed":"0 bps","kind":"wifi","default_route":false,"addresses":[{"ip":"10.0.0.5","prefix":16,"skip_as_source":false,"origin":"Dhcp"}]}
{"guid":"{62723000-0000-0000-0000-000000000000}","name":"br0","description":"br0","status":"Down","index":4,"mac":"02-42-AC-11-00-01","speed":"0 bps","kind":"virtual","default_route":false,"addresses":[]}
{"guid":"{77673000-0000-0000-0000-000000000000}","name":"wg0","description":"wg0","status":"Disconnected","index":null,"mac":"","speed":"0 bps","kind":"vpn","default_route":false,"addresses":[]}
{"guid":"{626E6570-3000-0000-0000-000000000000}","name":"bnep0","description":"bnep0","status":"Disconnected","index":6,"mac":"","speed":"10 Mbps","kind":"bluetooth","default_route":false,"addresses":[]}
)");
}

TEST_F(NetcfgAdapters, AddressSourceFailureIsNotAnEmptyList) {
  const AddressSource broken = []() -> std::vector<platform::InterfaceAddress> {
    throw std::runtime_error("no table");
  };
  EXPECT_THROW(Adapters((root / "net").string(), (root / "route").string(), broken),
               std::runtime_error);
}

TEST_F(NetcfgAdapters, AliasLabCardAndAddressQueries) {
  const fs::path net = root / "net";
  Write(net / "eth0/ifalias", "Plant LAN");
  Write(net / "trevalinor-lab/flags", "0x1003");
  Write(net / "trevalinor-lab/ifindex", "9");
  Write(net / "trevalinor-lab/ifalias", kLabCardAlias);
  auto addresses = [] {
    std::vector<platform::InterfaceAddress> all = FakeAddresses();
    all[0].deprecated = true;
    return all;
  };
  const std::vector<Adapter> list =
      Normalize(pyjson::Value(Adapters(net.string(), (root / "route").string(), addresses)));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].name, "Plant LAN");
  EXPECT_TRUE(list[0].addresses[0].skip_as_source);
  EXPECT_EQ(list[2].name, "Trevalinor Lab");
  EXPECT_EQ(list[2].kind, "virtual_lab");
  EXPECT_EQ(list[2].IPs(), (std::set<std::string>{"172.16.0.1"}));

  const std::string eth0 = "{65746830-0000-0000-0000-000000000000}";
  EXPECT_EQ(AddressesOn(eth0, FakeAddresses, net.string()),
            (std::set<std::string>{"192.168.2.10", "192.168.2.11"}));
  EXPECT_EQ(AddressesOn("{776c616e-3000-0000-0000-000000000000}", FakeAddresses, net.string()),
            (std::set<std::string>{"10.0.0.5"}));  // wlan0, its identifier in lower case
  EXPECT_TRUE(AddressesOn("{00}", FakeAddresses, net.string()).empty());
  EXPECT_TRUE(DHCPEnabled(eth0, FakeAddresses, net.string()));  // .11 holds a lease
  EXPECT_FALSE(DHCPEnabled("{00}", FakeAddresses, net.string()));
  EXPECT_TRUE(HasAddress("10.0.0.5", FakeAddresses));
  EXPECT_FALSE(HasAddress("10.0.0.50", FakeAddresses));
  EXPECT_FALSE(HasAddress("10.0.0", FakeAddresses));
}

TEST(NetcfgNormalize, RawObjectsOfAnyShape) {
  const std::vector<Adapter> list = NormalizeJSON(R"([1,
    {"guid": "abc", "name": 5, "mac": null, "index": "3", "description": "TAP-Windows Adapter V9",
     "addresses": [{"ip": "10.0.0.1", "prefix": 8.0, "skip_as_source": 1}, 7]},
    {"guid": "{abc}", "name": "b", "index": 2, "description": "Realtek PCIe GbE Family Controller",
     "status": "Up", "default_route": true},
    {"name": "A", "description": "Realtek", "status": "Up"},
    {"name": "wifi", "description": "Intel(R) Wi-Fi 6 AX201 160MHz", "status": "Up"}])");
  std::vector<std::string> rows;
  for (const Adapter& a : list) {
    rows.push_back(a.guid + " " + a.name + " " + a.kind + " " +
                   (a.index ? std::to_string(*a.index) : "-"));
  }
  // Ethernet first, the one without a default route before the one with it; "A" before "b".
  EXPECT_EQ(rows, (std::vector<std::string>{"{} A ethernet -", "{ABC} b ethernet 2",
                                            "{} wifi wifi -", "{ABC} 5 vpn -"}));
  EXPECT_EQ(list[3].mac, "None");
  ASSERT_EQ(list[3].addresses.size(), 1u);
  EXPECT_EQ(list[3].addresses[0].prefix, 0);
  EXPECT_TRUE(list[3].addresses[0].skip_as_source);
  EXPECT_EQ(pyjson::Compact(pyjson::Value(list[3].Object())),
            R"({"guid":"{ABC}","name":"5","description":"TAP-Windows Adapter V9","status":"",)"
            R"("index":null,"mac":"None","speed":"","kind":"vpn","default_route":false,)"
            R"("addresses":[{"ip":"10.0.0.1","prefix":0,"skip_as_source":true,"origin":""}]})");
  EXPECT_TRUE(NormalizeJSON("").empty());
  EXPECT_EQ(NormalizeJSON(R"({"name": "one"})").size(), 1u);
  EXPECT_THROW(NormalizeJSON("{"), pyjson::Error);
}

TEST(NetcfgNormalize, KindsFromDescriptions) {
  const struct {
    const char* description;
    const char* name;
    const char* kind;
  } cases[] = {{"Microsoft KM-TEST Loopback Adapter", "", "virtual_lab"},
               {"Hyper-V Virtual Ethernet Adapter", "", "virtual"},
               {"", "vEthernet (WSL)", "virtual"},
               {"VMware Virtual Ethernet Adapter for VMnet1", "", "virtual"},
               {"Bluetooth Device (Personal Area Network)", "", "bluetooth"},
               {"Realtek PCIe GbE Family Controller", "", "ethernet"}};
  for (const auto& c : cases)
    EXPECT_EQ(AdapterKind(c.description, c.name), c.kind) << c.description;
  EXPECT_FALSE(IsListed(131, "x"));
  EXPECT_FALSE(IsListed(24, "x"));
  EXPECT_FALSE(IsListed(6, "WAN Miniport (IP)"));
  EXPECT_TRUE(IsListed(6, "Microsoft KM-TEST Loopback Adapter"));
}

TEST(NetcfgWords, SpeedWords) {
  struct Case {
    uint64_t bps;
    const char* words;
  };
  const Case cases[] = {
      {0, "0 bps"},
      {1, "1 bps"},
      {999, "999 bps"},
      {1000, "1 Kbps"},
      {1500000, "1.5 Mbps"},
      {100000000, "100 Mbps"},
      {866700000, "866.7 Mbps"},
      {999999999, "1000 Mbps"},  // six significant digits round up within the unit
      {1000000000, "1 Gbps"},
      {1234567890, "1.23457 Gbps"},
      {10000000000, "10 Gbps"},
      {999999999999999, "1e+06 Gbps"},
      {2000000000000000, "2e+06 Gbps"},
      {(uint64_t{1} << 63) - 1, "9.22337e+09 Gbps"},
      {uint64_t{1} << 63, "0 bps"},
      {UINT64_MAX, "0 bps"},  // the "unknown" value
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedWords(c.bps), c.words) << c.bps;
}

TEST(NetcfgWords, MACWords) {
  const std::array<uint8_t, 8> bytes = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x0A, 0xFE, 0x80};
  EXPECT_EQ(MACWords(6, bytes), "00-15-5D-01-02-0A");
  EXPECT_EQ(MACWords(0, bytes), "");
  EXPECT_EQ(MACWords(1, bytes), "00");
  EXPECT_EQ(MACWords(8, bytes), "00-15-5D-01-02-0A-FE-80");
  EXPECT_EQ(MACWords(20, bytes), "00-15-5D-01-02-0A-FE-80");  // longer addresses are cut to 8
}

TEST(NetcfgNpcap, StatusNamesTheLibrary) {
  pyjson::ObjectPtr s = NpcapStatus();
  EXPECT_EQ(s->Keys(), (std::vector<std::string>{"installed", "path", "download", "message"}));
  const pyjson::Value* installed = s->Find("installed");
  ASSERT_TRUE(installed && installed->IsBool());
  if (!installed->AsBool()) {
    EXPECT_EQ(s->Find("message")->AsString(),
              "libpcap isn't installed, so GOOSE can't leave this PC.");
  } else {
    EXPECT_NE(s->Find("message")->AsString().find("tavrin_goose"), std::string::npos);
  }
}

}  // namespace
}  // namespace netcfg
