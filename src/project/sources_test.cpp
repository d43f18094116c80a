/*
 * Checks the rules for signal sources, mostly by comparing the JSON text or the error text of a
 * call with an expected string. ValidateSource is tried on one spec at a time, and ValidateSources
 * on whole lists against a fixed pair of IEDs. The index and key helpers run on the same kind of
 * data, and SourceSummary on a trace spec. Outcome turns a result or a thrown error into one
 * string, so accepted and refused inputs can share a table.
 */
#include "project/sources.h"

#include <gtest/gtest.h>

#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::Outcome;

// Two IEDs: "i1" with a float, an integer, a status and a boolean signal, and "i2".
Value TwoIEDs() {
  // The string "odd" is not a signal object, yet SignalIndexOf still gives it an entry with an
  // empty ref and a null signal. Both IEDs have an MX1, so a ref does not identify a signal
  // without its IED id.
  return Decode(R"([
    {"id":"i1","signals":[{"ref":"MX1","fc":"MX","kind":"FLOAT32"},
                          {"ref":"MX2","fc":"MX","kind":"INT32"},
                          {"ref":"ST1","fc":"ST","kind":"FLOAT32"},
                          {"ref":"MX3","fc":"MX","kind":"BOOLEAN"}, "odd"]},
    {"id":"i2","signals":[{"ref":"MX1","fc":"MX","kind":"FLOAT64"}]}])");
}

// Runs a JSON source list against TwoIEDs. The prefix of an error text tells its kind, so "value:"
// and "coded validation:" are different outcomes even if the message were the same.
std::string Sources(const std::string& sources) {
  Value ieds = TwoIEDs();
  return Outcome([&] { return Value(ValidateSources(Decode(sources), *ieds.AsList())); });
}

// The signal's fc stays MX, so a refusal here comes from the spec or from kind.
std::string Spec(const std::string& spec, const std::string& kind = "FLOAT32") {
  ObjectPtr signal = pyjson::NewObject();
  signal->Set("ref", "MX1").Set("fc", "MX").Set("kind", kind);
  return Outcome([&] { return Value(ValidateSource(*signal, Decode(spec))); });
}

// Numbers convert as Python's float() and int() do: true becomes 1.0, the number 3.9 is cut to a
// seed of 3 and the text "7" becomes 7, but the text "1.5" is no valid seed.
TEST(ValidateSource, GeneratorSpecs) {
  struct Case {
    std::string spec, want;
  } cases[] = {
      {R"({"mode":"sine"})",
       R"({"mode":"sine","offset":0.0,"amplitude":1.0,"period":10.0,"seed":1,"overridden":false})"},
      {R"({"mode":"manual","offset":"2.5","amplitude":true,"period":0.1,"seed":"7","x":1})",
       R"({"mode":"manual","offset":2.5,"amplitude":1.0,"period":0.1,"seed":7,"overridden":false})"},
      {R"({"mode":"noise","seed":3.9,"overridden":true})",
       R"({"mode":"noise","offset":0.0,"amplitude":1.0,"period":10.0,"seed":3,"overridden":false})"},
      {R"({"mode":"ramp","period":0.05})", "value: Source period must be at least 0.1 seconds"},
      {R"({"mode":"ramp","offset":"inf"})", "value: Source parameters must be finite numbers"},
      {R"({"mode":"ramp","amplitude":NaN})", "value: Source parameters must be finite numbers"},
      {R"({"mode":"step","offset":"abc"})", "value: could not convert string to float: 'abc'"},
      {R"({"mode":"step","seed":"1.5"})", "value: invalid literal for int() with base 10: '1.5'"},
      {R"({"mode":"step","amplitude":null})",
       "pyval: float() argument must be a string or a real number, not 'NoneType'"},
      {R"({"mode":"square"})", "value: Unsupported source mode"},
      {R"({"mode":null})", "value: Unsupported source mode"},
      {R"({})", "value: Unsupported source mode"},
      {R"([1])", "value: Unsupported source mode"},
      {R"({"mode":["sine"]})", "pyval: unhashable type: 'list'"},
      {R"({"mode":"csv","csv_text":"t,v\n0,1\n","time_column":"t","value_column":"v"})",
       R"({"mode":"csv","filename":"trace.csv","csv_text":"t,v\n0,1\n","time_column":"t",)"
       R"("value_column":"v","interpolation":"hold","repeat":false,"points":[[0.0,1.0]],)"
       R"("row_count":1,"duration":0.0,"overridden":false})"},
  };
  // The rows also fix the edges: a period of 0.1 passes and 0.05 does not, an unknown key such as
  // x is dropped, and overridden comes out false even when the input says true.
  for (const auto& c : cases) EXPECT_EQ(Spec(c.spec), c.want) << c.spec;
  // The same spec passes for FLOAT32 above, so the refusal is due to the kind.
  EXPECT_EQ(Spec(R"({"mode":"sine"})", "BOOLEAN"),
            "value: Automatic sources require numeric MX measurements");
  // The first 14 characters end just after "sine", enough to tell a result from an error text.
  EXPECT_EQ(Spec(R"({"mode":"sine"})", "INT16U").substr(0, 14), R"({"mode":"sine")");
}

// The first full row gives its keys in another order and with an extra x; the result has ied_id,
// ref and spec in fixed order and keeps the order of the sources.
TEST(ValidateSources, ListRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "[]"},
      {R"([{"ref":"MX2","ied_id":"i1","x":1,"spec":{"mode":"constant"}},)"
       R"({"ied_id":"i2","ref":"MX1","spec":{"mode":"manual"}}])",
       R"([{"ied_id":"i1","ref":"MX2","spec":{"mode":"constant","offset":0.0,"amplitude":1.0,)"
       R"("period":10.0,"seed":1,"overridden":false}},{"ied_id":"i2","ref":"MX1","spec":)"
       R"({"mode":"manual","offset":0.0,"amplitude":1.0,"period":10.0,"seed":1,)"
       R"("overridden":false}}])"},
      {R"({})", "coded validation: Invalid source definitions"},
      {R"([5])", "coded validation: Invalid source definition"},
      {R"([{"ied_id":"i1","ref":"MX1","spec":{"mode":"sine"}},)"
       R"({"ied_id":"i1","ref":"MX1","spec":{"mode":"sine"}}])",
       "coded validation: Source references an unknown or duplicate signal"},
      {R"([{"ied_id":"i1","ref":"nope","spec":{"mode":"sine"}}])",
       "coded validation: Source references an unknown or duplicate signal"},
      {R"([{"ied_id":"i3","ref":"MX1","spec":{"mode":"sine"}}])",
       "coded validation: Source references an unknown or duplicate signal"},
      {R"([{"ied_id":"i1","ref":5,"spec":{"mode":"sine"}}])",
       "coded validation: Source references an unknown or duplicate signal"},
      {R"([{"ied_id":"i1","ref":"","spec":{"mode":"sine"}}])",
       "coded validation: Source references an unknown or duplicate signal"},
      {R"([{"ied_id":{},"ref":"MX1"}])", "pyval: unhashable type: 'dict'"},
      {R"([{"ied_id":"i1","ref":"ST1","spec":{"mode":"sine"}}])",
       "value: Automatic sources require numeric MX measurements"},
      {R"([{"ied_id":"i1","ref":"MX3","spec":{"mode":"sine"}}])",
       "value: Automatic sources require numeric MX measurements"},
      {R"([{"ied_id":"i1","ref":"MX1"}])", "value: Unsupported source mode"},
  };
  // An empty ref is refused although "odd" puts such a key in the signal index, so a null entry
  // must count as unknown. The row with an object as ied_id has no spec either, which shows that
  // the key is examined before the spec.
  for (const auto& c : cases) EXPECT_EQ(Sources(c.in), c.want) << c.in;
  // A list holding one 5 gives "Invalid source definition". The plural message expected here shows
  // that the length is checked before the entries.
  ListPtr many = pyjson::NewList(List(kMaxSources + 1, Value(5)));
  Value ieds = TwoIEDs();
  EXPECT_EQ(Outcome([&] { return Value(ValidateSources(Value(many), *ieds.AsList())); }),
            "coded validation: Invalid source definitions");
}

TEST(SignalIndex, AllAndLimited) {
  Value ieds = TwoIEDs();
  SignalIndex all = SignalIndexOf(*ieds.AsList());
  // Four signals and "odd" from i1 plus one signal from i2 make 6.
  EXPECT_EQ(all.size(), 6u);
  ASSERT_TRUE(all.contains(SignalKey{"i1", ""}));
  EXPECT_EQ(all.at(SignalKey{"i1", ""}), nullptr);
  // With keys given, the index holds just the signals that exist: i2's MX1 is found and "nope"
  // adds no null entry, so the size is 1.
  SignalKeys keys{{"i2", "MX1"}, {"i1", "nope"}};
  SignalIndex some = SignalIndexOf(*ieds.AsList(), keys);
  ASSERT_EQ(some.size(), 1u);
  // Comparing addresses proves that the index points at the signal object in the list and not at a
  // copy.
  EXPECT_EQ(some.begin()->second.get(),
            ieds.AsList()->at(1).GetObject()->Find("signals")->AsList()->at(0).GetObject());

  // SourceKeys passes over a missing ref, a list as ied_id and a bare number without throwing,
  // unlike ValidateSources, which reports an unhashable id.
  Value sources = Decode(R"([{"ied_id":"a","ref":"b"},{"ied_id":"a"},{"ied_id":[],"ref":"x"},7])");
  SignalKeys named = SourceKeys(*sources.AsList());
  EXPECT_EQ(named.size(), 1u);
  EXPECT_TRUE(named.contains(SignalKey{"a", "b"}));
}

// The bulky members csv_text and points go; row_count and duration stay.
TEST(SourceSummary, DropsTraceDataKeepsOrder) {
  Value spec = Decode(R"({"mode":"csv","filename":"f","csv_text":"x","time_column":"t",)"
                      R"("value_column":"v","interpolation":"hold","repeat":false,"points":[],)"
                      R"("row_count":0,"duration":0.0,"overridden":false})");
  ObjectPtr s = SourceSummary(*spec.AsObject());
  EXPECT_EQ(s->Keys(), (std::vector<std::string>{"mode", "filename", "time_column", "value_column",
                                                 "interpolation", "repeat", "row_count", "duration",
                                                 "overridden"}));
}

}  // namespace
}  // namespace project
