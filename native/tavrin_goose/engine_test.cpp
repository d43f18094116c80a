#include "tavrin_goose/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "goose/test_clock.h"
#include "netio/udp.h"
#include "tavrin_goose/test_frames.h"

namespace tavrin_goose {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr char kA[] = "{AAAAAAAA-0000-0000-0000-000000000000}";
constexpr char kB[] = "{BBBBBBBB-0000-0000-0000-000000000000}";
constexpr Mac kReal = {0x00, 0x30, 0xA7, 0x01, 0x02, 0x03};
constexpr Mac kLocalStranger = {0x02, 0x99, 0x99, 0x00, 0x00, 0x01};

// A port that the test drives: it reports what the test says, is open when the test says, and
// keeps what it is asked to send.
struct FakePort final : Port {
  std::string guid;
  FrameCallback on_frame;
  StateCallback on_state;
  std::mutex mu;
  bool allow = false;
  bool accept = true;
  bool closed = false;
  std::optional<uint64_t> open_since;
  std::vector<Bytes> sent;

  void AllowSend(bool a) override {
    std::lock_guard lock(mu);
    allow = a;
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::optional<uint64_t> OpenSince() override {
    std::lock_guard lock(mu);
    return open_since;
  }
  bool Send(Bytes frame) override {
    std::lock_guard lock(mu);
    if (!allow || !accept || closed) return false;
    sent.push_back(std::move(frame));
    return true;
  }
};

// What the engine holds: the test keeps the fake port itself alive after the engine let it go.
struct HeldPort final : Port {
  explicit HeldPort(std::shared_ptr<FakePort> p) : port(std::move(p)) {}
  void AllowSend(bool a) override { port->AllowSend(a); }
  void Close() override { port->Close(); }
  std::optional<uint64_t> OpenSince() override { return port->OpenSince(); }
  bool Send(Bytes frame) override { return port->Send(std::move(frame)); }
  std::shared_ptr<FakePort> port;
};

// An engine with a fake clock and fake ports, its events and a real inbox socket.
class EngineTest : public testing::Test {
 protected:
  EngineTest() {
    EngineOptions options;
    options.clock = &clock_;
    options.tick_thread = false;
    options.accept_sender = [this](const netio::Endpoint&, uint64_t) { return accept_sender_; };
    engine_ = std::make_unique<Engine>(
        [this](const json& e) {
          std::lock_guard lock(mu_);
          events_.push_back(e);
        },
        [this](const std::string& guid, FrameCallback on_frame, StateCallback on_state) {
          auto port = std::make_shared<FakePort>();
          port->guid = guid;
          port->on_frame = std::move(on_frame);
          port->on_state = std::move(on_state);
          ports_.push_back(port);
          return std::make_unique<HeldPort>(port);
        },
        options);
  }
  ~EngineTest() override { engine_->Close(); }

  std::vector<json> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  FakePort& port() { return *ports_.back(); }
  // The port reports "open" now.
  void Opens() {
    {
      std::lock_guard lock(port().mu);
      port().open_since = clock_.MonotonicNs();
    }
    port().on_state("open", "");
  }
  std::string Share() { return engine_->Status()["share"].get<std::string>(); }
  // Opens one IED "A" with the ref "A/LLN0$GO$g" and returns its MAC.
  Mac OpenA() {
    const json r = engine_->Open({{"A", {"A/LLN0$GO$g"}}});
    return MacOf(r["sources"]["A"].get<std::string>());
  }
  static Mac MacOf(const std::string& text) {
    Mac mac{};
    for (size_t k = 0; k < 6; ++k)
      mac[k] = static_cast<uint8_t>(std::stoul(text.substr(3 * k, 2), nullptr, 16));
    return mac;
  }
  void Inbox() {
    inbox_ = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
    engine_->Deliver(inbox_.port());
  }
  // The next inbox datagram, empty after a generous wait.
  Bytes Received(int wait_ms = 10000) {
    pollfd p{inbox_.fd(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return {};
    Bytes buffer(70000);
    const auto n = inbox_.ReceiveFrom(buffer);
    buffer.resize(n.value_or(0));
    return buffer;
  }
  void Bus(const Bytes& frame) { engine_->FromBus(frame, netio::Endpoint()); }
  void Wire(const Bytes& frame) { port().on_frame(frame); }
  json Stats() { return engine_->Stats(); }

  goose::test::FakeClock clock_;
  bool accept_sender_ = true;
  std::mutex mu_;
  std::vector<json> events_;
  std::vector<std::shared_ptr<FakePort>> ports_;
  std::unique_ptr<Engine> engine_;
  netio::UdpSocket inbox_;
};

json ShareEvent(const std::string& state) { return {{"event", "goose_share"}, {"state", state}}; }

TEST_F(EngineTest, OpenHandsOutOneAddressPerIed) {
  const json first = engine_->Open({{"A", {"r1"}}, {"B", {}}});
  const json again = engine_->Open({{"A", {"r2"}}, {"C", {}}});
  const std::string a = first["sources"]["A"], b = first["sources"]["B"], c = again["sources"]["C"];
  EXPECT_EQ(again["sources"]["A"], a);
  EXPECT_EQ(again["sources"].size(), 2u) << "only the IEDs of the call";
  EXPECT_EQ(first["port"], again["port"]);
  EXPECT_GT(first["port"].get<int>(), 0);
  EXPECT_EQ(a.substr(0, 3), "02-");
  EXPECT_EQ(a.substr(9), "00-00-01");
  EXPECT_EQ(b.substr(9), "00-00-02");
  EXPECT_EQ(c.substr(9), "00-00-03");
  EXPECT_EQ(a.substr(0, 9), c.substr(0, 9)) << "one prefix per engine";

  try {
    engine_->Open({{"D", {}}, {"", {}}});
    FAIL() << "an empty id was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "every IED needs an id");
  }
  EXPECT_TRUE(Stats()["sources"].contains("D"));
  EXPECT_EQ(Stats()["gates"]["D"], "open");
}

TEST_F(EngineTest, DeliverNeedsTheBusAndAPortInRange) {
  try {
    engine_->Deliver(4000);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "open the engine before setting the inbox");
  }
  OpenA();
  for (int64_t bad : {0, -1, 65536}) {
    try {
      engine_->Deliver(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "inbox port is out of range");
    }
  }
  EXPECT_NO_THROW(engine_->Deliver(65535));
}

TEST_F(EngineTest, BusFramesReachTheInboxWithTheirOrigin) {
  const Mac a = OpenA();
  const Bytes frame = test::GooseFrame(a, "A/LLN0$GO$g", 100);
  ASSERT_EQ(frame.size(), 100u);
  Bus(frame);  // no inbox yet
  Inbox();
  Bus(frame);
  const Bytes datagram = Received();
  ASSERT_EQ(datagram.size(), 101u);
  EXPECT_EQ(datagram[0], 0x00);
  EXPECT_EQ(Bytes(datagram.begin() + 1, datagram.end()), frame);

  // Not GOOSE, an address that no open handed out, or a sender that may not use the bus.
  Bus(Bytes(40, 0));
  Bus(test::GooseFrame(kLocalStranger, "A/LLN0$GO$g"));
  accept_sender_ = false;
  Bus(frame);
  EXPECT_TRUE(Received(200).empty());
  const json s = Stats();
  EXPECT_EQ(s["bus_frames"], 5);
  EXPECT_EQ(s["bus_rejected"], 3);
  EXPECT_EQ(s["delivered_app"], 1);
  EXPECT_EQ(s["no_inbox"], 1);
  EXPECT_EQ(s["refused"], json::object());
  EXPECT_EQ(s["link"],
            (json{{"adapter_guid", ""}, {"message", ""}, {"share", "off"}, {"uplink", ""}}));
}

TEST_F(EngineTest, ListensOnTheAdapterWithoutSharing) {
  const Mac a = OpenA();
  Inbox();
  const json reply = engine_->SetUplink(kA, false, false);
  EXPECT_EQ(reply,
            (json{{"adapter_guid", kA}, {"message", ""}, {"share", "off"}, {"uplink", "opening"}}));
  Opens();
  const Bytes real = test::GooseFrame(kReal, "REAL/LLN0$GO$g");
  Wire(real);
  const Bytes datagram = Received();
  ASSERT_EQ(datagram.size(), real.size() + 1);
  EXPECT_EQ(datagram[0], 0x01);
  Bus(test::GooseFrame(a, "A/LLN0$GO$g"));
  EXPECT_EQ(Received()[0], 0x00);
  clock_.AdvanceMs(10000);
  engine_->Tick();
  EXPECT_TRUE(port().sent.empty());
  const json s = Stats();
  EXPECT_EQ(s["wire_frames"], 1);
  EXPECT_EQ(s["delivered_wire"], 1);
  EXPECT_EQ(s["real_frames"], 1);
  EXPECT_EQ(s["sent"], 0);
  EXPECT_EQ(
      TakeEvents(),
      (std::vector<json>{
          {{"event", "goose_uplink"}, {"adapter_guid", kA}, {"state", "open"}, {"message", ""}}}));
}

// The share states, step by step: each step's action, the share state after it and the events
// it raised.
TEST_F(EngineTest, ShareTransitions) {
  const Mac a = OpenA();
  Inbox();
  const Bytes sim = test::GooseFrame(a, "A/LLN0$GO$g");
  const Bytes real = test::GooseFrame(kReal, "REAL/LLN0$GO$g");
  const json uplink_open = {
      {"event", "goose_uplink"}, {"adapter_guid", kA}, {"state", "open"}, {"message", ""}};
  struct Step {
    std::string name;
    std::function<void()> action;
    std::string share;
    std::vector<json> events;
  };
  const auto uplink = [this](const char* guid, bool share, bool confirm) {
    return [=, this] { engine_->SetUplink(guid, share, confirm); };
  };
  const auto tick_after = [this](int ms) {
    return [=, this] {
      clock_.AdvanceMs(ms);
      engine_->Tick();
    };
  };
  const std::vector<Step> steps = {
      {"sharing asked on A", uplink(kA, true, false), "checking", {ShareEvent("checking")}},
      {"A opens", [this] { Opens(); }, "checking", {uplink_open}},
      {"tick before 3 s", tick_after(2900), "checking", {}},
      {"tick at 3 s", tick_after(100), "sharing", {ShareEvent("sharing")}},
      {"port lost",
       [this] { port().on_state("lost", "adapter stopped delivering frames: x"); },
       "checking",
       {{{"event", "goose_uplink"},
         {"adapter_guid", kA},
         {"state", "lost"},
         {"message", "adapter stopped delivering frames: x"}}}},
      {"reopened", [this] { Opens(); }, "checking", {uplink_open}},
      {"tick 3 s after the reopening", tick_after(3000), "sharing", {ShareEvent("sharing")}},
      // A failed send stops sharing; it starts again only 3 s after the adapter reopened.
      {"send failed",
       [this] { port().on_state("send_failed", "no buffer space"); },
       "checking",
       {{{"event", "goose_uplink"},
         {"adapter_guid", kA},
         {"state", "send_failed"},
         {"message", "no buffer space"}}}},
      {"no share while failed", tick_after(5000), "checking", {}},
      {"reopened after the failure", [this] { Opens(); }, "checking", {uplink_open}},
      {"tick 3 s later", tick_after(3000), "sharing", {ShareEvent("sharing")}},
      {"a real device is heard", [&, this] { Wire(real); }, "real_hold", {ShareEvent("real_hold")}},
      {"a second real frame", [&, this] { Wire(real); }, "real_hold", {}},
      {"no tick while held", tick_after(5000), "real_hold", {}},
      {"confirmed", uplink(kA, true, true), "checking", {}},
      {"next tick", tick_after(100), "sharing", {ShareEvent("sharing")}},
      {"confirmation taken back", uplink(kA, true, false), "real_hold", {}},
      {"share off", uplink(kA, false, false), "off", {ShareEvent("off")}},
      {"share on with the real device known",
       uplink(kA, true, false),
       "real_hold",
       {ShareEvent("real_hold")}},
      {"confirmed again", uplink(kA, true, true), "checking", {}},
      {"next tick again", tick_after(100), "sharing", {ShareEvent("sharing")}},
      {"to B without sharing", uplink(kB, false, false), "off", {}},
      {"to A sharing: the real mark is gone",
       uplink(kA, true, false),
       "checking",
       {ShareEvent("checking")}},
      // Leaving the adapter is no change of a wanted share: the reply tells it.
      {"closed", uplink("", true, false), "off", {}},
  };
  for (const Step& step : steps) {
    step.action();
    EXPECT_EQ(Share(), step.share) << step.name;
    EXPECT_EQ(TakeEvents(), step.events) << step.name;
    // Frames go out exactly while sharing.
    const size_t before = ports_.empty() ? 0 : port().sent.size();
    Bus(sim);
    const size_t after = ports_.empty() ? 0 : port().sent.size();
    EXPECT_EQ(after - before, step.share == "sharing" ? 1u : 0u) << step.name;
    TakeEvents();
  }
  EXPECT_EQ(ports_.size(), 3u);
  EXPECT_TRUE(ports_[0]->closed);
  EXPECT_TRUE(ports_[1]->closed);
  EXPECT_TRUE(ports_[2]->closed);
  EXPECT_EQ(Stats()["link"],
            (json{{"adapter_guid", ""}, {"message", ""}, {"share", "off"}, {"uplink", "closed"}}));
}

TEST_F(EngineTest, ReportsOfAReplacedPortAndEqualReportsChangeNothing) {
  OpenA();
  engine_->SetUplink(kA, true, false);
  FakePort& old = port();
  Opens();
  old.on_state("open", "");  // equal: no event
  engine_->SetUplink(kB, true, false);
  TakeEvents();
  old.on_state("lost", "late");
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(engine_->Status()["uplink"], "opening");
}

TEST_F(EngineTest, ConflictsHoldTheGateAndAreRaisedAgainWhenSharingStarts) {
  const Mac a = OpenA();
  Inbox();
  engine_->SetUplink(kA, false, false);
  Opens();
  TakeEvents();
  const Bytes clash = test::GooseFrame(kReal, "A/LLN0$GO$g");
  Wire(clash);
  const json conflict = {{"event", "goose_conflict"},
                         {"ied_id", "A"},
                         {"gocb_ref", "A/LLN0$GO$g"},
                         {"src_mac", "00-30-A7-01-02-03"},
                         {"sharing", false}};
  EXPECT_EQ(TakeEvents(), std::vector<json>{conflict});
  Wire(clash);
  EXPECT_TRUE(TakeEvents().empty()) << "one conflict per open gate";
  Wire(test::GooseFrame(a, "A/LLN0$GO$g"));  // our own address coming back
  EXPECT_TRUE(Received(200).empty()) << "refused frames never reach the inbox";

  json again = conflict;
  again["sharing"] = true;
  engine_->SetUplink(kA, true, true);
  EXPECT_EQ(TakeEvents(), (std::vector<json>{ShareEvent("checking"), again}));
  const json s = Stats();
  EXPECT_EQ(s["refused"], (json{{"conflict", 2}, {"reflection", 1}}));
  EXPECT_EQ(s["gates"], (json{{"A", "held"}}));
  EXPECT_EQ(s["delivered_wire"], 0);

  // Held frames go to the inbox but not to the network.
  clock_.AdvanceMs(3000);
  engine_->Tick();
  Bus(test::GooseFrame(a, "A/LLN0$GO$g"));
  EXPECT_EQ(Received()[0], 0x00);
  EXPECT_TRUE(port().sent.empty());
  EXPECT_EQ(Stats()["refused"]["held"], 1);
  engine_->Choose("A", "continue");
  Bus(test::GooseFrame(a, "A/LLN0$GO$g"));
  EXPECT_EQ(port().sent.size(), 1u);
}

TEST_F(EngineTest, StormsAreRaisedOncePerFiveSecondsAndAFullQueueRefuses) {
  const Mac a = OpenA();
  engine_->SetUplink(kA, true, true);
  Opens();
  clock_.AdvanceMs(3000);
  engine_->Tick();
  TakeEvents();
  const Bytes frame = test::GooseFrame(a, "A/LLN0$GO$g");
  for (int k = 0; k < 1010; ++k) Bus(frame);
  const json storm = {{"event", "goose_storm"}, {"ied_id", "A"}, {"limit_per_second", 1000}};
  EXPECT_EQ(TakeEvents(), std::vector<json>{storm});
  clock_.AdvanceMs(4000);
  for (int k = 0; k < 1010; ++k) Bus(frame);
  EXPECT_TRUE(TakeEvents().empty()) << "within 5 s of the last storm event";
  clock_.AdvanceMs(1100);
  for (int k = 0; k < 1010; ++k) Bus(frame);
  EXPECT_EQ(TakeEvents(), std::vector<json>{storm});
  EXPECT_EQ(Stats()["refused"]["rate"], 30);
  EXPECT_EQ(Stats()["sent"], 3000);

  port().accept = false;
  clock_.AdvanceMs(1000);
  Bus(frame);
  EXPECT_EQ(Stats()["refused"]["queue"], 1);
  EXPECT_EQ(Stats()["no_inbox"], 3031);
}

}  // namespace
}  // namespace tavrin_goose
