// The walk import: record lines, type words, multi-line values, and real walk texts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "snmp/snmpfile/detail.h"
#include "snmp/snmpfile/snmpfile.h"

namespace snmp::snmpfile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The static builds the library on the first call and later calls share it. Each test keeps its
// own shared_ptr while it hands the raw pointer to Walk.
std::shared_ptr<mib::Library> Builtins() {
  static auto lib = mib::Standard().library;
  return lib;
}

// Either outcome of an import in one shape: after a success error is empty, and after an
// ImportError there are no points, only the exception's problems and text.
struct Got {
  std::vector<model::Point> points;
  std::vector<Problem> problems;
  std::string error;
};

// Only ImportError is turned into a result. Another exception type escapes and fails the test that
// called it.
Got Walk(std::string_view text, const mib::Library* lib) {
  try {
    Import r = ParseWalk(text, lib);
    return {std::move(r.points), std::move(r.problems), ""};
  } catch (const ImportError& e) {
    return {{}, e.problems(), e.what()};
  }
}

// Problems are compared as whole values, so this text must match the parser's wording to the
// letter.
constexpr const char* kNotWalkLine = "not a walk line (expected \"OID = TYPE: value\")";

struct ValueCase {
  // Shown through SCOPED_TRACE when a check of this row fails.
  const char* what;
  std::string text;
  std::string type;  // empty: the record gives the problem
  std::string value;
  // Expected flag of the point: true where the value is written as hex pairs, false where it is
  // plain text. The opaque rows expect false although their values are pairs too.
  bool hex;
  std::string problem;
};

// Each row is imported as a whole walk of its own, so a row that fails leaves the import without
// any value. Many rows use names, labels or types from the module texts, hence the skip when those
// are not built in.
TEST(SnmpfileWalk, RecordValues) {
  if (mib::BuiltinNames().empty()) GTEST_SKIP() << "built without the module texts";
  auto lib = Builtins();
  // The date row can be checked by hand: 2024 is 07 e8, then 1, 15, 13, 45, 30 and 0 give 01 0f 0d
  // 2d 1e 00, and the offset adds 2b for the plus sign, 01 and 00. In the opaque rows the third
  // byte is the length of what follows: 1.5 as a four-byte float is 3f c0 00 00 after 04. Unsigned
  // 255 takes two bytes, 00 ff, because a lone ff is how the row for -1 is written.
  const std::vector<ValueCase> cases = {
      {"string", "SNMPv2-MIB::sysDescr.0 = STRING: Linux box 5.10", "octets", "Linux box 5.10",
       false, ""},
      {"string over lines", "SNMPv2-MIB::sysDescr.0 = STRING: first\nsecond line\n\n", "octets",
       "first\nsecond line", false, ""},
      {"quoted over lines", "SNMPv2-MIB::sysDescr.0 = STRING: \"two\nlines\"", "octets",
       "two\nlines", false, ""},
      {"quoted escapes", "SNMPv2-MIB::sysDescr.0 = STRING: \"a \\\"b\\\" \\\\ \\n\" tail", "octets",
       "a \"b\" \\ \\n", false, ""},
      {"quote left open", "SNMPv2-MIB::sysDescr.0 = STRING: \"open\nstill", "", "", false,
       "SNMPv2-MIB::sysDescr.0: STRING has no closing quote"},
      {"raw bytes as colon hex", "IF-MIB::ifPhysAddress.1 = STRING: 0:1a:2b:3c:4d:5e", "octets",
       "00 1a 2b 3c 4d 5e", true, ""},
      {"date and time", "HOST-RESOURCES-MIB::hrSystemDate.0 = STRING: 2024-1-15,13:45:30.0,+1:0",
       "octets", "07 e8 01 0f 0d 2d 1e 00 2b 01 00", true, ""},
      {"date without offset", "HOST-RESOURCES-MIB::hrSystemDate.0 = STRING: 2024-1-15,13:45:30.9",
       "octets", "07 e8 01 0f 0d 2d 1e 09", true, ""},
      {"month 13 stays text", "HOST-RESOURCES-MIB::hrSystemDate.0 = STRING: 2024-13-15,13:45:30.0",
       "octets", "2024-13-15,13:45:30.0", false, ""},
      {"hex over lines", "SNMP-FRAMEWORK-MIB::snmpEngineID.0 = Hex-STRING: 00 1A FF \n0A 0B\n",
       "octets", "00 1a ff 0a 0b", true, ""},
      {"bad hex", "SNMP-FRAMEWORK-MIB::snmpEngineID.0 = Hex-STRING: 0G", "", "", false,
       "SNMP-FRAMEWORK-MIB::snmpEngineID.0: Hex-STRING holds characters that are not hex pairs"},
      {"timeticks uptime", ".1.3.6.1.2.1.1.3.0 = Timeticks: (12345) 0:02:03.45", "timeticks",
       "12345", false, ""},
      {"uptime alias", "DISMAN-EVENT-MIB::sysUpTimeInstance = Timeticks: (5) 0:00:00.05",
       "timeticks", "5", false, ""},
      {"enum with number", "IF-MIB::ifAdminStatus.1 = INTEGER: up(1)", "integer", "1", false, ""},
      {"enum label", "IF-MIB::ifAdminStatus.1 = INTEGER: down", "integer", "2", false, ""},
      {"integer with units", "SNMP-FRAMEWORK-MIB::snmpEngineTime.0 = INTEGER: 2 seconds", "integer",
       "2", false, ""},
      {"unknown label", "1.3.6.1.4.1.9.1 = INTEGER: up", "", "", false,
       "1.3.6.1.4.1.9.1: INTEGER \"up\" is not a number from -2147483648 to 2147483647 nor a named "
       "value of this object \u2014 load the MIB that defines it, or export the walk with -On"},
      {"counter32 bound", "IF-MIB::ifInOctets.1 = Counter32: 4294967296", "", "", false,
       "IF-MIB::ifInOctets.1: counter32 \"4294967296\" is not a whole number from 0 to 4294967295"},
      {"counter64 max", "IF-MIB::ifHCInOctets.1 = Counter64: 18446744073709551615", "counter64",
       "18446744073709551615", false, ""},
      {"unsigned", "1.3.6.1.4.1.9.2 = UInteger32: 7", "gauge32", "7", false, ""},
      {"ip", "1.3.6.1.4.1.9.3 = IpAddress: 10.0.0.1", "ipaddress", "10.0.0.1", false, ""},
      {"network address", "1.3.6.1.4.1.9.3 = Network Address: 0A:00:00:01", "ipaddress", "10.0.0.1",
       false, ""},
      {"network address short", "1.3.6.1.4.1.9.3 = Network Address: 0A:00:01", "", "", false,
       "1.3.6.1.4.1.9.3: Network Address \"0A:00:01\" is not four hex bytes such as 0A:00:00:01"},
      {"oid by name", "SNMPv2-MIB::sysObjectID.0 = OID: SNMPv2-SMI::enterprises.8072.3.2.10", "oid",
       "1.3.6.1.4.1.8072.3.2.10", false, ""},
      {"oid unknown", "SNMPv2-MIB::sysObjectID.0 = OID: FOO-MIB::thing", "", "", false,
       "SNMPv2-MIB::sysObjectID.0: OID value FOO-MIB::thing: unknown name \u2014 import the MIB "
       "that "
       "defines it, or export the walk with -On"},
      {"bits", "1.3.6.1.4.1.9.4 = BITS: 80 00 up(0)", "octets", "80 00", true, ""},
      {"opaque float", "1.3.6.1.4.1.9.5 = Opaque: Float: 1.5", "opaque", "9f 78 04 3f c0 00 00",
       false, ""},
      {"opaque double", "1.3.6.1.4.1.9.5 = Opaque: Double: -2", "opaque",
       "9f 79 08 c0 00 00 00 00 00 00 00", false, ""},
      {"opaque int64", "1.3.6.1.4.1.9.5 = Opaque: Int64: -1", "opaque", "9f 7a 01 ff", false, ""},
      {"opaque int64 wide", "1.3.6.1.4.1.9.5 = Opaque: I64: 128", "opaque", "9f 7a 02 00 80", false,
       ""},
      {"opaque uint64", "1.3.6.1.4.1.9.5 = Opaque: UInt64: 255", "opaque", "9f 7b 02 00 ff", false,
       ""},
      {"opaque counter64", "1.3.6.1.4.1.9.5 = OPAQUE: Counter64: 0", "opaque", "9f 76 01 00", false,
       ""},
      {"opaque hex", "1.3.6.1.4.1.9.5 = Opaque: 9F 78 04 3F C0 00 00", "opaque",
       "9f 78 04 3f c0 00 00", false, ""},
      {"opaque kind unknown", "1.3.6.1.4.1.9.5 = Opaque: Foo: 1", "", "", false,
       "1.3.6.1.4.1.9.5: Opaque Foo values are not supported \u2014 export the walk with -Ox for "
       "hex"},
      {"opaque float bad", "1.3.6.1.4.1.9.5 = Opaque: Float: x", "", "", false,
       "1.3.6.1.4.1.9.5: Opaque Float \"x\" is not a number"},
      {"wrong type", "IF-MIB::ifIndex.1 = Wrong Type (should be INTEGER): Gauge32: 5", "gauge32",
       "5", false, ""},
      {"empty quotes", "SNMPv2-MIB::sysContact.0 = \"\"", "octets", "", false, ""},
      {"empty rest", "SNMPv2-MIB::sysContact.0 =", "octets", "", false, ""},
      {"null", "1.3.6.1.4.1.9.6 = NULL", "null", "", false, ""},
      {"type from the MIB", "SNMPv2-MIB::sysContact.0 = Somebody", "octets", "Somebody", false, ""},
      {"no type", "1.3.6.1.4.1.9.7 = Somebody", "", "", false,
       "1.3.6.1.4.1.9.7: value has no type (expected \"TYPE: value\" as snmpwalk prints by "
       "default)"},
      {"numeric via iso", "iso.3.6.1.2.1.1.5.0 = STRING: box", "octets", "box", false, ""},
  };
  // Every row runs even after another has failed, except that a wrong number of points ends the
  // test at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Got g = Walk(c.text, lib.get());
    // An empty type selects the failing branch, and the continue keeps it away from points[0],
    // which does not exist there.
    if (c.type.empty()) {
      EXPECT_THAT(g.problems, ElementsAre(Problem{1, c.problem}));
      // The only record was refused, so nothing was imported and the import as a whole must fail
      // too.
      EXPECT_FALSE(g.error.empty());
      continue;
    }
    // A good value must also import without a remark, not merely give a point.
    EXPECT_THAT(g.problems, IsEmpty());
    // Fatal on purpose, since the next lines index the first point.
    ASSERT_EQ(g.points.size(), 1u);
    EXPECT_EQ(g.points[0].type, c.type);
    EXPECT_EQ(g.points[0].value, c.value);
    EXPECT_EQ(g.points[0].hex, c.hex);
  }
  // The uptime OID runs as the agent's uptime; everything else stays fixed.
  EXPECT_EQ(Walk("DISMAN-EVENT-MIB::sysUpTimeInstance = Timeticks: (5) 0:00:00.05", lib.get())
                .points[0]
                .oid,
            "1.3.6.1.2.1.1.3.0");
  // The same OID in numeric form: the behaviour goes with the resolved OID, not with the name used
  // in the walk.
  EXPECT_EQ(Walk(".1.3.6.1.2.1.1.3.0 = Timeticks: (5)", lib.get()).points[0].behaviour, "uptime");
  // The neighbouring OID, one arc further on, shows that only the uptime itself is treated
  // differently.
  EXPECT_EQ(Walk(".1.3.6.1.2.1.1.4.0 = STRING: x", lib.get()).points[0].behaviour, "fixed");
}

// Checks how lines are grouped into records and how the points come out. The OIDs are numeric
// apart from one name that is meant to be unknown.
TEST(SnmpfileWalk, LinesRecordsAndOrder) {
  auto lib = Builtins();
  Got g = Walk(
      "\xEF\xBB\xBF"
      "junk before\r\n"
      "tab\t= INTEGER: 1\n"
      "nodots = INTEGER: 1\n"
      "\n"
      ".1.3.6.1.2.1.10.1 = INTEGER: 5\r\n"
      "stray words\n"
      ".1.3.6.1.2.1.2.1 = INTEGER: 6\n"
      ".1.3.6.1.2.1.2.5 = No Such Instance currently exists at this OID\n"
      ".1.3.6.1.2.1.2.6 = Hex-STRING: 00 1A\n"
      "zz\n"
      "0A\n"
      ".1.3.6.1.2.1.2.1 = INTEGER: 7\n"
      "NoSuch::thing.0 = INTEGER: 1\n"
      "its continuation goes with it\n",
      lib.get());
  // Bad lines alone do not fail an import as long as some record gives a value.
  ASSERT_TRUE(g.error.empty()) << g.error;
  ASSERT_EQ(g.points.size(), 3u);
  // Points are ordered by the numbers of their arcs, not by text or by place in the walk: 2.1,
  // 2.6, then 10.1. As text, 10.1 would sort before 2.1.
  EXPECT_EQ(g.points[0].oid, "1.3.6.1.2.1.2.1");
  EXPECT_EQ(g.points[0].value, "7");
  EXPECT_EQ(g.points[1].oid, "1.3.6.1.2.1.2.6");
  EXPECT_EQ(g.points[1].value, "00 1a");
  // First in the walk text but last in OID order.
  EXPECT_EQ(g.points[2].oid, "1.3.6.1.2.1.10.1");
  EXPECT_THAT(
      g.problems,
      ElementsAre(Problem{1, kNotWalkLine}, Problem{2, kNotWalkLine}, Problem{3, kNotWalkLine},
                  Problem{6, kNotWalkLine}, Problem{10, kNotWalkLine}, Problem{11, kNotWalkLine},
                  Problem{12, "1.3.6.1.2.1.2.1 appears more than once; the later value is kept"},
                  Problem{13,
                          "NoSuch::thing.0: unknown name \u2014 import the MIB that "
                          "defines it, or export the walk with -On"}));

  // A text without a single record is an error, with its stray lines still listed.
  g = Walk("nothing here\n\nat all\n", lib.get());
  EXPECT_EQ(g.error,
            "no SNMP values found: expected snmpwalk lines such as \"SNMPv2-MIB::sysDescr.0 = "
            "STRING: text\" or \".1.3.6.1.2.1.1.1.0 = STRING: text\"");
  EXPECT_THAT(g.problems, ElementsAre(Problem{1, kNotWalkLine}, Problem{3, kNotWalkLine}));

  // Without a library, names still resolve through the well-known roots only.
  g = Walk("iso.3.6.1.2.1.1.5.0 = STRING: box\nSNMPv2-MIB::sysName.0 = STRING: box\n", nullptr);
  // The iso record gives the point; the one with a module name cannot be resolved without a
  // library and gives the problem.
  EXPECT_EQ(g.points.size(), 1u);
  EXPECT_EQ(g.problems.size(), 1u);
}

// Both limits, 128 arcs and 4294967295 for an arc, are tested on their last allowed and first
// refused value, for record names as well as for OID values.
TEST(SnmpfileWalk, OIDsWithinSNMPLimits) {
  std::string arcs128 = ".1.3";
  // The start ".1.3" holds two arcs, and 126 more make exactly 128.
  for (int i = 0; i < 126; ++i) arcs128 += ".1";
  const std::string arcs129 = arcs128 + ".1";
  const Got g = Walk(arcs128 + " = INTEGER: 1\n" + arcs129 + " = INTEGER: 2\n" +
                         ".1.3.6.1.4294967295 = INTEGER: 3\n.1.3.6.1.4294967296 = INTEGER: 4\n"
                         ".1.3.6.1.99999999999999999999999 = INTEGER: 5\n"
                         ".1.3.6.2 = OID: " +
                         arcs129 + "\n.1.3.6.3 = OID: .1.3.4294967296\n",
                     nullptr);
  // The two good records keep the import from failing as a whole.
  ASSERT_TRUE(g.error.empty()) << g.error;
  ASSERT_EQ(g.points.size(), 2u);
  // Points hold the OID without the leading dot of the walk text, so the dot is cut off before
  // comparing.
  EXPECT_EQ(g.points[0].oid, arcs128.substr(1));
  EXPECT_EQ(g.points[1].oid, "1.3.6.1.4294967295");
  // Problem texts keep the OID as the walk wrote it, leading dot included. For a bad value the
  // record's name comes first and the refused OID follows.
  EXPECT_THAT(
      g.problems,
      ElementsAre(
          Problem{2, arcs129 + ": the OID has more than 128 arcs"},
          Problem{4, ".1.3.6.1.4294967296: the OID arc 4294967296 is above 4294967295"},
          Problem{5,
                  ".1.3.6.1.99999999999999999999999: the OID arc 99999999999999999999999 is "
                  "above 4294967295"},
          Problem{6, ".1.3.6.2: OID value " + arcs129 + ": the OID has more than 128 arcs"},
          Problem{7,
                  ".1.3.6.3: OID value .1.3.4294967296: the OID arc 4294967296 is above "
                  "4294967295"}));
}

// Tests the line splitter by itself, without types or a library.
TEST(SnmpfileWalk, SplitRecord) {
  // For a line that is no record, name and rest are left empty and are not compared.
  struct Case {
    const char* line;
    bool record;
    const char* name;
    const char* rest;
  };
  // The accepted rows show the shape: a name from the first column that has a dot or "::" in it,
  // one space, "=", then either the end of the line or a space and the rest. A quoted part of the
  // name may hold a space. The refused rows each break one of these points, such as the tab before
  // "=" or the missing space after it.
  for (const Case& c : std::vector<Case>{
           {"a.b = INTEGER: 1", true, "a.b", "INTEGER: 1"},
           {"a::b =", true, "a::b", ""},
           {"x.\"a b\".1 = STRING: q", true, "x.\"a b\".1", "STRING: q"},
           {"a.b =x", false, "", ""},
           {"a.b\t= INTEGER: 1", false, "", ""},
           {"ab = INTEGER: 1", false, "", ""},
           {" a.b = INTEGER: 1", false, "", ""},
           {"a.b", false, "", ""},
           {"-a.b = x", false, "", ""},
       }) {
    auto r = detail::SplitRecord(c.line);
    EXPECT_EQ(r.has_value(), c.record) << c.line;
    // EXPECT_EQ above does not stop the test, so r may still be empty for a row that should have
    // split. The check keeps such a failure from dereferencing it.
    if (r && c.record) {
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->rest, c.rest);
    }
  }
}

// Reads a test file whole. Binary mode keeps its line ends as they are stored.
std::string Fixture(const std::string& file) {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/src/snmp/snmpfile/testdata/" + file,
                   std::ios::binary);
  // ASSERT cannot be used in a function that returns a value. After a failure here the text is
  // empty, and the caller's own checks fail as well.
  EXPECT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Walks of a local snmpd in the tool's default, numeric (-On) and hex (-Ox) forms.
TEST(SnmpfileWalk, RealWalkTextsImportCleanly) {
  if (mib::BuiltinNames().empty()) GTEST_SKIP() << "built without the module texts";
  auto lib = Builtins();
  // One entry per file in loop order: 0 is the default form, 1 the numeric and 2 the hex form. The
  // indexes below depend on that.
  std::vector<std::vector<model::Point>> all;
  for (const char* file : {"snmpd_walk.txt", "snmpd_walk_On.txt", "snmpd_walk_Ox.txt"}) {
    SCOPED_TRACE(file);
    Got g = Walk(Fixture(file), lib.get());
    EXPECT_EQ(g.error, "");
    EXPECT_THAT(g.problems, IsEmpty());
    // A loose lower bound, so that an import that silently dropped most of the walk would not
    // pass.
    EXPECT_GT(g.points.size(), 100u);
    all.push_back(g.points);
  }
  ASSERT_EQ(all.size(), 3u);
  // The default and numeric forms give the same points (the walks ran a moment apart, so
  // counters may differ; OIDs and types may not).
  ASSERT_EQ(all[0].size(), all[1].size());
  // The sizes were just asserted equal, so i is valid in both lists.
  for (size_t i = 0; i < all[0].size(); ++i) {
    EXPECT_EQ(all[0][i].oid, all[1][i].oid);
    EXPECT_EQ(all[0][i].type, all[1][i].type) << all[0][i].oid;
  }
  // The hex form holds the same strings as hex pairs.
  auto find = [](const std::vector<model::Point>& ps, const std::string& oid) {
    for (const auto& p : ps) {
      if (p.oid == oid) return p;
    }
    // A missing OID gives an empty point, so the comparison with the expected value fails instead
    // of crashing.
    return model::Point{};
  };
  EXPECT_EQ(find(all[0], "1.3.6.1.2.1.1.5.0").value, "walk-fixture");
  EXPECT_EQ(find(all[0], "1.3.6.1.2.1.2.2.1.2.1").value, "lo");
  // The same interface name as in the line above: "l" is 6c and "o" is 6f.
  EXPECT_EQ(find(all[2], "1.3.6.1.2.1.2.2.1.2.1").value, "6c 6f");
  EXPECT_TRUE(find(all[2], "1.3.6.1.2.1.2.2.1.2.1").hex);
  // 17 bytes at two digits and a space each, less the space after the last one: 50 characters.
  EXPECT_EQ(find(all[0], "1.3.6.1.6.3.10.2.1.1.0").value.size(), 17u * 3 - 1);  // engine ID
  EXPECT_EQ(find(all[0], "1.3.6.1.2.1.25.1.2.0").hex, true);                    // hrSystemDate
}

// The points our own simulated agent served for the agent_walk fixtures (oid, type, value, hex).
struct AgentPoint {
  const char* oid;
  const char* type;
  // Null means the value is not compared. That differs from "", which expects an empty value.
  const char* value;
  bool hex;
};
// Rows are matched to the imported points by index, so they must stay in OID order, arc by arc as
// numbers: 2.2.1.10.1 comes after 2.2.1.7.2. A new row also needs its record in all three fixture
// files.
constexpr AgentPoint kAgentPoints[] = {
    {"1.3.6.1.2.1.1.1.0", "octets", "Trevalinor simulated agent", false},
    {"1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.99999.1", false},
    {"1.3.6.1.2.1.1.3.0", "timeticks", nullptr, false},  // the agent's uptime at the walk
    {"1.3.6.1.2.1.1.4.0", "octets", "line one\nline \"two\"", false},
    {"1.3.6.1.2.1.1.5.0", "octets", "agent-fixture", false},
    {"1.3.6.1.2.1.1.6.0", "octets", "", false},
    {"1.3.6.1.2.1.1.7.0", "integer", "72", false},
    {"1.3.6.1.2.1.2.1.0", "integer", "2", false},
    {"1.3.6.1.2.1.2.2.1.1.1", "integer", "1", false},
    {"1.3.6.1.2.1.2.2.1.1.2", "integer", "2", false},
    {"1.3.6.1.2.1.2.2.1.2.1", "octets", "port 1", false},
    {"1.3.6.1.2.1.2.2.1.2.2", "octets", "port 2", false},
    {"1.3.6.1.2.1.2.2.1.3.1", "integer", "6", false},
    {"1.3.6.1.2.1.2.2.1.3.2", "integer", "24", false},
    {"1.3.6.1.2.1.2.2.1.5.1", "gauge32", "1000000000", false},
    {"1.3.6.1.2.1.2.2.1.6.1", "octets", "00 1a 2b 3c 4d 5e", true},
    {"1.3.6.1.2.1.2.2.1.6.2", "octets", "", false},  // an empty value prints as "" alone
    {"1.3.6.1.2.1.2.2.1.7.1", "integer", "1", false},
    {"1.3.6.1.2.1.2.2.1.7.2", "integer", "2", false},
    {"1.3.6.1.2.1.2.2.1.10.1", "counter32", "4294967295", false},
    {"1.3.6.1.2.1.4.20.1.1.127.0.0.1", "ipaddress", "127.0.0.1", false},
    {"1.3.6.1.2.1.25.1.2.0", "octets", "07 ea 0c 1b 0d 2d 1e 00 2b 01 00", true},
    {"1.3.6.1.2.1.31.1.1.1.6.1", "counter64", "18446744073709551615", false},
    {"1.3.6.1.4.1.99999.1.1.0", "opaque", "9f 78 04 3f c0 00 00", false},
    {"1.3.6.1.4.1.99999.1.2.0", "octets", "de ad be ef 00 ff 10 20 30 40 50 60 70 80 90 a0 b0 c0",
     true},
    {"1.3.6.1.4.1.99999.1.3.0", "integer", "-5", false},
    {"1.3.6.1.4.1.99999.1.4.0", "oid", "0.0", false},
};

// Walks of our own agent read back to the points it served; the hex form only changes the
// strings that the tool printed as hex.
TEST(SnmpfileWalk, OwnAgentWalksGiveItsPointsBack) {
  if (mib::BuiltinNames().empty()) GTEST_SKIP() << "built without the module texts";
  auto lib = Builtins();
  for (const char* file : {"agent_walk.txt", "agent_walk_On.txt", "agent_walk_Ox.txt"}) {
    SCOPED_TRACE(file);
    Got g = Walk(Fixture(file), lib.get());
    EXPECT_EQ(g.error, "");
    EXPECT_THAT(g.problems, IsEmpty());
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(g.points.size(), std::size(kAgentPoints));
    // The form is told by the file name, so a renamed fixture changes what is expected of it.
    const bool hex_form = std::string(file).find("Ox") != std::string::npos;
    for (size_t i = 0; i < g.points.size(); ++i) {
      const AgentPoint& want = kAgentPoints[i];
      const model::Point& got = g.points[i];
      SCOPED_TRACE(want.oid);
      EXPECT_EQ(got.oid, want.oid);
      EXPECT_EQ(got.type, want.type);
      // The uptime row's value is skipped below, but its type and behaviour are still checked.
      EXPECT_EQ(got.behaviour, got.oid == "1.3.6.1.2.1.1.3.0" ? "uptime" : "fixed");
      if (!want.value) continue;
      // Only strings that came back as hex where the table has plain text are converted. Empty
      // strings, and values that are hex in the table anyway, go on to the plain comparison.
      if (hex_form && got.hex && !want.hex) {
        std::string pairs;
        // Unsigned, so that a byte above 7f would format as two digits and not as a negative
        // number.
        for (unsigned char c : std::string(want.value)) {
          // No space before the first pair: "port 1" becomes "70 6f 72 74 20 31".
          pairs += fmt::format("{}{:02x}", pairs.empty() ? "" : " ", c);
        }
        EXPECT_EQ(got.value, pairs);
        continue;
      }
      EXPECT_EQ(got.value, want.value);
      EXPECT_EQ(got.hex, want.hex);
    }
  }
}

}  // namespace
}  // namespace snmp::snmpfile
