#include "push/area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "apperr/error.h"
#include "push/test_util.h"

namespace push {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// ---- Throttle and refresh, on one instance with builds run by hand.

struct ManualSink : detail::Sink {
  explicit ManualSink(std::shared_ptr<FakeClock> c) : clock(std::move(c)) {}
  std::shared_ptr<FakeClock> clock;
  std::deque<std::shared_ptr<detail::Instance>> queued;
  std::vector<Clock::Time> queued_at;
  int published = 0;
  void Queue(std::shared_ptr<detail::Instance> in) override {
    queued_at.push_back(clock->Now());
    queued.push_back(std::move(in));
  }
  void Publish(detail::Instance&, const Frame&, int64_t) override { ++published; }
  void Run() {
    while (!queued.empty()) {
      auto in = queued.front();
      queued.pop_front();
      in->Build();
    }
  }
};

struct Counted {
  explicit Counted(Topic topic, std::shared_ptr<FakeClock> c)
      : clock(std::move(c)), sink(std::make_shared<ManualSink>(clock)) {
    topic.name = "t";
    topic.get = [this](std::string_view, std::string) {
      times.push_back(clock->Now());
      return Answer{200, "{\"n\":" + std::to_string(times.size()) + "}"};
    };
    in = detail::Instance::Make(std::make_shared<Topic>(std::move(topic)), "", clock, sink);
  }
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<ManualSink> sink;
  std::vector<Clock::Time> times;
  std::shared_ptr<detail::Instance> in;
};

TEST(Throttle, TenMarksWithinFiveMillisecondsGiveTwoBuilds) {
  // Whether the first build runs before the other marks arrive or while they do, the result is
  // one build at once and exactly one more 100 ms after the first was queued.
  for (bool build_first : {true, false}) {
    auto clock = std::make_shared<FakeClock>();
    Counted c(Topic{}, clock);
    const Clock::Time start = clock->Now();
    c.in->Mark();
    if (build_first) c.sink->Run();
    for (int i = 1; i < 10; ++i) {
      clock->Advance(500us);
      c.in->Mark();
    }
    c.sink->Run();
    clock->Advance(start + 100ms - clock->Now() - 1us);
    c.sink->Run();
    EXPECT_EQ(c.times.size(), 1u) << build_first;
    clock->Advance(1us);
    c.sink->Run();
    clock->Advance(5s);
    c.sink->Run();
    EXPECT_EQ(c.times.size(), 2u) << build_first;
    EXPECT_THAT(c.sink->queued_at, ElementsAre(start, start + 100ms)) << build_first;
    c.in->Close();
  }
}

TEST(Throttle, MarksDuringABuildGiveOneMoreBuildAfterTheGap) {
  auto clock = std::make_shared<FakeClock>();
  Topic topic;
  topic.gap = 250ms;
  Counted c(topic, clock);
  c.in->Mark();
  clock->Advance(300ms);  // the first build is still queued: later marks wait for it
  c.in->Mark();
  c.in->Mark();
  c.sink->Run();  // build 1 ends; its follow-up mark fires at once (the gap has passed)
  EXPECT_EQ(c.times.size(), 2u);
  c.in->Mark();  // within the gap of build 2: delayed
  EXPECT_TRUE(c.sink->queued.empty());
  clock->Advance(250ms);
  c.sink->Run();
  EXPECT_EQ(c.times.size(), 3u);
  c.in->Close();
}

TEST(Throttle, ClosedInstanceIgnoresMarksAndQueuedBuilds) {
  auto clock = std::make_shared<FakeClock>();
  Counted c(Topic{}, clock);
  c.in->Mark();
  c.in->Close();
  c.sink->Run();  // queued before the close: returns without reading the route
  c.in->Mark();
  clock->Advance(1s);
  c.sink->Run();
  EXPECT_TRUE(c.times.empty());
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(Throttle, RefreshRepeatsWhileItsConditionHolds) {
  auto clock = std::make_shared<FakeClock>();
  bool on = true;
  Topic topic;
  topic.every = 1s;
  topic.refresh_while = [&] { return on; };
  Counted c(topic, clock);
  c.in->Mark();
  c.sink->Run();
  for (int i = 0; i < 3; ++i) {
    clock->Advance(1s);
    c.sink->Run();
  }
  EXPECT_EQ(c.times.size(), 4u);
  on = false;
  clock->Advance(1s);  // the timer armed before still fires once; no new one is armed
  c.sink->Run();
  clock->Advance(5s);
  c.sink->Run();
  EXPECT_EQ(c.times.size(), 5u);
  EXPECT_EQ(clock->Pending(), 0u);
  // A build for another reason re-arms it once the condition holds again.
  on = true;
  c.in->Mark();
  c.sink->Run();
  clock->Advance(1s);
  c.sink->Run();
  EXPECT_EQ(c.times.size(), 7u);
  c.in->Close();
  EXPECT_EQ(clock->Pending(), 0u);
}

// ---- The area over the whole catalogue, with a clock moved by hand.

class AreaTest : public ::testing::Test {
 protected:
  void Make(Values values = nullptr, int clients = 0) {
    // Without periodic refreshes, only the test's own changes cause builds.
    CatalogResult c = Catalog(routes_.Index(), nullptr, nullptr);
    for (auto& t : c.topics) {
      auto quiet = std::make_shared<Topic>(*t);
      quiet->every = {};
      t = quiet;
    }
    topics_ = c.topics;
    Options o;
    o.bus = bus_;
    o.values = std::move(values);
    o.topics = c.topics;
    o.listen = [this](const events::Event& e) {
      std::lock_guard lock(mu_);
      heard_.push_back(e.kind);
    };
    o.clock = clock_;
    o.clients = clients;
    o.epoch = "e1";
    area_ = New(std::move(o));
  }
  void TearDown() override {
    if (area_) area_->Close();
  }

  Want W(const std::string& name, pyjson::ObjectPtr params = nullptr) {
    return {area_->FindTopic(name), std::move(params)};
  }
  static pyjson::ObjectPtr Protocol(const char* p) {
    auto o = pyjson::NewObject();
    o->Set("protocol", p);
    return o;
  }
  // Lets every queued build finish, then takes what the stream would send.
  std::vector<std::string> Drain(const Area::Attachment& a, bool* attached = nullptr) {
    area_->WaitIdle();
    std::vector<Frame> frames;
    bool ok = area_->Drain(*a.client, a.attached, frames);
    if (attached) *attached = ok;
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(*f);
    return out;
  }
  // Moves the clock past every gap, so that the next mark builds at once.
  void PastGaps() {
    clock_->Advance(2s);
    area_->WaitIdle();
  }
  std::map<std::string, int> CallsOf(const std::vector<std::string>& patterns) {
    std::map<std::string, int> out;
    for (const auto& p : patterns) out[p] = routes_.Calls(p);
    return out;
  }
  std::vector<std::string> Called(const std::map<std::string, int>& before) {
    area_->WaitIdle();
    std::vector<std::string> out;
    for (const auto& [p, n] : before) {
      if (routes_.Calls(p) != n) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> AllPatterns() {
    std::vector<std::string> out;
    for (const auto& t : topics_) out.push_back("/api/v1" + t->path);
    return out;
  }

  testing::FakeRoutes routes_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::vector<TopicPtr> topics_;
  std::shared_ptr<Area> area_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

const std::string kPoints = "/api/v1/tools/gateway/points";

std::string PointRows(int n) {
  std::string out = "{\"points\":[";
  for (int i = 1; i <= n; ++i) {
    out += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"row " +
           std::to_string(i) + "\"}";
  }
  return out + "]}";
}

TEST_F(AreaTest, ClientsWithTheSameSubscriptionShareOneInstance) {
  routes_.Set(kPoints, PointRows(5));
  Make();
  area_->Subscribe("tab1", {W("gateway.points", Protocol("iec104"))}, {});
  area_->Subscribe("tab2", {W("gateway.points", Protocol("iec104"))}, {});
  auto a = area_->Attach("tab1");
  auto b = area_->Attach("tab2");
  auto first_a = Drain(a);
  ASSERT_EQ(first_a.size(), 1u);
  EXPECT_EQ(first_a[0].rfind("{\"t\":\"gateway.points\",\"rev\":1,\"rows\":", 0), 0u);
  EXPECT_EQ(Drain(b), first_a);
  EXPECT_EQ(routes_.LastTarget(kPoints), kPoints + "?protocol=iec104");
  PastGaps();
  const int calls = routes_.Calls(kPoints);

  routes_.Set(kPoints, PointRows(6));
  area_->Changed("gateway.points");
  const std::string delta =
      "{\"t\":\"gateway.points\",\"rev\":2,\"base\":1,\"upsert\":{\"6\":\"{\\\"id\\\":6,"
      "\\\"name\\\":\\\"row 6\\\"}\"},\"add\":[\"6\"]}";
  EXPECT_THAT(Drain(a), ElementsAre(delta));
  EXPECT_THAT(Drain(b), ElementsAre(delta));
  EXPECT_EQ(routes_.Calls(kPoints), calls + 1);
}

TEST_F(AreaTest, ResubscribingAndResync) {
  Make();
  auto a = area_->Attach("tab");
  area_->Subscribe("tab", {W("health"), W("sv")}, {});
  EXPECT_EQ(Drain(a).size(), 2u);
  PastGaps();
  auto before = CallsOf(AllPatterns());
  area_->Subscribe("tab", {W("health"), W("sv")}, {});
  EXPECT_TRUE(Drain(a).empty());
  EXPECT_TRUE(Called(before).empty());

  area_->Subscribe("tab", {W("health"), W("sv")}, {"sv", "nope"});
  EXPECT_THAT(Drain(a), ElementsAre("{\"t\":\"sv\",\"rev\":1,\"full\":{}}"));
  EXPECT_THAT(Called(before), ElementsAre("/api/v1/sv"));

  // Leaving a topic out ends it; an empty set ends all.
  PastGaps();
  area_->Subscribe("tab", {W("sv")}, {});
  before = CallsOf(AllPatterns());
  area_->Changed("project_changed");
  EXPECT_THAT(Called(before), ElementsAre("/api/v1/sv"));
  area_->Subscribe("tab", {}, {});
  PastGaps();
  before = CallsOf(AllPatterns());
  area_->Changed("project_changed");
  EXPECT_TRUE(Called(before).empty());
}

TEST_F(AreaTest, ChangingAParameterSwitchesInstances) {
  Make();
  auto a = area_->Attach("tab");
  area_->Subscribe("tab", {W("gateway.points", Protocol("iec104"))}, {});
  EXPECT_EQ(Drain(a).size(), 1u);
  area_->Subscribe("tab", {W("gateway.points", Protocol("modbus"))}, {});
  // The new instance starts at revision 1 with a full frame; the old one is closed.
  EXPECT_THAT(Drain(a), ElementsAre("{\"t\":\"gateway.points\",\"rev\":1,\"full\":{}}"));
  EXPECT_EQ(routes_.LastTarget(kPoints), kPoints + "?protocol=modbus");
  PastGaps();
  const int calls = routes_.Calls(kPoints);
  area_->Changed("gateway.points");
  area_->WaitIdle();
  EXPECT_EQ(routes_.Calls(kPoints), calls + 1);
  EXPECT_EQ(routes_.LastTarget(kPoints), kPoints + "?protocol=modbus");
  // A null parameter is no parameter.
  auto null_protocol = pyjson::NewObject();
  null_protocol->Set("protocol", nullptr);
  area_->Subscribe("tab", {W("gateway.points", null_protocol)}, {});
  area_->WaitIdle();
  EXPECT_EQ(routes_.LastTarget(kPoints), kPoints);
}

TEST_F(AreaTest, ClientWithoutStreamIsDroppedAfterGrace) {
  Make();
  area_->Subscribe("tab", {W("sv")}, {});
  area_->WaitIdle();
  clock_->Advance(20s);
  area_->Subscribe("tab", {W("sv")}, {});  // does not extend the grace
  clock_->Advance(10s);
  auto before = CallsOf(AllPatterns());
  area_->Changed("project_changed");
  EXPECT_TRUE(Called(before).empty());
  // The id is new again: it starts without subscriptions.
  auto a = area_->Attach("tab");
  EXPECT_TRUE(Drain(a).empty());
}

TEST_F(AreaTest, ReattachWithinGraceKeepsSubscriptions) {
  Make();
  auto first = area_->Attach("tab");
  area_->Subscribe("tab", {W("sv"), W("health")}, {});
  EXPECT_EQ(Drain(first).size(), 2u);
  area_->Detach(first.client, first.attached);
  clock_->Advance(29s);
  auto second = area_->Attach("tab");
  EXPECT_THAT(Drain(second), UnorderedElementsAre("{\"t\":\"sv\",\"rev\":1,\"full\":{}}",
                                                  "{\"t\":\"health\",\"rev\":1,\"full\":{}}"));
  // A stream that stays attached keeps the client past the grace time.
  clock_->Advance(60s);
  auto third = area_->Attach("tab");
  bool attached = true;
  Drain(second, &attached);
  EXPECT_FALSE(attached);  // replaced by the third
  EXPECT_EQ(Drain(third).size(), 2u);
  // The old stream's detach changes nothing.
  area_->Detach(second.client, second.attached);
  Drain(third, &attached);
  EXPECT_TRUE(attached);
}

TEST_F(AreaTest, ClientLimit) {
  Make();
  area_->Subscribe("tab0", {}, {});
  clock_->Advance(1s);
  for (int i = 1; i < 32; ++i) area_->Subscribe("tab" + std::to_string(i), {}, {});
  auto refused = [&](auto fn) {
    try {
      fn();
    } catch (const apperr::Error& e) {
      return e.kind() == apperr::Kind::kUnavailable &&
             e.message() == "Too many app windows are open; close one and reload";
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { area_->Subscribe("tab32", {}, {}); }));
  EXPECT_TRUE(refused([&] { area_->Attach("tab32"); }));
  area_->Subscribe("tab5", {}, {});  // known ids keep working
  clock_->Advance(29s);              // tab0 expires, the others not yet
  EXPECT_NO_THROW(area_->Attach("tab32"));
  EXPECT_TRUE(refused([&] { area_->Subscribe("tab33", {}, {}); }));
}

TEST_F(AreaTest, ChangesMarkTheConcernedInstances) {
  Make();
  std::vector<Want> all;
  for (const auto& t : topics_) all.push_back({t, nullptr});
  area_->Subscribe("tab", all, {});
  PastGaps();

  auto before = CallsOf(AllPatterns());
  area_->Changed("project_changed");
  EXPECT_EQ(Called(before).size(), 31u);

  PastGaps();
  before = CallsOf(AllPatterns());
  area_->Changed("gateway_command");
  EXPECT_THAT(Called(before), UnorderedElementsAre("/api/v1/activity", "/api/v1/tools/gateway"));

  PastGaps();
  before = CallsOf(AllPatterns());
  area_->ValueChanged("ied1", "LD0/LLN0.Beh.stVal");
  EXPECT_THAT(Called(before), UnorderedElementsAre("/api/v1/health", "/api/v1/project/test-panel",
                                                   kPoints, "/api/v1/goose/messages"));

  PastGaps();
  before = CallsOf(AllPatterns());
  area_->ValueChanged("", "x");
  EXPECT_EQ(Called(before).size(), 31u);

  // Without a value feed, the bus's signal events stand for value changes; other events reach
  // the listener and mark their topics.
  PastGaps();
  before = CallsOf(AllPatterns());
  auto payload = pyjson::NewObject();
  payload->Set("ied_id", "ied1").Set("ref", "LD0/X.q");
  bus_->Publish("signal", payload);
  bus_->Publish("mms_access");
  ASSERT_TRUE(testing::Eventually([&] { return Called(before).size() >= 5; }));
  EXPECT_THAT(Called(before),
              UnorderedElementsAre("/api/v1/project/test-panel", kPoints, "/api/v1/goose/messages",
                                   "/api/v1/health", "/api/v1/mms/access"));
  std::lock_guard lock(mu_);
  EXPECT_THAT(heard_, ElementsAre("mms_access"));
}

TEST_F(AreaTest, ValueFeedIsHeldWhileAValueTopicIsFollowed) {
  std::mutex mu;
  ValueCallback callback;
  int subscribed = 0, cancelled = 0;
  Make([&](ValueCallback cb) -> std::function<void()> {
    std::lock_guard lock(mu);
    ++subscribed;
    callback = std::move(cb);
    return [&] { ++cancelled; };
  });
  area_->Subscribe("tab", {W("sv")}, {});
  EXPECT_EQ(subscribed, 0);
  area_->Subscribe("tab", {W("sv"), W("health"), W("test.panel")}, {});
  EXPECT_EQ(subscribed, 1);
  PastGaps();

  // With a feed, bus signal events are left alone; the feed's changes mark.
  auto before = CallsOf(AllPatterns());
  auto payload = pyjson::NewObject();
  payload->Set("ied_id", "ied1").Set("ref", "a");
  bus_->Publish("signal", payload);
  bus_->Publish("sv_frame");
  // Events are handled in order: once sv_frame has marked, the signal event was passed over.
  ASSERT_TRUE(testing::Eventually([&] { return Called(before).size() >= 2; }));
  EXPECT_THAT(Called(before), UnorderedElementsAre("/api/v1/sv", "/api/v1/health"));
  PastGaps();
  before = CallsOf(AllPatterns());
  callback("ied1", "a");
  EXPECT_THAT(Called(before), ElementsAre("/api/v1/project/test-panel"));

  area_->Subscribe("tab", {W("sv"), W("health")}, {});
  EXPECT_EQ(cancelled, 0);
  area_->Subscribe("tab", {W("sv")}, {});
  EXPECT_EQ(cancelled, 1);
  area_->Subscribe("tab", {W("goose.messages")}, {});
  EXPECT_EQ(subscribed, 2);
  area_->Close();
  EXPECT_EQ(cancelled, 2);
}

TEST_F(AreaTest, CloseDropsEveryClientAndEndsTheTasks) {
  Make();
  auto a = area_->Attach("tab");
  area_->Subscribe("tab", {W("sv")}, {});
  area_->WaitIdle();
  area_->Close();
  area_->Close();
  std::vector<Frame> frames;
  EXPECT_FALSE(area_->Drain(*a.client, a.attached, frames));
  EXPECT_EQ(clock_->Pending(), 0u);
}

}  // namespace
}  // namespace push
