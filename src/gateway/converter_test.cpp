/*
 * Feeds JSON text to MapPoints, RemoteSample and DeviceValue and compares the results as text.
 * Mapped and Sample run the call inside Outcome, so that a thrown error becomes a line such as
 * "KeyError: 'key'" and is compared in the same way as a result. Most placement tests list the
 * expected points in full, because the order of points and problems is part of what is checked.
 * The crowded test instead works out each address with a simple search of its own over the same
 * CellsOf.
 */
#include "gateway/converter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "gateway/points.h"
#include "gateway/test_util.h"

namespace gateway {
namespace {

using pyjson::Decode;
using testing::Outcome;

// One line per point (id kind address), then the problems.
std::string Mapped(const char* rows, const char* protocol, const char* routes = "[]") {
  // Decoding happens inside the lambda too, and the lists it yields live until MapPoints returns.
  return Outcome([&] {
    MappedPoints m = MapPoints(*Decode(rows).AsList(), protocol, *Decode(routes).AsList());
    std::string out;
    for (const Value& p : *m.points) {
      const Object& o = *p.AsObject();
      // The address is printed as JSON and not read as a number, so an address kept as true shows
      // as "true" and differs from 1.
      out += o.Find("id")->AsString() + " " + o.Find("kind")->AsString() + " " +
             pyjson::Compact(*o.Find("address")) + "\n";
    }
    for (const auto& p : m.problems) out += "! " + p + "\n";
    return out;
  });
}

// On IEC 104 all these points share one address space. Coil 0 is raised to 1 and its command,
// which also asks for 0, lands on 2. The double point at true asks for 1, finds 1 and 2 taken and
// gets 3. "float" and "scaled" both give the kind float, so the second moves to 30002. The row
// with ticked false leaves no line at all, while ticked 1 counts as true.
TEST(Converter, RowsKeepTheirAddressWhereFree) {
  EXPECT_EQ(Mapped(R"j([
      {"key":"coil:0","group":"coil","address":0,"group_name":"Coil","label":""},
      {"key":"single:7","group":"single","address":7,"group_name":"Single point","ticked":false},
      {"key":"float:30001","group":"float","address":30001,"label":"Feeder P","ticked":1},
      {"key":"scaled:30001","group":"scaled","address":30001,"group_name":"Measured (scaled)"},
      {"key":"double:true","group":"double","address":true,"label":"Q0","type":"x"}])j",
                   "iec104"),
            "remote:coil:0 single 1\n"
            "remote-command:coil:0 command_single 2\n"
            "remote:float:30001 float 30001\n"
            "remote:scaled:30001 float 30002\n"
            "remote:double:true double 3\n"
            "! Coil 0 is served at address 1 (IEC 104 has no address 0)\n"
            "! Measured (scaled) 30001 is served at address 30002 (30001 was taken)\n"
            "! Q0 is served at address 3 (True was taken)\n");
}

// Floats and integers fill two registers here. A holds 40000 and 40001, so B moves to 40002 and
// fills 40003, C moves to 40004 and fills 40005, and D ends at 40006. E takes the last address as
// a single point, which leaves F nothing above it. G would need a second register after 65535, so
// it is not served either.
TEST(Converter, ModbusWidthsAndRegisterKinds) {
  EXPECT_EQ(Mapped(R"([
      {"key":"a","group":"float","address":40000,"label":"A"},
      {"key":"b","group":"float","address":40001,"label":"B"},
      {"key":"c","group":"holding_register","address":40003,"label":"C","type":"uint16"},
      {"key":"d","group":"input_register","address":40005,"label":"D","type":"float32"},
      {"key":"e","group":"discrete_input","address":65535,"label":"E"},
      {"key":"f","group":"binary_output","address":65535,"label":"F"},
      {"key":"g","group":"analog","address":65535,"label":"G"}])",
                   "modbus"),
            "remote:a float 40000\n"
            "remote:b float 40002\n"
            "remote:c integer 40004\n"
            "remote:d float 40006\n"
            "remote:e single 65535\n"
            "! B is served at address 40002 (40001 was taken)\n"
            "! C is served at address 40004 (40003 was taken)\n"
            "! D is served at address 40006 (40005 was taken)\n"
            "! F is not served: no free address left in this protocol\n"
            "! G is not served: no free address left in this protocol\n");
}

// Compares whole points as compact JSON, so the order of the fields counts as well as their
// values.
TEST(Converter, PointShapes) {
  MappedPoints m = MapPoints(
      *Decode(R"([{"key":"binary_output:4","group":"binary_output","address":4,"label":"Trip"}])")
           .AsList(),
      "dnp3",
      *Decode(R"([{"upstream_kind":"command_double","upstream":9,"kind":"double","address":12},
                 {"upstream_kind":"command_single","upstream":10,"kind":"coil","address":3,
                  "select":false}])")
           .AsList());
  // One value point, its command and two routes. On DNP3 the value and the command both stay at 4,
  // since they do not share cells.
  ASSERT_EQ(m.points->size(), 4u);
  EXPECT_EQ(pyjson::Compact((*m.points)[0]),
            R"({"id":"remote:binary_output:4","kind":"single","address":4,"scale":1.0,"ied":"",)"
            R"("ref":"binary_output:4","description":"Trip","source":"remote",)"
            R"("remote":"binary_output:4"})");
  EXPECT_EQ(pyjson::Compact((*m.points)[1]),
            R"({"id":"remote-command:binary_output:4","kind":"command_single","address":4,)"
            R"("scale":1.0,"ied":"","ref":"binary_output:4","description":"Command Trip",)"
            R"("source":"remote","route":{"kind":"binary_output","address":4}})");
  // The first route has no "select" and gets true.
  EXPECT_EQ(pyjson::Compact((*m.points)[2]),
            R"({"id":"route:1","kind":"command_double","address":9,"scale":1.0,"ied":"",)"
            R"("ref":"route 1","description":"Command to device double 12","source":"remote",)"
            R"("route":{"kind":"double","address":12,"select":true}})");
  // An explicit false must survive the default.
  EXPECT_EQ(pyjson::Compact(*(*m.points)[3].AsObject()->Find("route")),
            R"({"kind":"coil","address":3,"select":false})");
  EXPECT_TRUE(m.problems.empty());
}

// Route 2 gets 6 although route 1 was refused at 5, and then blocks route 5. The address 16777216
// is one above the largest that fits the three address bytes of IEC 104. Route 6 asks for true,
// which is 1 and free, and keeps that form. On Modbus the coil's own command holds command address
// 0, so route 2 is refused there, while the value point at 0 does not stand in its way.
TEST(Converter, RoutesKeepTheirExactAddressOrAreRefused) {
  // A refused route takes no cells: the route after it at the next address is placed.
  EXPECT_EQ(Mapped(R"([{"key":"single:5","group":"single","address":5,"label":"S"}])", "iec104",
                   R"([{"upstream_kind":"command_single","upstream":5,"kind":"coil","address":1},
                      {"upstream_kind":"command_single","upstream":6,"kind":"coil","address":2},
                      {"upstream_kind":"command_double","upstream":0,"kind":"double","address":3},
                      {"upstream_kind":"command_double","upstream":16777216,"kind":"double",
                       "address":3},
                      {"upstream_kind":"command_double","upstream":6,"kind":"double","address":4},
                      {"upstream_kind":"command_double","upstream":true,"kind":"double",
                       "address":4}])"),
            "remote:single:5 single 5\n"
            "route:2 command_single 6\n"
            "route:6 command_double true\n"
            "! Command route 1: upstream address 5 is already used\n"
            "! Command route 3: IEC 104 has no address 0\n"
            "! Command route 4: IEC 104 has no address 16777216\n"
            "! Command route 5: upstream address 6 is already used\n");
  // On Modbus 0 is an address; commands have a space of their own.
  EXPECT_EQ(Mapped(R"([{"key":"coil:0","group":"coil","address":0,"label":"C"}])", "modbus",
                   R"([{"upstream_kind":"command_single","upstream":1,"kind":"coil","address":1},
                      {"upstream_kind":"command_single","upstream":0,"kind":"coil","address":0}])"),
            "remote:coil:0 single 0\n"
            "remote-command:coil:0 command_single 0\n"
            "route:1 command_single 1\n"
            "! Command route 2: upstream address 0 is already used\n");
}

// Each case breaks one thing, so the message tells which check spoke. The cases with a label show
// that group_name is not asked for then. The address 1.0 is refused although it is whole, as is
// the text "1". A route without its device address fails before it is placed, and a null
// upstream_kind gives the same error as a bad address.
TEST(Converter, Failures) {
  const struct {
    const char* rows;
    const char* routes;
    const char* protocol;
    const char* want;
  } cases[] = {
      {"[]", "[]", "iec61850", "KeyError: 'iec61850'"},
      {"[3]", "[]", "iec104", "AttributeError: 'int' object has no attribute 'get'"},
      {R"([{"key":"k","group":"bogus","address":1,"label":"x"}])", "[]", "iec104",
       "KeyError: 'bogus'"},
      {R"([{"key":"k","group":5,"address":1,"label":"x"}])", "[]", "iec104", "KeyError: 5"},
      {R"([{"key":"k","group":["a"],"address":1,"label":"x"}])", "[]", "iec104",
       "TypeError: unhashable type: 'list'"},
      {R"([{"key":"k","group":"single","address":1}])", "[]", "iec104", "KeyError: 'group_name'"},
      {R"([{"group":"single","address":1,"label":"x"}])", "[]", "iec104", "KeyError: 'key'"},
      {R"([{"key":"k","group":"single","label":"x"}])", "[]", "iec104", "KeyError: 'address'"},
      {R"([{"key":"k","group":"single","address":1.0,"label":"x"}])", "[]", "iec104",
       "TypeError: the address of a converter point must be an int"},
      {"[]", "[7]", "iec104", "TypeError: 'int' object is not subscriptable"},
      {"[]", R"([{"upstream_kind":"command_single","upstream":1,"kind":"coil"}])", "iec104",
       "KeyError: 'address'"},
      {"[]", R"([{"upstream_kind":"command_single","upstream":"1","kind":"coil","address":1}])",
       "iec104", "TypeError: the address of a converter point must be an int"},
      {"[]", R"([{"upstream_kind":null,"upstream":1,"kind":"coil","address":1}])", "iec104",
       "TypeError: the address of a converter point must be an int"},
  };
  // The rows are printed on failure; for the route cases they are just "[]", so the wanted text
  // tells those apart.
  for (const auto& c : cases) EXPECT_EQ(Mapped(c.rows, c.protocol, c.routes), c.want) << c.rows;
}

// Many rows on few addresses with kinds of both widths: every row gets the address that a
// plain walk upwards over the cells gives.
TEST(Converter, CrowdedAddressesMatchAPlainWalk) {
  const char* groups[] = {"coil", "float", "holding_register", "double_binary", "input_register"};
  // The fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(113);
  pyjson::ListPtr rows = pyjson::NewList();
  // 600 rows that start within 0 to 39 make long taken runs, which is where skipping and merging
  // runs could go wrong.
  for (int i = 0; i < 600; ++i) {
    pyjson::ObjectPtr r = pyjson::NewObject();
    const char* group = groups[rng() % 5];
    r->Set("key", std::to_string(i))
        .Set("group", group)
        .Set("address", int64_t(rng() % 40))
        .Set("label", "r" + std::to_string(i))
        .Set("type", rng() % 2 ? "uint16" : "float32");
    rows->emplace_back(r);
  }
  MappedPoints m = MapPoints(*rows, "modbus", {});
  // The test keeps its own cells and walks one address at a time, without remembered runs, so a
  // wrongly skipped free address shows as a difference.
  Cells used;
  size_t n = 0;
  for (const Value& row : *rows) {
    const Object& r = *row.AsObject();
    const std::string& group = r.Find("group")->AsString();
    const std::string& type = r.Find("type")->AsString();
    // Mirrors the choice in KindOf: every row has a type, but it counts only for the two register
    // groups.
    const char* kind = group == "coil"            ? "single"
                       : group == "double_binary" ? "double"
                       : group == "float"         ? "float"
                       : type == "uint16"         ? "integer"
                                                  : "float";
    std::vector<std::string> kinds = {kind};
    // The command follows its value point, in the order MapRow places them; another order would
    // change who gets which address.
    if (group == "coil") kinds.push_back("command_single");
    for (const std::string& k : kinds) {
      // The command also starts from the row's address and not from where its value point landed.
      int64_t a = r.Find("address")->AsInt();
      for (;; ++a) {
        bool free = true;
        // An address is free only when all its cells are. With cell 5 used, a point of two cells
        // can start neither at 4 nor at 5.
        for (const Cell& c : CellsOf("modbus", k, "", a)) free = free && !used.contains(c);
        if (free) break;
      }
      // Entered before the next search, so that later points see this one.
      for (const Cell& c : CellsOf("modbus", k, "", a)) used.insert(c);
      // Stops the test before the next line would read past the end of the points.
      ASSERT_LT(n, m.points->size());
      const Object& p = *(*m.points)[n++].AsObject();
      EXPECT_EQ(p.Find("kind")->AsString(), k);
      EXPECT_EQ(pyjson::Compact(*p.Find("address")), std::to_string(a))
          << "row " << row.AsObject()->Find("key")->AsString();
    }
  }
  // Catches extra points, which the loop alone would not notice.
  EXPECT_EQ(n, m.points->size());
}

// The row text "null" stands for a point that has no table row.
std::string Sample(const char* point, const char* row, bool good, bool link_open) {
  return Outcome([&] {
    return pyjson::Compact(Value(RemoteSample(Decode(point), Decode(row), good, link_open)));
  });
}

TEST(Converter, RemoteSample) {
  const char* single = R"({"id":"remote:single:1","kind":"single"})";
  const char* flt = R"({"id":"remote:float:2","kind":"float"})";
  // No row and a row whose value is null give the same sample; the time 5 of the second is
  // dropped.
  EXPECT_EQ(Sample(single, "null", true, true),
            R"({"id":"remote:single:1","value":0,"quality":0,"time_ms":0,"source_ok":false})");
  EXPECT_EQ(Sample(single, R"({"value":null,"time_ms":5})", true, true),
            R"({"id":"remote:single:1","value":0,"quality":0,"time_ms":0,"source_ok":false})");
  EXPECT_EQ(
      Sample(single, R"({"value":true,"time_ms":1700000000000})", true, true),
      R"({"id":"remote:single:1","value":1,"quality":0,"time_ms":1700000000000,"source_ok":true})");
  // A bad row gives quality 2 and source_ok false but still carries its converted value, cut from
  // -2.9 to -2.
  EXPECT_EQ(Sample(R"({"id":"i","kind":"integer"})", R"({"value":-2.9,"time_ms":0})", false, true),
            R"({"id":"i","value":-2,"quality":2,"time_ms":0,"source_ok":false})");
  // A closed link has the same effect as a bad row, even when the row itself is good. The missing
  // time becomes 0.
  EXPECT_EQ(Sample(flt, R"({"value":"1.5"})", true, false),
            R"({"id":"remote:float:2","value":1.5,"quality":2,"time_ms":0,"source_ok":false})");
  // A whole number for a float point must come out as 3.0, not 3.
  EXPECT_EQ(Sample(flt, R"({"value":3})", true, true),
            R"({"id":"remote:float:2","value":3.0,"quality":0,"time_ms":0,"source_ok":true})");
  EXPECT_EQ(Sample(flt, R"({"value":"abc"})", true, true),
            "Error: could not convert string to float: 'abc'");
  EXPECT_EQ(Sample(single, R"({"value":[1]})", true, true),
            "TypeError: int() argument must be a string, a bytes-like object or a real number, "
            "not 'list'");
  EXPECT_EQ(Sample(R"({"kind":"single"})", R"({"value":1})", true, true), "KeyError: 'id'");
  EXPECT_EQ(Sample(R"({"id":"x"})", R"({"value":1})", true, true), "KeyError: 'kind'");
  // The id is required even when there is no value to convert.
  EXPECT_EQ(Sample(R"({"kind":"single"})", "null", true, true), "KeyError: 'id'");
}

TEST(Converter, DeviceValue) {
  EXPECT_EQ(DeviceValue(Decode(R"({"kind":"double"})"), true), 2);
  EXPECT_EQ(DeviceValue(Decode(R"({"kind":"double"})"), false), 1);
  EXPECT_EQ(DeviceValue(Decode(R"({"kind":"coil"})"), true), 1);
  EXPECT_EQ(DeviceValue(Decode(R"({"kind":"binary_output"})"), false), 0);
  // A route that is not an object is treated like any kind other than "double".
  EXPECT_EQ(DeviceValue(Decode("null"), true), 1);
}

}  // namespace
}  // namespace gateway
