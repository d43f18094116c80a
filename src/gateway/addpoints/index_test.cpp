/*
 * Checks the views, the fit rules, the candidate list and the taken keys against the shared
 * fixture IEDs and small lists decoded in place. Most tests build an Index and ask one of its IED
 * views, so the decoded value is usually kept in a local that outlives the view. The fit tests go
 * through tables and compare whole results, so a wrongly accepted kind fails as well as a missing
 * one. The typed controls test installs a provider for all IEDs and must take it out again.
 */
#include "gateway/addpoints/index.h"

#include <gtest/gtest.h>

#include "gateway/addpoints/test_fixture.h"
#include "gateway/points.h"

namespace gateway::addpoints {
namespace {

using pyjson::Decode;

// The value must hold an object. The reference is good only while the value lives, so a decoded
// temporary may be used within a single expression.
const Object& Obj(const Value& v) { return *v.GetObject(); }

TEST(AddPointsIndex, ViewsAndLookups) {
  const Value ieds = testing::FixtureIEDs();
  const Index index(*ieds.GetList());
  // Found by name, not by id: the text is trimmed and compared without regard to case, and the id
  // is "ied-1".
  const IED* ied = index.Find(" ied1 ");
  ASSERT_NE(ied, nullptr);
  EXPECT_EQ(ied->ID(), "ied-1");
  EXPECT_EQ(index.Find("ied-2")->Role(), "real");
  EXPECT_EQ(index.Find("relay b")->ID(), "ied-2");
  EXPECT_EQ(index.Find("IED3"), nullptr);
  EXPECT_TRUE(index.ByID("ied-2")->Signals().empty());  // "signals" is no list

  // The decoded list is a temporary, so afterwards only the role is read, which the view holds as
  // its own string.
  const Index bare(*Decode(R"([{"id":"x"}])").GetList());
  EXPECT_EQ(bare.ByID("x")->Role(), "simulated");

  // No control has the short reference, so the IED's name is put in front of the trimmed text.
  EXPECT_EQ(ied->FullRef(" LD0/XCBR1.Pos ", true), "IED1LD0/XCBR1.Pos");
  EXPECT_EQ(ied->FullRef("IED1LD0/XCBR1.Pos", true), "IED1LD0/XCBR1.Pos");  // unknown, kept
  EXPECT_EQ(ied->FullRef("IED1LD0/CSWI1.Pos", true), "IED1LD0/CSWI1.Pos");

  EXPECT_EQ(ied->Description("IED1LD0/XCBR1.Pos.stVal"), "Breaker Q0");
  EXPECT_EQ(ied->Description("IED1LD0/CSWI1.Pos"), "Breaker Q0");    // through the status
  EXPECT_EQ(ied->Description("IED1LD0/XCBR1.Pos.q"), "Breaker Q0");  // same data object
  // The text comes from another signal of the data object MMXU1.TotW.
  EXPECT_EQ(ied->Description("IED1LD0/MMXU1.TotW.units"), "Feeder power");
  EXPECT_EQ(ied->Description("IED1LD0/GGIO1.Ind1.stVal"), "");

  EXPECT_EQ(ShortName("IED1LD0/XCBR1.Pos.stVal"), "XCBR1 Pos");
  EXPECT_EQ(ShortName("XCBR1"), "XCBR1");
  EXPECT_EQ(DataObjectOf("LD/XCBR1.Pos.stVal"), "LD/XCBR1.Pos");
  EXPECT_EQ(DataObjectOf("LD/XCBR1"), "LD/XCBR1");
}

// X1 leads to Y1 and Y1 back to X1, which has been seen, so the loop must end with an empty text.
TEST(AddPointsIndex, DescriptionEndsOnStatusCircles) {
  const Value ieds = Decode(R"([{"id":"a","name":"A","controls":[
      {"ref":"A/X1.P","status":"A/Y1.P"},{"ref":"A/Y1.P","status":"A/X1.P"}]}])");
  const Index index(*ieds.GetList());
  EXPECT_EQ(index.ByID("a")->Description("A/X1.P"), "");
}

TEST(AddPointsIndex, FitsAndStatus) {
  const struct {
    const char* signal;
    const char* fits;  // the kinds it fits, among single double float integer step_position
  } signals[] = {
      {R"({"kind":"INT32","fc":"MX"})", "float integer"},
      {R"({"kind":"INT32","fc":"CF"})", ""},
      {R"({"kind":"Dbpos","fc":"ST"})", "double"},
      {R"({"kind":"VisString255","fc":"ST"})", ""},
      {R"({"kind":"BOOLEAN","fc":"ST"})", "single"},
      {R"({"kind":"FLOAT32","fc":"MX"})", "float"},
      {R"({"kind":"Enum","fc":"ST"})", "float integer"},
      {R"({"kind":"INT8","fc":"ST"})", "float integer"},  // never a step position here
  };
  for (const auto& s : signals) {
    std::string got;
    for (const char* k :
         {"single", "double", "float", "integer", "step_position", "command_single"}) {
      // Joins the fitting kinds in loop order, which the expected texts must follow: an INT32
      // measured value gives "float integer".
      if (Fits(Obj(Decode(s.signal)), k)) got += got.empty() ? k : std::string(" ") + k;
    }
    EXPECT_EQ(got, s.fits) << s.signal;
  }
  // The last two rows pin the default: a control with an empty or unknown cdc takes a single
  // command.
  const struct {
    const char* cdc;
    const char* kind;
  } controls[] = {{"SPC", "command_single"},
                  {"DPC", "command_double"},
                  {"INC", "command_setpoint"},
                  {"APC", "command_setpoint"},
                  {"BSC", "command_step"},
                  {"ISC", "command_step"},
                  {"ENC", ""},
                  {"BAC", ""},
                  {"", "command_single"},
                  {"SPCX", "command_single"}};
  for (const auto& c : controls) {
    std::string got;
    for (const char* k : {"command_single", "command_double", "command_setpoint", "command_step"}) {
      if (CommandFits(Obj(Decode(std::string(R"({"cdc":")") + c.cdc + "\"}")), k)) got = k;
    }
    EXPECT_EQ(got, c.kind) << c.cdc;
  }

  // These signals have no fc on purpose: StatusOf judges a status by its basic type alone, while
  // Fits also demands ST or MX.
  const Value ieds = Decode(R"([{"id":"a","name":"A","signals":[
      {"ref":"s_int","kind":"INT32"},{"ref":"s_i8","kind":"INT8"},{"ref":"s_bool","kind":"BOOLEAN"}]}])");
  const Index index(*ieds.GetList());
  const IED& ied = index.List()[0];
  const struct {
    const char* control;
    const char* ref;
    const char* kind;
  } statuses[] = {
      {R"({"cdc":"INC","status":"s_int"})", "s_int", "integer"},
      {R"({"cdc":"BSC","status":"s_i8"})", "s_i8", "step_position"},
      {R"({"cdc":"DPC","status":"s_bool"})", "", ""},
      {R"({"cdc":"SPC","status":"s_bool"})", "s_bool", "single"},
      {R"({"cdc":"SPC","status":"missing"})", "", ""},
      {R"({"cdc":"SPC"})", "", ""},
  };
  for (const auto& s : statuses) {
    const IED::Status st = ied.StatusOf(Obj(Decode(s.control)));
    EXPECT_EQ(st.ref, s.ref) << s.control;
    EXPECT_EQ(st.kind, s.kind) << s.control;
  }
}

TEST(AddPointsIndex, Candidates) {
  const Value ieds = testing::FixtureIEDs();
  const Index index(*ieds.GetList());
  const IED& ied = *index.ByID("ied-1");
  // The key must match id, reference and kind alike, so it marks the control as taken for the
  // double command only.
  std::unordered_set<std::string> taken = {"ied-1:IED1LD0/CSWI1.Pos:command_double"};
  Candidates c = CandidatesOf(ied, "command_double", "", taken);
  ASSERT_EQ(c.total, 1u);
  EXPECT_EQ(c.list[0].status_ref, "IED1LD0/XCBR1.Pos.stVal");
  EXPECT_EQ(c.list[0].fc, "CO");
  EXPECT_EQ(c.list[0].name, "Breaker Q0");
  EXPECT_TRUE(c.list[0].taken);
  EXPECT_TRUE(c.list[0].suggested);
  // The exact text also pins the key order, and shows that an empty value_kind is still written
  // while cdc and status_ref depend on having a value.
  EXPECT_EQ(pyjson::Compact(Value(c.list[0].JSON())),
            R"({"ref":"IED1LD0/CSWI1.Pos","name":"Breaker Q0","description":"Breaker Q0",)"
            R"("value_kind":"","fc":"CO","cdc":"DPC","status_ref":"IED1LD0/XCBR1.Pos.stVal",)"
            R"("taken":true,"suggested":true})");

  EXPECT_EQ(CandidatesOf(ied, "step_position", "", {}).total, 0u);
  EXPECT_EQ(CandidatesOf(ied, "command_single", "", {}).total, 1u);  // SPC only, not ENC
  Candidates floats = CandidatesOf(ied, "float", "", {});
  EXPECT_EQ(floats.total, 5u);  // INT32 and INT8 ST, FLOAT32 and INT32 MX, Enum
  // Extra blanks and mixed case must not matter. One word is found in the description and the
  // other in the reference.
  Candidates filtered = CandidatesOf(ied, "float", "  FEEDER mmxu ", {});
  ASSERT_EQ(filtered.total, 1u);
  EXPECT_EQ(filtered.list[0].ref, "IED1LD0/MMXU1.TotW.mag.f");
  EXPECT_EQ(filtered.list[0].value_kind, "FLOAT32");
}

TEST(AddPointsIndex, ManyCandidatesAreCutSuggestedFirst) {
  auto signals = pyjson::NewList();
  for (int i = 0; i < 350; ++i) {
    auto s = pyjson::NewObject();
    // Every seventh is a position value, which the proposal picks; the rest are not stVal.
    const bool position = i % 7 == 0;
    s->Set("ref", "LD/" + std::string(position ? "XCBR" : "GGIO") + std::to_string(i + 1) +
                      (position ? ".Pos.stVal" : ".Pos.sub"))
        .Set("kind", "Dbpos")
        .Set("fc", "ST");
    signals->emplace_back(s);
  }
  auto ied = pyjson::NewObject();
  ied->Set("id", "big").Set("name", "BIG").Set("signals", signals);
  // The list is a temporary, but the local ied keeps the object alive for the signals, which are
  // read later.
  const Index index(pyjson::List{Value(ied)});
  Candidates c = CandidatesOf(index.List()[0], "double", "", {});
  EXPECT_EQ(c.total, 350u);
  ASSERT_EQ(c.list.size(), 300u);
  size_t suggested = 0;
  while (suggested < c.list.size() && c.list[suggested].suggested) ++suggested;
  // The 300 kept are the 50 suggested and the first 250 others. The cut alone, without the sort
  // before it, would have lost the suggested ones near the end.
  EXPECT_EQ(suggested, 50u);
  for (size_t i = suggested; i < c.list.size(); ++i) EXPECT_FALSE(c.list[i].suggested) << i;
  EXPECT_EQ(c.list[0].ref, "LD/XCBR1.Pos.stVal");
  EXPECT_EQ(c.list[suggested].ref, "LD/GGIO2.Pos.sub");  // list order after the suggested
}

TEST(AddPointsIndex, TakenIDs) {
  // The first point goes by its id although it has an ied. The bare ref and the number 7 add
  // nothing, and the id 5 is no text, so the key is composed.
  const auto keys = TakenIDs(Decode(
      R"([{"id":"own:3","ied":"a","ref":"r","kind":"single"},{"ied":"b","ref":"r","kind":"double"},
          {"ref":"x"},7,{"id":5,"ied":"c","ref":"q","kind":"float"}])"));
  EXPECT_EQ(keys, (std::unordered_set<std::string>{"own:3", "b:r:double", "c:q:float"}));
}

TEST(AddPointsIndex, TypedControlsJoinTheControls) {
  SetTypedControls([](const Object& ied) {
    const Value* id = ied.Find("id");
    if (id && id->AsString() == "a") {
      return Decode(R"([{"ref":"A/ATCC1.TapChg","cdc":"BSC"},{"ref":""},3])").AsList();
    }
    // A provider that throws for one IED must leave that IED without typed controls and not stop
    // the index from being built.
    throw std::runtime_error("no model");
  });
  const Index index(*Decode(R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])").GetList());
  // The provider can go now because the constructor has already read the typed controls. Left in
  // place, it would reach into other tests.
  SetTypedControls(nullptr);
  // One of the three entries remains: the empty ref and the number 3 are dropped.
  ASSERT_EQ(index.ByID("a")->Controls().size(), 1u);
  EXPECT_TRUE(index.ByID("b")->Controls().empty());
  EXPECT_EQ(FittingRefs(*index.ByID("a"), "command_step"),
            std::vector<std::string>{"A/ATCC1.TapChg"});
}

}  // namespace
}  // namespace gateway::addpoints
