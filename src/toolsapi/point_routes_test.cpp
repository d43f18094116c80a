/*
 * Sends requests to the point routes of a composed tools area that runs on fake services, and
 * calls Named directly for its annotation rules. The fixture puts the add-points IEDs into the
 * fake project store; each test then sets the fake gateway's state, table or refusal and checks
 * the status, the body and the log of service calls. The log shows what the answers cannot: that a
 * refused request stopped before a service, and that only the save stores a list. Several expected
 * values come from the point model itself, so those checks cover the routes' shaping and not the
 * model's rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "gateway/addpoints/catalog.h"
#include "gateway/addpoints/test_fixture.h"
#include "gateway/pointcsv.h"
#include "gateway/points.h"
#include "toolsapi/area.h"
#include "toolsapi/routes.h"
#include "toolsapi/test_fakes.h"

namespace toolsapi {
namespace {

using pyjson::Compact;
using pyjson::Decode;
using pyjson::Object;
using testing::Calls;
using testing::Obj;

const std::string kChooseProtocol = "Choose IEC 104 (iec104), Modbus TCP (modbus) or DNP3 (dnp3)";

// The point routes over the add-points fixture IEDs ("ied-1" simulated IED1, "ied-2" real).
struct PointRoutes : testing::RouteTest {
  void SetUp() override {
    // The paths given to Do are short, such as "/points"; this is what stands in front of them.
    prefix = "/api/v1/tools/gateway";
    Deps deps = Services();
    // The list is copied into the fake store, so a test can replace one of its IEDs without
    // touching the shared fixture.
    projects->ieds = *gateway::addpoints::testing::FixtureIEDs().AsList();
    Compose(deps);
  }
  // The log entry of a save is the bare name, without the "|argument" part that entries such as
  // "Table|dnp3" have, so an exact comparison finds it.
  bool Saved() {
    for (const auto& c : calls.list) {
      if (c == "SaveGateway") return true;
    }
    return false;
  }
};

// A good point as a client would send it, without an id; the validation makes one from the ied,
// the ref and the kind.
const char* kSingle = R"({"kind":"single","ied":"ied-1","ref":"IED1LD0/GGIO1.Ind1.stVal",
  "address":1})";

TEST_F(PointRoutes, TableNeedsAnExactProtocol) {
  // Missing, in the wrong case, empty and under another key: the protocol has to match exactly,
  // and each of these gets the same refusal.
  for (const char* q : {"", "?protocol=IEC104", "?protocol=", "?other=iec104"}) {
    auto w = Do("GET", std::string("/points") + q);
    EXPECT_EQ(w.status(), 400) << q;
    EXPECT_EQ(Error(w), kChooseProtocol) << q;
  }
  gateway->table = pyjson::NewList({Value(Obj({"id", "a"}))});
  auto w = Do("GET", "/points?protocol=dnp3");
  // The body is compared as a whole, so the default limit of 5000, the order of the keys and the
  // closing line break are pinned as well.
  EXPECT_EQ(w.body(), "{\"limit\":5000,\"offset\":0,\"points\":[{\"id\":\"a\"}],\"total\":1}\n");
  // The log holds this one call, which also proves that the four refused requests above did not
  // reach the gateway.
  EXPECT_EQ(calls.list, (std::vector<std::string>{"Table|dnp3"}));

  // A converter's table of a device's values comes a page at a time.
  for (int i = 1; i < 12000; ++i) gateway->table->push_back(Value(Obj({"id", i})));
  // The asked limit of 9999 is cut to 5000, and of the 12000 rows only 2000 are left behind offset
  // 10000. The row at index 0 is "a" and the loop starts at 1, so the id of a row equals its
  // index.
  ObjectPtr a = Answer(Do("GET", "/points?protocol=dnp3&offset=10000&limit=9999"));
  EXPECT_EQ(a->Find("points")->AsList()->size(), 2000u);
  EXPECT_EQ(Compact(a->Find("points")->AsList()->front()), R"({"id":10000})");
  EXPECT_EQ(Compact(*a->Find("total")), "12000");
  EXPECT_EQ(Compact(*a->Find("limit")), "5000");
  // Without offset and limit the client gets the first page, not the whole table.
  EXPECT_EQ(Answer(Do("GET", "/points?protocol=dnp3"))->Find("points")->AsList()->size(), 5000u);
}

TEST_F(PointRoutes, SaveRefusesWhileRunningAndHoldsBackABadList) {
  // The stored section carries a list of another protocol and a foreign key, so that the end of
  // the test can show that a save keeps both.
  projects->gateway = Decode(R"({"protocol":"iec104","points":{"modbus":[{"id":"m"}]},"x":1})");
  const std::string good = std::string(R"({"protocol":"iec104","points":[)") + kSingle + "]}";
  gateway->state = "running";
  // The list sent here is the good one that is accepted further down, so the running state is the
  // only reason for the refusal.
  auto w = Do("PUT", "/points", good);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Error(w), "Stop the gateway before changing its point list");

  gateway->state = "stopped";
  // One good point and one of an unknown kind: exactly one problem is listed, and the good point
  // is not stored on its own.
  w = Do("PUT", "/points",
         std::string(R"({"protocol":"iec104","points":[)") + kSingle +
             R"(,{"kind":"bogus","address":2}]})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Error(w), "Some points need attention before they can be saved");
  EXPECT_EQ(Answer(w)->Find("problems")->AsList()->size(), 1u);
  // An object in place of the list is refused with an error of its own and does not reach the list
  // of problems.
  EXPECT_EQ(Error(Do("PUT", "/points", R"({"protocol":"iec104","points":{}})")),
            "Send the point list as a list");
  EXPECT_EQ(Error(Do("PUT", "/points", R"({"protocol":"Modbus","points":[]})")), kChooseProtocol);
  // Checked after the four refused requests and before the good one, since the log keeps growing
  // and a later check could not tell them apart.
  EXPECT_FALSE(Saved());

  w = Do("PUT", "/points", good);
  ASSERT_EQ(w.status(), 200) << w.body();
  // The table is read last, so the answer shows the list after it was stored.
  EXPECT_EQ(calls.list.back(), "Table|iec104");
  const Object& stored = *projects->gateway.AsObject();
  EXPECT_EQ(Compact(*stored.Find("x")), "1");
  const Object& lists = *stored.Find("points")->AsObject();
  EXPECT_EQ(Compact(*lists.Find("modbus")), R"([{"id":"m"}])");  // untouched
  ASSERT_EQ(lists.Find("iec104")->AsList()->size(), 1u);
  // The id was not sent; it is put together from "ied-1", the ref and "single".
  EXPECT_EQ(Compact(*lists.Find("iec104")->AsList()->front().AsObject()->Find("id")),
            "\"ied-1:IED1LD0/GGIO1.Ind1.stVal:single\"");
}

TEST(Named, AnnotatesCopiesByTheIEDsIdsAsTexts) {
  // The list has the awkward cases built in: the id "a" twice, an id that is a number and an IED
  // without a role.
  List ieds = *Decode(R"([{"id":"a","name":"First","role":"simulated"},
    {"id":"r","name":"Real one","role":"real"}, {"id":7,"name":"Seven","role":"simulated"},
    {"id":"a","name":"Later A","role":"simulated"}, {"id":"n","name":"No role"}])")
                   .AsList();
  // The first case expects the later of the two IEDs called "a". The number 7 and the text "7"
  // both find the same IED. A missing role, an unknown id and a missing ied all count as monitor
  // only, while an own point does not, although it names an IED.
  struct Case {
    const char* point;
    const char* name;
    bool monitor_only;
  } cases[] = {
      {R"({"ied":"a"})", "\"Later A\"", false},
      {R"({"ied":"r"})", "\"Real one\"", true},
      {R"({"ied":7})", "\"Seven\"", false},
      {R"({"ied":"7"})", "\"Seven\"", false},
      {R"({"ied":"n"})", "\"No role\"", true},
      {R"({"ied":"gone"})", "\"?\"", true},
      {R"({})", "\"?\"", true},
      {R"({"ied":"a","source":"manual"})", "\"Own point\"", false},
  };
  for (const auto& c : cases) {
    Value point = Decode(c.point);
    ListPtr out = detail::Named({point}, ieds);
    const Object& got = *out->front().AsObject();
    EXPECT_EQ(Compact(*got.Find("ied_name")), c.name) << c.point;
    EXPECT_EQ(got.Find("monitor_only")->AsBool(), c.monitor_only) << c.point;
    EXPECT_EQ(Compact(point), c.point[2] == '}' ? "{}" : Compact(Decode(c.point))) << c.point;
    // The annotation has to land on a copy, since a route may pass in a list that is stored
    // elsewhere.
    EXPECT_FALSE(point.AsObject()->Has("ied_name")) << "the given point is left as it was";
  }
}

TEST_F(PointRoutes, ProposalsPlainAndSmart) {
  // The second IED is replaced by one without signals, so the proposed points have to come from
  // IED1.
  projects->ieds[1] =
      Obj({"id", "ied-2", "name", "Relay B", "role", "real", "signals", pyjson::NewList()});
  auto w = Do("POST", "/propose", R"({"protocol":"iec104","mode":"merge"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Error(w), "Choose the mode: replace or add_new");

  // Without a mode the plain proposal runs, and keep hands over one own point. It comes back last,
  // behind the proposed points, and there is no summary.
  w = Do("POST", "/propose",
         R"({"protocol":"iec104","keep":[{"id":"own:1","source":"manual","kind":"single",
             "address":1}]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  ObjectPtr plain = Answer(w);
  EXPECT_FALSE(plain->Has("summary"));
  const List& points = *plain->Find("points")->AsList();
  ASSERT_FALSE(points.empty());
  const Object& own = *points.back().AsObject();
  EXPECT_EQ(own.Find("id")->AsString(), "own:1");
  EXPECT_EQ(own.Find("ied_name")->AsString(), "Own point");
  EXPECT_EQ(points.front().AsObject()->Find("ied_name")->AsString(), "IED1");

  // The filter names only ied-2, and current is a text, which reads as an empty list and not as an
  // error.
  w = Do("POST", "/propose", R"({"protocol":"iec104","mode":"add_new","ieds":["ied-2"],
                               "current":"not a list"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  ObjectPtr smart = Answer(w);
  const List& summary = *smart->Find("summary")->AsList();
  // The summary lists both IEDs whatever the filter says; the filter only decides which of them is
  // ticked.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(Compact(*summary[0].AsObject()->Find("ticked")), "false");
  EXPECT_EQ(Compact(*summary[1].AsObject()->Find("ticked")), "true");
  // A proposal is a suggestion in either branch, so nothing may be stored by now.
  EXPECT_FALSE(Saved());
}

TEST_F(PointRoutes, CSVExportAndImport) {
  ListPtr list = Decode(std::string("[") + kSingle + "]").AsList();
  // The validation turns the sent form into the stored form, with its id, so the export works on
  // what a real save would leave.
  list = gateway::ValidatePoints("dnp3", Value(list), projects->ieds).points;
  projects->gateway = Obj({"points", Obj({"dnp3", list})});
  auto w = Do("GET", "/points.csv?protocol=dnp3");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(*w.headers().Get("Content-Disposition"),
            "attachment; filename=gateway-dnp3-points.csv");
  EXPECT_EQ(*w.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  // The expected text comes from the exporter itself: the test pins that the route exports the
  // right list, not what the format looks like.
  EXPECT_EQ(w.body(), gateway::ExportCSV(*list, projects->ieds));
  // No saved list of that protocol: the header alone.
  EXPECT_EQ(Do("GET", "/points.csv?protocol=modbus").body(),
            gateway::ExportCSV({}, projects->ieds));

  // The file read back: the same point, annotated, with no problem, and nothing saved.
  ObjectPtr back =
      Answer(Do("POST", "/points.csv", Compact(Obj({"protocol", "dnp3", "text", w.body()}))));
  ASSERT_EQ(back->Find("points")->AsList()->size(), 1u) << Compact(back);
  const Object& point = *back->Find("points")->AsList()->front().AsObject();
  EXPECT_EQ(point.Find("id")->AsString(), "ied-1:IED1LD0/GGIO1.Ind1.stVal:single");
  EXPECT_EQ(point.Find("ied_name")->AsString(), "IED1");
  EXPECT_EQ(Compact(*back->Find("problems")), "[]");
  // A title row that is not understood refuses the whole file with 400, whereas problems in the
  // points of a readable file would be listed in the answer.
  EXPECT_EQ(Do("POST", "/points.csv", R"({"protocol":"dnp3","text":"a,b\r\n"})").status(), 400);
  EXPECT_FALSE(Saved());
}

TEST_F(PointRoutes, NewOwnPointsOneOrARun) {
  // The first three cases mark the border between one point and a run: 3.0 and true are no plain
  // integers and give one point, while 0 is one and asks for a run that is then refused. The
  // iec104 run has no from, so it starts at address 0 and is refused too.
  struct Case {
    const char* body;
    const char* shape;  // "point", "rows ok", "rows refused" or an error text
  } cases[] = {
      {R"({"protocol":"modbus","kind":"float","count":3.0})", "point"},
      {R"({"protocol":"modbus","kind":"float","count":true})", "point"},
      {R"({"protocol":"modbus","kind":"float","count":0})", "rows refused"},
      {R"({"protocol":"modbus","kind":"float","count":2,"from":100,"name":"Feeder"})", "rows ok"},
      {R"({"protocol":"iec104","kind":"single","count":2})", "rows refused"},  // from 0
      {R"({"protocol":"modbus","kind":"float"})", "point"},
      {R"({"protocol":"modbus"})", "Choose a point type"},
      {R"({"protocol":"MODBUS","kind":"float"})",
       "Choose IEC 104 (iec104), Modbus TCP (modbus) or DNP3 (dnp3)"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/points/new", c.body);
    std::string shape = c.shape;
    // The cases of this shape all ask for a modbus float, so one fixed call of the point model
    // gives the expected value for each of them.
    if (shape == "point") {
      ASSERT_EQ(w.status(), 200) << c.body << w.body();
      // The first free address of the class, as the point model gives it for an empty list.
      EXPECT_EQ(pyjson::Answer(*Answer(w)->Find("point")),
                pyjson::Answer(gateway::NewOwnPoint("modbus", "float", Value(pyjson::NewList()))))
          << c.body;
    } else if (shape.starts_with("rows")) {
      // A refused run still answers 200; the refusal is found in ok and in the rows, and the
      // points stay empty.
      ASSERT_EQ(w.status(), 200) << c.body << w.body();
      ObjectPtr a = Answer(w);
      bool ok = shape == "rows ok";
      EXPECT_EQ(a->Find("ok")->AsBool(), ok) << c.body;
      EXPECT_EQ(a->Find("points")->AsList()->size(), ok ? 2u : 0u) << c.body;
      EXPECT_FALSE(a->Has("columns"));
    } else {
      EXPECT_EQ(w.status(), 400) << c.body;
      EXPECT_EQ(Error(w), shape) << c.body;
    }
  }
  // A run of none answers one row that carries the reason, so the client has something to show.
  ObjectPtr zero =
      Answer(Do("POST", "/points/new", R"({"protocol":"dnp3","kind":"float","count":0})"));
  EXPECT_EQ(zero->Find("rows")->AsList()->size(), 1u);
  EXPECT_EQ(zero->Find("rows")->AsList()->front().AsObject()->Find("problem")->AsString(),
            "choose how many points to add, from 1 to 1000");
  ObjectPtr run =
      Answer(Do("POST", "/points/new",
                R"({"protocol":"modbus","kind":"float","count":2,"from":100,"name":7})"));
  // The name was sent as the number 7 and is used as text. Each point of the run gets its position
  // behind the name, so the second one is "7 2", and the first one sits at the start address 100.
  const List& made = *run->Find("points")->AsList();
  EXPECT_EQ(made[0].AsObject()->Find("address")->AsInt(), 100);
  EXPECT_EQ(made[1].AsObject()->Find("description")->AsString(), "7 2");
}

TEST_F(PointRoutes, OwnValueNeedsTheValueKeyAndPassesTheManagersRefusal) {
  auto w = Do("PUT", "/points/value", R"({"point_id":"own:1"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Error(w), "Send point_id and value");
  // The id is not converted from a number here, unlike the name of a run.
  EXPECT_EQ(Error(Do("PUT", "/points/value", R"({"point_id":1,"value":2})")),
            "Send point_id and value");
  // Both requests lacked something the route itself needs, so neither may have reached the
  // gateway.
  EXPECT_TRUE(calls.list.empty());

  w = Do("PUT", "/points/value", R"({"point_id":"own:1","value":1.5})");
  EXPECT_EQ(w.body(), "{\"point\":{\"id\":\"own:1\"}}\n");
  // From here on the fake gateway refuses each value, to show that its own text reaches the client
  // as a 400.
  gateway->own_value = [](const std::string&, const Value&) -> ObjectPtr {
    throw apperr::ValueError("The value was not changed: give a number");
  };
  w = Do("PUT", "/points/value", R"({"point_id":"own:1","value":null})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Error(w), "The value was not changed: give a number");
  // The null was passed on and logged: the key was present, so the decision was the gateway's and
  // not the route's.
  EXPECT_EQ(calls.list.back(), "SetOwnValue|own:1|null");
}

TEST_F(PointRoutes, TypesAndCandidates) {
  ObjectPtr types = Answer(Do("GET", "/types?protocol=modbus"));
  EXPECT_EQ(types->Find("types")->AsList()->size(), gateway::addpoints::Types("modbus").size());
  EXPECT_EQ(Error(Do("GET", "/types")), kChooseProtocol);

  // A kind has to be a known text, so 7 fails like an unknown name. The IED is chosen by id, so
  // its name "IED1" is refused. The last case only has to be answered, whatever it finds.
  struct Case {
    std::string body;
    std::string error;  // empty: answered
  } cases[] = {
      {R"({"protocol":"iec104","kind":"measurement","ied":"ied-1"})", "Choose a point type"},
      {R"({"protocol":"iec104","kind":7,"ied":"ied-1"})", "Choose a point type"},
      {R"({"protocol":"iec104","kind":"float","ied":"IED1"})", "This IED is not in the project"},
      {R"({"protocol":"iec","kind":"float","ied":"ied-1"})", kChooseProtocol},
      {R"({"protocol":"iec104","kind":"step_position","ied":"ied-1"})", ""},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/candidates", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(w.status(), 200) << c.body;
    } else {
      EXPECT_EQ(w.status(), 400) << c.body;
      EXPECT_EQ(Error(w), c.error) << c.body;
    }
  }
  // The word "power" is not part of the ref that is found, so the search looks at more than the
  // reference. The point in the edited list needs only its id to mark the candidate as taken.
  ObjectPtr a = Answer(Do("POST", "/candidates",
                          R"({"protocol":"iec104","kind":"float","ied":"ied-1","q":"power",
                              "points":[{"id":"ied-1:IED1LD0/MMXU1.TotW.mag.f:float"}]})"));
  EXPECT_EQ(Compact(*a->Find("ied")), R"({"id":"ied-1","name":"IED1","role":"simulated"})");
  ASSERT_EQ(a->Find("total")->AsInt(), 1) << Compact(a);
  const Object& item = *a->Find("items")->AsList()->front().AsObject();
  EXPECT_EQ(item.Find("ref")->AsString(), "IED1LD0/MMXU1.TotW.mag.f");
  // A taken signal stays in the list and in the total; it is only marked.
  EXPECT_TRUE(item.Find("taken")->AsBool());
}

TEST_F(PointRoutes, PicksOfOneIED) {
  const std::string pick = R"({"ref":"IED1LD0/GGIO1.Ind1.stVal"})";
  // Builds a request with the given number of edited points and picks. The edited points are empty
  // objects, because the limit only counts them.
  auto body = [&](size_t editing, size_t picks, const std::string& one) {
    std::string points = "[";
    for (size_t i = 0; i < editing; ++i) points += std::string(i ? "," : "") + "{}";
    std::string list = "[";
    for (size_t i = 0; i < picks; ++i) list += std::string(i ? "," : "") + one;
    return R"({"protocol":"iec104","ied":"ied-1","kind":"single","with_status":false,"points":)" +
           points + "],\"picks\":" + list + "]}";
  };
  const std::string full = "Tick at least one signal (a gateway holds at most 5000 points)";
  // 4990 and 11 make 5001, one too many. The same message answers an empty list of picks, as it
  // names both conditions.
  EXPECT_EQ(Error(Do("POST", "/points/from-ied", body(4990, 11, pick))), full);
  EXPECT_EQ(Error(Do("POST", "/points/from-ied", body(0, 0, pick))), full);
  EXPECT_EQ(Error(Do("POST", "/points/from-ied", body(0, 1, "\"ref\""))),
            "Send each ticked signal as an object");
  // 4990 and 10 make exactly 5000, which is still allowed. The ten picks are the same signal, so
  // only the status is checked and not whether the rows are good.
  EXPECT_EQ(Do("POST", "/points/from-ied", body(4990, 10, pick)).status(), 200);

  // An address typed as 12 is taken; 12.0 is no address, so one is allocated.
  for (const char* address : {"12", "12.0"}) {
    std::string one = R"({"ref":"IED1LD0/GGIO1.Ind1.stVal","name":"  Alarm ","address":)" +
                      std::string(address) + "}";
    ObjectPtr a = Answer(Do("POST", "/points/from-ied", body(0, 1, one)));
    ASSERT_TRUE(a->Find("ok")->AsBool()) << Compact(a);
    const Object& point = *a->Find("points")->AsList()->front().AsObject();
    // The comparison works in both directions: "12" has to give address 12, and "12.0" has to give
    // a different one.
    EXPECT_EQ(point.Find("address")->AsInt() == 12, std::string(address) == "12") << address;
    // The blanks around the typed name are cut off before it becomes the description.
    EXPECT_EQ(point.Find("description")->AsString(), "Alarm");
    EXPECT_EQ(a->Find("ied")->AsObject()->Find("id")->AsString(), "ied-1");
    EXPECT_FALSE(a->Has("columns"));
  }
}

TEST_F(PointRoutes, PastedRowsAndWorkbooks) {
  EXPECT_EQ(Error(Do("POST", "/points/rows", R"({"protocol":"iec104","text":""})")),
            "No rows were found. Copy the rows in Excel (with or without the title row) and "
            "paste them here.");
  // Ten good rows and one bad one hold every point back.
  std::string text = "Name,Type,Address\n";
  // The address is left blank in these rows, so each gets a free one and still counts as good.
  for (int i = 0; i < 10; ++i) text += "P" + std::to_string(i) + ",single,\n";
  text += "Bad,xyz,\n";
  ObjectPtr a =
      Answer(Do("POST", "/points/rows", Compact(Obj({"protocol", "iec104", "text", text}))));
  EXPECT_FALSE(a->Find("ok")->AsBool());
  EXPECT_EQ(Compact(*a->Find("points")), "[]");
  // The ten good rows are answered along with the bad one, so the client can show where the
  // problem is although no point is handed out.
  EXPECT_EQ(a->Find("rows")->AsList()->size(), 11u);
  EXPECT_EQ(Compact(*a->Find("columns")), R"(["name","type","address"])");
  // Cuts the text off at the bad row, which leaves the title and the ten good rows.
  text.resize(text.rfind("Bad"));
  a = Answer(Do("POST", "/points/rows", Compact(Obj({"protocol", "iec104", "text", text}))));
  EXPECT_TRUE(a->Find("ok")->AsBool());
  EXPECT_EQ(a->Find("points")->AsList()->size(), 10u);
  // 4995 points leave room for 5, so the ten good rows no longer fit and the whole table is
  // refused.
  ListPtr editing = pyjson::NewList(List(4995, Value(pyjson::NewObject())));
  EXPECT_EQ(Error(Do("POST", "/points/rows",
                     Compact(Obj({"protocol", "iec104", "text", text, "points", editing})))),
            "A gateway holds at most 5000 points; these rows would make more");

  auto w = Do("GET", "/points.xlsx?protocol=modbus");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(*w.headers().Get("Content-Disposition"),
            "attachment; filename=gateway-modbus-template.xlsx");
  EXPECT_EQ(*w.headers().Get("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  const std::string not_workbook =
      "This file is not an Excel workbook (.xlsx). Download the template, fill it in Excel and "
      "upload it again.";
  // Text that is not base64, readable base64 of something else and an empty upload end in the same
  // message, so the user is told what to do whichever step failed.
  for (std::string data : {std::string("not base64!"), std::string("UEsDBA"),
                           base::Base64Encode("PK junk"), std::string()}) {
    auto up = Do("POST", "/points.xlsx", Compact(Obj({"protocol", "modbus", "data", data})));
    EXPECT_EQ(up.status(), 400) << data;
    EXPECT_EQ(Error(up), not_workbook) << data;
  }
  // The empty template itself reads as a workbook with no rows.
  auto up = Do("POST", "/points.xlsx",
               Compact(Obj({"protocol", "modbus", "data", base::Base64Encode(w.body())})));
  // The downloaded template is sent back unchanged: it opens as a workbook and its title row does
  // not count as data. The wording is the one for files, not the one for pasted rows.
  EXPECT_EQ(Error(up),
            "No rows were found in the file. Fill in the rows (below the title row) of the Points "
            "sheet, save the file and choose it again.");
  // Neither pasting nor uploading stores anything; the checked points only go back to the client.
  EXPECT_FALSE(Saved());
}

}  // namespace
}  // namespace toolsapi
