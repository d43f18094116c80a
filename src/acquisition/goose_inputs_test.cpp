/*
 * Checks GooseInputs from the project's JSON to the events and writes it causes. The fixture
 * decodes one project with a publisher and four subscribers, builds the watch list and runs
 * Prepare, so each test starts with routes in place. Frames are then passed in as JSON text, and a
 * single Recorder plays the event bus, the sample runtime and the project store. The tests compare
 * its recorded lines in exact order and change its fields to provoke refusals, failures and a
 * missing publisher.
 */
#include "acquisition/goose_inputs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {
namespace {

std::string C(const Value& v) { return pyjson::Compact(v); }
using Lines = std::vector<std::string>;

// Writes each call down as one line of text, so that a test can compare order and content at once.
// The two failure switches are examined before anything is recorded, so a failed write leaves no
// line in writes.
struct Recorder : Emitter, Samples, Projects {
  std::mutex mu;
  Lines events, writes;
  // S3 counts as running but has no usable binding, so its silence in the tests comes from having
  // no route and not from being stopped.
  std::set<std::string> running{"S1", "S3"};
  std::string refuse;  // an IED whose writes are refused as invalid
  std::string broken;  // an IED whose writes fail otherwise
  ObjectPtr project;

  void Emit(std::string_view name, const ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + C(Value(payload)));
  }
  bool Running(const std::string& id) override { return running.count(id) > 0; }
  void Apply(const std::string& id, const std::vector<RefValue>& values,
             const std::string& source) override {
    // This kind of error is the one GooseInputs adds to the subscriber's problems; the one below
    // makes it drop the event.
    if (id == refuse) throw apperr::ValueError("This attribute is not runtime-editable");
    if (id == broken) throw apperr::RuntimeError("Native worker exited: 1");
    std::string line = id + " " + source;
    for (const RefValue& v : values) line += " " + v.Ref + "=" + C(v.Value);
    std::lock_guard lock(mu);
    writes.push_back(line);
  }
  ObjectPtr Current() override { return project; }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
};

// A publisher with a dataset of a simple and a structured member, and subscribers: S1 binds
// both inputs, S2 (not running) binds one, S3 has 25 unbindable inputs, S4's subscription must
// be completed by the members function, which fails.
const char kProject[] = R"({"ieds":[
  {"id":"P","name":"P","goose":{"publishes":[{"gocb_ref":"P/LD0/LLN0$GO$cb","app_id":1,
     "dataset_ref":"PLD0/LLN0$ds","members":["PLD0/GGIO1$ST$Ind1$stVal","PLD0/MMXU1$MX$A"]}]},
   "datasets":[{"ref":"PLD0/LLN0$ds","fcda_refs":["PLD0/GGIO1.Ind1.stVal","PLD0/MMXU1.A"]}],
   "signals":[{"ref":"PLD0/MMXU1.A.mag.f","fc":"MX"},{"ref":"PLD0/MMXU1.A.q","fc":"MX"}]},
  {"id":"S1","name":"S1","signals":[
     {"ref":"L/GGIO1.Ind1.stVal","fc":"ST","kind":"BOOLEAN","writable":true},
     {"ref":"L/GGIO1.AnIn1.mag.f","fc":"MX","kind":"FLOAT32","writable":true}],
   "goose":{"subscribes":[{"gocb_ref":"P/LD0/LLN0$GO$cb","dataset_ref":"PLD0/LLN0$ds",
     "member_count":2,"inputs":[
       {"desc":"ind","int_addr":"L/GGIO1.Ind1.stVal","member":0,"source":"P/LD0/GGIO1.Ind1.stVal"},
       {"desc":"mag","int_addr":"L/GGIO1.AnIn1.mag.f","member":1,"member_path":"mag.f",
        "source":"P/LD0/MMXU1.A.mag.f"}]}]}},
  {"id":"S2","name":"S2","signals":[
     {"ref":"L/GGIO1.Ind1.stVal","fc":"ST","kind":"INT32","writable":true}],
   "goose":{"subscribes":[{"gocb_ref":"P/LD0/LLN0$GO$cb","member_count":2,"inputs":[
       {"desc":"ind","int_addr":"L/GGIO1.Ind1.stVal","member":0},
       {"desc":"gone","int_addr":"L/none","member":0}]}]}},
  {"id":"S3","name":"S3","goose":{"subscribes":[{"gocb_ref":"P/LD0/LLN0$GO$cb","member_count":2,
     "inputs":[INPUTS]}]}},
  {"id":"S4","name":"S4","goose":{"subscribes":[{"gocb_ref":"P/LD0/LLN0$GO$cb",
     "inputs":[{"int_addr":"x"}]}]}}]})";

class GooseInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text = kProject;
    std::string inputs;
    // Makes inputs in0 to in24, more than the 20 problems kept per record. The "member" key is
    // present though null, so together with member_count the subscription counts as complete and
    // the members function is not called for S3.
    for (int i = 0; i < 25; ++i) {
      inputs += (i ? "," : "") + std::string(R"({"desc":"in)") + std::to_string(i) +
                R"(","member":null})";
    }
    // The 6 is the length of the placeholder. The search is case-sensitive, so the lower-case
    // "inputs" keys before it do not match.
    text.replace(text.find("INPUTS"), 6, inputs);
    rec_->project = pyjson::Decode(text).AsObject();
    Deps deps;
    deps.Events = rec_;
    deps.Samples = rec_;
    deps.Projects = rec_;
    // Reached for S4 alone, the one subscription without member_count.
    deps.Members = [](const Object&, const ObjectPtr&) -> ObjectPtr {
      throw apperr::New("'source'");
    };
    inputs_ = std::make_unique<GooseInputs>(deps);
    const pyjson::List& ieds = pyv::GetList(rec_->project, "ieds");
    watches_ = goosedom::WatchList(ieds);
    inputs_->Prepare(ieds, *watches_);
    // The entry is the same record Prepare has annotated, so the tests can read the annotations
    // through it.
    entry_ = watches_->Find("P/LD0/LLN0$GO$cb")->AsObject();
  }
  Lines Events() {
    std::lock_guard lock(rec_->mu);
    // Taking the lines also empties the list, so each expectation sees only what happened since
    // the previous call.
    return std::exchange(rec_->events, {});
  }
  Lines Writes() {
    std::lock_guard lock(rec_->mu);
    return std::exchange(rec_->writes, {});
  }
  void Frame(const char* frame) { inputs_->Apply(*entry_, *pyjson::Decode(frame).AsObject()); }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::unique_ptr<GooseInputs> inputs_;
  ObjectPtr watches_;
  ObjectPtr entry_;
};

TEST_F(GooseInputsTest, PrepareAnnotatesSubscribers) {
  const pyjson::List& subs = pyv::GetList(entry_, "subscribers");
  // The subscribers stand in the order of the IEDs in the project, so the indexes 0 to 3 below
  // mean S1 to S4.
  ASSERT_EQ(subs.size(), 4u);
  auto annotation = [&](size_t i) {
    const Object& s = *subs[i].AsObject();
    return C(*s.Find("applied_inputs")) + " " + C(*s.Find("input_problems"));
  };
  EXPECT_EQ(annotation(0), "2 []");
  EXPECT_EQ(
      annotation(1),
      R"(1 ["Input gone is shown but not applied: its input address is not a data point of this IED"])");
  const Object& s3 = *subs[2].AsObject();
  EXPECT_EQ(C(*s3.Find("applied_inputs")), "0");
  const pyjson::List& p3 = *s3.Find("input_problems")->AsList();
  // Of the 25 problems the first 20 stay, which makes in19 the last one.
  ASSERT_EQ(p3.size(), 20u);
  EXPECT_EQ(C(p3[19]), R"("Input in19 is not in the dataset of P/LD0/LLN0$GO$cb")");
  EXPECT_EQ(annotation(3), R"(0 ["Inputs not applied: 'source'"])");
}

TEST_F(GooseInputsTest, ApplyWritesRunningSubscribersAndReports) {
  // S1's second input names member 1 and the path mag.f, so it takes 1.5 out of [1.5,0]; the 0
  // belongs to q. S2's input is an INT32, which the value true does not fit.
  Frame(R"({"state":"receiving","problem":"","st_num":4,"values":[true,[1.5,0]]})");
  EXPECT_EQ(Writes(), (Lines{"S1 goose_input L/GGIO1.Ind1.stVal=true L/GGIO1.AnIn1.mag.f=1.5"}));
  EXPECT_EQ(
      Events(),
      (Lines{
          R"(goose_input {"ied_id":"S1","gocb_ref":"P/LD0/LLN0$GO$cb","st_num":4,)"
          R"("applied":["L/GGIO1.Ind1.stVal","L/GGIO1.AnIn1.mag.f"],"problems":[]})",
          R"(goose_input {"ied_id":"S2","gocb_ref":"P/LD0/LLN0$GO$cb","st_num":4,)"
          R"("applied":[],"problems":["Input ind: expected a whole number from the device"]})"}));

  // A timeout says nothing; a judged frame is refused per route; a wrong size too.
  Frame(R"({"state":"timeout","problem":"timeout"})");
  EXPECT_TRUE(Events().empty());
  // Both values are there, so the size is right and the problem alone causes the refusal. The next
  // frame has no problem but one value where two are expected.
  Frame(R"({"state":"receiving","problem":"conf_rev_mismatch","values":[true,1]})");
  Frame(R"({"state":"receiving","values":[true]})");
  EXPECT_EQ(
      Events(),
      (Lines{
          R"(goose_input_refused {"ied_id":"S1","gocb_ref":"P/LD0/LLN0$GO$cb","reason":"GOOSE is conf_rev_mismatch"})",
          R"(goose_input_refused {"ied_id":"S2","gocb_ref":"P/LD0/LLN0$GO$cb","reason":"GOOSE is conf_rev_mismatch"})",
          R"(goose_input_refused {"ied_id":"S1","gocb_ref":"P/LD0/LLN0$GO$cb","reason":"the dataset size differs from the SCD"})",
          R"(goose_input_refused {"ied_id":"S2","gocb_ref":"P/LD0/LLN0$GO$cb","reason":"the dataset size differs from the SCD"})"}));
  EXPECT_TRUE(Writes().empty());

  // An invalid-value refusal is the last problem; any other failure is silent for that IED.
  rec_->refuse = "S1";
  rec_->running.insert("S2");
  rec_->broken = "S2";
  // The 1 is no boolean, so S1's first input fails to convert, but 2 still fits mag.f. That one
  // update is needed for the write to be tried and refused. For S2 the 1 is a valid whole number,
  // so its write is tried as well and fails.
  Frame(R"({"state":"receiving","values":[1,[2,0]]})");
  EXPECT_EQ(Events(),
            (Lines{R"(goose_input {"ied_id":"S1","gocb_ref":"P/LD0/LLN0$GO$cb","st_num":null,)"
                   R"("applied":[],"problems":["Input ind: expected true/false from the device",)"
                   R"("This attribute is not runtime-editable"]})"}));
  // With S2 stopped again its write is not tried, so it reports its conversion problem once more
  // instead of staying silent.
  rec_->running.erase("S2");

  // Without the publisher's file the structured member cannot be split.
  rec_->refuse.clear();
  // An empty project has no publisher IED, so there are no publisher values to split the member
  // with. The plain boolean needs none and is still written.
  rec_->project = pyjson::NewObject();
  Frame(R"({"state":"receiving","values":[true,[2,0]]})");
  EXPECT_EQ(Writes(), (Lines{"S1 goose_input L/GGIO1.Ind1.stVal=true"}));
  Lines events = Events();
  ASSERT_EQ(events.size(), 2u);  // S2 still reports its conversion problem
  EXPECT_NE(events[0].find("Input mag: the member is a structure"), std::string::npos);
  // Another block has no routes.
  inputs_->Apply(*pyv::O({"gocb_ref", "other"}),
                 *pyjson::Decode(R"({"state":"receiving","values":[]})").AsObject());
  // The look-up by block reference finds nothing, so Apply returns before it judges the frame, and
  // not even a refusal is reported.
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace acquisition
