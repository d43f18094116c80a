#include "goose/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "goose/test_clock.h"

namespace goose {
namespace {

using mms::Value;
using test::FakeClock;

constexpr MacAddress kDestination{0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
constexpr MacAddress kTransportMac{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};

PublisherConfig Config(uint32_t min_time_ms = 4, uint32_t max_time_ms = 1000) {
  PublisherConfig config;
  config.gocb_ref = "IED1LD0/LLN0$GO$gcb01";
  config.dat_set = "IED1LD0/LLN0$DS1";
  config.go_id = "gcb01";
  config.destination = kDestination;
  config.app_id = 0x1001;
  config.conf_rev = 2;
  config.min_time_ms = min_time_ms;
  config.max_time_ms = max_time_ms;
  return config;
}

std::vector<Value> Values(bool state) { return {Value::Boolean(state), Value::BitString(13)}; }

Frame Decoded(const std::vector<uint8_t>& bytes) { return DecodeFrame(bytes); }

// Ticks in 1 ms steps for `ms` and returns the offsets (from the start) of the frames sent.
std::vector<uint64_t> RunFor(FakeClock& clock, Publisher& publisher, uint64_t ms) {
  std::vector<uint64_t> sent_at;
  const uint64_t start = clock.MonotonicNs();
  for (uint64_t i = 0; i < ms; ++i) {
    clock.AdvanceMs(1);
    if (publisher.Tick()) sent_at.push_back((clock.MonotonicNs() - start) / 1'000'000);
  }
  return sent_at;
}

TEST(GoosePublisher, EnableSendsANewStateThenRepeatsWithDoublingGaps) {
  FakeClock clock;
  auto transport = std::make_shared<MemoryTransport>(kTransportMac);
  Publisher publisher(Config(), Values(true), clock);
  EXPECT_FALSE(publisher.NextDueNs());
  EXPECT_FALSE(publisher.Tick());
  ASSERT_TRUE(publisher.Enable(transport));
  EXPECT_FALSE(publisher.Enable(transport));
  EXPECT_EQ(*publisher.NextDueNs(), clock.MonotonicNs() + 4'000'000);

  // Sent at 4, 12, 28, ... (gaps 4, 8, ..., 512), then every 1000 ms.
  const std::vector<uint64_t> sent_at = RunFor(clock, publisher, 4100);
  const std::vector<uint64_t> expected = {4, 12, 28, 60, 124, 252, 508, 1020, 2020, 3020, 4020};
  EXPECT_EQ(sent_at, expected);

  const auto frames = transport->frames();
  ASSERT_EQ(frames.size(), expected.size() + 1);
  const Frame first = Decoded(frames[0]);
  EXPECT_EQ(first.source, kTransportMac);
  EXPECT_EQ(first.destination, kDestination);
  EXPECT_EQ(first.pdu.time_allowed_to_live_ms, 2000u);
  EXPECT_EQ(first.pdu.conf_rev, 2u);
  EXPECT_EQ(first.pdu.all_data, Values(true));
  EXPECT_EQ(first.pdu.TimeMs(), FakeClock::kWallStartNs / 1'000'000);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame frame = Decoded(frames[i]);
    EXPECT_EQ(frame.pdu.st_num, 1u);
    EXPECT_EQ(frame.pdu.sq_num, i);
    EXPECT_EQ(frame.pdu.t, first.pdu.t);  // the time of the change, not of the repetition
  }
}

TEST(GoosePublisher, PublishStartsANewStateAndRestartsTheGaps) {
  FakeClock clock;
  auto transport = std::make_shared<MemoryTransport>();
  Publisher publisher(Config(10, 100), Values(false), clock);
  publisher.Enable(transport);
  RunFor(clock, publisher, 250);  // repetitions at 10, 30, 70, 150, 250
  EXPECT_EQ(publisher.sq_num(), 5u);

  publisher.Publish(Values(true));
  EXPECT_EQ(publisher.st_num(), 2u);
  EXPECT_EQ(publisher.sq_num(), 0u);
  const Frame change = Decoded(transport->frames().back());
  EXPECT_EQ(change.pdu.st_num, 2u);
  EXPECT_EQ(change.pdu.sq_num, 0u);
  EXPECT_EQ(change.pdu.all_data, Values(true));
  EXPECT_EQ(change.pdu.TimeMs(), FakeClock::kWallStartNs / 1'000'000 + 250);
  EXPECT_EQ(change.pdu.time_allowed_to_live_ms, 200u);
  EXPECT_EQ(RunFor(clock, publisher, 200), (std::vector<uint64_t>{10, 30, 70, 150}));
  EXPECT_EQ(Decoded(transport->frames().back()).pdu.sq_num, 4u);
}

TEST(GoosePublisher, GapRules) {
  struct Case {
    uint32_t min_time_ms, max_time_ms;
    std::vector<uint64_t> sent_at;
  };
  const std::vector<Case> cases = {
      {0, 50, {50, 100, 150}},   // no MinTime: MaxTime from the start
      {50, 50, {50, 100, 150}},  // MinTime not below MaxTime
      {80, 50, {50, 100, 150}},
      {1, 5, {1, 3, 7, 12, 17}},  // the doubling is cut at MaxTime
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min_time_ms << "/" << c.max_time_ms);
    FakeClock clock;
    Publisher publisher(Config(c.min_time_ms, c.max_time_ms), Values(true), clock);
    publisher.Enable(std::make_shared<MemoryTransport>());
    EXPECT_EQ(RunFor(clock, publisher, c.sent_at.back()), c.sent_at);
  }
  EXPECT_THROW(Publisher(Config(0, 0), Values(true)), std::invalid_argument);
}

TEST(GoosePublisher, ALateTickSendsOneRepetitionAndReschedulesFromItself) {
  FakeClock clock;
  auto transport = std::make_shared<MemoryTransport>();
  Publisher publisher(Config(10, 1000), Values(true), clock);
  publisher.Enable(transport);
  clock.AdvanceMs(10);
  EXPECT_TRUE(publisher.Tick());  // on time: next at 10 + 20
  clock.AdvanceMs(25);            // 35: five late
  EXPECT_TRUE(publisher.Tick());  // next at 30 + 40 = 70
  EXPECT_EQ(*publisher.NextDueNs() - clock.MonotonicNs(), 35'000'000u);
  clock.AdvanceMs(500);  // 535: far past 70 + 80
  EXPECT_TRUE(publisher.Tick());
  EXPECT_FALSE(publisher.Tick());
  EXPECT_EQ(*publisher.NextDueNs() - clock.MonotonicNs(), 80'000'000u);
  EXPECT_EQ(transport->size(), 4u);
}

TEST(GoosePublisher, CountersWrapPastZero) {
  EXPECT_EQ(detail::NextCounter(0), 1u);
  EXPECT_EQ(detail::NextCounter(41), 42u);
  EXPECT_EQ(detail::NextCounter(0xFFFFFFFF), 1u);
}

TEST(GoosePublisher, WhileDisabledValuesAreKeptButNothingIsSent) {
  FakeClock clock;
  auto transport = std::make_shared<MemoryTransport>();
  Publisher publisher(Config(), Values(false), clock);
  publisher.Publish(Values(true));
  EXPECT_EQ(publisher.st_num(), 0u);
  EXPECT_EQ(publisher.data_set(), Values(true));

  publisher.Enable(transport);
  RunFor(clock, publisher, 20);
  EXPECT_TRUE(publisher.Disable());
  EXPECT_FALSE(publisher.Disable());
  EXPECT_FALSE(publisher.NextDueNs());
  publisher.Publish(Values(false));
  EXPECT_EQ(RunFor(clock, publisher, 2000), std::vector<uint64_t>{});
  EXPECT_EQ(transport->size(), 3u);  // the enable and two repetitions

  // Enabling again is a new state, so a receiver never sees an old stNum restart at sqNum 0.
  publisher.Enable(transport);
  const Frame frame = Decoded(transport->frames().back());
  EXPECT_EQ(frame.pdu.st_num, 2u);
  EXPECT_EQ(frame.pdu.sq_num, 0u);
  EXPECT_EQ(frame.pdu.all_data, Values(false));
}

TEST(GoosePublisher, SourceAddressAndHeaderFields) {
  FakeClock clock;
  PublisherConfig config = Config();
  config.vlan = VlanTag{4, 10, false};
  config.time_allowed_to_live_ms = 3000;
  config.simulation = true;
  config.nds_com = true;
  config.time_quality = 0x0A;
  config.go_id.reset();

  auto with_mac = std::make_shared<MemoryTransport>(kTransportMac);
  Publisher from_transport(config, Values(true), clock);
  from_transport.Enable(with_mac);
  const Frame frame = Decoded(with_mac->frames()[0]);
  EXPECT_EQ(frame.source, kTransportMac);
  EXPECT_EQ(frame.vlan, config.vlan);
  EXPECT_EQ(frame.app_id, 0x1001);
  EXPECT_EQ(frame.pdu.time_allowed_to_live_ms, 3000u);
  EXPECT_TRUE(frame.pdu.simulation);
  EXPECT_TRUE(frame.pdu.nds_com);
  EXPECT_EQ(frame.pdu.t[7], 0x0A);
  EXPECT_FALSE(frame.pdu.go_id);
  EXPECT_EQ(from_transport.time_allowed_to_live_ms(), 3000u);

  auto without_mac = std::make_shared<MemoryTransport>();
  Publisher zeros(Config(), Values(true), clock);
  zeros.Enable(without_mac);
  EXPECT_EQ(Decoded(without_mac->frames()[0]).source, MacAddress{});

  config.source = MacAddress{0x02, 0, 0, 0, 0, 9};
  Publisher configured(config, Values(true), clock);
  configured.Enable(with_mac);
  EXPECT_EQ(Decoded(with_mac->frames().back()).source, *config.source);
}

TEST(GoosePublisher, DroppedFramesAreCountedAndPublishingGoesOn) {
  FakeClock clock;
  auto transport = std::make_shared<MemoryTransport>();
  Publisher publisher(Config(), Values(true), clock);
  transport->set_dropping(true);
  publisher.Enable(transport);
  RunFor(clock, publisher, 12);
  transport->set_dropping(false);
  RunFor(clock, publisher, 16);
  EXPECT_EQ(publisher.frames_sent(), 4u);
  EXPECT_EQ(publisher.frames_dropped(), 3u);
  EXPECT_EQ(Decoded(transport->frames()[0]).pdu.sq_num, 3u);
}

TEST(GoosePublisher, RefusesADatasetWhoseFrameWouldNotFit) {
  FakeClock clock;
  std::vector<Value> big = {Value::OctetString(std::vector<uint8_t>(1450, 0))};
  EXPECT_THROW(Publisher(Config(), big, clock), std::length_error);

  auto transport = std::make_shared<MemoryTransport>();
  Publisher publisher(Config(), Values(true), clock);
  publisher.Enable(transport);
  EXPECT_THROW(publisher.Publish(big), std::length_error);
  EXPECT_THROW(publisher.Publish({Value::AccessError(mms::DataAccessError::kObjectUndefined)}),
               mms::ValueError);
  EXPECT_EQ(publisher.st_num(), 1u);
  EXPECT_EQ(publisher.data_set(), Values(true));
  EXPECT_EQ(transport->size(), 1u);
}

class GroupTest : public ::testing::Test {
 protected:
  GroupTest() : group_(clock_) {
    group_.Add(Config(4, 1000), Values(true));
    PublisherConfig second = Config(10, 2000);
    second.gocb_ref = "IED1LD0/LLN0$GO$gcb02";
    second.destination = MacAddress{0x01, 0x0C, 0xCD, 0x01, 0x00, 0x02};
    group_.Add(second, Values(false));
    group_.SetTransportFactory([this](const std::string& interface, const MacAddress& dst) {
      opened_.emplace_back(interface, dst);
      return interface == "bad" ? nullptr : std::make_unique<ForwardingTransport>(transport_);
    });
    group_.SetEventHook(
        [this](Publisher& p, ControlEvent e) { events_.emplace_back(p.config().gocb_ref, e); });
  }

  // The group's transports all write into one memory transport.
  class ForwardingTransport final : public Transport {
   public:
    explicit ForwardingTransport(std::shared_ptr<MemoryTransport> to) : to_(std::move(to)) {}
    std::optional<MacAddress> SourceAddress() const override { return kTransportMac; }
    bool Send(std::span<const uint8_t> frame) override { return to_->Send(frame); }

   private:
    std::shared_ptr<MemoryTransport> to_;
  };

  FakeClock clock_;
  PublisherGroup group_;
  std::shared_ptr<MemoryTransport> transport_ = std::make_shared<MemoryTransport>();
  std::vector<std::pair<std::string, MacAddress>> opened_;
  std::vector<std::pair<std::string, ControlEvent>> events_;
};

TEST_F(GroupTest, ClientWritesOfGoEnaOpenATransportAndCallTheHook) {
  group_.SetInterface("udp:41000:02A0B1C2D3E4");
  Publisher& first = *group_.Find("IED1LD0/LLN0$GO$gcb01");
  EXPECT_EQ(group_.Find("IED1LD0/LLN0$GO$none"), nullptr);

  EXPECT_TRUE(group_.WriteGoEna(first, true));
  EXPECT_TRUE(group_.WriteGoEna(first, true));  // no change: no second transport, no event
  EXPECT_FALSE(group_.WriteGoEna(first, false));
  EXPECT_FALSE(group_.WriteGoEna(first, false));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].first, "udp:41000:02A0B1C2D3E4");
  EXPECT_EQ(opened_[0].second, kDestination);
  const std::vector<std::pair<std::string, ControlEvent>> expected = {
      {"IED1LD0/LLN0$GO$gcb01", ControlEvent::kEnabled},
      {"IED1LD0/LLN0$GO$gcb01", ControlEvent::kDisabled}};
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(transport_->size(), 1u);

  // A transport that cannot be opened leaves the block disabled, silently.
  group_.SetInterface("bad");
  EXPECT_FALSE(group_.WriteGoEna(first, true));
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(GroupTest, EnableAllSkipsTheHookAndTheEarliestDueLeads) {
  EXPECT_FALSE(group_.NextDueNs());
  group_.WriteGoEna(group_.at(1), true);
  EXPECT_EQ(group_.EnableAll(), 1u);
  EXPECT_EQ(group_.EnableAll(), 0u);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(*group_.NextDueNs(), clock_.MonotonicNs() + 4'000'000);

  clock_.AdvanceMs(4);
  EXPECT_EQ(group_.Tick(), 1u);
  EXPECT_EQ(*group_.NextDueNs(), clock_.MonotonicNs() + 6'000'000);  // the other block at 10
  clock_.AdvanceMs(6);
  EXPECT_EQ(group_.Tick(), 1u);
  group_.DisableAll();
  EXPECT_FALSE(group_.NextDueNs());
  EXPECT_EQ(events_.size(), 1u);
}

// Publishing from the request thread, repetitions from the server thread and the enabling from a
// third: every block's frames must reach the wire in the order of their counters.
TEST_F(GroupTest, FramesLeaveInCounterOrderAcrossThreads) {
  std::atomic<bool> stop{false};
  std::thread enabler([&] { group_.EnableAll(); });
  std::thread server([&] {
    while (!stop.load()) {
      clock_.AdvanceMs(1);
      group_.Tick();
    }
  });
  for (int i = 0; i < 300; ++i) group_.at(i % 2).Publish(Values(i % 3 == 0));
  enabler.join();
  stop.store(true);
  server.join();

  std::map<std::string, std::pair<uint32_t, uint32_t>> last;
  for (const auto& bytes : transport_->frames()) {
    const Frame frame = Decoded(bytes);
    const std::pair<uint32_t, uint32_t> counters{frame.pdu.st_num, frame.pdu.sq_num};
    auto [it, first] = last.try_emplace(frame.pdu.gocb_ref, counters);
    if (!first) {
      EXPECT_LT(it->second, counters) << frame.pdu.gocb_ref;
      it->second = counters;
    }
  }
  EXPECT_EQ(last.size(), 2u);
}

}  // namespace
}  // namespace goose
