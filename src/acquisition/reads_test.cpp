/*
 * Runs the reads against a scripted worker, so both the request lines sent and the objects built
 * from the replies can be compared as exact text. Each test sets the reply under "read" in its
 * fixture, creates a worker from it and looks at the recorded requests afterwards. Cases without
 * anything to read check that no request leaves at all. The tests go from the single read through
 * health and mode views to the control check, whose parts are tested alone before the whole.
 */
#include "acquisition/reads.h"

#include <gtest/gtest.h>

#include "acquisition/live_fakes_test.h"

namespace acquisition {
namespace {

using testing::C;
using testing::FakeWorker;
using testing::J;
using testing::JO;
using testing::Reply;

// Supplies the script, the record of requests and a fixed clock. Worker() hands over the script as
// it stands at that moment, so a test sets its reply before the call. The worker's callback writes
// into this fixture, which must therefore outlive it.
struct Fixture {
  std::vector<std::string> requests;
  std::map<std::string, Reply> script;
  std::unique_ptr<FakeWorker> Worker() {
    return std::make_unique<FakeWorker>(
        script, [](const ObjectPtr&) {}, [this](const std::string& l) { requests.push_back(l); });
  }
  Deps deps;
  Fixture() {
    // 86400 seconds are one day, hence the stamp 1970-01-02T00:00:00+00:00 in the expected texts
    // below.
    deps.Clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(86400)); };
  }
};

TEST(ReadsTest, SilentAnswer) {
  struct Case {
    const char* answer;
    bool silent;
  };
  // One error outside the three codes, or one value, is enough to make a reply not silent. A
  // boolean or a text is no integer code, so it counts as an answer too. The text "x" is skipped,
  // which leaves the item with error 20 to decide.
  const Case cases[] = {
      {R"({"values":[{"ref":"a","error":20},{"ref":"b","error":1},{"ref":"c","error":3}]})", true},
      {R"({"values":[{"ref":"a","error":20},{"ref":"b","error":22}]})", false},
      {R"({"values":[{"ref":"a","error":20},{"ref":"b","value":1}]})", false},
      {R"({"values":[{"ref":"a","error":true}]})", false},
      {R"({"values":[{"ref":"a","error":"access_error","access_error":3}]})", false},
      {R"({"values":[{"ref":"a"}]})", false},
      {R"({"values":[]})", false},
      {R"({"values":["x",{"ref":"a","error":20}]})", true},
      {"null", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SilentAnswer(J(c.answer)), c.silent) << c.answer;
}

TEST(ReadsTest, ReadItemsSplitsValuesStructuresAndErrors) {
  Fixture f;
  EXPECT_EQ(ReadItems(*f.Worker(), pyjson::NewList()).values->Len(), 0u);
  EXPECT_TRUE(f.requests.empty());  // nothing sent for no items

  // The reply mixes a plain value, a structure and an error. The structure's members land under
  // their own references, so "s.x" appears among the values and "s" does not.
  f.script["read"] = {J(R"({"values":[{"ref":"a","value":1},{"ref":"s","structure":{"s.x":2}},
                                      {"ref":"e","error":22}]})")};
  ReadSplit r = ReadItems(*f.Worker(), J(R"([{"ref":"a","fc":"ST"}])").AsList());
  EXPECT_EQ(C(Value(r.values)), R"({"a":1,"s.x":2})");
  EXPECT_EQ(C(Value(r.errors)), R"({"e":22})");
  EXPECT_EQ(f.requests.back(), R"(request read {"refs":[{"ref":"a","fc":"ST"}]})");

  // The one item fails with 20, so the reply is silent and must throw instead of returning an
  // error entry.
  f.script["read"] = {J(R"({"values":[{"ref":"a","error":20}]})")};
  try {
    ReadItems(*f.Worker(), J(R"([{"ref":"a","fc":"ST"}])").AsList());
    // Reached only when the call above did not throw.
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_EQ(e.message(), kSilentDevice);
  }
  // A null reply is not silent by itself, so the failure expected here does not come from the
  // silence check.
  f.script["read"] = {Value(), "Native read request timed out"};
  EXPECT_THROW(ReadItems(*f.Worker(), J(R"([{"ref":"a","fc":"ST"}])").AsList()), apperr::Error);
}

TEST(ReadsTest, HealthWithoutGooseOrModeSignalsSendsNothing) {
  Fixture f;
  ModeViews views;
  // The only signal has fc "MX" and is no mode signal, and there is no "goose" member, so both
  // item lists come out empty.
  ObjectPtr ied = JO(R"({"id":"R","signals":[{"ref":"LD/X.y","fc":"MX"}]})");
  ObjectPtr blocks = JO(R"({"LD/LLN0.RP.r01":{"rcb":"LD/LLN0.RP.r01"}})");
  // The report blocks are still returned with access "auto_reports", as they are passed in and not
  // read.
  ObjectPtr h = ReadHealth(*f.Worker(), ied, blocks, "auto_reports", views, f.deps);
  EXPECT_TRUE(f.requests.empty());
  EXPECT_EQ(
      C(Value(h)),
      R"({"rcbs":{"blocks":{"LD/LLN0.RP.r01":{"rcb":"LD/LLN0.RP.r01"}},"checked_at":"1970-01-02T00:00:00+00:00","source":"mms_read"},)"
      R"("gocbs":{"values":{},"errors":{},"checked_at":"1970-01-02T00:00:00+00:00","source":"mms_read"},)"
      R"("mode":{"values":{},"errors":{},"checked_at":"1970-01-02T00:00:00+00:00","source":"mms_read"}})");
  // Polling: no report-block part.
  h = ReadHealth(*f.Worker(), ied, blocks, "polling", views, f.deps);
  // The same blocks are passed again, so the access text alone turns this part into null.
  EXPECT_TRUE(pyv::GetOr(h, "rcbs").IsNull());
}

TEST(ReadsTest, HealthReadsGooseBlocksThenModes) {
  Fixture f;
  ModeViews views;
  // The control block reference "LD/LLN0$GO$g1" is expected as "LD/LLN0.g1" in the request,
  // followed by each attribute name, with fc "GO".
  ObjectPtr ied = JO(R"({"id":"R","goose":{"publishes":[{"gocb_ref":"LD/LLN0$GO$g1"}]},
    "signals":[{"ref":"LD/LLN0.Mod.stVal","fc":"ST"},{"ref":"LD/LLN0.Beh.stVal","fc":"ST"}]})");
  f.script["read"] = {J(R"({"values":[{"ref":"x","value":1}]})")};
  ObjectPtr h = ReadHealth(*f.Worker(), ied, nullptr, "polling", views, f.deps);
  // Two separate requests: the GOOSE attributes first, the mode signals second.
  ASSERT_EQ(f.requests.size(), 2u);
  EXPECT_EQ(
      f.requests[0],
      R"(request read {"refs":[{"ref":"LD/LLN0.g1.GoEna","fc":"GO"},{"ref":"LD/LLN0.g1.GoID","fc":"GO"},{"ref":"LD/LLN0.g1.DatSet","fc":"GO"},{"ref":"LD/LLN0.g1.ConfRev","fc":"GO"}]})");
  EXPECT_EQ(
      f.requests[1],
      R"(request read {"refs":[{"ref":"LD/LLN0.Mod.stVal","fc":"ST"},{"ref":"LD/LLN0.Beh.stVal","fc":"ST"}]})");
  // A device silent on the GOOSE read fails the whole health read.
  f.script["read"] = {J(R"({"values":[{"ref":"x","error":20},{"ref":"y","error":20}]})")};
  EXPECT_THROW(ReadHealth(*f.Worker(), ied, nullptr, "polling", views, f.deps), apperr::Error);
}

TEST(ReadsTest, ModeViewsKeepModeSignalsAndFollowTheIEDObject) {
  ModeViews views;
  // "source" and "cfg" must vanish from the view, the Pos signal must be filtered out, and the Mod
  // signal must lose its "kind" member.
  ObjectPtr ied = JO(R"({"id":"R","source":"<SCL/>","cfg":"x","name":"N","signals":[
    {"ref":"LD/LLN0.Mod.stVal","fc":"ST","kind":"Enum"},{"ref":"LD/X.Pos.stVal","fc":"ST"}]})");
  ObjectPtr v = views.View(ied);
  EXPECT_EQ(C(Value(v)),
            R"({"id":"R","name":"N","signals":[{"ref":"LD/LLN0.Mod.stVal","fc":"ST"}]})");
  EXPECT_EQ(views.View(ied), v);  // the same object: cached
  // The id is the same but the object is new, so the view must be rebuilt. Its "signals" is a
  // text, which ends up as an empty list.
  ObjectPtr other = JO(R"({"id":"R","signals":"no list"})");
  EXPECT_EQ(C(Value(views.View(other))), R"({"id":"R","signals":[]})");
  views.View(JO(R"({"id":"S"})"));
  // The second object took over the entry of "R", so with "S" there are two entries, not three.
  EXPECT_EQ(views.Size(), 2u);
  views.Forget({"S"});
  EXPECT_EQ(views.Size(), 1u);
}

// Holds one example for each rule of the collection: a repeated reference with another model, a
// control without a reference, one without a timeout and one whose model is a boolean. Among the
// signals, the Loc of CSWI3 has the wrong fc and the one of LLN0 appears twice.
ObjectPtr ControlIED() {
  return JO(R"({"id":"R","controls":[
    {"ref":"LD/CSWI1.Pos","cdc":"DPC","model":1},
    {"ref":"LD/CSWI2.Pos","cdc":"DPC","model":4,"sbo_timeout_ms":30000},
    {"ref":"LD/CSWI3.Pos","model":4},
    {"ref":"LD/CSWI1.Pos","cdc":"SPC","model":2},
    {"cdc":"no ref"},
    {"ref":"LD/CSWI4.Pos","model":true}],
   "signals":[{"ref":"LD/CSWI2.Loc.stVal","fc":"ST"},{"ref":"LD/LLN0.Loc.stVal","fc":"ST"},
              {"ref":"LD/CSWI1.Loc.stVal","fc":"ST"},{"ref":"LD/CSWI3.Loc.stVal","fc":"CF"},
              {"ref":"LD/LLN0.Loc.stVal","fc":"ST"}]})");
}

TEST(ReadsTest, ControlCheckItemsAndLocSwitches) {
  ObjectPtr ied = ControlIED();
  std::vector<ObjectPtr> controls = CheckedControls(*ied);
  ASSERT_EQ(controls.size(), 4u);  // the duplicate and the one without ref are dropped
  EXPECT_EQ(pyv::GetStr(controls[0], "cdc"), "DPC");  // the first of a reference wins
  std::vector<std::string> locs = LocRefs(*ied, controls);
  // Each switch once, in signal order, only with fc ST.
  EXPECT_EQ(locs, (std::vector<std::string>{"LD/CSWI2.Loc.stVal", "LD/LLN0.Loc.stVal",
                                            "LD/CSWI1.Loc.stVal"}));
  // CSWI1 has model 1 and asks for its model alone; CSWI2 has model 4 and asks for the timeout as
  // well. The switch comes last.
  EXPECT_EQ(
      C(Value(ControlCheckItems({controls[0], controls[1]}, {"LD/LLN0.Loc.stVal"}))),
      R"([{"ref":"LD/CSWI1.Pos.ctlModel","fc":"CF"},{"ref":"LD/CSWI2.Pos.ctlModel","fc":"CF"},{"ref":"LD/CSWI2.Pos.sboTimeout","fc":"CF"},{"ref":"LD/LLN0.Loc.stVal","fc":"ST"}])");
}

TEST(ReadsTest, CompareControlTable) {
  struct Case {
    const char* control;
    const char* values;
    const char* errors;
    const char* want;  // result: note | device_model | device_sbo_ms
  };
  // The rows with model 4 separate the timeout rules: 30000 against 10000 differs, 0 in the CID
  // matches whatever the device says, and a timeout that was not answered also matches. The
  // remaining rows cover a differing model, status only on the device, and the ways to be
  // unreadable.
  const Case cases[] = {
      {R"({"ref":"P","model":1})", R"({"P.ctlModel":1})", "{}", "match:|1|None"},
      {R"({"ref":"P","model":1})", R"({"P.ctlModel":2})", "{}",
       "differs:The CID says direct, normal security; the device uses select before operate, "
       "normal security. Trevalinor sends with the device's own model.|2|None"},
      {R"({"ref":"P","model":1})", R"({"P.ctlModel":0})", "{}",
       "differs:The device has this object as status only, so it refuses every command to "
       "it.|0|None"},
      {R"({"ref":"P","model":4,"sbo_timeout_ms":30000})",
       R"({"P.ctlModel":4,"P.sboTimeout":10000})", "{}",
       "differs:The selection lasts 10000 ms on the device, 30000 ms in the CID.|4|10000"},
      {R"({"ref":"P","model":4,"sbo_timeout_ms":0})", R"({"P.ctlModel":4,"P.sboTimeout":10000})",
       "{}", "match:|4|10000"},
      {R"({"ref":"P","model":4,"sbo_timeout_ms":30000})", R"({"P.ctlModel":4})", "{}",
       "match:|4|None"},
      {R"({"ref":"P","model":1})", R"({"P.ctlModel":7})", "{}",
       "unreadable:the device answered a control model that is not 0 to 4 (7)|None|None"},
      {R"({"ref":"P","model":1})", "{}", R"({"P.ctlModel":"access_error"})",
       "unreadable:the device could not read its control model (error access_error)|None|None"},
      {R"({"ref":"P","model":1})", "{}", R"({"P.ctlModel":22})",
       "unreadable:the device could not read its control model (error 22)|None|None"},
      {R"({"ref":"P","model":1})", "{}", "{}",
       "unreadable:the device did not answer its control model|None|None"},
  };
  for (const Case& c : cases) {
    ObjectPtr row = CompareControl(*JO(c.control), *JO(c.values), *JO(c.errors));
    // Joins the four checked members into one text. Repr shows a null as None, so a missing device
    // value cannot be mistaken for 0 or an empty text.
    std::string got = pyv::GetStr(row, "result") + ":" + pyv::GetStr(row, "note") + "|" +
                      pyv::Repr(pyv::GetOr(row, "device_model")) + "|" +
                      pyv::Repr(pyv::GetOr(row, "device_sbo_ms"));
    EXPECT_EQ(got, c.want) << c.control << " " << c.values;
  }
}

TEST(ReadsTest, ReadControlCheckOfAFewAndOfTooManyControls) {
  Fixture f;
  // No controls: nothing read, all counts 0.
  ObjectPtr check = ReadControlCheck(*f.Worker(), *JO(R"({"id":"R"})"), f.deps.Clock);
  EXPECT_TRUE(f.requests.empty());
  EXPECT_EQ(
      C(Value(check)),
      R"({"summary":{"total":0,"match":0,"differs":0,"unreadable":0,"local":0,"loc_checked":0},"rows":[],"local":[],"loc_unreadable":[],"limited":false,"checked_at":"1970-01-02T00:00:00+00:00","source":"mms_read"})");

  // Answers one model and two of the three switches. CSWI1 matches with 1, and the other three
  // controls have no answer.
  f.script["read"] = {J(R"({"values":[{"ref":"LD/CSWI1.Pos.ctlModel","value":1},
      {"ref":"LD/CSWI2.Loc.stVal","value":true},{"ref":"LD/LLN0.Loc.stVal","value":false}]})")};
  check = ReadControlCheck(*f.Worker(), *ControlIED(), f.deps.Clock);
  // The counts follow from that reply: 1 match and 3 unreadable make 4. Three switches were asked
  // for, one is true, LLN0 is false and so in neither list, and CSWI1's is missing.
  EXPECT_EQ(C(pyv::GetOr(check, "summary")),
            R"({"total":4,"match":1,"differs":0,"unreadable":3,"local":1,"loc_checked":3})");
  EXPECT_EQ(C(pyv::GetOr(check, "local")), R"(["LD/CSWI2.Loc.stVal"])");
  EXPECT_EQ(C(pyv::GetOr(check, "loc_unreadable")), R"(["LD/CSWI1.Loc.stVal"])");
  // The first row shows "DPC", so the later "SPC" control with the same reference did not replace
  // it.
  EXPECT_EQ(C(pyv::GetOr(pyv::GetList(check, "rows")[0].AsObject(), "cdc")), R"("DPC")");

  ObjectPtr many = JO(R"({"id":"R","controls":[]})");
  // 501 is one more than kMaxCheckedControls, the smallest count that sets "limited".
  for (int i = 0; i < 501; ++i) {
    many->Find("controls")
        ->AsList()
        ->push_back(pyv::O({"ref", "LD/CSWI" + std::to_string(i) + ".Pos", "model", 1}));
  }
  // Drops the request of the check before, so the count below belongs to this one alone.
  f.requests.clear();
  check = ReadControlCheck(*f.Worker(), *many, f.deps.Clock);
  EXPECT_TRUE(pyv::GetOr(check, "limited").AsBool());
  EXPECT_EQ(pyv::GetList(check, "rows").size(), 500u);
  ASSERT_EQ(f.requests.size(), 1u);  // one read for all
}

}  // namespace
}  // namespace acquisition
