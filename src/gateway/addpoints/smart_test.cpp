#include "gateway/addpoints/smart.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "gateway/addpoints/test_fixture.h"
#include "gateway/points.h"

namespace gateway::addpoints {
namespace {

using pyjson::Decode;

std::string Lines(const ListPtr& points) {
  std::string out;
  for (const Value& p : *points) {
    const Object& o = *p.GetObject();
    out += o.Find("id")->AsString() + "@" + pyjson::Compact(*o.Find("address")) + "\n";
  }
  return out;
}

class AddPointsSmart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tap changer also comes as a typed control of the SCL model, beside an ENC.
    SetTypedControls([](const Object& ied) {
      const Value* id = ied.Find("id");
      if (!id || !id->IsString() || id->AsString() != "ied-1") return pyjson::NewList();
      return Decode(R"([{"ref":"IED1LD0/ATCC1.TapChg","cdc":"BSC",
                         "status":"IED1LD0/ATCC1.TapChg.valWTr.posVal"},
                        {"ref":"IED1LD0/LLN0.Mod","cdc":"ENC"}])")
          .AsList();
    });
  }
  void TearDown() override { SetTypedControls(nullptr); }
  // The fixture's IED with a real relay without signals and an IED that is switched off.
  static Value IEDs() {
    Value ieds = testing::FixtureIEDs();
    (*ieds.GetList())[1] = Decode(R"({"id":"ied-2","name":"Relay B","role":"real","signals":[]})");
    ieds.GetList()->push_back(Decode(R"({"id":"ied-3","name":"Spare","role":"off","signals":[
        {"ref":"S/XCBR1.Pos.stVal","kind":"Dbpos","fc":"ST"}]})"));
    return ieds;
  }
  Value ieds_ = IEDs();
};

TEST_F(AddPointsSmart, ReplaceAddsStatusesTypedCommandsAndKeepsOwnPoints) {
  const Value current = Decode(R"([
      {"id":"own:2","source":"manual","kind":"double","address":20001,"description":"Spare"},
      {"id":"ied-1:IED1LD0/GGIO1.Ind1.stVal:single","kind":"single","address":10001}])");
  SmartResult r = Smart(*ieds_.GetList(), "iec104", false, std::nullopt, current);
  // Statuses first; each command at its status's offset when that is free (the breaker's
  // 50001 went to the tap changer, whose status came first), the typed step command after all.
  EXPECT_EQ(Lines(r.points),
            "ied-1:IED1LD0/GGIO1.Ind1.stVal:single@10001\n"
            "ied-1:IED1LD0/XCBR1.Pos.stVal:double@20001\n"
            "ied-1:IED1LD0/MMXU1.TotW.mag.f:float@30001\n"
            "ied-1:IED1LD0/MMXU1.Hz.mag.i:integer@40001\n"
            "ied-1:IED1LD0/ATCC1.TapChg:command_single@50001\n"
            "ied-1:IED1LD0/ATCC1.TapChg.valWTr.posVal:step_position@45001\n"
            "ied-1:IED1LD0/LLN0.Mod:command_single@50002\n"
            "ied-1:IED1LD0/GGIO1.ISCSO:command_single@50003\n"
            "ied-1:IED1LD0/GGIO1.ISCSO.stVal:integer@40002\n"
            "ied-1:IED1LD0/GGIO1.SPCSO1:command_single@50004\n"
            "ied-1:IED1LD0/CSWI1.Pos:command_double@50005\n"
            "ied-1:IED1LD0/ATCC1.TapChg:command_step@50006\n"
            "own:2@20002\n");
  EXPECT_EQ(r.notes, std::vector<std::string>{"Own point \"Spare\" moved from address 20001 to "
                                              "20002 because a proposed point uses 20001."});
  const Object& command = *(*r.points)[10].GetObject();
  EXPECT_EQ(command.Find("description")->AsString(), "Breaker Q0");
  ASSERT_EQ(r.summary.size(), 2u);
  EXPECT_EQ(
      pyjson::Compact(Value(r.summary[0].JSON())),
      R"({"id":"ied-1","name":"IED1","role":"simulated","offered":10,"new":9,"ticked":true})");
  EXPECT_EQ(r.summary[1].offered, 0);  // the IED that is off has no line
}

TEST_F(AddPointsSmart, AddNew) {
  const SmartResult full =
      Smart(*ieds_.GetList(), "iec104", false, std::nullopt, Value(pyjson::NewList()));
  SmartResult again = Smart(*ieds_.GetList(), "iec104", true, std::nullopt, Value(full.points));
  EXPECT_EQ(Lines(again.points), Lines(full.points));
  EXPECT_EQ(again.notes, std::vector<std::string>{"No new points: every proposed point is already "
                                                  "in the list. Your list is unchanged."});
  EXPECT_EQ(again.summary[0].new_points, 0);

  // Without the breaker's status and command: they come after the kept points, the status moved
  // off the own point's address, the command (its offset 50002 being taken) at the lowest free.
  ListPtr partial = pyjson::NewList();
  for (const Value& p : *full.points) {
    const std::string id = p.GetObject()->Find("id")->AsString();
    if (id.find("XCBR1") == std::string::npos && id.find("CSWI1") == std::string::npos) {
      partial->push_back(p);
    }
  }
  // An own point sits where the proposal puts the breaker's status.
  partial->push_back(Decode(R"({"id":"own:1","source":"manual","kind":"double","address":20001})"));
  SmartResult added = Smart(*ieds_.GetList(), "iec104", true, std::nullopt, Value(partial));
  ASSERT_EQ(added.points->size(), partial->size() + 2);
  EXPECT_EQ(Lines(pyjson::NewList(pyjson::List(added.points->end() - 2, added.points->end()))),
            "ied-1:IED1LD0/XCBR1.Pos.stVal:double@20002\n"
            "ied-1:IED1LD0/CSWI1.Pos:command_double@50005\n");
  EXPECT_EQ(added.notes, std::vector<std::string>{"2 new points added; the 11 points already in "
                                                  "the list kept their addresses and names."});
  EXPECT_EQ((*added.points)[0].GetObject(), (*partial)[0].GetObject());  // the same objects
}

TEST_F(AddPointsSmart, TickedNoneKeepsOnlyOwnPoints) {
  const Value current = Decode(R"([{"id":"own:1","source":"manual","kind":"single","address":5},
                                   {"id":"ied-1:x:single","kind":"single","address":6}])");
  SmartResult r =
      Smart(*ieds_.GetList(), "iec104", false, std::unordered_set<std::string>{"nobody"}, current);
  EXPECT_EQ(Lines(r.points), "own:1@5\n");
  ASSERT_EQ(r.summary.size(), 2u);
  EXPECT_FALSE(r.summary[0].ticked);
  EXPECT_FALSE(r.summary[1].ticked);
  EXPECT_EQ(r.summary[0].offered, 10);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "No position, status, measurement or command was found. Import IEDs "
                         "first, or add points from a CSV point list."});
  try {
    Smart(*ieds_.GetList(), "snmp", false, std::nullopt, current);
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Choose IEC 104, Modbus TCP or DNP3");
  }
}

}  // namespace
}  // namespace gateway::addpoints
