/*
 * Pins how a point's reading becomes display text, an integer key and the JSON sent to a worker.
 * Points and devices are written as JSON text, while signals sit in a fake runtime's map keyed by
 * device id and signal name. SampleOf joins the two into a Sample, the same type that Display
 * takes. Results are mostly compared as compact JSON, so a changed key order fails as surely as a
 * changed value.
 */
#include <gtest/gtest.h>

#include "gateway/service/service.h"
#include "gateway/service/test_fakes.h"

namespace gateway::service {
namespace {

using testing::FakeRuntime;
using testing::Obj;
using testing::Sig;

TEST(GatewayValues, DisplayAndDictKey) {
  struct Case {
    const char* point;
    Value value;
    Value quality;
    bool ok;
    const char* want;
  };
  // Scale is applied before formatting: 1234 * 0.1 shows as 123.4, and a large float is cut to six
  // significant digits. A double point names its state for 2 and 2.0 alike but shows 2.5 as a
  // plain number. Quality true adds no word, and with the source not ok the fixed text replaces
  // both the value 5 and its quality 2.
  const Case cases[] = {
      {R"({"kind":"double"})", int64_t{2}, int64_t{0}, true, "ON (closed)"},
      {R"({"kind":"double"})", 2.0, int64_t{0}, true, "ON (closed)"},
      {R"({"kind":"double"})", 2.5, int64_t{0}, true, "2.5"},
      {R"({"kind":"double"})", "odd", int64_t{0}, true, "odd"},
      {R"({"kind":"single"})", int64_t{0}, int64_t{0}, true, "OFF"},
      {R"({"kind":"single"})", 1.0, int64_t{0}, true, "ON"},
      {R"({"kind":"float","scale":0.1})", int64_t{1234}, int64_t{0}, true, "123.4"},
      {R"({"kind":"float"})", 1234567.0, int64_t{0}, true, "1.23457e+06"},
      {R"({"kind":"integer"})", int64_t{5}, int64_t{2}, true, "5 \u00b7 invalid"},
      {R"({"kind":"integer"})", int64_t{5}, int64_t{7}, true, "5 \u00b7 questionable"},
      {R"({"kind":"integer"})", int64_t{5}, true, true, "5"},
      {R"({"kind":"integer"})", int64_t{5}, int64_t{2}, false,
       "no value (IED not running or not connected)"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.value = c.value;
    s.quality = c.quality;
    s.source_ok = c.ok;
    EXPECT_EQ(Display(*Obj(c.point), s), c.want) << c.point << " " << pyjson::Compact(c.value);
  }
  // Whole floats and Booleans become the integer they equal. The refusals are a fraction, 1e19
  // (above the 64-bit maximum of about 9.22e18), NaN, and text even when it looks like a number.
  EXPECT_EQ(DictKey(3.0), 3);
  EXPECT_EQ(DictKey(true), 1);
  EXPECT_FALSE(DictKey(3.5).has_value());
  EXPECT_FALSE(DictKey(1e19).has_value());
  EXPECT_FALSE(DictKey(std::nan("")).has_value());
  EXPECT_FALSE(DictKey("3").has_value());
}

TEST(GatewayValues, SampleOfReadsValueQualityAndTime) {
  FakeRuntime rt;
  // The second and third arguments name the signals of the same device that hold quality and time,
  // here the "q" and "t" entries set below.
  rt.signals[{"i1", "v"}] = Sig(true, "q", "t", "");
  rt.signals[{"i1", "q"}] = Sig(1.0);  // a float quality is no quality
  // The fraction checks that milliseconds are cut, not rounded: .9 still gives ...123.
  rt.signals[{"i1", "t"}] = Sig(1700000000123.9);
  rt.signals[{"i1", "s"}] = Sig("text", "", "", "stale");
  auto ied = Obj(R"({"id":"i1","role":"simulated","state":"running"})");

  Sample s = SampleOf("p", "i1", "v", ied.get(), "running", rt);
  // The Boolean goes out as 1, and the quality as 0 because its signal holds a float.
  EXPECT_EQ(pyjson::Compact(s.ToObject()),
            R"({"id":"p","value":1,"quality":0,"time_ms":1700000000123,"source_ok":true})");
  Sample text = SampleOf("p", "i1", "s", ied.get(), "running", rt);
  EXPECT_EQ(pyjson::Compact(text.ToObject()),
            R"({"id":"p","value":0,"quality":0,"time_ms":0,"source_ok":false})");
  // A time attribute holding a text goes out as 0 rather than failing the worker's update.
  rt.signals[{"i1", "t"}] = Sig("2024-01-01");
  EXPECT_EQ(pyjson::Compact(SampleOf("p", "i1", "v", ied.get(), "running", rt).ToObject()),
            R"({"id":"p","value":1,"quality":0,"time_ms":0,"source_ok":true})");
  // A missing device or signal still yields a Sample, only with source_ok false, so callers need
  // no null check before the call.
  EXPECT_FALSE(SampleOf("p", "i1", "v", nullptr, "running", rt).source_ok);
  EXPECT_FALSE(SampleOf("p", "i1", "missing", ied.get(), "running", rt).source_ok);

  // Same compares values as numbers, so 1 equals 1.0 and a mere change of type is no change. Both
  // samples start with source_ok false, which is why setting one flag is enough to make them
  // differ.
  Sample a, b;
  a.value = int64_t{1};
  b.value = 1.0;
  EXPECT_TRUE(a.Same(b));
  b.source_ok = true;
  EXPECT_FALSE(a.Same(b));
}

TEST(GatewayValues, IEDOnline) {
  struct Case {
    const char* ied;
    const char* run;
    bool want;
  };
  // A simulated device needs state "running" and a run that is not stopped; paused still counts as
  // online. A real one needs "real_live", and "running" does not do for it. A device without a
  // state is offline.
  const Case cases[] = {
      {R"({"role":"simulated","state":"running"})", "running", true},
      {R"({"role":"simulated","state":"running"})", "paused", true},
      {R"({"role":"simulated","state":"running"})", "stopped", false},
      {R"({"role":"real","state":"running"})", "running", false},
      {R"({"role":"real","state":"real_live"})", "running", true},
      {R"({"role":"simulated"})", "running", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IEDOnline(Obj(c.ied).get(), c.run), c.want) << c.ied;
}

TEST(GatewayValues, WorkerForms) {
  auto setpoint = Obj(
      R"({"id":"a","kind":"command_setpoint","address":5,"scale":1.0,"format":"int16","word_order":"low_first","ied":"x"})");
  // The second argument comes out as monitor_only, ahead of the setpoint's format and word_order.
  // The "ied" key is left out of the worker's form.
  EXPECT_EQ(
      pyjson::Compact(NativePoint(*setpoint, true)),
      R"({"id":"a","kind":"command_setpoint","address":5,"scale":1.0,"monitor_only":true,"format":"int16","word_order":"low_first"})");
  // A single point loses its format, and its absent scale is written as null instead of being
  // dropped.
  auto single = Obj(R"({"id":"b","kind":"single","address":1,"format":"int16"})");
  EXPECT_EQ(pyjson::Compact(NativePoint(*single, false)),
            R"({"id":"b","kind":"single","address":1,"scale":null,"monitor_only":false})");
  auto list = pyjson::Decode(R"([{"kind":"single"},{"kind":"command_step"}])").AsList();
  EXPECT_TRUE(HasTypedPoints(*list));
  // An entry that is no object, here 3, is passed over without failing.
  EXPECT_FALSE(HasTypedPoints(*pyjson::Decode(R"([{"kind":"single"}, 3])").AsList()));
  EXPECT_EQ(
      pyjson::Compact(StartRequest("modbus", pyjson::NewObject(), list, false)),
      R"({"protocol":"modbus","settings":{},"points":[{"kind":"single"},{"kind":"command_step"}]})");
}

}  // namespace
}  // namespace gateway::service
