#include "gateway/addpoints/smart.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "gateway/addpoints/test_fixture.h"
#include "gateway/points.h"
#include "gateway/proposal.h"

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

// One IED offering `commands` SPC controls and, through the typed controls, `typed` INC
// controls, each with a status signal that the proposal does not offer by itself: with the
// statuses the smart proposal offers twice as many points as there are controls.
Value ManyOffers(int commands, int typed) {
  ListPtr signals = pyjson::NewList(), controls = pyjson::NewList();
  for (int i = 0; i < commands + typed; ++i) {
    const std::string ln = "B/ABCD" + std::to_string(i);
    signals->push_back(Decode(R"({"ref":")" + ln + R"(.St.stVal","kind":"BOOLEAN","fc":"ST"})"));
    signals->push_back(Decode(R"({"ref":")" + ln + R"(.Val.stVal","kind":"INT32","fc":"ST"})"));
    if (i < commands) {
      controls->push_back(
          Decode(R"({"ref":")" + ln + R"(.Op","cdc":"SPC","status":")" + ln + R"(.St.stVal"})"));
    }
  }
  ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", "big").Set("name", "B").Set("signals", signals).Set("controls", controls);
  ied->Set("typed", typed);
  return Value(pyjson::NewList({Value(ied)}));
}

// The typed controls of ManyOffers' IED.
ListPtr TypedOf(const Object& ied) {
  ListPtr out = pyjson::NewList();
  const Value* n = ied.Find("typed");
  const int64_t typed = n && n->IsInt() ? n->AsInt() : 0;
  const int64_t commands = static_cast<int64_t>(ied.Find("controls")->AsList()->size());
  for (int64_t i = commands; i < commands + typed; ++i) {
    const std::string ln = "B/ABCD" + std::to_string(i);
    out->push_back(
        Decode(R"({"ref":")" + ln + R"(.Set","cdc":"INC","status":")" + ln + R"(.Val.stVal"})"));
  }
  return out;
}

// n own single points far above what the proposal of ManyOffers uses, in every protocol.
ListPtr OwnPoints(int n) {
  ListPtr out = pyjson::NewList();
  for (int i = 0; i < n; ++i) {
    out->push_back(Decode(R"({"id":"own:)" + std::to_string(i + 1) +
                          R"(","source":"manual","kind":"single","address":)" +
                          std::to_string(60001 + i) + "}"));
  }
  return out;
}

// Every answer of a station that offers more than the cap fits the room left under it, in both
// modes and for every protocol, with the cap's note of the plain proposal, and can be saved.
TEST(AddPointsSmartCap, StopsAtTheRoomLeft) {
  SetTypedControls(TypedOf);
  const Value ieds = ManyOffers(3000, 1000);
  const SmartResult full =
      Smart(*ieds.GetList(), "iec104", false, std::nullopt, Value(pyjson::NewList()));
  ListPtr near = pyjson::NewList(List(full.points->begin(), full.points->end() - 10));
  const auto note = [](size_t offered, size_t proposed) { return CapNote(offered, proposed); };
  const struct {
    const char* name;
    bool add_new;
    Value current;
    size_t points;                   // in the answer, the current points included
    std::vector<std::string> notes;  // the answer's notes
    bool every_protocol;             // else IEC 104 only
  } cases[] = {
      // 3000 commands with their statuses, then 1000 typed commands counted alone past the room.
      {"replace", false, Value(pyjson::NewList()), 5000, {note(7000, 5000)}, true},
      {"replace beside own points", false, Value(OwnPoints(3)), 5000, {note(7000, 4997)}, false},
      // The proposal itself is cut here: the statuses of what it cut are not counted.
      {"replace beside a full list of own points",
       false,
       Value(OwnPoints(5000)),
       5000,
       {note(4000, 0)},
       false},
      // The current IED points take room in mode "add_new", and are no offer of it.
      {"add_new near the cap",
       true,
       Value(near),
       5000,
       {"10 new points added; the 4990 points already in the list kept their addresses and "
        "names.",
        note(2010, 10)},
       true},
      {"add_new to a full list", true, Value(full.points), 5000, {note(2000, 0)}, false},
      {"add_new to a list of own points",
       true,
       Value(OwnPoints(4000)),
       5000,
       {"1000 new points added; the 4000 points already in the list kept their addresses and "
        "names.",
        note(7000, 1000)},
       false},
  };
  for (const char* protocol : {"iec104", "modbus", "dnp3"}) {
    for (const auto& c : cases) {
      if (!c.every_protocol && std::string_view(protocol) != "iec104") continue;
      SCOPED_TRACE(std::string(protocol) + ": " + c.name);
      const SmartResult r = Smart(*ieds.GetList(), protocol, c.add_new, std::nullopt, c.current);
      EXPECT_EQ(r.points->size(), c.points);
      EXPECT_EQ(r.notes, c.notes);
      const CheckedPoints saved = ValidatePoints(protocol, Value(r.points), *ieds.GetList());
      EXPECT_EQ(saved.problems, std::vector<std::string>{});
    }
  }
  // A second proposal right after the first gives the same answer.
  const SmartResult again =
      Smart(*ieds.GetList(), "iec104", false, std::nullopt, Value(pyjson::NewList()));
  EXPECT_EQ(Lines(again.points), Lines(full.points));
  // The statuses follow their commands as far as the room goes.
  EXPECT_EQ(Lines(pyjson::NewList(List(full.points->begin(), full.points->begin() + 2))),
            "big:B/ABCD0.Op:command_single@50001\nbig:B/ABCD0.St.stVal:single@10001\n");
  SetTypedControls(nullptr);
}

// Within the cap nothing is cut and no cap note is given: the room is exactly used up.
TEST(AddPointsSmartCap, ExactlyTheRoomIsNoCut) {
  SetTypedControls(TypedOf);
  const Value ieds = ManyOffers(2000, 500);  // 2000 + 2000 + 500 + 500 points
  const SmartResult r =
      Smart(*ieds.GetList(), "iec104", false, std::nullopt, Value(pyjson::NewList()));
  EXPECT_EQ(r.points->size(), 5000u);
  EXPECT_EQ(r.notes, std::vector<std::string>{});
  const SmartResult one_more =
      Smart(*ieds.GetList(), "iec104", false, std::nullopt, Value(OwnPoints(1)));
  EXPECT_EQ(one_more.points->size(), 5000u);
  EXPECT_EQ(one_more.notes, std::vector<std::string>{CapNote(5000, 4999)});
  SetTypedControls(nullptr);
}

}  // namespace
}  // namespace gateway::addpoints
