#include <gtest/gtest.h>
#include <malloc.h>

#include <stdexcept>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"

#if defined(__SANITIZE_ADDRESS__)
#define TRV_TEST_ALLOCATED_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRV_TEST_ALLOCATED_ASAN 1
#endif
#endif
#ifdef TRV_TEST_ALLOCATED_ASAN
// The sanitizer runtime's count of the bytes allocated and not freed (its header is clang's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// The bytes this process has allocated and not freed (the sanitizer's count of what was asked
// for, or the allocator's of what it handed out).
size_t AllocatedBytes() {
#ifdef TRV_TEST_ALLOCATED_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A model of `n` leaves whose references the SCD of ModelSignals(n) lists.
std::string Model(int n) {
  std::string leaves;
  for (int i = 0; i < n; ++i) {
    const std::string ref = "LD/GGIO1.ST.D" + std::to_string(i) + ".x";
    leaves += std::string(i ? "," : "") + R"({"fc":"ST","mms_type":3,"ref":")" + ref + R"("})";
  }
  return R"({"devices":[{"name":"LD","nodes":[{"name":"GGIO1","leaves":[)" + leaves + "]}]}]}";
}
Value ModelSignals(int n) {
  std::string signals;
  for (int i = 0; i < n; ++i) {
    const std::string ref = "LD/GGIO1.ST.D" + std::to_string(i) + ".x";
    signals += std::string(i ? "," : "") + R"({"ref":")" + ref + R"(","fc":"ST"})";
  }
  return pyjson::Decode(R"({"signals":[)" + signals + "]}");
}

// What a comparison holds of the device, in bytes of memory: the extra rows and members only,
// never the rows of the SCD's points however many, unless the device gives such a row a type
// text of its own beyond a kind's name. Compare tells it (in full, as DeviceBytes counts it)
// before it makes a row, so that a refusal costs no rows, and it is what building the rows
// really takes: about the texts of the points, a small part of what they cost as objects and
// less than the device's answer spent on them.
TEST(LivedomCompareTest, DeviceBytesAreWhatTheDeviceAddsToTheEngine) {
  struct Told {
    size_t bytes = 0;
    size_t calls = 0;
    Charge Fn() {
      return [this](size_t b) {
        bytes += b;
        ++calls;
      };
    }
  };
  {
    const Value ied = pyjson::Decode(kIed), answer = pyjson::Decode(kAnswer);
    Told told;
    const ObjectPtr got = Compare(ied.GetObject(), answer.GetObject(), told.Fn());
    // Four extra rows with references longer than a string holds in itself, one extra member.
    EXPECT_EQ(told.bytes, DeviceBytes(*got));
    EXPECT_GT(told.bytes, 4 * 20u);
    EXPECT_LT(told.bytes, 1024u);
    EXPECT_EQ(pyjson::Compact(got), pyjson::Compact(Compare(ied.GetObject(), answer.GetObject())));
  }
  const std::string model = Model(5000);
  {
    const Value honest = ModelSignals(5000);
    Told told;
    EXPECT_EQ(DeviceBytes(*Compare(honest.GetObject(), pyjson::Decode(model), told.Fn())), 0u);
    EXPECT_EQ(told.calls, 0u);
  }
  {
    // Every leaf extra: the charge is the rows' real cost, and it comes before they are made.
    const Value answer = pyjson::Decode(model);
    Told told;
    size_t built_at_charge = 0;
    const size_t before = AllocatedBytes();
    const ObjectPtr got = Compare(nullptr, answer.GetObject(), [&](size_t b) {
      if (told.calls == 0) built_at_charge = AllocatedBytes() - before;
      told.Fn()(b);
    });
    const size_t built = AllocatedBytes() - before;
    EXPECT_EQ(told.bytes, DeviceBytes(*got));
    EXPECT_GE(told.bytes, built * 9 / 10) << "built " << built;
    EXPECT_LE(told.bytes, built * 12 / 10) << "built " << built;
    EXPECT_LT(told.bytes, model.size());  // less than the leaves' text in the answer
    // The same rows made into objects, as a reader that takes them as a list makes them, cost
    // several times as much, and DeviceBytes then counts what they hold.
    EXPECT_EQ(pyv::GetList(got, "signals").size(), 5000u);
    const size_t as_objects = AllocatedBytes() - before;
    EXPECT_LT(told.bytes * 5, as_objects) << "as objects " << as_objects;
    EXPECT_LT(built_at_charge, as_objects / 5) << "built before the charge";
    EXPECT_GE(DeviceBytes(*got), as_objects * 9 / 10) << "as objects " << as_objects;
    EXPECT_LE(DeviceBytes(*got), as_objects * 12 / 10) << "as objects " << as_objects;
  }
  {
    // A refusal ends the comparison before a row is made.
    size_t calls = 0;
    EXPECT_THROW(Compare(nullptr, pyjson::Decode(model),
                         [&](size_t) {
                           ++calls;
                           throw std::runtime_error("no room");
                         }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1u);
  }
  const Value honest = ModelSignals(1);
  const std::string kind(100, 'k');
  const Value typed = pyjson::Decode(
      R"({"devices":[{"name":"LD","nodes":[{"name":"GGIO1","leaves":[{"fc":"ST","mms_type":")" +
      kind + R"(","ref":"LD/GGIO1.ST.D0.x"}]}]}]})");
  // "MMS type " and the text, 109 octets, held in a block of its own.
  Told told;
  EXPECT_EQ(DeviceBytes(*Compare(honest.GetObject(), typed, told.Fn())), 109u + 1 + 16);
  EXPECT_EQ(told.bytes, 109u + 1 + 16);
}

TEST(LivedomCompareTest, NoAnswerMakesEverythingMissing) {
  const Value ied = pyjson::Decode(kIed);
  const ObjectPtr got = Compare(ied.GetObject(), nullptr);
  EXPECT_EQ(pyjson::Compact(*got->Find("summary")),
            R"({"match":0,"missing_on_device":6,"extra_on_device":0,"type_mismatch":0,"datasets_different":4,"reports_missing":3})");
}

}  // namespace
}  // namespace acquisition::livedom
