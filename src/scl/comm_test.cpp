// Station access, addresses and the Communication section.
#include "scl/comm.h"

#include "pyjson/value.h"
#include "scl/test_util.h"

namespace scl {
namespace {

TEST(Comm, IPv4) {
  for (std::string_view ok : {"192.168.1.10", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_EQ(IPv4(ok), ok);
  }
  for (std::string_view bad : {"192.168.001.10", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.-4",
                               " 1.2.3.4", "", "1..2.3", "1.2.3.4 "}) {
    EXPECT_EQ(IPv4(bad), "") << bad;
  }
}

// A GSE element with the given parameters (type=value pairs) and time children.
pyjson::Value Address(std::string_view params, std::string_view extra,
                      std::vector<std::string>& warnings,
                      std::string_view attrs = " ldInst='L' cbName='C'") {
  const Document doc =
      ParseDocument("<SCL><GSE" + std::string(attrs) + "><Address>" + std::string(params) +
                    "</Address>" + std::string(extra) + "</GSE></SCL>");
  pyjson::ObjectPtr a = GseAddress(*doc.root->Find("GSE"), warnings, "P1", "GOOSE");
  return a ? pyjson::Value(a) : pyjson::Value();
}

TEST(Comm, MulticastAddresses) {
  const std::string mac = "<P type='MAC-Address'>01-0c-cd-01-00-01</P>";
  struct Case {
    std::string params;
    std::string expect;  // compact address object, or the warning
  };
  const Case cases[] = {
      {"<P type='APPID'>3001</P>" + mac,
       "{\"ld_inst\":\"L\",\"cb_name\":\"C\",\"mac\":\"01-0C-CD-01-00-01\",\"app_id\":12289,"
       "\"vlan_id\":0,\"vlan_priority\":4,\"min_time\":null,\"max_time\":null}"},
      {"<P type='APPID'>0x3001</P><P type='VLAN-ID'>FFF</P><P type='VLAN-PRIORITY'>7</P>" + mac,
       "\"app_id\":12289,\"vlan_id\":4095,\"vlan_priority\":7"},
      {"<P type='APPID'>1</P><P type='VLAN-ID'>1000</P>" + mac,
       "GOOSE address P1/L/C has APPID, VLAN-ID or VLAN-PRIORITY out of range"},
      {"<P type='APPID'>1</P><P type='VLAN-PRIORITY'>8</P>" + mac,
       "GOOSE address P1/L/C has APPID, VLAN-ID or VLAN-PRIORITY out of range"},
      {"<P type='APPID'>10000</P>" + mac,
       "GOOSE address P1/L/C has APPID, VLAN-ID or VLAN-PRIORITY out of range"},
      {"<P type='APPID'>zz</P>" + mac,
       "GOOSE address P1/L/C has an unreadable APPID, VLAN-ID or VLAN-PRIORITY"},
      {"<P type='APPID'>1</P><P type='MAC-Address'>01:0C:CD:01:00:01</P>",
       "GOOSE address P1/L/C has no valid MAC-Address"},
      {"<P type='APPID'> </P>" + mac,
       "GOOSE address P1/L/C has no APPID, so its block is not published"},
      // A later parameter of one type replaces an earlier one.
      {"<P type='APPID'>zz</P><P type='APPID'>2</P>" + mac, "\"app_id\":2,"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    const pyjson::Value a = Address(c.params, "", warnings);
    const std::string got = a.IsNull() ? warnings.at(0) : pyjson::Compact(a);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.params << " -> " << got;
    EXPECT_EQ(warnings.size(), a.IsNull() ? 1u : 0u);
  }
  std::vector<std::string> warnings;
  Address("", "", warnings, "");
  EXPECT_EQ(warnings.at(0),
            "GOOSE address P1/None/None has no APPID, so its block is not published");
}

TEST(Comm, Milliseconds) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {"4.5", "4"},    {"5.5", "6"},    {" 7 ", "7"}, {"-1", "null"},
      {"abc", "null"}, {"inf", "null"}, {"", "null"}, {"1e20", "100000000000000000000"}};
  for (const Case& c : cases) {
    const Document doc = ParseDocument("<SCL><MinTime>" + c.text + "</MinTime></SCL>");
    EXPECT_EQ(pyjson::Compact(Milliseconds(doc.root->Find("MinTime"))), c.expect) << c.text;
  }
  EXPECT_TRUE(Milliseconds(nullptr).IsNull());
}

// An IED "P1" with two server access points A and B; reports_in says which hold reports.
std::string TwoAccessPoints(std::string_view comm, std::string_view reports_in) {
  auto ap = [&](std::string_view name) {
    std::string s = "<AccessPoint name='" + std::string(name) + "'><Server><LDevice inst='L" +
                    std::string(name) + "'><LN0 lnClass='LLN0' lnType='T'>";
    if (reports_in.find(name) != std::string_view::npos) s += "<ReportControl name='R'/>";
    return s + "</LN0></LDevice></Server></AccessPoint>";
  };
  return "<SCL><Communication><SubNetwork name='N'>" + std::string(comm) +
         "</SubNetwork></Communication><IED name='P1'><AccessPoint name='X'/>" + ap("A") + ap("B") +
         "</IED></SCL>";
}

std::string Cap(std::string_view ap, std::string_view ip) {
  return "<ConnectedAP iedName='P1' apName='" + std::string(ap) + "'><Address><P type='IP'>" +
         std::string(ip) + "</P></Address></ConnectedAP>";
}

TEST(Comm, StationChoice) {
  const std::string problem =
      "IED P1 has several access points with a server (A, B) and none is clearly the station bus "
      "(the one with the IP address or the reports), so Trevalinor cannot tell which one a SCADA "
      "uses";
  struct Case {
    std::string name;
    std::string comm;
    std::string reports;
    std::string chosen;  // access point, or the problem
  };
  const Case cases[] = {
      {"only B has an address", Cap("B", "10.0.0.2"), "A", "B"},
      {"an invalid address does not count", Cap("A", "10.0.0.300") + Cap("B", "10.0.0.2"), "A",
       "B"},
      {"both addressed, A has reports", Cap("A", "10.0.0.1") + Cap("B", "10.0.0.2"), "A", "A"},
      {"both addressed, both report", Cap("A", "10.0.0.1") + Cap("B", "10.0.0.2"), "AB", problem},
      {"nothing tells", "", "", problem},
  };
  for (const Case& c : cases) {
    const Document doc = ParseDocument(TwoAccessPoints(c.comm, c.reports));
    const StationAccess access = StationOf(*doc.root, *doc.root->Find("IED"));
    EXPECT_EQ(access.server ? access.access_point : access.problem, c.chosen) << c.name;
    if (access.server) {
      EXPECT_EQ(access.others.size(), 1u);
    }
  }
}

TEST(Comm, MultiAccessPointFixture) {
  const std::string source =
      testing::ReadFile(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/multi_access_point.scd");
  const Document doc = ParseDocument(source);
  const Element& ied = *doc.root->Find("IED");
  const StationAccess access = StationOf(*doc.root, ied);
  EXPECT_EQ(access.access_point, "S1");
  EXPECT_EQ(access.ip, "10.0.0.5");
  EXPECT_EQ(access.Note(),
            "Simulates S1 (station bus, 10.0.0.5), the access point a SCADA uses. Not simulated: "
            "P1 (process bus, GOOSE: PROT, CTRL2).");
  EXPECT_EQ(StationDevices(*doc.root, ied).size(), 1u);
  const Communication comm = ReadCommunication(*doc.root, "MAP");
  EXPECT_EQ(pyjson::Compact(comm.address),
            "{\"ip\":\"10.0.0.5\",\"subnet\":\"255.255.255.0\",\"gateway\":\"\","
            "\"access_point\":\"S1\",\"subnetwork\":\"Station\"}");
  // The process-bus entries are not read for the simulated server.
  EXPECT_TRUE(comm.goose.empty());
  EXPECT_TRUE(comm.warnings.empty());
}

TEST(Comm, SingleServerReadsEveryEntry) {
  const Document doc = ParseDocument(
      "<SCL><Communication><SubNetwork name='N'>" + Cap("A", "10.0.0.300") +
      "<ConnectedAP iedName='P1' apName='B'><Address><P type='IP'>10.0.0.7</P></Address>"
      "<SMV ldInst='L' cbName='S'/><GSE ldInst='L' cbName='G'/></ConnectedAP>" +
      Cap("C", "10.0.0.8") +
      "</SubNetwork></Communication><IED name='P1'><AccessPoint name='A'><Server/></AccessPoint>"
      "</IED></SCL>");
  const StationAccess access = StationOf(*doc.root, *doc.root->Find("IED"));
  EXPECT_EQ(access.access_point, "");
  EXPECT_EQ(access.Note(), "");
  const Communication comm = ReadCommunication(*doc.root, "P1");
  EXPECT_EQ(comm.address.AsObject()->Find("ip")->AsString(), "10.0.0.7");
  EXPECT_EQ(comm.warnings,
            (std::vector<std::string>{
                "SCD address for P1 is not a valid IPv4 address",
                "GOOSE address P1/L/G has no APPID, so its block is not published",
                "Sampled Values address P1/L/S has no APPID, so its block is not published"}));
  EXPECT_EQ(comm.refused_goose.count(BlockKey("L", "G")), 1u);
  EXPECT_EQ(comm.refused_sv.count(BlockKey("L", "S")), 1u);
}

TEST(Comm, Holds) {
  const Document doc = ParseDocument("<SCL><a><b><ReportControl/></b></a></SCL>");
  EXPECT_TRUE(Holds(*doc.root, "ReportControl"));
  EXPECT_FALSE(Holds(*doc.root, "SCL"));
}

}  // namespace
}  // namespace scl
