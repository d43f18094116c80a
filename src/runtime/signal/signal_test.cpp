/*
 * Exercises the signal rules from the single value up to whole sources: the check by kind, the
 * quality and time-stamp companions of a sample, the generators with their noise, and CSV traces.
 * Most tests are tables of input and expected text, where Refusal turns a thrown error into its
 * message and Compact turns a result into JSON, so that number types are compared as well. The
 * companion tests look signals up in a small map-based model, and the source tests share two
 * measurement signals, one float and one integer. The noise is also compared with python3 when
 * that is installed.
 */
#include "runtime/signal/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "apperr/error.h"
#include "runtime/pyval/pyval.h"
#include "tools/pytext/python_oracle.h"

namespace runtime::signal {
namespace {

using pyjson::BigInt;
using pyjson::Value;

// Runs fn and returns the message it was refused with. Conversion failures get the prefix "conv:",
// so a case can tell them from an apperr::Error, which must also be of kind kInvalid. Without a
// refusal the result is empty and fails against the expected sentence; other exceptions escape
// into the test.
std::string Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid) << e.message();
    return e.message();
  } catch (const pyval::ConvError& e) {
    return "conv:" + e.Message();
  }
  return "";
}

pyjson::ObjectPtr Obj(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// The parameters die on return, so the signal has to own copies of its texts; Owning makes them.
// No companion references are set.
Signal S(std::string ref, std::string kind, std::string fc, std::vector<EnumChoice> enums = {}) {
  return Signal::Owning(ref, kind, fc, true, {}, {}, std::move(enums));
}

TEST(SignalValidate, KindsBoundsAndMessages) {
  // 2^63 is one more than the largest int64_t, hence the BigInt; its negative is the lowest value
  // INT64 accepts.
  const BigInt two63 = BigInt(1) << 63;
  struct Case {
    std::string kind;
    Value value;
    std::string want;  // the message, or "=" + the compact result
  };
  // The bounds are inclusive, so cases sit on both sides of them: 255 fits INT8U, while 128 is one
  // too many for INT8. Types are strict, as 3.0 is no integer and true no number, but the integer
  // 5 is stored as 5.0 for a float kind. 3.5e38 exceeds FLOAT32 and still fits FLOAT64. Enum is
  // lopsided: its lower bound is that of 32 bits, its upper that of 64. The last Timestamp is
  // 4294967295 seconds and 999 milliseconds.
  const Case cases[] = {
      {"BOOLEAN", true, "=true"},
      {"BOOLEAN", 1, "Boolean signals require true or false"},
      {"FLOAT32", true, "Measurement must be a finite number"},
      {"FLOAT64", 5, "=5.0"},
      {"FLOAT64", "5", "Measurement must be a finite number"},
      {"FLOAT64", std::nan(""), "Measurement must be a finite number"},
      {"FLOAT32", 3.5e38, "Measurement exceeds FLOAT32 range"},
      {"FLOAT64", 3.5e38, "=3.5e+38"},
      {"INT8", 3.0, "This signal requires an integer"},
      {"INT8", 128, "Value must be between -128 and 127"},
      {"INT8", -128, "=-128"},
      {"INT8U", 255, "=255"},
      {"INT32U", 4294967296, "Value must be between 0 and 4294967295"},
      {"INT64", Value::FromBigInt(two63), "Value must be between -9223372036854775808 and "
                                          "9223372036854775807"},
      {"INT64", Value::FromBigInt(-two63), "=-9223372036854775808"},
      {"INT70000", 1, "Manual editing of INT70000 is not implemented"},
      {"Enum", 3000000000, "=3000000000"},
      {"Enum", -2147483649, "Value must be between -2147483648 and 9223372036854775807"},
      {"Dbpos", 4, "Value must be between 0 and 3"},
      {"Quality", 8191, "=8191"},
      {"Timestamp", 4294967295999, "=4294967295999"},
      {"Timestamp", 4294967296000, "Value must be between 0 and 4294967295999"},
      {"VisString64", std::string(65, 'a'), "Text must be at most 64 UTF-8 bytes"},
      {"VisString64", std::string(32, 'a') + std::string(16, 'b') + std::string(16, 'c'),
       "=\"" + std::string(32, 'a') + std::string(16, 'b') + std::string(16, 'c') + "\""},
      {"VisString64", 5, "Text must be at most 64 UTF-8 bytes"},
      {"Currency", std::string(130, 'a'), "Text must be at most 129 UTF-8 bytes"},
      {"VisStringX", "a", "invalid literal for int() with base 10: 'X'"},
      {"Octet64", "a", "Manual editing of Octet64 is not implemented"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // The "=" keeps a result from being mistaken for a message, even when the result is itself
      // text.
      got = "=" + pyjson::Compact(Validate(c.kind, c.value));
    } catch (const apperr::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.kind << " " << pyjson::Compact(c.value);
  }
  // Thirty-two characters of two bytes each make 64 bytes, exactly the limit. Validate accepts
  // them although they are not ASCII; that rule belongs to MakeSample, which refuses such a
  // character further down.
  std::string two_byte;
  for (int i = 0; i < 32; i++) two_byte += "\xC3\xA9";
  EXPECT_EQ(Validate("VisString64", two_byte).AsString(), two_byte);  // 64 bytes
}

// A little model: a measurement with q/t of FC MX on its data object, a q of FC ST nearer by.
struct Model {
  // std::less<> lets find take a string_view without building a string. Map nodes stay in place as
  // others are added, so pointers to the signals remain valid while the model lives.
  std::map<std::string, Signal, std::less<>> by_ref;
  Model& Add(Signal s) {
    // The key is a string of its own, while the stored Signal shares its texts with the original
    // through keep. Adding the same reference again replaces the signal.
    by_ref.insert_or_assign(std::string(s.ref), s);
    return *this;
  }
  // The function holds a pointer to this model, which must therefore outlive it and stay where it
  // is.
  Lookup Lookuper() const {
    return [this](std::string_view ref) -> std::pair<const Signal&, bool> {
      // The pair carries a reference, so the signal returned for a miss must outlive the call; a
      // local one would dangle.
      static const Signal kNone;
      auto it = by_ref.find(ref);
      if (it == by_ref.end()) return {kNone, false};
      return {it->second, true};
    };
  }
};

// Each group sets up one rule: A has its quality and time stamp at different levels, TotW has no
// quality, PhV has the stamp nearer than the quality, and GGIO1.q sits directly on the logical
// node.
Model Sample() {
  Model m;
  m.Add(S("LD/MMXU1.A.phsA.cVal.mag.f", "FLOAT32", "MX"))
      .Add(S("LD/MMXU1.A.phsA.cVal.q", "Quality", "ST"))  // wrong FC: skipped
      .Add(S("LD/MMXU1.A.phsA.q", "Quality", "MX"))
      .Add(S("LD/MMXU1.A.t", "Timestamp", "MX"))
      .Add(S("LD/MMXU1.A.q", "Quality", "MX"))  // farther than phsA.q: not taken
      .Add(S("LD/MMXU1.TotW.mag.f", "FLOAT32", "MX"))
      .Add(S("LD/MMXU1.TotW.t", "Timestamp", "MX"))
      .Add(S("LD/MMXU1.PhV.phsA.cVal.mag.f", "FLOAT32", "MX"))
      .Add(S("LD/MMXU1.PhV.phsA.t", "Timestamp", "MX"))  // nearer than the quality
      .Add(S("LD/MMXU1.PhV.q", "Quality", "MX"))
      .Add(S("LD/GGIO1.q", "Quality", "MX"))
      .Add(S("LD/GGIO1.AnIn", "FLOAT32", "MX"))
      .Add(S("LD/GGIO1.Mod.stVal", "Enum", "ST", {{"on", 1}, {"off", 5}}))
      .Add(S("LD/GGIO1.Name.v", "VisString64", "DC"));
  return m;
}

TEST(SignalCompanions, NearestParentOfTheSameFc) {
  Model m = Sample();
  // The search moves outward: cVal.q fails on its functional constraint, phsA.q gives the quality
  // and A.t the time stamp. A.q would fit too, but the quality is found by then. The results point
  // into m.
  auto c = FindCompanions(m.Lookuper(), m.by_ref["LD/MMXU1.A.phsA.cVal.mag.f"]);
  ASSERT_TRUE(c.q && c.t);
  EXPECT_EQ(c.q->ref, "LD/MMXU1.A.phsA.q");
  EXPECT_EQ(c.t->ref, "LD/MMXU1.A.t");
  EXPECT_EQ(c.Refs(), (std::vector<std::string>{"LD/MMXU1.A.phsA.q", "LD/MMXU1.A.t"}));
  // The order is the order found, nearest first.
  EXPECT_EQ(FindCompanions(m.Lookuper(), m.by_ref["LD/MMXU1.PhV.phsA.cVal.mag.f"]).Refs(),
            (std::vector<std::string>{"LD/MMXU1.PhV.phsA.t", "LD/MMXU1.PhV.q"}));
  // A bare logical-node prefix is never tried.
  auto bare = FindCompanions(m.Lookuper(), m.by_ref["LD/GGIO1.AnIn"]);
  // LD/GGIO1.q exists with the right kind and constraint, so its parent being the bare node is
  // what rules it out.
  EXPECT_FALSE(bare.q || bare.t);
}

TEST(SignalCompanions, MakeSample) {
  Model m = Sample();
  const auto look = m.Lookuper();
  // The quality 0 is a given value, not an absent one, and so is written. The integer 5 becomes
  // 5.0 because the signal is FLOAT32.
  auto sample = MakeSample(look, 5, 1700000000123, 0, m.by_ref["LD/MMXU1.A.phsA.cVal.mag.f"]);
  ASSERT_EQ(sample.updates.size(), 3u);
  EXPECT_EQ(pyjson::Compact(sample.updates[0].value), "5.0");
  EXPECT_EQ(sample.updates[1].ref, "LD/MMXU1.A.phsA.q");
  EXPECT_EQ(pyjson::Compact(sample.updates[2].value), "1700000000123");
  // Only a time stamp companion, no quality given: the value and the time.
  auto two = MakeSample(look, 1.5, 7, Value(), m.by_ref["LD/MMXU1.TotW.mag.f"]);
  ASSERT_EQ(two.updates.size(), 2u);
  EXPECT_EQ(two.updates[1].ref, "LD/MMXU1.TotW.t");
  // A companion gets no companions even when it has a parent with them.
  EXPECT_EQ(MakeSample(look, 3, 7, 1, m.by_ref["LD/MMXU1.A.phsA.q"]).updates.size(), 1u);

  struct Case {
    std::string ref;
    Value value, quality;
    std::string want;
  };
  // The first case gives a quality to a signal without a quality attribute: it is refused, not
  // dropped, whereas the null quality above passed on the same signal. 8192 is 2^13, one more than
  // 13 bits can hold. The VisString messages name the offending character: the tab in escaped
  // form, the accented letter as it is, and the byte 0xFF, which is not valid UTF-8, as the
  // replacement character U+FFFD.
  const Case refusals[] = {
      {"LD/MMXU1.TotW.mag.f", 1.0, 0, "This attribute has no associated SCL quality"},
      {"LD/MMXU1.A.phsA.cVal.mag.f", 1.0, 8192,
       "Quality must be a whole number from 0 to 8191 (the 13 quality bits)"},
      {"LD/MMXU1.A.phsA.cVal.mag.f", "x", 0, "Measurement must be a finite number"},
      {"LD/GGIO1.Mod.stVal", 3, Value(), "3 is not a choice of LD/GGIO1.Mod.stVal. Use one of: "
                                         "1 (on), 5 (off)"},
      {"LD/GGIO1.Name.v", "a\tb", Value(),
       "VisString text takes plain ASCII characters only (letters, digits, space and ! to ~); "
       "remove \"\\t\""},
      {"LD/GGIO1.Name.v", "caf\xC3\xA9", Value(),
       "VisString text takes plain ASCII characters only (letters, digits, space and ! to ~); "
       "remove \"\xC3\xA9\""},
      {"LD/GGIO1.Name.v", "a\xFF", Value(),
       "VisString text takes plain ASCII characters only (letters, digits, space and ! to ~); "
       "remove \"\xEF\xBF\xBD\""},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(Refusal([&] { MakeSample(look, c.value, 7, c.quality, m.by_ref[c.ref]); }), c.want)
        << c.ref;
  }
  // 5 is the choice "off". Mod has neither a quality nor a time stamp, so the value is written
  // alone.
  EXPECT_EQ(MakeSample(look, 5, 7, Value(), m.by_ref["LD/GGIO1.Mod.stVal"]).updates.size(), 1u);
}

// Both meet the demand for a numeric MX measurement and differ in kind, which decides whether
// trace values are stored as floats or integers and whether linear playback is allowed.
const Signal kMx = S("LD/MMXU1.TotW.mag.f", "FLOAT32", "MX");
const Signal kInt = S("LD/MMXU1.Cnt.mag.i", "INT32", "MX");

TEST(SignalSources, ValidateSource) {
  // The unknown key x is dropped, and missing parameters are filled in with defaults.
  EXPECT_EQ(pyjson::Compact(ValidateSource(Obj(R"({"mode":"sine","x":1})"), kMx)),
            R"({"mode":"sine","offset":0.0,"amplitude":1.0,"period":10.0,"seed":1,)"
            R"("overridden":false})");
  // Parameters are converted, not just checked: the text "2.5" becomes a number, true becomes 1.0,
  // and the seed 2.9 is cut to 2.
  EXPECT_EQ(pyjson::Compact(ValidateSource(
                Obj(R"({"mode":"noise","offset":"2.5","amplitude":true,"seed":2.9})"), kInt)),
            R"({"mode":"noise","offset":2.5,"amplitude":1.0,"period":10.0,"seed":2,)"
            R"("overridden":false})");
  struct Case {
    Signal signal;
    std::string spec;
    std::string want;
  };
  // Each of these two signals breaks one half of the rule: st is numeric but not MX, boolean is MX
  // but not numeric. Both cases use an unsupported mode, so the message also shows that the signal
  // is checked before the mode.
  const Signal st = S("LD/GGIO1.Ind.stVal", "FLOAT32", "ST");
  const Signal boolean = S("LD/GGIO1.X.mag.f", "BOOLEAN", "MX");
  // "nan" converts to a float and fails only the finiteness check, while "abc" fails the
  // conversion. A seed given as the text "1.5" is refused, although the number 2.9 above was cut.
  // A null offset comes through as a ConvError, hence the "conv:".
  const Case cases[] = {
      {st, R"({"mode":"manual"})", "Automatic sources require numeric MX measurements"},
      {boolean, R"({"mode":"manual"})", "Automatic sources require numeric MX measurements"},
      {kMx, R"({"mode":"square"})", "Unsupported source mode"},
      {kMx, R"({"mode":1})", "Unsupported source mode"},
      {kMx, R"({})", "Unsupported source mode"},
      {kMx, R"({"mode":"ramp","period":0.05})", "Source period must be at least 0.1 seconds"},
      {kMx, R"({"mode":"noise","offset":"nan"})", "Source parameters must be finite numbers"},
      {kMx, R"({"mode":"ramp","amplitude":"abc"})", "could not convert string to float: 'abc'"},
      {kMx, R"({"mode":"ramp","seed":"1.5"})", "invalid literal for int() with base 10: '1.5'"},
      {kMx, R"({"mode":"ramp","offset":null})",
       "conv:float() argument must be a string or a real number, not 'NoneType'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { ValidateSource(pyjson::Decode(c.spec), c.signal); }), c.want)
        << c.spec;
  }
  EXPECT_EQ(Refusal([&] { ValidateSource(Value(5), kMx); }), "Unsupported source mode");
}

// Hands the description to ValueAt without ValidateSource, so that missing keys and too short
// periods reach it.
double At(std::string_view spec, double t) {
  return pyval::Float(ValueAt(*Obj(spec), t)).first;
}

TEST(SignalSources, ValueAtPerMode) {
  struct Case {
    std::string spec;
    double t, want;
  };
  // A ramp adds amplitude times the elapsed share of the period: 3 + 2 * 2.5 / 10 = 3.5, and at 10
  // it starts over at 3. A step jumps at half the period. The sine peaks after a quarter: 2 at t =
  // 1 of 4. start_elapsed shifts the clock, so t = 7 counts as 2, and t = 3, before the start, as
  // 0. Without a mode the offset is held. Noise maps a draw r from [0, 1) to offset + amplitude *
  // (2r - 1).
  const Case cases[] = {
      {R"({"mode":"ramp","offset":3,"amplitude":2,"period":10})", 2.5, 3.5},
      {R"({"mode":"ramp","offset":3,"amplitude":2,"period":10})", 10, 3},
      {R"({"mode":"ramp","amplitude":1,"period":0.05})", 0.05, 0.5},  // period taken as 0.1
      {R"({"mode":"step","offset":1,"amplitude":4,"period":10})", 4.999, 1},
      {R"({"mode":"step","offset":1,"amplitude":4,"period":10})", 5, 5},
      {R"({"mode":"sine","amplitude":2,"period":4})", 1, 2},
      {R"({"mode":"constant","offset":7,"start_elapsed":5})", 1, 7},
      {R"({"mode":"ramp","amplitude":10,"period":10,"start_elapsed":5.0})", 3, 0},
      {R"({"mode":"ramp","amplitude":10,"period":10,"start_elapsed":5.0})", 7, 2},
      {R"({})", 3, 0},
      {R"({"offset":4})", 3, 4},
      {R"({"mode":"noise","seed":1})", 0, -0.7312715117751976},
      {R"({"mode":"noise","seed":1})", 0.1, 0.9120685437784988},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(At(c.spec, c.t), c.want) << c.spec << " " << c.t;
  // One tenth of a second of source time seeds one draw; the seed's sign is ignored.
  const std::string noise = R"({"mode":"noise","seed":1})";
  // 0.31 and 0.39 both lie in tenth 3 and share a draw; 0.4 opens tenth 4.
  EXPECT_EQ(At(noise, 0.31), At(noise, 0.39));
  EXPECT_NE(At(noise, 0.31), At(noise, 0.4));
  // The tenth is added before the sign is dropped: -5 + 3 = -2 gives the same draw as 2. The other
  // way round, the seed would be 8.
  EXPECT_EQ(At(R"({"mode":"noise","seed":-5})", 0.3), At(R"({"mode":"noise","seed":2})", 0));
  // Seed 0 has no significant bits but still supplies one key word.
  EXPECT_DOUBLE_EQ(Mt19937(BigInt(0)).Random(), 0.8444218515250481);

  EXPECT_EQ(Refusal([&] { ValueAt(*Obj(R"({"mode":"manual"})"), 0); }),
            "Unknown generator manual");
  // A null mode is not the same as a missing one, which holds the offset; it is refused under its
  // Python name.
  EXPECT_EQ(Refusal([&] { ValueAt(*Obj(R"({"mode":null})"), 0); }), "Unknown generator None");
  EXPECT_EQ(Refusal([&] { ValueAt(*Obj(R"({"mode":"ramp","period":[]})"), 0); }),
            "conv:float() argument must be a string or a real number, not 'list'");
  // std::fmod would give -1 here, with the sign of the first operand; the floored form gives -1 +
  // 10 = 9.
  EXPECT_EQ(FlooredMod(-1, 10), 9);
  EXPECT_EQ(FlooredMod(1, -10), -9);
  EXPECT_EQ(FlooredMod(12.5, 10), 2.5);
}

// python3's random.Random(seed).random() for big and negative seeds: the same init_by_array.
TEST(SignalSources, NoiseAgainstPython) {
  auto python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "no python3";
  // The seeds lie around the edges of 32-bit words: 4294967295 fills one word and, with k = 1,
  // spills into a second, while 2^70 needs three. The last one is -(2^70 + 1), so adding k also
  // moves a negative seed towards zero.
  std::vector<std::string> seeds = {"0", "-5", "1099511627776", "1180591620717411303424", "7",
                                    "-1180591620717411303425", "4294967296", "4294967295"};
  std::vector<std::string> input;
  for (const auto& s : seeds) {
    // The checking loops below must run in this same order, because answers are matched to inputs
    // by position alone.
    for (int k : {0, 1, 7, 123}) input.push_back(s + " " + std::to_string(k));
  }
  // Each input line arrives hex-coded, and each answer is the hex-coded repr of a single draw from
  // a freshly seeded generator.
  const char* script = R"(
import random, sys
out = open(sys.argv[2], "w")
for line in open(sys.argv[1]):
    seed, k = bytes.fromhex(line.strip()).decode().split()
    out.write(repr(random.Random(int(seed) + int(k)).random()).encode().hex() + "\n")
)";
  auto got = tools::testing::RunPython(*python, script, input);
  ASSERT_TRUE(got);
  // This has to stop the test on a mismatch, since the loops index the answers without a check of
  // their own.
  ASSERT_EQ(got->size(), input.size());
  size_t i = 0;
  for (const auto& s : seeds) {
    for (int k : {0, 1, 7, 123}) {
      const std::string want = (*got)[i++];
      auto spec = pyjson::NewObject();
      spec->Set("mode", "noise").Set("offset", 0.5).Set("amplitude", 0.5);
      spec->Set("seed", Value::FromBigInt(BigInt(s)));
      // offset 0.5, amplitude 0.5: the value is r itself (up to rounding of -0.5 + r + 0.5).
      EXPECT_EQ(pyval::Repr(Mt19937(BigInt(s) + k).Random()), want) << s << "+" << k;
      // The extra 0.01 puts the time safely inside tenth k: k = 7 gives 0.71, which rounding
      // cannot push down into tenth 6. The small tolerance covers the scaling by offset and
      // amplitude; the draw itself was compared exactly just before.
      EXPECT_NEAR(At(pyjson::Compact(spec), k / 10.0 + 0.01), std::stod(want), 1e-15);
    }
  }
}

TEST(SignalSources, Summary) {
  auto spec = Obj(R"({"mode":"csv","filename":"a.csv","csv_text":"t,v\n0,1\n","points":[[0.0,1]],)"
                  R"("row_count":1,"overridden":false})");
  EXPECT_EQ(pyjson::Compact(Summary(*spec)),
            R"({"mode":"csv","filename":"a.csv","row_count":1,"overridden":false})");
}

// extra is JSON text that begins with a comma and is spliced in before the closing brace. The CSV
// text is set afterwards as a value, so its quotes, line breaks and raw bytes need no JSON
// escaping.
pyjson::ObjectPtr Trace(std::string_view csv, std::string_view extra = "") {
  auto spec = Obj(std::string(R"({"mode":"csv","time_column":"t","value_column":"v")") +
                  std::string(extra) + "}");
  spec->Set("csv_text", std::string(csv));
  return spec;
}

TEST(SignalTraces, ValidateAndRead) {
  // Two byte order marks in front do not become part of the column name t, and rows may end in
  // CRLF or LF within one text.
  auto spec = ValidateSource(Value(Trace("\xEF\xBB\xBF\xEF\xBB\xBFt,v\r\n0,1\n10,5\n")), kInt);
  EXPECT_EQ(pyjson::Compact(Summary(*spec)),
            R"({"mode":"csv","filename":"trace.csv","time_column":"t","value_column":"v",)"
            R"("interpolation":"hold","repeat":false,"row_count":2,"duration":10.0,)"
            R"("overridden":false})");
  // Times are stored as floats, values in the form the signal's kind demands: integers here,
  // because the signal is INT32. The duration is the last time.
  EXPECT_EQ(pyjson::Compact(spec->Get("points").value()), "[[0.0,1],[10.0,5]]");
  const Signal int16 = S("LD/X.mag.i", "INT16", "MX");
  struct Case {
    std::string csv, extra;
    Signal signal;
    std::string want;
  };
  // Row numbers count the header as row 1 and skip blank lines, so the repeated 0.5 is row 4. A
  // row of empty cells does count and is not refused itself, which puts the short row "1" at row 4
  // as well. Header names are not trimmed: " v" does not match v. One data row gives a duration of
  // 0, which cannot repeat. A space after a closing quote makes the text malformed.
  const Case cases[] = {
      {"t,v\n0,7.5\n", "", int16,
       "Invalid numeric CSV sample at row 2: This signal requires an integer"},
      {"t,v\n0,1\n\n0.5,2\n0.5,3\n", "", kMx, "CSV times must strictly increase (row 4)"},
      {"t,v\n0,1\n,\n1\n", "", kMx, "CSV row 4 has the wrong number of columns"},
      {"t,v\n0.1,1\n", "", kMx, "CSV time must start at 0 seconds"},
      {"t,v\n0,1\n86400.5,2\n", "", kMx, "CSV time at row 3 must be 0 to 86400 seconds"},
      {"t,v\n0,x\n", "", kMx, "Invalid numeric CSV sample at row 2: could not convert string to "
                              "float: 'x'"},
      {"t,v\n0,1\n", R"(,"repeat":true)", kMx, "A repeating trace needs a positive duration"},
      {"t,v\n0,1\n", R"(,"interpolation":"linear")", kInt,
       "Linear playback requires a floating-point measurement"},
      {"t, v\n0,1\n", "", kMx, "Choose different existing time and value columns"},
      {"\n", "", kMx, "CSV needs 2 to 256 named columns"},
      {"\xEF\xBB\xBF", "", kMx, "CSV is empty or malformed"},
      {"t,v\n\"0\" ,1\n", "", kMx, "CSV is empty or malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { ValidateSource(Value(Trace(c.csv, c.extra)), c.signal); }), c.want)
        << c.csv;
  }
  // Inside a quoted cell a doubled quote stands for one; in an unquoted cell a quote is plain
  // text. The space in "a " is kept.
  auto rows = ReadRows(Value("a,a \n\"12\"\"3\",x\"y\n"));
  EXPECT_EQ(rows.header, (std::vector<std::string>{"a", "a "}));
  EXPECT_EQ(rows.rows[0], (std::vector<std::string>{"12\"3", "x\"y"}));
}

TEST(SignalTraces, TraceValue) {
  const std::string csv = "t,v\n0,1\n10,5\n";
  auto hold = ValidateSource(Value(Trace(csv)), kMx);
  auto linear = ValidateSource(Value(Trace(csv, R"(,"interpolation":"linear")")), kMx);
  auto repeat = ValidateSource(
      Value(Trace(csv, R"(,"interpolation":"linear","repeat":true)")), kMx);
  struct Case {
    const pyjson::ObjectPtr& spec;
    double t;
    Value want;
  };
  // A held value lasts until the next point: still 1 at 9.99, then 5 from 10 on, past the end too.
  // Linear playback at 2.5 gives 1 + 4 * 2.5 / 10 = 2. A repeating trace wraps at its duration, so
  // 12.5 reads as 2.5, and 10 is already the first point again, where the trace played once gives
  // 5.
  const Case cases[] = {
      {hold, 9.99, 1.0}, {hold, 10, 5.0}, {hold, 99, 5.0}, {hold, 0, 1.0},
      {linear, 2.5, 2.0}, {linear, 10, 5.0}, {repeat, 12.5, 2.0}, {repeat, 10, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pyjson::Compact(TraceValue(*c.spec, c.t)), pyjson::Compact(c.want)) << c.t;
  }
  // Held values keep their stored form: integers for an INT measurement.
  auto ints = ValidateSource(Value(Trace(csv)), kInt);
  // Goes through ValueAt, which passes a trace's value on without turning it into a float.
  EXPECT_EQ(pyjson::Compact(ValueAt(*ints, 3)), "1");
  // A missing list of points and an empty one get the same refusal.
  EXPECT_EQ(Refusal([&] { TraceValue(*Obj(R"({"mode":"csv"})"), 1); }),
            "CSV is empty or malformed");
  EXPECT_EQ(Refusal([&] { TraceValue(*Obj(R"({"mode":"csv","points":[]})"), 1); }),
            "CSV is empty or malformed");
}

}  // namespace
}  // namespace runtime::signal
