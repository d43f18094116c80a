/*
 * Drives a Syncer through its marks and passes with a fake clock, a fake runtime and a scripted
 * worker, so that no test waits in real time. Each test builds its points with Make, starts the
 * syncer and calls Tick, which runs the pass that has become due. The script notes the ids of each
 * update request, and the tests judge a pass by those lists and by the messages.
 */
#include "gateway/service/syncer.h"

#include <gtest/gtest.h>

#include "gateway/service/own.h"
#include "gateway/service/test_fakes.h"

namespace gateway::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;
using testing::Obj;
using testing::ScriptedProcess;
using testing::Sig;

// Refuses a point whose "remote" text is "bad" and gives the value 7 for any other, so one pass
// can meet both a failing and a good row.
class BrokenConverter : public Converter {
 public:
  Mapped Points(const std::string&) override { return {}; }
  Sample SampleOf(const Object& point) override {
    if (Text(&point, "remote") == "bad") throw std::runtime_error("ValueError: bad row");
    Sample s;
    s.id = Text(&point, "id");
    s.value = int64_t{7};
    s.source_ok = true;
    return s;
  }
  std::pair<bool, std::string> Relay(const Object&, bool, bool) override { return {false, ""}; }
  ListPtr Table(const std::string&) override { return pyjson::NewList(); }
};

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = std::make_shared<ScriptedProcess>([this](const std::string& op, const Object* args) {
      if (op == "update") {
        std::vector<std::string> ids;
        for (const Value& v : *args->Find("values")->AsList())
          ids.push_back(Text(v.AsObject(), "id"));
        // Noted before the failure below, so updates_ counts failed attempts too.
        updates_.push_back(ids);
        if (fail_next_) {
          // Reset first, so that just one request fails and the retry gets through.
          fail_next_ = false;
          throw apperr::Error(apperr::Kind::kUnavailable, "Native worker pipe closed");
        }
      }
      return Value(true);
    });
    // Simulated and running: with the runtime's default run state this makes the samples
    // source_ok.
    ieds_["i1"] = Obj(R"({"id":"i1","role":"simulated","state":"running"})");
  }

  std::shared_ptr<Syncer> Make(const std::string& points_json) {
    points_ = pyjson::Decode(points_json).AsList();
    own_.Reset(*points_);
    SyncSource src;
    src.runtime = &rt_;
    // Reads converter_ at call time, so a test may set it before or after Make.
    src.converter = [this]() -> Converter* { return converter_; };
    src.own = [this](const std::string& id) { return own_.Get(id); };
    src.ieds = [this] { return ieds_; };
    src.set_message = [this](const std::string& m) { messages_.push_back(m); };
    return std::make_shared<Syncer>(src, process_, *points_, clock_, timers_);
  }
  // Moves the clock past the spacing and runs the due passes.
  size_t Tick() {
    // Exactly one spacing is enough, since a timer is never set further ahead than that. The
    // result is the number of timers run, not of samples sent.
    clock_.Advance(kPassSpacing);
    return timers_.RunDue();
  }

  base::FakeClock clock_;
  base::TimerQueue timers_{&clock_, false};
  FakeRuntime rt_;
  OwnStore own_;
  Converter* converter_ = nullptr;
  std::map<std::string, ObjectPtr> ieds_;
  std::shared_ptr<ScriptedProcess> process_;
  ListPtr points_;
  std::vector<std::vector<std::string>> updates_;
  std::vector<std::string> messages_;
  bool fail_next_ = false;
};

// The points p0 to p(n-1) on IED i1 with references r0 to r(n-1); the caller puts the matching
// signals into the runtime.
std::string IEDPoints(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) +
           R"(","kind":"float","ied":"i1","ref":"r)" + std::to_string(i) + R"("})";
  return out + "]";
}

TEST_F(SyncerTest, FirstPassAfterSpacingSendsInSlicesOf500) {
  for (int i = 0; i < 1201; ++i) rt_.signals[{"i1", "r" + std::to_string(i)}] = Sig(double(i));
  auto s = Make(IEDPoints(1201));
  s->Start();
  EXPECT_EQ(timers_.RunDue(), 0u);  // not before 100 ms
  EXPECT_EQ(Tick(), 1u);
  ASSERT_EQ(updates_.size(), 3u);
  EXPECT_EQ(updates_[0].size(), 500u);
  EXPECT_EQ(updates_[1].size(), 500u);
  EXPECT_EQ(updates_[2].size(), 201u);
  EXPECT_EQ(updates_[0].front(), "p0");
  EXPECT_EQ(updates_[2].back(), "p1200");
  // A full pass with nothing changed sends nothing.
  s->MarkAll();
  // The pass samples all 1201 points again, but each equals its entry in sent_.
  Tick();
  EXPECT_EQ(updates_.size(), 3u);
  s->Close();
  EXPECT_EQ(rt_.cancels, 1);
}

TEST_F(SyncerTest, FailedUpdateIsSentAgainOnTheNextPass) {
  rt_.signals[{"i1", "r0"}] = Sig(1.0);
  auto s = Make(IEDPoints(1));
  fail_next_ = true;
  s->Start();
  Tick();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Values could not be sent: Native worker pipe closed");
  // Unchanged value, yet SCADA never got it: the next pass sends it.
  Tick();
  // The failed attempt and its retry make two; the last Tick finds no mark left and adds none.
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1], std::vector<std::string>{"p0"});
  Tick();
  EXPECT_EQ(updates_.size(), 2u);
}

TEST_F(SyncerTest, QualityAndTimeReferencesAndWholeRunChanges) {
  // No signal is stored under t0, so the time of p0 stays 0.
  rt_.signals[{"i1", "r0"}] = Sig(1.0, "q0", "t0", "");
  rt_.signals[{"i1", "q0"}] = Sig(int64_t{0});
  rt_.signals[{"i1", "r1"}] = Sig(2.0);
  auto s = Make(IEDPoints(2));
  s->Start();
  Tick();
  ASSERT_EQ(updates_.size(), 1u);

  // Only the quality moves, from 0 to 2. The value under r0 is the same, yet p0 depends on q0 and
  // is sent; p1 has no such reference.
  rt_.signals[{"i1", "q0"}] = Sig(int64_t{2});
  rt_.subscriber(Change{"i1", "q0"});
  Tick();
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1], std::vector<std::string>{"p0"});

  rt_.subscriber(Change{"i1", "unrelated"});
  // A reference on which no point depends must not even schedule a pass.
  EXPECT_EQ(timers_.Pending(), 0u);

  // The run stopped: one full pass sends every point once as not available.
  rt_.run_state = "stopped";
  rt_.subscriber(Change{"", ""});
  Tick();
  ASSERT_EQ(updates_.size(), 3u);
  EXPECT_EQ(updates_[2].size(), 2u);
  s->Close();
}

TEST_F(SyncerTest, CommandPointsAreNotMonitoredAndRemoteMarksNeedRemotePoints) {
  auto s = Make(R"([{"id":"c","kind":"command_single","ied":"i1","ref":"x"}])");
  s->Start();
  // With its single point a command, the syncer monitors nothing, so this mark returns at once.
  s->MarkRemote();
  Tick();
  Tick();
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(SyncerTest, OwnAndRemotePointsAndAFailingConverterSample) {
  BrokenConverter conv;
  converter_ = &conv;
  auto s = Make(R"([{"id":"own:1","kind":"single","source":"manual","value":1},
                    {"id":"remote:a","kind":"single","source":"remote","remote":"bad"},
                    {"id":"remote:b","kind":"single","source":"remote","remote":"b"}])");
  s->Start();
  Tick();
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0], (std::vector<std::string>{"own:1", "remote:b"}));
  // The bad row costs one message while the other two points still go out.
  EXPECT_EQ(messages_, std::vector<std::string>{"Values could not be sent: ValueError: bad row"});

  own_.Set("own:1", int64_t{0}, 5);
  // The id without a point is passed over and does not hold back the known one.
  s->MarkOwn({"own:1", "unknown"});
  Tick();
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1], std::vector<std::string>{"own:1"});
}

}  // namespace
}  // namespace gateway::service
