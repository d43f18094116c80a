#include "project/gateway/gateway.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "project/pyval/test_util.h"

namespace project::gateway {
namespace {

using project::testing::Outcome;

using pyjson::Decode;

// Stands in for the gateway point model: refuses a list holding the text "bad", otherwise
// returns a new list with the given points and records each call.
class FakePoints : public MasterPoints {
 public:
  Value Validate(std::string_view protocol, const Value& points) const override {
    calls.emplace_back(protocol);
    const pyjson::List* list = points.GetList();
    if (list == nullptr) throw apperr::ValueError("Send the point list as a list");
    for (const Value& v : *list) {
      if (v.IsString() && v.AsString() == "bad") throw apperr::ValueError("Point 1: bad point");
    }
    return Value(pyjson::NewList(*list));
  }
  mutable std::vector<std::string> calls;
};

// The value at a path of keys ("master/settings/iec104"), compact.
std::string At(const Value& v, const std::string& path) {
  Value cur = v;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string key = path.substr(start, slash == std::string::npos ? slash : slash - start);
    cur = *cur.GetObject()->Find(key);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return pyjson::Compact(cur);
}

TEST(EmptyGateway, DefaultsInOrder) {
  Value g(EmptyGateway());
  EXPECT_EQ(pyjson::Compact(g),
            R"({"role":"gateway","master":{"protocol":"iec104","host":"","auto_connect":false,)"
            R"("settings":{"iec104":{"port":2404,"common_address":1,"originator_address":0,)"
            R"("t0":10,"t1":15,"t2":10,"t3":20,"k":12,"w":8,"time_tagged_commands":false,)"
            R"("gi_minutes":15},"dnp3":{"port":20000,"outstation_address":10,)"
            R"("master_address":1,"integrity_minutes":15,"event_seconds":5,"unsolicited":true},)"
            R"("modbus":{"port":502,"unit_id":1,"poll_ms":1000}},"modbus_ranges":[],"routes":[],)"
            R"("unticked":{"iec104":[],"dnp3":[],"modbus":[]},)"
            R"("labels":{"iec104":{},"dnp3":{},"modbus":{}}},"protocol":"iec104",)"
            R"("listen":"this_pc","real_commands":true,"auto_start":false,)"
            R"("settings":{"iec104":{"port":2404,"common_address":1,"t1":15,"t2":10,"t3":20,)"
            R"("k":12,"w":8},"modbus":{"port":502,"unit_id":1},"dnp3":{"port":20000,)"
            R"("outstation_address":10,"master_address":1,"unsolicited":true}},)"
            R"("points":{"iec104":[],"modbus":[],"dnp3":[]}})");
  FakePoints points;
  EXPECT_EQ(pyjson::Compact(Value(NormalizeGateway(Value(), points))), pyjson::Compact(g));
  EXPECT_EQ(pyjson::Compact(Value(NormalizeGateway(Decode("{}"), points))), pyjson::Compact(g));
  // Every call makes new objects.
  EXPECT_NE(EmptyGateway()->Find("master")->GetObject(),
            g.GetObject()->Find("master")->GetObject());
}

TEST(NormalizeGateway, Refusals) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"[]", "value: The gateway section must be an object"},
      {R"({"protocol":5})", "value: Unknown gateway protocol '5'"},
      {R"({"protocol":"IEC104"})", "value: Unknown gateway protocol 'IEC104'"},
      {R"({"listen":["network"]})", "pyval: unhashable type: 'list'"},
      {R"({"listen":"all"})", "value: Choose 'This PC only' or 'All network adapters'"},
      {R"({"role":"slave"})",
       "value: Choose Station gateway (gateway), SCADA master (master) or Protocol converter "
       "(converter)"},
      {R"({"master":5})", "value: The master section must be an object"},
      {R"({"settings":{"iec104":{"t1":10,"t2":10}}})",
       "value: t2 must be shorter than t1 (IEC 60870-5-104)"},
      {R"({"settings":{"iec104":{"k":8,"w":9}}})",
       "value: w must not be larger than k (IEC 60870-5-104)"},
      {R"({"settings":{"iec104":{"t1":true}}})", "value: T1 must be a whole number from 1 to 255"},
      {R"({"settings":{"iec104":{"t1":15.0}}})", "value: T1 must be a whole number from 1 to 255"},
      {R"({"settings":{"iec104":{"common_address":65535}}})",
       "value: Common address must be a whole number from 1 to 65534"},
      {R"({"settings":{"dnp3":{"master_address":65520}}})",
       "value: Master address must be a whole number from 0 to 65519"},
      {R"({"settings":{"iec104":{"x":1}}})", "value: Unknown iec104 setting 'x'"},
      {R"({"settings":{"dnp3":{"unsolicited":1}}})", "value: Unsolicited reporting is on or off"},
      {R"({"master":{"settings":{"dnp3":{"unsolicited":1}}}})", "value: Unsolicited is on or off"},
      {R"({"master":{"settings":{"iec104":{"time_tagged_commands":0}}}})",
       "value: Time tagged commands is on or off"},
      {R"({"settings":[1]})", "pyval: 'list' object has no attribute 'get'"},
      {R"({"settings":{"modbus":[1]}})", "pyval: 'list' object has no attribute 'items'"},
      {R"({"points":{"modbus":{}}})",
       "value: The modbus point list must be a list of at most 5000 points"},
      {R"({"points":{"dnp3":[{"kind":"single","address":1.0}]}})",
       "value: A stored dnp3 gateway point has no valid type or address"},
      {R"({"points":{"dnp3":[{"address":1}]}})",
       "value: A stored dnp3 gateway point has no valid type or address"},
      {R"({"own_addresses":[""]})",
       "value: The saved network addresses own_addresses must be a list of IPv4 addresses"},
      {R"({"own_addresses":"10.0.0.1"})",
       "value: The saved network addresses own_addresses must be a list of IPv4 addresses"},
      {R"({"listen_address":"10.0.0.01"})",
       "value: The saved network address listen_address must be an IPv4 address or empty"},
      {R"({"allowed_scada":"::1"})",
       "value: The saved network address allowed_scada must be an IPv4 address or empty"},
      {R"({"master":{"protocol":"iec101"}})",
       "value: Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)"},
      {R"({"master":{"host":" -rtu "}})",
       "value: Type the device address, for example 192.168.1.20 or rtu1.station.local"},
      {R"({"master":{"host":")" + std::string(254, 'a') + R"("}})",
       "value: Type the device address, for example 192.168.1.20 or rtu1.station.local"},
      {R"({"master":{"unticked":{"dnp3":5}}})", "pyval: 'int' object is not iterable"},
      {R"({"master":{"point_list":[]}})",
       "value: The master point list must be an object with one list per protocol"},
      {R"({"master":{"point_list":{"dnp3":["bad"]}}})",
       "value: The saved DNP3 master point list: Point 1: bad point"},
      {R"({"master":{"local":5}})",
       "value: The saved network address local must be an IPv4 address or empty"},
  };
  FakePoints points;
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(NormalizeGateway(Decode(c.in), points)); }), c.want)
        << c.in;
  }
}

TEST(NormalizeGateway, KeepsKnownValuesInPlace) {
  FakePoints points;
  Value in =
      Decode(R"({"extra":1,"allowed_scada":"","own_addresses":["::ffff:192.0.2.1","10.0.0.2"],
    "listen_address":"10.0.0.1","real_commands":"no","auto_start":true,"protocol":"dnp3",
    "role":"converter","listen":"network",
    "settings":{"modbus":{"unit_id":0},"dnp3":{"unsolicited":false}},
    "points":{"iec104":[{"ied":"IED1","ref":"LD0/GGIO1.Ind1.stVal","kind":"single","address":1},
                        {"kind":"double","address":true},
                        {"id":7,"kind":"float","address":3}]},
    "master":{"host":"  rtu1.station.local\t","auto_connect":1,"check_ied":"yes","local":"",
              "point_list":{"modbus":[1],"x":[2],"iec104":[]},
              "unticked":{"iec104":"ab","dnp3":["x",5,"y"]},
              "labels":{"iec104":{"a":"  ","b":5,"c":"ok"},"modbus":[1]}}})");
  Value out(NormalizeGateway(in, points));
  EXPECT_EQ(pyjson::Compact(Value(out.GetObject()->Keys().size())), "11");
  std::vector<std::string> keys = out.GetObject()->Keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "master", "protocol", "listen", "real_commands",
                                            "auto_start", "settings", "points", "own_addresses",
                                            "listen_address", "allowed_scada"}));
  EXPECT_EQ(At(out, "role"), R"("converter")");
  EXPECT_EQ(At(out, "listen"), R"("network")");
  EXPECT_EQ(At(out, "real_commands"), "true");
  EXPECT_EQ(At(out, "auto_start"), "true");
  EXPECT_EQ(At(out, "settings/modbus"), R"({"port":502,"unit_id":0})");
  EXPECT_EQ(At(out, "settings/dnp3/unsolicited"), "false");
  EXPECT_EQ(At(out, "points/iec104"),
            R"([{"ied":"IED1","ref":"LD0/GGIO1.Ind1.stVal","kind":"single","address":1,)"
            R"("id":"IED1:LD0/GGIO1.Ind1.stVal:single"},{"kind":"double","address":true,)"
            R"("id":"::double"},{"id":7,"kind":"float","address":3}])");
  // The stored point list itself is taken over, ids added in place.
  EXPECT_EQ(out.GetObject()->Find("points")->GetObject()->Find("iec104")->GetList(),
            in.GetObject()->Find("points")->GetObject()->Find("iec104")->GetList());
  EXPECT_EQ(At(out, "own_addresses"), R"(["::ffff:192.0.2.1","10.0.0.2"])");
  EXPECT_EQ(At(out, "master/host"), R"("rtu1.station.local")");
  EXPECT_EQ(At(out, "master/auto_connect"), "false");
  EXPECT_EQ(At(out, "master/check_ied"), "false");
  EXPECT_EQ(At(out, "master/local"), R"("")");
  EXPECT_EQ(At(out, "master/point_list"), R"({"iec104":[],"modbus":[1]})");
  EXPECT_EQ(points.calls, (std::vector<std::string>{"iec104", "modbus"}));
  EXPECT_EQ(At(out, "master/unticked"), R"({"iec104":["a","b"],"dnp3":["x","y"],"modbus":[]})");
  EXPECT_EQ(At(out, "master/labels"), R"({"iec104":{"c":"ok"},"dnp3":{},"modbus":{}})");
  std::vector<std::string> master_keys = out.GetObject()->Find("master")->GetObject()->Keys();
  EXPECT_EQ(master_keys, (std::vector<std::string>{"protocol", "host", "auto_connect", "settings",
                                                   "modbus_ranges", "routes", "unticked", "labels",
                                                   "point_list", "check_ied", "local"}));
}

TEST(NormalizeMaster, HostOfZeroOrFalseIsNoHost) {
  FakePoints points;
  EXPECT_EQ(At(Value(NormalizeMaster(Decode(R"({"host":0})"), points)), "host"), R"("")");
  EXPECT_EQ(At(Value(NormalizeMaster(Decode(R"({"host":false})"), points)), "host"), R"("")");
}

TEST(CleanLabels, LimitsOfKeysAndTexts) {
  FakePoints points;
  std::string in = R"({"labels":{"iec104":{")" + std::string(41, 'k') + R"(":"x",")" +
                   std::string(40, 'k') + R"(":")" + std::string(100, 'v') + R"("}}})";
  Value out(NormalizeMaster(Decode(in), points));
  EXPECT_EQ(At(out, "labels/iec104"),
            R"({")" + std::string(40, 'k') + R"(":")" + std::string(80, 'v') + R"("})");
}

TEST(ValidateRanges, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "value: Send at most 20 Modbus ranges"},
      {R"([{"table":"coils","start":0,"count":2000}])",
       R"([{"table":"coils","start":0,"count":2000,"data_type":"bool","word_order":"big"}])"},
      {R"([{"table":"holding_registers","start":65500,"count":20,"data_type":"float32"}])",
       "value: Range 1: the range runs past address 65535"},
      {R"([{"table":"input_registers","start":0,"count":63,"data_type":"float32"}])",
       "value: Range 1: read 1 to 62 values of this type in one range"},
      {R"([{"table":"input_registers","start":65534,"count":2,"word_order":"little"}])",
       R"([{"table":"input_registers","start":65534,"count":2,"data_type":"uint16",)"
       R"("word_order":"little"}])"},
      {R"([{"table":"coils","start":0,"count":1},"x"])",
       "value: Range 2: choose coils, discrete inputs, holding registers or input registers"},
      {R"([{"table":["coils"]}])", "pyval: unhashable type: 'list'"},
      {R"([{"table":"coils","data_type":"uint16"}])",
       "value: Range 1: coils and inputs are read as bool, registers as uint16, int16, uint32, "
       "int32 or float32"},
      {R"([{"table":"holding_registers","data_type":"bool"}])",
       "value: Range 1: coils and inputs are read as bool, registers as uint16, int16, uint32, "
       "int32 or float32"},
      {R"([{"table":"coils","start":true,"count":1}])",
       "value: Range 1: the start address is a whole number from 0 to 65535"},
      {R"([{"table":"coils","start":0,"count":0}])",
       "value: Range 1: read 1 to 2000 values of this type in one range"},
      {R"([{"table":"coils","start":0,"count":1,"word_order":"BIG"}])",
       "value: Range 1: the word order is big (high word first) or little"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(ValidateRanges(Decode(c.in))); }), c.want) << c.in;
  }
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_EQ(Outcome([&] { return Value(ValidateRanges(Decode(many + "]"))); }),
            "value: Send at most 20 Modbus ranges");
}

TEST(ValidateRoutes, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"([{"kind":"coil","upstream_kind":"command_single","upstream":100,"address":-1}])",
       "value: Route 1: address must be a whole number"},
      {R"([{"kind":"coil","upstream_kind":"command_single","upstream":100,"address":7}])",
       R"([{"upstream":100,"upstream_kind":"command_single","kind":"coil","address":7,)"
       R"("select":true}])"},
      {R"([{"kind":"single","upstream_kind":"command_double","upstream":16777215,"address":0,)"
       R"("select":"yes"}])",
       R"([{"upstream":16777215,"upstream_kind":"command_double","kind":"single","address":0,)"
       R"("select":false}])"},
      {R"([{"kind":"single","upstream_kind":"command_double","upstream":16777216,"address":0}])",
       "value: Route 1: upstream must be a whole number"},
      {R"([{"kind":"analog"}])",
       "value: Route 1: the device command is single, double, binary_output or coil"},
      {R"([{"kind":"coil","upstream_kind":"command_step"}])",
       "value: Route 1: the upstream command is a single or double command"},
      {R"([{"kind":{}}])", "pyval: unhashable type: 'dict'"},
      {R"("x")", "value: Send at most 500 command routes as a list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(ValidateRoutes(Decode(c.in))); }), c.want) << c.in;
  }
}

TEST(Helpers, ListenHostPointID) {
  EXPECT_EQ(ListenAddress(Value("network")), "0.0.0.0");
  EXPECT_EQ(ListenAddress(Value("this_pc")), "127.0.0.1");
  EXPECT_EQ(ValidateHost(Value(" 192.168.1.20 ")), "192.168.1.20");
  EXPECT_EQ(ValidateHost(Value(std::string(253, 'a'))), std::string(253, 'a'));
  EXPECT_EQ(Outcome([] { return Value(ValidateHost(Value("rtu_1"))); }),
            "value: Type the device address, for example 192.168.1.20 or rtu1.station.local");
  EXPECT_EQ(PointID(Value("I"), Value(5), Value()), "I:5:None");
}

}  // namespace
}  // namespace project::gateway
