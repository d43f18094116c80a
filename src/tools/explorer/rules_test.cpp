#include "tools/explorer/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperr/error.h"

namespace tools::explorer {
namespace {

Value J(const std::string& text) { return pyjson::Decode(text); }
std::string C(const Value& v) { return pyjson::Compact(v); }

std::string Checked(const std::string& host, const std::string& port) {
  try {
    CheckedEndpoint e = CheckEndpoint(J(host), J(port));
    return e.host + " " + C(e.port);
  } catch (const apperr::Error& e) {
    return e.message();
  }
}

TEST(CheckEndpoint, Table) {
  const std::string bad_host = "Type the device address as four numbers, for example 192.168.1.10";
  const std::string bad_port = "The port must be a number between 1 and 65535 (IEC 61850 uses 102)";
  const std::vector<std::vector<std::string>> cases = {
      {R"("  192.168.1.10\t")", "102", "192.168.1.10 102"},
      {R"("0.0.0.0")", "65535", "0.0.0.0 65535"},
      {R"("127.0.0.1")", "true", "127.0.0.1 true"},
      {R"("192.168.001.10")", "102", bad_host},
      {R"("192.168.1")", "102", bad_host},
      {R"("1.2.3.4.5")", "102", bad_host},
      {R"("256.1.1.1")", "102", bad_host},
      {R"("::1")", "102", bad_host},
      {R"("::ffff:1.2.3.4")", "102", bad_host},
      {R"("1.2.3.+4")", "102", bad_host},
      {"1234", "102", bad_host},
      {R"("")", "102", bad_host},
      {R"("1.2.3.4")", "0", bad_port},
      {R"("1.2.3.4")", "65536", bad_port},
      {R"("1.2.3.4")", R"("102")", bad_port},
      {R"("1.2.3.4")", "102.5", bad_port},
      {R"("1.2.3.4")", "102.0", bad_port},
      {R"("1.2.3.4")", "null", bad_port},
  };
  for (const auto& c : cases) EXPECT_EQ(Checked(c[0], c[1]), c[2]) << c[0] << " " << c[1];
  EXPECT_EQ(EndpointKey("1.2.3.4", J("102")), "1.2.3.4:102");
  EXPECT_EQ(EndpointKey("1.2.3.4", J(R"("x")")), "1.2.3.4:x");
}

TEST(NodeView, GroupsOrdersAndLists) {
  const Value reply = J(R"({
    "leaves": [
      {"ref": "IED1CTRL/XCBR1.Pos.ctlVal", "fc": "CO", "mms_type": 2},
      {"ref": "IED1CTRL/XCBR1.Pos.q", "fc": "XX", "mms_type": 3},
      {"ref": "IED1CTRL/XCBR1.Pos.t", "fc": "MX", "mms_type": 14.0},
      {"ref": "IED1CTRL/XCBR1.Pos.stVal", "fc": "ST", "mms_type": 3},
      {"ref": "IED1CTRL/XCBR1.Pos.origin.orCat", "fc": "ST", "mms_type": 4},
      {"ref": "IED1CTRL/XCBR1.Pos", "fc": "CF", "mms_type": 99},
      {"ref": "IED1CTRL/XCBR1.Beh.stVal", "fc": "ST", "mms_type": "x"},
      {"ref": "IED1CTRL/XCBR1.brcb01", "fc": "BR", "mms_type": 1},
      {"ref": "IED1CTRL/XCBR1.gocb", "fc": "GO", "mms_type": 1},
      7
    ],
    "datasets": ["DS1", "DS2"],
    "dataset_members": {"DS1": {"members": ["IED1CTRL/XCBR1.Pos[ST]"]}, "DS2": 3},
    "buffered_reports": ["brcb01"],
    "unbuffered_reports": ["urcb01"]
  })");
  ObjectPtr view = NodeView("IED1CTRL/XCBR1", *reply.AsObject());
  EXPECT_EQ(
      C(Value(view)),
      R"({"ref":"IED1CTRL/XCBR1","name":"XCBR1","objects":[)"
      R"({"name":"","fcs":["None"],"attributes":[{"ref":null,"fc":null,"path":"","type":"type None"}]},)"
      R"({"name":"Beh","fcs":["ST"],"attributes":[{"ref":"IED1CTRL/XCBR1.Beh.stVal","fc":"ST","path":"stVal","type":"type x"}]},)"
      R"({"name":"Pos","fcs":["ST","MX","CF","CO","XX"],"attributes":[)"
      R"({"ref":"IED1CTRL/XCBR1.Pos.stVal","fc":"ST","path":"stVal","type":"bit string"},)"
      R"({"ref":"IED1CTRL/XCBR1.Pos.origin.orCat","fc":"ST","path":"origin.orCat","type":"integer"},)"
      R"({"ref":"IED1CTRL/XCBR1.Pos.t","fc":"MX","path":"t","type":"UTC time"},)"
      R"({"ref":"IED1CTRL/XCBR1.Pos","fc":"CF","path":"Pos","type":"type 99"},)"
      R"({"ref":"IED1CTRL/XCBR1.Pos.ctlVal","fc":"CO","path":"ctlVal","type":"boolean"},)"
      R"({"ref":"IED1CTRL/XCBR1.Pos.q","fc":"XX","path":"q","type":"bit string"}]}],)"
      R"("datasets":[{"name":"DS1","ref":"IED1CTRL/XCBR1$DS1","members":["IED1CTRL/XCBR1.Pos[ST]"]},)"
      R"({"name":"DS2","ref":"IED1CTRL/XCBR1$DS2","members":[]}],)"
      R"("reports":[{"name":"brcb01","ref":"IED1CTRL/XCBR1.BR.brcb01","buffered":true},)"
      R"({"name":"urcb01","ref":"IED1CTRL/XCBR1.RP.urcb01","buffered":false}],"leaf_count":8})");
  // The worker's name wins; a reply of nothing gives an empty view.
  EXPECT_EQ(
      C(Value(NodeView("LD/LN1", *J(R"({"name":"N"})").AsObject()))),
      R"({"ref":"LD/LN1","name":"N","objects":[],"datasets":[],"reports":[],"leaf_count":0})");
  // Code points, not bytes, are cut from a leaf under a non-ASCII node reference.
  ObjectPtr wide =
      NodeView("LDé/LN", *J(R"({"leaves":[{"ref":"LDé/LN.Aé.b","fc":"ST"}]})").AsObject());
  EXPECT_EQ(
      C((*wide->Find("objects")->AsList())[0]),
      R"({"name":"A\u00e9","fcs":["ST"],"attributes":[{"ref":"LD\u00e9/LN.A\u00e9.b","fc":"ST","path":"b","type":"type None"}]})");
}

TEST(TypeName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "array"},        {"15", "access error"}, {"6.0", "float"},
      {"true", "structure"}, {"16", "type 16"},      {"-1", "type -1"},
      {"6.5", "type 6.5"},   {R"("6")", "type 6"},   {"null", "type None"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(explorer::TypeName(J(in)), want) << in;
}

TEST(Describe, Table) {
  const std::vector<std::vector<std::string>> cases = {
      {"a.b", "null", "no value", "warning"},
      {"a.b", "true", "true", "ok"},
      {"a.f", "0.1", "0.1", "ok"},
      {"a.f", "1234567.0", "1.23457e+06", "ok"},
      {"a.f", "NaN", "nan", "ok"},
      {"a.b", R"({"access_error":3})", "device refused the read (access error 3)", "error"},
      {"X.q", R"({"bits":13,"le":0,"be":0})", "good", "ok"},
      {"X.q", R"({"bits":13,"le":2,"be":0})", "invalid", "problem"},
      {"X.q", R"({"bits":13,"le":130,"be":0})", "invalid: old data", "problem"},
      {"X.q", R"({"bits":13,"le":1155,"be":0})", "questionable: old data, substituted", "warning"},
      {"X.q", R"({"bits":13,"le":1,"be":0})", "reserved", "warning"},
      {"X.stVal", R"({"bits":2,"be":2,"le":1})", "on (closed)", "ok"},
      {"X.stVal", R"({"bits":2,"be":1,"le":2})", "off (open)", "ok"},
      {"X.stVal", R"({"bits":2,"be":0,"le":0})", "intermediate", "warning"},
      {"X.stVal", R"({"bits":2,"be":3,"le":3})", "bad state", "warning"},
      {"X.stVal", R"({"bits":3,"be":3,"le":6})", "bits 011", "ok"},
      {"X.mode", R"({"bits":8,"be":5,"le":160})", "bits 00000101", "ok"},
      {"X.o", R"({"octets":""})", "(empty)", "ok"},
      {"X.o", R"({"octets":"0a1b"})", "0a1b", "ok"},
      {"X.o", R"({"unsupported_mms_type":11})", "value type not shown", "warning"},
      {"X.t", "45", "1970-01-01 00:00:00.045 UTC", "ok"},
      {"X.T", "1700000000123", "2023-11-14 22:13:20.123 UTC", "ok"},
      {"X.t", "0", "not set", "ok"},
      {"X.t", "-5", "not set", "ok"},
      {"X.stVal", "45", "45", "ok"},
      {"t", "45", "1970-01-01 00:00:00.045 UTC", "ok"},
      {"X.t", "true", "true", "ok"},
      {"X.d", R"("text")", "text", "ok"},
      {"X.d", "[1]", "[1]", "ok"},
  };
  for (const auto& c : cases) {
    ObjectPtr d = Describe(c[0], J(c[1]));
    EXPECT_EQ(C(*d->Find("text")) + " " + C(*d->Find("status")),
              C(Value(c[2])) + " " + C(Value(c[3])))
        << c[0] << " " << c[1];
  }
  EXPECT_EQ(QualityText(3 | (1 << 7) | (1 << 10)), "questionable: old data, substituted");
  EXPECT_EQ(QualityText(0x3FFC),
            "good: overflow, out of range, bad reference, oscillatory, "
            "failure, old data, inconsistent, inaccurate, substituted, test, "
            "operator blocked, derived");
  EXPECT_EQ(TimeText(J("45.0")), "not set");
  EXPECT_EQ(TimeText(J(R"("45")")), "not set");
  EXPECT_EQ(Binary(5, 8), "00000101");
  EXPECT_EQ(Binary(-5, 5), "-0101");
  EXPECT_EQ(Binary(0, 0), "0");
  EXPECT_EQ(Binary(6, 2), "110");
  EXPECT_EQ(Binary(INT64_MIN, 0), "-1" + std::string(63, '0'));
}

TEST(SelectsOnRead, Table) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {R"("LD/CSWI1.Pos.SBO")", R"("CO")", true},
      {R"("LD/CSWI1.Pos.sbo")", R"(" co ")", true},
      {R"("LD/CSWI1$CO$Pos$SBO")", R"("co")", true},
      {R"("SBO")", R"("CO")", true},
      {R"("LD/CSWI1.Pos.SBOw")", R"("CO")", false},
      {R"("LD/CSWI1.Pos.SBO")", R"("ST")", false},
      {"null", R"("CO")", false},
  };
  for (const auto& [ref, fc, want] : cases) EXPECT_EQ(SelectsOnRead(J(ref), J(fc)), want) << ref;
  Split split = SplitSBO(
      *J(R"([{"ref":"A.SBO","fc":"CO"},{"ref":"A.stVal","fc":"ST"},{"ref":"B$SBO","fc":"CO"}])")
           .AsList());
  EXPECT_EQ(C(Value(pyjson::NewList(split.read))), R"([{"ref":"A.stVal","fc":"ST"}])");
  EXPECT_EQ(split.skipped, (std::vector<std::string>{"A.SBO", "B$SBO"}));
}

TEST(KeyPoints, ClassesLimitsAndMerge) {
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"LLN0", "LLN0"}, {"Q0XCBR1", "XCBR"}, {"XCBR12", "XCBR"}, {"XCBR1\n", "XCBR"}, {"XCBR", ""},
      {"xcbr1", ""},    {"CBR1", ""},        {"XCBR1\n\n", ""},  {"LLN01", ""}};
  for (const auto& [name, want] : classes) EXPECT_EQ(NodeClass(name), want) << name;

  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i)
    names.push_back("Q" + std::to_string(i) + "XCBR" + std::to_string(i));
  names.insert(names.begin(), "GGIO1");
  std::vector<std::string> key = KeyNodes("LD", names);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(key.front(), "LD/Q1XCBR1");
  EXPECT_EQ(key.back(), "LD/Q16XCBR16");

  // Ten MX magnitudes: eight for MMXU, four for MMXN.
  std::string leaves;
  for (int i = 0; i < 10; ++i) {
    leaves += R"({"ref":"LD/MMXU1.A)" + std::to_string(i) + R"(.mag.f","fc":"MX","mms_type":6},)";
  }
  leaves += R"({"ref":"LD/MMXU1.Hz.mag.i","fc":"MX","mms_type":4})";
  for (const auto& [node, want] : std::vector<std::pair<std::string, size_t>>{
           {"LD/MMXU1", 8}, {"LD/MMXN1", 4}, {"LD/MSQI1", 4}}) {
    std::string text = R"({"leaves":[)" + leaves + "]}";
    ObjectPtr view = NodeView(node, *J(text).AsObject());
    // The view is named after the request; the leaves' references do not matter for the class.
    List points = KeyPoints(*view);
    EXPECT_EQ(points.size(), want) << node;
  }
  ObjectPtr mmxu = NodeView("LD/MMXU1", *J(R"({"leaves":[)" + leaves + "]}").AsObject());
  EXPECT_EQ(C(KeyPoints(*mmxu)[0]), R"({"ref":"LD/MMXU1.A0.mag.f","fc":"MX","type":"float"})");

  const std::string breaker = R"({"leaves":[
      {"ref":"LD/Q0XCBR1.Pos.ctlVal","fc":"CO","mms_type":2},
      {"ref":"LD/Q0XCBR1.Pos.stVal","fc":"ST","mms_type":3},
      {"ref":"LD/Q0XCBR1.Pos.q","fc":"ST","mms_type":3},
      {"ref":"LD/Q0XCBR1.Pos.t","fc":"ST","mms_type":14},
      {"ref":"LD/Q0XCBR1.BlkOpn.stVal","fc":"ST","mms_type":2}]})";
  EXPECT_EQ(C(Value(pyjson::NewList(KeyPoints(*NodeView("LD/Q0XCBR1", *J(breaker).AsObject()))))),
            R"([{"ref":"LD/Q0XCBR1.Pos.stVal","fc":"ST","type":"bit string"},)"
            R"({"ref":"LD/Q0XCBR1.Pos.q","fc":"ST","type":"bit string"}])");
  std::string cswi = breaker;
  for (size_t at; (at = cswi.find("Q0XCBR1")) != std::string::npos;) cswi.replace(at, 7, "CSWI1");
  EXPECT_EQ(C(Value(pyjson::NewList(KeyPoints(*NodeView("LD/CSWI1", *J(cswi).AsObject()))))),
            R"([{"ref":"LD/CSWI1.Pos.stVal","fc":"ST","type":"bit string"}])");
  EXPECT_TRUE(KeyPoints(*NodeView("LD/GGIO1", *J(breaker).AsObject())).empty());

  List many;
  for (int i = 0; i < 50; ++i) {
    many.push_back(J(R"({"ref":"R)" + std::to_string(i / 2) + R"(","fc":"ST","type":""})"));
    many.push_back(J(R"({"ref":"R)" + std::to_string(i / 2) + R"(","fc":"MX","type":""})"));
  }
  List merged = MergeWatch(many);
  ASSERT_EQ(merged.size(), 40u);
  EXPECT_EQ(C(merged[2]), R"({"ref":"R1","fc":"ST","type":""})");
}

}  // namespace
}  // namespace tools::explorer
