/*
 * Feeds literal JSON events to OnWorkerEvent and checks what reaches the sinks and in which order.
 * The fixture's sinks append one line of text per call to calls_, so comparing that vector checks
 * order and arguments together. The access view and the value table are real objects: their
 * effects are read from published_ and table_. The table lives as long as the fixture, so a later
 * event in a test meets the values that earlier ones left.
 */
#include "runtime/run/worker_events.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

pyjson::ObjectPtr J(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// Recording stand-ins for the runtime's parts.
class WorkerEventsTest : public ::testing::Test {
 protected:
  // Of the signals here, L/CSWI1.Pos.stVal alone names a time-stamp companion, so the same event
  // type can be tried with and without "updates".
  WorkerEventsTest() {
    table_ =
        std::make_shared<ValueTable>(std::make_shared<const IedModel>(J(R"({"id":"i","signals":[
            {"ref":"L/CSWI1.Pos.stVal","timestamp_ref":"L/CSWI1.Pos.t"},
            {"ref":"L/CSWI1.Pos.t"},{"ref":"L/XCBR1.Pos.stVal"},{"ref":"L/MMXU1.A.db"}]})")),
                                     nullptr);
    sinks_.access = &access_;
    sinks_.run_table = [this](const std::string& id) {
      calls_.push_back("run_table " + id);
      // The lookup is recorded before in_run_ is tested, so "run_table i" appears in calls_ even
      // for an IED outside the run.
      return in_run_ ? table_ : nullptr;
    };
    sinks_.cancel_pulses = [this](const std::string& id, const std::optional<std::string>& ref,
                                  const std::string& reason) {
      // A cancel without a reference is recorded as "*", which tells it from a cancel of one
      // signal.
      calls_.push_back("cancel " + id + " " + ref.value_or("*") + " " + reason);
    };
    sinks_.mark_failed = [this](const std::string& id, const std::string& error) {
      calls_.push_back("failed " + id + (error.empty() ? "" : ": " + error));
    };
    sinks_.emit = [this](const std::string& name, const pyjson::ObjectPtr& payload) {
      calls_.push_back("emit " + name + " " + pyjson::Compact(payload));
    };
    sinks_.feedback = [this](const std::string& id, const pyjson::ObjectPtr& event) {
      calls_.push_back("feedback " + id + " " + pyjson::Compact(event));
    };
  }

  // Clears the record first, so the result holds the calls of this one event.
  std::vector<std::string> Handle(std::string_view event) {
    calls_.clear();
    OnWorkerEvent(sinks_, "i", J(event));
    return calls_;
  }

  double now_ = 0;
  // What access_ publishes itself, kept apart from calls_ so that a test can tell it from the emit
  // sink.
  std::vector<std::string> published_;
  MmsAccess access_{[this] { return now_; },
                    [this](std::string_view name, const pyjson::ObjectPtr& p) {
                      published_.push_back(std::string(name) + " " + pyjson::Compact(p));
                    }};
  std::shared_ptr<ValueTable> table_;
  bool in_run_ = true;
  WorkerEventSinks sinks_;
  std::vector<std::string> calls_;
};

// The last case pins the key order: the worker's own "ied_id" replaces the value "i" but keeps the
// first place, although it came last in the event.
TEST(EventPayloadTest, NamesAndKeys) {
  const struct {
    std::string event;
    std::string name;
    std::string payload;
  } cases[] = {
      {R"({"a":1})", "native_event", R"({"ied_id":"i","a":1})"},
      {R"({"event":5,"a":1})", "", R"({"ied_id":"i","a":1})"},
      {R"({"id":7,"event":"x","kind":"k","timestamp":1.5,"b":2})", "x",
       R"({"ied_id":"i","native_id":7,"native_kind":"k","source_timestamp":1.5,"b":2})"},
      {R"({"event":"x","a":1,"ied_id":"worker"})", "x", R"({"ied_id":"worker","a":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventName(*J(c.event)), c.name) << c.event;
    EXPECT_EQ(pyjson::Compact(EventPayload("i", *J(c.event))), c.payload) << c.event;
  }
}

TEST_F(WorkerEventsTest, AccessStatisticsGoToTheViewOnly) {
  EXPECT_TRUE(Handle(R"({"event":"mms_access","clients":[{"peer":"10.0.0.1:1"}]})").empty());
  ASSERT_EQ(published_.size(), 1u);
  // Compares the start of the record alone; what the view adds after the peer is left open.
  EXPECT_EQ(
      published_[0].rfind("mms_access {\"ied_id\":\"i\",\"clients\":[{\"peer\":\"10.0.0.1:1\"", 0),
      0u);
}

TEST_F(WorkerEventsTest, AppliedControls) {
  // With a time-stamp companion: both written, "updates" published, feedback last.
  EXPECT_EQ(
      Handle(R"({"event":"control_applied","ref":"L/CSWI1.Pos","peer":"10.0.0.1:1",
                      "status_ref":"L/CSWI1.Pos.stVal","value":2,"timestamp":"T1"})"),
      (std::vector<std::string>{
          "cancel i L/CSWI1.Pos.stVal New MMS control feedback", "run_table i",
          R"(emit control_applied {"ied_id":"i","ref":"L/CSWI1.Pos","peer":"10.0.0.1:1","status_ref":"L/CSWI1.Pos.stVal","value":2,"source_timestamp":"T1","external":true,"updates":{"L/CSWI1.Pos.t":"T1"}})",
          R"(feedback i {"event":"control_applied","ref":"L/CSWI1.Pos","peer":"10.0.0.1:1","status_ref":"L/CSWI1.Pos.stVal","value":2,"timestamp":"T1","external":true,"updates":{"L/CSWI1.Pos.t":"T1"}})"}));
  EXPECT_EQ(pyjson::Compact(*table_->Get("L/CSWI1.Pos.stVal")), "2");
  EXPECT_EQ(pyjson::Compact(*table_->Get("L/CSWI1.Pos.t")), "\"T1\"");
  // The time is stored with the value as well as under the companion reference.
  EXPECT_EQ(pyjson::Compact(*table_->View("L/CSWI1.Pos.stVal")->Find("timestamp")), "\"T1\"");

  // The program's own command: not external. No time-stamp companion: no "updates".
  access_.MarkOwn("i", "L/XCBR1.Pos");
  const auto own = Handle(R"({"event":"control_applied","ref":"L/XCBR1.Pos","peer":"127.0.0.1:5",
                             "status_ref":"L/XCBR1.Pos.stVal","value":1})");
  // Index 2 is the emit: the cancel is 0 and the table lookup 1.
  EXPECT_EQ(
      own[2],
      R"(emit control_applied {"ied_id":"i","ref":"L/XCBR1.Pos","peer":"127.0.0.1:5","status_ref":"L/XCBR1.Pos.stVal","value":1,"external":false})");
  EXPECT_TRUE(table_->Get("L/XCBR1.Pos.stVal")->AsInt() == 1);

  // Without "status_ref": every pulse of the IED; nothing written.
  EXPECT_EQ(Handle(R"({"event":"control_applied","value":3})")[0],
            "cancel i * New MMS control feedback");
  // An IED outside the run: published, nothing written.
  in_run_ = false;
  // The table still holds the 1 written by the earlier command; a 9 here would mean that the write
  // ignored in_run_.
  Handle(R"({"event":"control_applied","status_ref":"L/XCBR1.Pos.stVal","value":9})");
  EXPECT_EQ(table_->Get("L/XCBR1.Pos.stVal")->AsInt(), 1);
}

TEST_F(WorkerEventsTest, DeadbandsAndFailures) {
  Handle(R"({"event":"deadband_written","ref":"L/MMXU1.A.db","value":500})");
  EXPECT_EQ(table_->Get("L/MMXU1.A.db")->AsInt(), 500);
  // A reference that is not text is no reference: the 600 is dropped and the 500 stays.
  Handle(R"({"event":"deadband_written","ref":5,"value":600})");
  EXPECT_EQ(table_->Get("L/MMXU1.A.db")->AsInt(), 500);
  // The pulses are cancelled before the IED is marked failed, and the event is published after
  // both.
  EXPECT_EQ(Handle(R"({"event":"worker_failed","error":"Native worker pipe closed"})"),
            (std::vector<std::string>{
                "cancel i * IED worker failed", "failed i: Native worker pipe closed",
                R"(emit worker_failed {"ied_id":"i","error":"Native worker pipe closed"})"}));
  // A name without a branch of its own goes straight to emit, with no table lookup or cancel.
  EXPECT_EQ(Handle(R"({"event":"native_diagnostic","message":"hi"})"),
            std::vector<std::string>{R"(emit native_diagnostic {"ied_id":"i","message":"hi"})"});
}

}  // namespace
}  // namespace runtime
