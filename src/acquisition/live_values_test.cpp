/*
 * Checks how LiveValues turns a batch of device values into stored values, a result object and
 * published events. Each test builds a Fixture whose single World serves as event sink, project
 * source, value table and equipment at once. The test sets state on the World, calls Apply or
 * MarkStale, and reads back what the World recorded. Events are read by name, while Log holds the
 * table and equipment calls in order. Results are compared as exact JSON text, so member order and
 * number form count: 50 stored as FLOAT32 must read 50.0.
 */
#include "acquisition/live_values.h"

#include <gtest/gtest.h>

#include "acquisition/live_fakes_test.h"

namespace acquisition {
namespace {

using testing::C;
using testing::J;
using testing::JO;
using testing::World;

// One IED with a position (quality and time companions), a measurement without companions and
// a quality that no sibling owns.
ObjectPtr Project() {
  // The position names its companions through quality_ref and timestamp_ref; a quality that no
  // such member names has no owner. The order of the two entries for GGIO1.Flag.stVal matters,
  // because ApplyTable expects the second one's kind.
  return JO(R"({"ieds":[{"id":"R","signals":[
    {"ref":"LD/XCBR1.Pos.stVal","kind":"Dbpos","quality_ref":"LD/XCBR1.Pos.q","timestamp_ref":"LD/XCBR1.Pos.t"},
    {"ref":"LD/XCBR1.Pos.q","kind":"Quality"},
    {"ref":"LD/XCBR1.Pos.t","kind":"Timestamp"},
    {"ref":"LD/MMXU1.Hz.mag.f","kind":"FLOAT32"},
    {"ref":"LD/GGIO1.Ind.q","kind":"Quality"},
    {"ref":"LD/GGIO1.Flag.stVal","kind":"INT32"},
    {"ref":"LD/GGIO1.Flag.stVal","kind":"BOOLEAN"}
  ]}]})");
}

struct Fixture {
  // Shared with the four dependencies, so a test can change the world after LiveValues is built
  // and the next call sees the change.
  std::shared_ptr<World> world = std::make_shared<World>();
  std::unique_ptr<LiveValues> values;
  Fixture() {
    world->project = Project();
    // An IED takes values only while its id is listed here; without it Apply reports 0 applied.
    world->tables = {"R"};
    Deps d;
    d.Events = world;
    d.Projects = world;
    d.Values = world;
    d.Equipment = world;
    values = std::make_unique<LiveValues>(d);
  }
};

// Each case checks the returned counts and the events together. The count covers every stored
// reference, while a quality folds into its owner's event, so the first case has 2 applied but one
// signal. There le is 1 and be is 2 and the expected value is 2, so reading le would fail. Its
// source_timestamp is null because the companion is named but holds nothing yet.
TEST(LiveValuesTest, ApplyTable) {
  struct Case {
    const char* name;
    const char* stored;  // values already in the table
    const char* batch;
    const char* want_result;
    std::vector<std::string> want_signals;
    std::vector<std::string> want_errors;
  };
  const Case cases[] = {
      {"value and its quality fold into one event",
       "{}",
       R"({"LD/XCBR1.Pos.stVal":{"bits":2,"le":1,"be":2},"LD/XCBR1.Pos.q":{"bits":13,"le":0,"be":0}})",
       R"({"applied":2,"errors":{}})",
       {R"({"ied_id":"R","ref":"LD/XCBR1.Pos.stVal","value":2,"source":"live_report","quality":0,"source_timestamp":null,"updates":{"LD/XCBR1.Pos.stVal":2,"LD/XCBR1.Pos.q":0},"live_state":"fresh"})"},
       {}},
      {"a quality alone is announced under its owner with the stored value",
       R"({"LD/XCBR1.Pos.stVal":1,"LD/XCBR1.Pos.t":1700000000000})",
       R"({"LD/XCBR1.Pos.q":{"bits":13,"le":0,"be":0}})",
       R"({"applied":1,"errors":{}})",
       {R"({"ied_id":"R","ref":"LD/XCBR1.Pos.stVal","value":1,"source":"live_report","quality":0,"source_timestamp":1700000000000,"updates":{"LD/XCBR1.Pos.q":0},"live_state":"fresh"})"},
       {}},
      {"a quality nobody owns is its own data object; no companions give 0, not null",
       "{}",
       R"({"LD/GGIO1.Ind.q":{"bits":13,"le":0,"be":0},"LD/MMXU1.Hz.mag.f":50})",
       R"({"applied":2,"errors":{}})",
       {R"({"ied_id":"R","ref":"LD/GGIO1.Ind.q","value":0,"source":"live_report","quality":0,"source_timestamp":0,"updates":{"LD/GGIO1.Ind.q":0},"live_state":"fresh"})",
        R"({"ied_id":"R","ref":"LD/MMXU1.Hz.mag.f","value":50.0,"source":"live_report","quality":0,"source_timestamp":0,"updates":{"LD/MMXU1.Hz.mag.f":50.0},"live_state":"fresh"})"},
       {}},
      {"a value that does not convert is an error; unknown references are skipped",
       "{}",
       R"({"LD/MMXU1.Hz.mag.f":true,"LD/NONE.x":1,"LD/GGIO1.Flag.stVal":false})",
       R"({"applied":1,"errors":{"LD/MMXU1.Hz.mag.f":"expected a number from the device"}})",
       // the later of two signals with one reference (BOOLEAN) is the one used
       {R"({"ied_id":"R","ref":"LD/GGIO1.Flag.stVal","value":false,"source":"live_report","quality":0,"source_timestamp":0,"updates":{"LD/GGIO1.Flag.stVal":false},"live_state":"fresh"})"},
       {R"({"ied_id":"R","ref":"LD/MMXU1.Hz.mag.f","message":"expected a number from the device"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps stored values and recorded events from leaking into the next
    // one.
    Fixture f;
    ObjectPtr stored = JO(c.stored);
    // Written straight into the table, past Apply, so that seeding it publishes no event of its
    // own.
    for (const auto& [k, v] : stored->entries()) f.world->values["R"][k] = v;
    ObjectPtr result = f.values->Apply("R", JO(c.batch), "live_report");
    EXPECT_EQ(C(Value(result)), c.want_result);
    // Compared as whole vectors, so a missing, extra or reordered event fails as well.
    EXPECT_EQ(f.world->Named("signal"), c.want_signals);
    EXPECT_EQ(f.world->Named("live_read_error"), c.want_errors);
  }
}

TEST(LiveValuesTest, StoresFreshValuesAndPublishesTheChangedPoints) {
  Fixture f;
  f.values->Apply("R", JO(R"({"LD/MMXU1.Hz.mag.f":50,"LD/NONE":1})"), "live_poll");
  // The value must be stored before the equipment is told which points changed. The unknown
  // LD/NONE shows up in neither call.
  EXPECT_EQ(f.world->Log(), (std::vector<std::string>{"set_live R LD/MMXU1.Hz.mag.f=50.0",
                                                      "equipment R:LD/MMXU1.Hz.mag.f"}));
}

TEST(LiveValuesTest, UnknownSourcesAreRefusedBeforeAnything) {
  Fixture f;
  // Source names are matched exactly: another case, another word and the empty text are all
  // refused.
  for (const char* source : {"live_REPORT", "Live_poll", "goose", ""}) {
    try {
      f.values->Apply("R", JO(R"({"LD/MMXU1.Hz.mag.f":50})"), source);
      // Records the failure without leaving the loop, so the remaining sources are still tried.
      ADD_FAILURE() << source;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_STREQ(e.what(), "Unknown live source");
    }
  }
  // A refusal has to come before any table write, equipment call or event, so four refused calls
  // leave the world untouched.
  EXPECT_TRUE(f.world->Log().empty());
  EXPECT_TRUE(f.world->events.empty());
  for (const char* source : {"live_report", "live_poll", "live_goose"}) {
    EXPECT_NO_THROW(f.values->Apply("R", JO("{}"), source));
  }
}

TEST(LiveValuesTest, IEDsOutsideTheRunApplyNothingButStillPublish) {
  Fixture f;
  // Without a table nothing is stored, yet the equipment is still called once, with no changed
  // points.
  f.world->tables.clear();
  ObjectPtr result = f.values->Apply("R", JO(R"({"LD/MMXU1.Hz.mag.f":50})"), "live_poll");
  EXPECT_EQ(C(Value(result)), R"({"applied":0,"errors":{}})");
  EXPECT_EQ(f.world->Log(), std::vector<std::string>{"equipment"});
  // Not in the project, or no values object at all.
  f.world->tables = {"X"};
  EXPECT_EQ(C(Value(f.values->Apply("X", JO(R"({"a":1})"), "live_poll"))),
            R"({"applied":0,"errors":{}})");
  EXPECT_EQ(C(Value(f.values->Apply("R", nullptr, "live_poll"))), R"({"applied":0,"errors":{}})");
}

TEST(LiveValuesTest, TheSignalMapIsRebuiltOnlyForAnotherIEDObject) {
  Fixture f;
  f.values->Apply("R", JO(R"({"LD/MMXU1.Hz.mag.f":1})"), "live_poll");
  f.values->Apply("R", JO(R"({"LD/MMXU1.Hz.mag.f":2})"), "live_poll");
  // Both calls saw the same IED object, so the second reused the map built by the first.
  EXPECT_EQ(f.values->refs().Builds(), 1u);
  // A reloaded project: equal content, another object; the new IED knows a new signal.
  auto first_ied = [&] { return f.world->project->Find("ieds")->AsList()->at(0).AsObject(); };
  // A weak pointer watches the old IED without keeping it alive, so it expires once neither the
  // world nor the cache holds it.
  std::weak_ptr<pyjson::Object> before = first_ied();
  f.world->project = JO(R"({"ieds":[{"id":"R","signals":[{"ref":"LD/NEW.x","kind":"INT32"}]}]})");
  ObjectPtr result =
      f.values->Apply("R", JO(R"({"LD/NEW.x":7,"LD/MMXU1.Hz.mag.f":3})"), "live_poll");
  // Only LD/NEW.x counts: the measurement is unknown to the new IED and is skipped without an
  // error.
  EXPECT_EQ(C(Value(result)), R"({"applied":1,"errors":{}})");
  EXPECT_EQ(f.values->refs().Builds(), 2u);
  // The IEDs of the project before are not kept by the map's cache; nor are those of an
  // import whose IEDs came under other ids.
  EXPECT_TRUE(before.expired());
  before = first_ied();
  f.world->project = JO(R"({"ieds":[{"id":"S","signals":[{"ref":"LD/NEW.x","kind":"INT32"}]}]})");
  // S has no table, as tables still lists only R, but after this call nothing may keep the IED
  // that was cached for R.
  f.values->Apply("S", JO(R"({"LD/NEW.x":8})"), "live_poll");
  EXPECT_TRUE(before.expired());
}

TEST(LiveValuesTest, MarkStaleTurnsTheTableStaleAndTellsWhy) {
  Fixture f;
  f.values->MarkStale("R", "Connection to the device was lost");
  // The whole log is this one entry, so marking stale neither writes values nor calls the
  // equipment. The reason reaches the event unchanged.
  EXPECT_EQ(f.world->Log(), std::vector<std::string>{"stale R"});
  EXPECT_EQ(
      f.world->Named("live_stale"),
      std::vector<std::string>{R"({"ied_id":"R","message":"Connection to the device was lost"})"});
}

}  // namespace
}  // namespace acquisition
