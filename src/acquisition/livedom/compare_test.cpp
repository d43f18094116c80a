#include <gtest/gtest.h>

#include "acquisition/livedom/livedom.h"

namespace acquisition::livedom {
namespace {

constexpr std::string_view kIed = R"({
  "signals": [
    {"ref": "LD1/MMXU1.TotW.mag.f", "fc": "MX", "kind": "FLOAT32"},
    {"ref": "LD1/GGIO1.Ind1.stVal", "fc": "ST", "kind": "BOOLEAN"},
    {"ref": "LD1/GGIO1.Cnt.stVal", "fc": "ST", "kind": "INT32U"},
    {"ref": "LD1/GGIO1.Cnt2.stVal", "fc": "ST", "kind": "INT32U"},
    {"ref": "LD1/GGIO1.Any.stVal", "fc": "ST"},
    {"ref": "LD1/LLN0.brcb.RptID", "fc": "BR", "kind": "VisString129"},
    "skipped"
  ],
  "datasets": [
    {"ref": "LD1/LLN0$DS1", "fcda_refs": ["LD1/MMXU1.TotW", "LD1/GGIO1.Ind1"]},
    {"ref": "LD1/LLN0$DS2", "fcda_refs": ["LD1/GGIO1.Ind1", "LD1/GGIO1.Gone"]},
    {"ref": "LD1/LLN0$Absent", "fcda_refs": []},
    {"ref": null}
  ],
  "reports": [
    {"ref": "LD1/LLN0.BR.brcbA"},
    {"ref": "LD1/LLN0.RP.brcbA"},
    {"ref": 3}
  ]
})";

constexpr std::string_view kAnswer = R"({"devices": [{"name": "LD1", "nodes": [
  {"name": "LLN0",
   "leaves": [{"ref": "LD1/LLN0.brcb.RptID", "fc": "BR", "mms_type": 8}],
   "dataset_members": {
     "DS1": {"members": ["LD1/MMXU1.TotW[MX]", "LD1/GGIO1.Ind1[ST]"]},
     "DS2": {"members": ["LD1/GGIO1.Ind1[ST]", "LD1/GGIO1.New[ST]"]},
     "Bad": 5},
   "buffered_reports": ["brcbA"], "unbuffered_reports": []},
  {"name": "GGIO1", "leaves": [
     {"ref": "LD1/GGIO1.Ind1.stVal", "fc": "ST", "mms_type": 2},
     {"ref": "LD1/GGIO1.Cnt.stVal", "fc": "ST", "mms_type": 4},
     {"ref": "LD1/GGIO1.Cnt2.stVal", "fc": "ST", "mms_type": 6},
     {"ref": "LD1/GGIO1.Any.stVal", "fc": "ST", "mms_type": 8},
     {"ref": "LD1/GGIO1.Z.stVal", "fc": "ST", "mms_type": 20.0},
     {"ref": "LD1/GGIO1.A.stVal", "fc": "MX", "mms_type": 6},
     {"ref": "LD1/GGIO1.A.stVal", "fc": "CF", "mms_type": 4},
     {"ref": "LD1/GGIO1.A.stVal", "fc": "MX", "mms_type": 5}]},
  {"name": "MMXU1", "leaves": [{"ref": "LD1/MMXU1.TotW.mag.f", "fc": "ST", "mms_type": 6}]}
]}]})";

TEST(LivedomCompareTest, RowsAndSummary) {
  const Value ied = pyjson::Decode(kIed), answer = pyjson::Decode(kAnswer);
  const ObjectPtr got = Compare(ied.GetObject(), answer.GetObject());
  const std::string missing =
      "The SCD has this point but the device does not. The device may run a different "
      "configuration (CID) than the SCD expects.";
  const std::string extra =
      "The device has this point but the SCD does not. Usually harmless, but it can mean the SCD "
      "is older than the device configuration.";
  const std::string mismatch =
      "Both have the point but with different data types, so clients may misread it.";
  const std::string want =
      R"({"summary":{"match":3,"missing_on_device":2,"extra_on_device":4,"type_mismatch":1,"datasets_different":3,"reports_missing":2},"signals":[)"
      R"({"ref":"LD1/MMXU1.TotW.mag.f","fc":"MX","category":"missing_on_device","scd_type":"FLOAT32","device_type":null,"hint":")" + missing + R"("},)"
      R"({"ref":"LD1/GGIO1.Ind1.stVal","fc":"ST","category":"match","scd_type":"BOOLEAN","device_type":"boolean","hint":""},)"
      R"({"ref":"LD1/GGIO1.Cnt.stVal","fc":"ST","category":"match","scd_type":"INT32U","device_type":"integer","hint":""},)"
      R"({"ref":"LD1/GGIO1.Cnt2.stVal","fc":"ST","category":"type_mismatch","scd_type":"INT32U","device_type":"float","hint":")" + mismatch + R"("},)"
      R"({"ref":"LD1/GGIO1.Any.stVal","fc":"ST","category":"match","scd_type":null,"device_type":"visible string","hint":""},)"
      R"({"ref":"LD1/LLN0.brcb.RptID","fc":"BR","category":"missing_on_device","scd_type":"VisString129","device_type":null,"hint":")" + missing + R"("},)"
      R"({"ref":"LD1/GGIO1.A.stVal","fc":"CF","category":"extra_on_device","scd_type":null,"device_type":"integer","hint":")" + extra + R"("},)"
      R"({"ref":"LD1/GGIO1.A.stVal","fc":"MX","category":"extra_on_device","scd_type":null,"device_type":"unsigned","hint":")" + extra + R"("},)"
      R"({"ref":"LD1/GGIO1.Z.stVal","fc":"ST","category":"extra_on_device","scd_type":null,"device_type":"MMS type 20.0","hint":")" + extra + R"("},)"
      R"({"ref":"LD1/MMXU1.TotW.mag.f","fc":"ST","category":"extra_on_device","scd_type":null,"device_type":"float","hint":")" + extra + R"("}],)"
      R"("datasets":[{"ref":"LD1/LLN0$DS1","status":"match","missing":[],"extra":[]},)"
      R"({"ref":"LD1/LLN0$DS2","status":"different","missing":["LD1/GGIO1.Gone"],"extra":["LD1/GGIO1.New"]},)"
      R"({"ref":"LD1/LLN0$Absent","status":"missing_on_device","missing":[],"extra":[]},)"
      R"({"ref":null,"status":"missing_on_device","missing":[],"extra":[]}],)"
      R"("reports":[{"ref":"LD1/LLN0.BR.brcbA","status":"match"},{"ref":"LD1/LLN0.RP.brcbA","status":"missing_on_device"},{"ref":3,"status":"missing_on_device"}]})";
  EXPECT_EQ(pyjson::Compact(got), want);
}

// What a comparison keeps of the device's own text: the extra rows and members only (here four
// rows of 42, 43, 48 and 43 octets, one member of 16), never the rows of the SCD's points
// however many, unless the device gives such a row a type text of its own beyond a kind's name.
// A model of extra leaves only is charged no more than the reply that carried it, so that any
// model a worker's frame can carry fits one device's share of what is kept.
TEST(LivedomCompareTest, DeviceOctetsCountWhatTheDeviceAdds) {
  const Value ied = pyjson::Decode(kIed), answer = pyjson::Decode(kAnswer);
  EXPECT_EQ(DeviceOctets(*Compare(ied.GetObject(), answer.GetObject())), 192u);

  std::string signals, leaves;
  for (int i = 0; i < 5000; ++i) {
    const std::string ref = "LD/GGIO1.ST.D" + std::to_string(i) + ".x";
    signals += std::string(i ? "," : "") + R"({"ref":")" + ref + R"(","fc":"ST"})";
    leaves += std::string(i ? "," : "") + R"({"fc":"ST","mms_type":3,"ref":")" + ref + R"("})";
  }
  const std::string model =
      R"({"devices":[{"name":"LD","nodes":[{"name":"GGIO1","leaves":[)" + leaves + "]}]}]}";
  const Value honest = pyjson::Decode(R"({"signals":[)" + signals + "]}");
  EXPECT_EQ(DeviceOctets(*Compare(honest.GetObject(), pyjson::Decode(model))), 0u);
  const size_t all_extra = DeviceOctets(*Compare(nullptr, pyjson::Decode(model)));
  EXPECT_GT(all_extra, model.size() / 2);
  EXPECT_LE(all_extra, model.size());

  const std::string kind(100, 'k');
  const Value typed = pyjson::Decode(
      R"({"devices":[{"name":"LD","nodes":[{"name":"GGIO1","leaves":[{"fc":"ST","mms_type":")" +
      kind + R"(","ref":"LD/GGIO1.ST.D0.x"}]}]}]})");
  // "MMS type " and the text: 109 octets, of which a kind's name would be 32.
  EXPECT_EQ(DeviceOctets(*Compare(honest.GetObject(), typed)), 77u);
}

TEST(LivedomCompareTest, NoAnswerMakesEverythingMissing) {
  const Value ied = pyjson::Decode(kIed);
  const ObjectPtr got = Compare(ied.GetObject(), nullptr);
  EXPECT_EQ(pyjson::Compact(*got->Find("summary")),
            R"({"match":0,"missing_on_device":6,"extra_on_device":0,"type_mismatch":0,"datasets_different":4,"reports_missing":3})");
}

}  // namespace
}  // namespace acquisition::livedom
