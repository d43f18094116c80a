/*
 * Checks the Sampled Values rules by comparing compact JSON text, so member order and the
 * difference between 4000 and 4000.0 count as much as the values. Tables of blocks and reports run
 * through the rate, watch list, stream and assessment functions, with the expected text beside
 * each case. The number rules are compared with a Python interpreter instead: a script computes
 * the answers for all pairs of a number list, and the C++ side reads them back in the same nested
 * order. That comparison needs /usr/bin/python3 and is skipped without it.
 */
#include "acquisition/svdom/svdom.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "acquisition/pyv/pyv.h"

namespace acquisition::svdom {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
std::string C(const Value& v) { return pyjson::Compact(v); }

TEST(SvdomTest, RatesAndCycles) {
  // hz is a double, so the frequency reaches the rules as a JSON float. A product with it is
  // written as a float (80 * 50.0 gives 4000.0), while a rate taken straight from the block stays
  // the integer 4000.
  struct Case {
    const char* block;
    double hz;
    const char* rate;
    const char* per_cycle;
  };
  // With smp_mod 0 the smp_rate counts samples per cycle, and false is taken as 0. With smp_mod 1
  // it counts samples per second, and the cycle count exists only when the division leaves no
  // rest: 4000 / 50 is 80, but 4000 / 60 is not whole and gives 0. Another or a missing smp_mod
  // gives the rate null and the cycle count 0.
  const Case cases[] = {
      {R"({"smp_mod": 0, "smp_rate": 80})", 50, "4000.0", "80"},
      {R"({"smp_mod": 0, "smp_rate": 80})", 60, "4800.0", "80"},
      {R"({"smp_mod": 1, "smp_rate": 4000})", 50, "4000", "80.0"},
      {R"({"smp_mod": 1, "smp_rate": 4800})", 50, "4800", "96.0"},
      {R"({"smp_mod": 1, "smp_rate": 4000})", 60, "4000", "0"},
      {R"({"smp_mod": 2, "smp_rate": 1})", 50, "null", "0"},
      {R"({"smp_mod": false, "smp_rate": 80})", 50, "4000.0", "80"},
      {R"({"smp_rate": 80})", 50, "null", "0"},
  };
  for (const auto& c : cases) {
    const Value block = J(c.block);
    EXPECT_EQ(C(ExpectedRate(*block.AsObject(), c.hz)), c.rate) << c.block << " " << c.hz;
    EXPECT_EQ(C(SamplesPerCycle(*block.AsObject(), c.hz)), c.per_cycle) << c.block;
  }
  // Integer frequencies keep integer rates.
  const Value block = J(R"({"smp_mod": 0, "smp_rate": 80})");
  EXPECT_EQ(C(ExpectedRate(*block.AsObject(), 50)), "4000");
}

TEST(SvdomTest, WatchListAndStreams) {
  // Builds a JSON array of n blocks. Block 0 states its rate per second (4000), the others per
  // cycle (80), so both kinds of rate appear in one list. Each block brings a "state" of its own,
  // which the watch list has to overwrite. Doubled braces are literal braces to fmt.
  auto blocks = [](int n, const char* extra) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += fmt::format(
          R"({}{{"name": "MSVCB{}", "svcb_ref": "LD/LLN0.MSVCB{}", "smp_mod": {}, "smp_rate": {},
               "layout": "9-2LE", "channels": ["Ia"], "scale": [1], "app_id": 16384,
               "mac": "01-0C-CD-04-00-01", "state": "x"{}}})",
          i ? "," : "", i, i, i == 0 ? 1 : 0, i == 0 ? 4000 : 80, extra);
    }
    return out + "]";
  };
  // A gives 10 watches although it has no role, B gives 7, and the 3 blocks of the "off" IED are
  // left out. C has no "sv" and D has a number where the list belongs, so neither adds a watch.
  // The total of 17 is one above the limit of 16.
  const Value ieds = J(fmt::format(
      R"([{{"name": "A", "sv": {{"publishes": {}}}}},
          {{"name": "Off", "role": "off", "sv": {{"publishes": {}}}}},
          {{"name": "B", "role": "simulated", "sv": {{"publishes": {}}}}},
          {{"name": "C"}}, {{"name": "D", "sv": {{"publishes": 5}}}}])",
      blocks(10, ""), blocks(3, ""), blocks(7, "")));
  const Watches w = WatchList(*ieds.AsList(), 60);
  // Fatal checks, because the lines below index into both lists.
  ASSERT_EQ(w.watched->size(), 16u);
  ASSERT_EQ(w.not_supervised->size(), 1u);
  const Object& first = *(*w.watched)[0].AsObject();
  // The block's members keep their places ("state" replaced in place); the watch's follow.
  EXPECT_EQ(C((*w.watched)[0]),
            R"({"name":"MSVCB0","svcb_ref":"LD/LLN0.MSVCB0","smp_mod":1,"smp_rate":4000,"layout":"9-2LE","channels":["Ia"],"scale":[1],"app_id":16384,"mac":"01-0C-CD-04-00-01","state":"stopped","key":"LD/LLN0.MSVCB0","publisher":"A","expected_rate":4000,"per_cycle":0,"wrap":4000,"problems":[]})");
  // The limit cuts from the end, so the one watch left over is the seventh block of B.
  EXPECT_EQ(pyv::GetStr(w.not_supervised->at(0).GetObject(), "publisher"), "B");
  // 4000 per second at 60 Hz has no whole samples per cycle: the raw layout.
  EXPECT_EQ(C(NativeStream(first)),
            R"({"key":"LD/LLN0.MSVCB0","app_id":16384,"mac":"01-0C-CD-04-00-01","layout":"raw","per_cycle":0,"wrap":4000,"channels":[],"scale":[]})");
  // The second block counts per cycle, so its wrap is 80 * 60 = 4800 and it keeps its layout,
  // channels and scale.
  EXPECT_EQ(C(NativeStream(*(*w.watched)[1].AsObject())),
            R"({"key":"LD/LLN0.MSVCB1","app_id":16384,"mac":"01-0C-CD-04-00-01","layout":"9-2LE","per_cycle":80,"wrap":4800,"channels":["Ia"],"scale":[1]})");
  // A 9-2LE block stored without channel names or factors sends the worker's empty defaults.
  EXPECT_EQ(
      C(NativeStream(*J(R"({"layout": "9-2LE", "per_cycle": 80, "scale": null})").AsObject())),
      R"({"key":null,"app_id":null,"mac":null,"layout":"9-2LE","per_cycle":80,"wrap":null,"channels":[],"scale":[]})");
  // The decoded temporary lives until the end of the full expression, so the object inside it
  // outlasts the call.
  EXPECT_EQ(C(NativeStream(*J("{}").AsObject())),
            R"({"key":null,"app_id":null,"mac":null,"layout":"raw","per_cycle":null,"wrap":null,"channels":[],"scale":[]})");
}

TEST(SvdomTest, AssessTable) {
  // The watch has a "lost" of 5 itself, yet the case with lost 1 after a previous 0 must still
  // report sample_loss: the baseline is the previous report, not the watch.
  const Value watch = J(
      R"({"conf_rev": 1, "layout": "9-2LE", "expected_rate": 4000, "lost": 5, "invalid_quality": 0})");
  struct Case {
    const char* report;
    const char* previous;
    const char* want;
  };
  // Without a positive asdus there are no problems, even with a wrong conf_rev, and a missing
  // state becomes "waiting". A problem turns "receiving" into "problem" but leaves "timeout" as it
  // is. The rate may be off by 2 % of 4000, which is 80, so 4080 passes while 4080.5, 4081 and
  // 3919 do not; a rate of 0 is not judged. Null members raise nothing, whereas a smp_synch of
  // false or 0 does.
  const Case cases[] = {
      {R"({"asdus": 0, "state": "timeout", "conf_rev": 9, "simulate": true})", "null",
       R"({"state":"timeout","problems":[]})"},
      {R"({"conf_rev": 9})", "null", R"({"state":"waiting","problems":[]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "rate": 4081})", "null",
       R"({"state":"problem","problems":["rate_mismatch"]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "rate": 4080})", "null",
       R"({"state":"receiving","problems":[]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "rate": 3919})", "null",
       R"({"state":"problem","problems":["rate_mismatch"]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "rate": 4080.5})", "null",
       R"({"state":"problem","problems":["rate_mismatch"]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1.0, "rate": 0})", "null",
       R"({"state":"receiving","problems":[]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "lost": 5})", R"({"lost": 5})",
       R"({"state":"receiving","problems":[]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "lost": 6})", R"({"lost": 5})",
       R"({"state":"problem","problems":["sample_loss"]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1})", R"({"lost": 5})",
       R"({"state":"receiving","problems":[]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "smp_synch": false})", "null",
       R"({"state":"problem","problems":["not_synchronised"]})"},
      {R"({"asdus": 5, "state": "receiving", "conf_rev": 1, "smp_synch": null})", "null",
       R"({"state":"receiving","problems":[]})"},
      {R"({"asdus": 5, "state": "timeout", "conf_rev": 2, "data_size": 32, "smp_synch": 0,
           "lost": 1, "invalid_quality": 3, "simulate": 1, "rate": 1})",
       R"({"lost": 0, "invalid_quality": 2})",
       R"({"state":"timeout","problems":["conf_rev_mismatch","dataset_mismatch","not_synchronised","sample_loss","invalid_quality","simulation"]})"},
      {R"({"asdus": 1, "state": "receiving", "conf_rev": 1, "data_size": null})", "null",
       R"({"state":"receiving","problems":[]})"},
  };
  for (const auto& c : cases) {
    const Value report = J(c.report), previous = J(c.previous);
    EXPECT_EQ(C(Assess(*watch.AsObject(), *report.AsObject(), previous.GetObject())), c.want)
        << c.report;
  }
  EXPECT_FALSE(BeyondTolerance(4080, 4000));
  EXPECT_TRUE(BeyondTolerance(4081, 4000));
  EXPECT_FALSE(BeyondTolerance(4080.0, 4000));
  EXPECT_FALSE(BeyondTolerance("x", 4000));
}

// Python's // and % and Fraction decide the number rules on mixed random numbers.
TEST(SvdomTest, NumberRulesAgreeWithPython) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 not found";
  // The list mixes signs, both zeros, infinities, NaN, booleans and integers too large for 64
  // bits. 9007199254740993 is 2^53 + 1 and has no exact double, so comparing it through a double
  // would make it equal to 9007199254740992.0; the exact answer is 1.
  const std::vector<std::string> numbers = {
      "7", "-7", "2", "-2", "0", "1", "3", "7.0", "-7.0", "2.0", "-2.0", "0.0", "-0.0", "0.5",
      "-1e-300", "1e300", "Infinity", "-Infinity", "NaN", "true", "false", "4000", "60", "50.0",
      "123456789012345678901234567890", "-98765432109876543210", "9007199254740993",
      "9007199254740992.0", "3.5", "-2.5"};
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("svdom_{}", getpid());
  std::filesystem::create_directories(dir);
  {
    // The stream lives in its own block so that the script is flushed and closed before Python
    // reads it.
    std::ofstream py(dir / "run.py");
    py << "import json, math, sys\n"
          "from fractions import Fraction\n"
          "nums = [json.loads(x) for x in sys.argv[1:]]\n"
          "def f(v):\n"
          "    if isinstance(v, float):\n"
          "        return 'nan' if v != v else repr(v)\n"
          "    return repr(int(v)) if isinstance(v, bool) else repr(v)\n"
          "for a in nums:\n"
          "    for b in nums:\n"
          "        out = []\n"
          "        for op in (lambda: a // b, lambda: a % b, lambda: a * b):\n"
          "            try:\n"
          "                out.append(f(op()))\n"
          "            except (ZeroDivisionError, OverflowError):\n"
          "                out.append('-')\n"
          "        try:\n"
          "            out.append(str((a > b) - (a < b)) if a == a and b == b else '-')\n"
          "        except TypeError:\n"
          "            out.append('-')\n"
          "        print(' '.join(out))\n";
  }
  // The numbers come after the script path, so Python hands -7 to the script instead of reading it
  // as an option of its own. The quotes keep the shell from changing them.
  std::string cmd = fmt::format("/usr/bin/python3 {}", (dir / "run.py").string());
  for (const auto& n : numbers) cmd += " '" + n + "'";
  cmd += " > " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out.txt");
  // Spells a result as the script does: "-" for no result, "nan" for NaN, otherwise the Python
  // form of the number.
  auto text = [](const std::optional<Value>& v) -> std::string {
    if (!v) return "-";
    if (const double* d = v->GetFloat(); d && std::isnan(*d)) return "nan";
    return pyv::Repr(*v);
  };
  for (const auto& sa : numbers) {
    for (const auto& sb : numbers) {
      const Value a = J(sa), b = J(sb);
      std::string want_div, want_mod, want_mul, want_cmp;
      // Each pair is one row of four words: quotient, remainder, product, order. A failed read
      // must end the test, since the later rows could no longer be matched to their pairs.
      ASSERT_TRUE(out >> want_div >> want_mod >> want_mul >> want_cmp);
      // Python raises where an infinite float divides; our rules give the float result there,
      // so those rows are only checked where Python has one.
      if (want_div != "-") {
        EXPECT_EQ(text(FloorDiv(a, b)), want_div) << sa << " // " << sb;
      }
      if (want_mod != "-") {
        EXPECT_EQ(text(Mod(a, b)), want_mod) << sa << " % " << sb;
      }
      if (want_mul != "-") {
        EXPECT_EQ(text(Mul(a, b)), want_mul) << sa << " * " << sb;
      }
      auto order = Compare(a, b);
      // Checked for every pair, also where the script prints "-": a NaN on either side must give
      // no order.
      EXPECT_EQ(order ? std::to_string(*order) : "-", want_cmp) << sa << " <=> " << sb;
    }
  }
  // No result for a zero divisor of either kind.
  EXPECT_FALSE(FloorDiv(1, 0));
  EXPECT_FALSE(Mod(1.0, 0.0));
  EXPECT_FALSE(Mod(1.0, -0.0));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace acquisition::svdom
