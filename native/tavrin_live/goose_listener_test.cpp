// The GOOSE listener fed encoded frames: watch states and their events, time-outs, unknown
// publishers and their cap, statistics, the start requests, and the loopback inbox.
#include "tavrin_live/goose_listener.h"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "goose/frame.h"
#include "netio/udp.h"

namespace tavrin_live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The two references differ only in their last letter, and Frame() gives both the same addresses,
// APPID and data set, so a test that uses both depends on gocbRef alone to tell them apart.
constexpr const char* kRefA = "IED1LD0/LLN0$GO$gcbA";
constexpr const char* kRefB = "IED1LD0/LLN0$GO$gcbB";

// Long enough that the listener's own supervision never times a watch out during a test;
// time-outs are driven by explicit ticks.
constexpr uint32_t kTal = 600000;

// Log of what the listener emits, in order of arrival. The mutex is needed because events can come
// from the listener's own threads while the test reads the log.
class Events {
 public:
  // The returned function keeps a pointer to this object, so the log must outlive whatever holds
  // the sink.
  framechannel::FrameSink sink() {
    return [this](const json& frame) {
      std::lock_guard lock(mu_);
      frames_.push_back(frame);
      cv_.notify_all();
    };
  }
  // The events named `name` so far, taken out of the log (the others stay).
  std::vector<json> Take(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> taken, kept;
    // One pass splits the log and keeps the order within both halves. The elements are moved out,
    // so frames_ has to be replaced by `kept` before the lock is released.
    for (json& f : frames_) (f["event"] == name ? taken : kept).push_back(std::move(f));
    frames_ = std::move(kept);
    return taken;
  }
  // Returns true once at least `count` such events are in the log, or false after ten seconds. It
  // removes nothing, so a Take of the same name beforehand lowers the number it sees.
  bool WaitFor(const std::string& name, size_t count) {
    std::unique_lock lock(mu_);
    // The predicate runs once before any waiting, so events that arrived before the call count
    // too, and it recounts the whole log at each wake-up.
    return cv_.wait_for(lock, 10s, [&] {
      size_t n = 0;
      for (const json& f : frames_) n += f["event"] == name ? 1 : 0;
      return n >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

// The baseline frame agrees with Subscription() in confRev, data set, goID, destination and APPID.
// A test that edits one field therefore provokes exactly that mismatch.
goose::Frame Frame(const std::string& ref, uint32_t st, uint32_t sq) {
  goose::Frame f;
  f.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  f.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  f.app_id = 0x1001;
  f.pdu.gocb_ref = ref;
  f.pdu.time_allowed_to_live_ms = kTal;
  f.pdu.dat_set = "IED1LD0/LLN0$DS1";
  f.pdu.go_id = "GoA";
  // 1,700,000,000 seconds given in nanoseconds; events report it in milliseconds, as
  // source_timestamp 1700000000000.
  f.pdu.t = goose::UtcTimeFromNs(1'700'000'000'000'000'000ULL, 0x0A);
  f.pdu.st_num = st;
  f.pdu.sq_num = sq;
  f.pdu.conf_rev = 7;
  // A plain value and a nested structure, so that the expected JSON `[true, [1.5, {...}]]` also
  // covers nesting.
  f.pdu.all_data = {mms::Value::Boolean(true),
                    mms::Value::Structure({mms::Value::Float(1.5f), mms::Value::BitString(13)})};
  return f;
}

// Keep these values in step with Frame(). The MAC is in lower case here while events print it in
// upper case, so matching must not depend on letter case.
json Subscription(const std::string& key, const std::string& ref) {
  return json{{"key", key},      {"gocb_ref", ref},
              {"conf_rev", 7},   {"dataset_ref", "IED1LD0/LLN0$DS1"},
              {"go_id", "GoA"},  {"mac", "01-0c-cd-01-00-01"},
              {"app_id", 0x1001}};
}

class Listener : public ::testing::Test {
 protected:
  // Hands the encoded frame over on the calling thread, bypassing the inbox socket, so its events
  // can be taken right after the call without WaitFor. `wire` decides whether the origin is
  // reported as "wire" or "app".
  void Feed(const goose::Frame& f, bool wire = false) {
    listener.HandleFrame(goose::EncodeFrame(f), wire);
  }
  // A supervision tick now: sends the change held back by the gap between events, if any.
  void Tick() { listener.Supervise(GooseListener::Clock::now()); }
  // Null is accepted as well as an array and gives no watches, which makes each publisher unknown.
  json Start(json subscriptions) {
    return listener.Start(json{{"subscriptions", std::move(subscriptions)}});
  }

  // Must stay declared before `listener`: it is constructed first, since the listener's
  // initializer calls sink(), and destroyed last, so the listener can still emit while it shuts
  // down.
  Events events;
  GooseListener listener{events.sink()};
};

TEST_F(Listener, EventsOnlyOnChangeWithTheirProblems) {
  const json reply = Start(json::array({Subscription("a", kRefA)}));
  EXPECT_EQ(reply["listening"], true);
  EXPECT_EQ(reply["subscriptions"], 1);
  EXPECT_GT(reply["inbox_port"].get<int>(), 0);

  // Takes the frame by value, so each table entry edits its own copy.
  auto with = [](goose::Frame f, auto edit) {
    edit(f);
    return f;
  };
  // An empty `problem` means an event without a problem, unlike "-". With `values` false the event
  // must lack the "values" key altogether.
  struct Step {
    const char* what;
    goose::Frame frame;
    std::string problem;  // "-" for no event
    bool values = true;
  };
  // The order matters, since each step is judged against the state the earlier ones left. After
  // stNum 2, sqNum 0 comes twice, the second is invalid_frame; sqNum 1 then brings an event though
  // stNum is still 2, because the problem cleared. Likewise the repeated stNum 3 frame still has
  // confRev 8, but invalid_frame takes precedence over conf_rev_mismatch.
  const Step steps[] = {
      {"first frame", Frame(kRefA, 1, 0), ""},
      {"repetitions with a rising sqNum", Frame(kRefA, 1, 1), "-"},
      {"", Frame(kRefA, 1, 2), "-"},
      {"new stNum", Frame(kRefA, 2, 0), ""},
      {"a repeated frame", Frame(kRefA, 2, 0), "invalid_frame", false},
      {"the next sqNum", Frame(kRefA, 2, 1), ""},
      {"confRev, decoding validly",
       with(Frame(kRefA, 3, 0), [](goose::Frame& f) { f.pdu.conf_rev = 8; }), "conf_rev_mismatch"},
      {"invalid and a wrong confRev",
       with(Frame(kRefA, 3, 0), [](goose::Frame& f) { f.pdu.conf_rev = 8; }), "invalid_frame",
       false},
      {"dataset", with(Frame(kRefA, 4, 0), [](goose::Frame& f) { f.pdu.dat_set = "X/Y$Z"; }),
       "dataset_mismatch"},
      {"goID", with(Frame(kRefA, 5, 0), [](goose::Frame& f) { f.pdu.go_id.reset(); }),
       "go_id_mismatch"},
      {"needs commission", with(Frame(kRefA, 6, 0), [](goose::Frame& f) { f.pdu.nds_com = true; }),
       "needs_commission"},
      {"the same problem again",
       with(Frame(kRefA, 6, 1), [](goose::Frame& f) { f.pdu.nds_com = true; }), "-"},
      {"good again", Frame(kRefA, 6, 2), ""},
  };
  // Counts silent frames too: "new stNum" is the fourth step, so its event must say 4 although it
  // is only the second event.
  uint64_t frames = 0;
  for (const Step& step : steps) {
    Feed(step.frame, std::string(step.what) == "new stNum");
    // Without this tick a change held back by the gap would be missing here or merge into a later
    // step's event.
    Tick();
    ++frames;
    const std::vector<json> rx = events.Take("goose_rx");
    if (step.problem == "-") {
      EXPECT_TRUE(rx.empty()) << step.what;
      continue;
    }
    ASSERT_EQ(rx.size(), 1u) << step.what;
    const json& e = rx[0];
    EXPECT_EQ(e["problem"], step.problem) << step.what;
    EXPECT_EQ(e["state"], step.problem.empty() ? "receiving" : "problem") << step.what;
    EXPECT_EQ(e["frames"], frames) << step.what;
    EXPECT_EQ(e.contains("values"), step.values) << step.what;
    EXPECT_EQ(e["st_num"], step.frame.pdu.st_num);
    EXPECT_EQ(e["sq_num"], step.frame.pdu.sq_num);
  }
}

// A publisher whose every frame is a new stNum (a chattering input, a replay at full speed):
// the events stay a few per gap, each counts the changes it stands in for, and the last one
// carries the last frame's stNum and values.
TEST_F(Listener, AFloodOfChangesIsMergedPerWatch) {
  Start(json::array({Subscription("a", kRefA)}));
  constexpr uint32_t kFrames = 100000;
  const auto started = GooseListener::Clock::now();
  // stNum starts at 1 and rises by one per frame, so the number of changes and the last stNum both
  // equal kFrames.
  for (uint32_t st = 1; st <= kFrames; ++st) {
    goose::Frame f = Frame(kRefA, st, 0);
    // The values are derived from stNum, so they show which frame an event was built from: the
    // last, 100000, is even and gives `[100000, true]`.
    f.pdu.all_data = {mms::Value::Integer(st), mms::Value::Boolean(st % 2 == 0)};
    Feed(f);
  }
  const auto took = GooseListener::Clock::now() - started;
  // Flushes the change still held back, without which the last event might not describe the last
  // frame.
  Tick();
  const std::vector<json> rx = events.Take("goose_rx");
  // One event per gap from the frames, one per supervision tick of the listener's own, and
  // the first frame's and the last tick's.
  const auto gaps =
      static_cast<size_t>(took / kRxGap) + static_cast<size_t>(took / kSupervisionTick);
  // The bound grows with the measured time, so a slow machine is allowed more events. If the loop
  // ends within one gap and one supervision tick, `gaps` is 0 and at most three events may appear.
  EXPECT_LE(rx.size(), gaps + 3) << "in " << std::chrono::duration<double>(took).count() << " s";
  ASSERT_FALSE(rx.empty());
  uint64_t changes = 0;
  // An event stands for itself plus those merged into it: "merged" of 4 counts as five changes,
  // and a missing key as one.
  for (const json& e : rx) changes += 1 + e.value("merged", uint64_t{0});
  EXPECT_EQ(changes, kFrames) << "every change is counted once";
  const json& last = rx.back();
  EXPECT_EQ(last["st_num"], kFrames);
  EXPECT_EQ(last["frames"], kFrames);
  EXPECT_EQ(last["values"], json::parse(R"([100000, true])"));
  EXPECT_EQ(last["state"], "receiving");
}

TEST_F(Listener, FirstEventCarriesTheFrame) {
  Start(json::array({Subscription("a", kRefA)}));
  goose::Frame f = Frame(kRefA, 1, 0);
  // The simulation flag comes out as "test": true in the event.
  f.pdu.simulation = true;
  Feed(f, true);
  const std::vector<json> rx = events.Take("goose_rx");
  ASSERT_EQ(rx.size(), 1u);
  // Compares the whole object, so an added or missing key fails the test as well. No tick is
  // needed, since the first change is not held back.
  EXPECT_EQ(rx[0], json::parse(R"({"event": "goose_rx", "key": "a",
      "gocb_ref": "IED1LD0/LLN0$GO$gcbA", "origin": "wire", "src_mac": "00-1A-2B-3C-4D-5E",
      "st_num": 1, "sq_num": 0, "conf_rev": 7, "dataset": "IED1LD0/LLN0$DS1", "go_id": "GoA",
      "test": true, "tal_ms": 600000, "source_timestamp": 1700000000000, "state": "receiving",
      "problem": "", "frames": 1,
      "values": [true, [1.5, {"be": 0, "bits": 13, "le": 0}]]})"));
}

TEST_F(Listener, TimesOutOnceAfterTalPlusFifty) {
  Start(json::array({Subscription("a", kRefA), Subscription("quiet", kRefB)}));
  // The arrival time the listener notes lies between `before` and `after`. Counting from `before`
  // gives at most 50 ms past the time allowed to live, which must stay silent; counting from
  // `after` gives at least 51 ms, which must time out. With kTal that is 600050 ms against 600051
  // ms.
  const auto before = GooseListener::Clock::now();
  Feed(Frame(kRefA, 1, 0));
  const auto after = GooseListener::Clock::now();
  // Drops the first frame's event, so the later calls see only what the ticks produce.
  events.Take("goose_rx");
  const auto tal = std::chrono::milliseconds(kTal);
  listener.Supervise(before + tal + 50ms);
  EXPECT_TRUE(events.Take("goose_rx").empty());
  listener.Supervise(after + tal + 51ms);
  listener.Supervise(after + tal + 500ms);
  const std::vector<json> timeouts = events.Take("goose_rx");
  ASSERT_EQ(timeouts.size(), 1u) << "reported once per silence; the quiet watch never times out";
  // A time-out event repeats the last numbers and the frame count but carries no values, origin or
  // addresses.
  EXPECT_EQ(timeouts[0], json::parse(R"({"event": "goose_rx", "key": "a",
      "gocb_ref": "IED1LD0/LLN0$GO$gcbA", "state": "timeout", "problem": "timeout",
      "st_num": 1, "sq_num": 0, "frames": 1})"));
  // The next frame is reported although stNum and problem are unchanged.
  Feed(Frame(kRefA, 1, 1));
  Tick();
  const std::vector<json> back = events.Take("goose_rx");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["state"], "receiving");
}

TEST_F(Listener, StatisticsEveryEighthTick) {
  // Listed with "b" first on purpose: the first entry of a shared gocbRef gets the frames, while
  // the statistics are sorted by key.
  Start(json::array({Subscription("b", kRefA), Subscription("a", kRefA)}));
  Feed(Frame(kRefA, 1, 0));
  Feed(Frame(kRefA, 1, 1));
  const auto now = GooseListener::Clock::now();
  // This many ticks in a row include one that reports, wherever the tick count stood before. The
  // time passed in is a second after the frames, hence an age of at least 1000 ms.
  for (int i = 0; i < kStatsEveryTicks; ++i) listener.Supervise(now + 1s);
  const std::vector<json> stats = events.Take("goose_stats");
  ASSERT_FALSE(stats.empty());
  const json& watches = stats.back()["watches"];
  ASSERT_EQ(watches.size(), 2u);
  // Table order is key order; the second subscription of one gocbRef never receives.
  EXPECT_EQ(watches[0], json::parse(R"({"key": "a", "frames": 0, "sq_num": 0, "age_ms": 0})"));
  EXPECT_EQ(watches[1]["key"], "b");
  EXPECT_EQ(watches[1]["frames"], 2);
  EXPECT_EQ(watches[1]["sq_num"], 1);
  EXPECT_GE(watches[1]["age_ms"].get<int64_t>(), 1000);
}

TEST_F(Listener, UnknownPublishersFromTheirOwnFrameAndCapped) {
  Start(json::array({Subscription("a", kRefA)}));
  // An unknown publisher on a subscription's APPID and destination: its own addresses.
  goose::Frame same_addresses = Frame("IED2LD0/LLN0$GO$x", 1, 0);
  // Source and VLAN differ from the baseline while APPID and destination match subscription "a",
  // so the report can only be right if it is taken from the frame.
  same_addresses.source = {0x02, 0, 0, 0, 0, 0x02};
  same_addresses.vlan = goose::VlanTag{4, 12, false};
  Feed(same_addresses, true);
  goose::Frame other = Frame("IED3LD0/LLN0$GO$y", 9, 0);
  other.app_id = 0x3001;
  other.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x30};
  Feed(other);
  Feed(other);  // reported once
  const std::vector<json> unknown = events.Take("goose_unknown");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0], json::parse(R"({"event": "goose_unknown",
      "gocb_ref": "IED2LD0/LLN0$GO$x", "app_id": 4097, "mac": "01-0C-CD-01-00-01",
      "src_mac": "02-00-00-00-00-02", "origin": "wire", "dataset": "IED1LD0/LLN0$DS1",
      "go_id": "GoA", "conf_rev": 7, "st_num": 1, "test": false, "vlan_id": 12})"));
  EXPECT_EQ(unknown[1]["app_id"], 0x3001);
  EXPECT_EQ(unknown[1]["mac"], "01-0C-CD-01-00-30");
  EXPECT_EQ(unknown[1]["src_mac"], "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(unknown[1]["vlan_id"], nullptr);
  EXPECT_EQ(unknown[1]["origin"], "app");

  // A running listener refuses another start, so it has to be stopped first.
  listener.Stop();
  Start(nullptr);
  for (int round = 0; round < 2; ++round) {
    // The `<=` feeds one reference more than the limit: with 500 these are g0 to g500, and g500
    // raises the cap event. The second round repeats them all and must add neither reports nor a
    // second cap event.
    for (size_t i = 0; i <= kUnknownLimit; ++i)
      Feed(Frame("P/LLN0$GO$g" + std::to_string(i), 1, 0));
  }
  EXPECT_EQ(events.Take("goose_unknown").size(), kUnknownLimit);
  EXPECT_EQ(events.Take("goose_unknown_cap"),
            std::vector<json>{json::parse(R"({"event": "goose_unknown_cap", "limit": 500})")});
  // A new start reports again from zero.
  listener.Stop();
  // g1 was already reported before the stop, so its new report shows that the memory of known
  // publishers was cleared.
  Start(json::array());
  Feed(Frame("P/LLN0$GO$g1", 1, 0));
  EXPECT_EQ(events.Take("goose_unknown").size(), 1u);
}

TEST_F(Listener, StartRequests) {
  struct Case {
    const char* what;
    json request;
    std::string error;  // empty: starts, with `count` watches
    int count = 0;
  };
  // A discarded value stands for "remove this key", which leaves null usable as an ordinary value.
  auto with = [](json s, const std::string& key, json value) {
    if (value.is_discarded()) {
      s.erase(key);
    } else {
      s[key] = std::move(value);
    }
    return json{{"subscriptions", json::array({s})}};
  };
  const json sub = Subscription("a", kRefA);
  const json gone(json::value_t::discarded);
  // The texts are compared in full, including those the JSON library words itself. A boolean
  // app_id passes because that library converts booleans to numbers, but text is refused; two
  // entries with one key count as one watch.
  const Case cases[] = {
      {"no subscriptions", json::object(),
       "[json.exception.out_of_range.403] key 'subscriptions' not found"},
      {"null", json{{"subscriptions", nullptr}}, "", 0},
      {"short MAC forms", with(sub, "mac", "1-c-cd-1-0-1"), "", 1},
      {"colons", with(sub, "mac", "01:0C:CD:01:00:01"),
       "Invalid GOOSE MAC address 01:0C:CD:01:00:01"},
      {"no key", with(sub, "key", gone), "[json.exception.out_of_range.403] key 'key' not found"},
      {"no app_id", with(sub, "app_id", gone),
       "[json.exception.out_of_range.403] key 'app_id' not found"},
      {"app_id as text", with(sub, "app_id", "1"),
       "[json.exception.type_error.302] type must be number, but is string"},
      {"boolean app_id", with(sub, "app_id", true), "", 1},
      {"go_id a number", with(sub, "go_id", 1),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"entry not an object", json{{"subscriptions", json::array({1})}},
       "[json.exception.type_error.304] cannot use at() with number"},
      {"repeated key", json{{"subscriptions", json::array({sub, Subscription("a", kRefB)})}}, "",
       1},
      {"sender port out of range", json{{"subscriptions", nullptr}, {"sender_port", 70000}},
       "GOOSE sender port is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const json reply = listener.Start(c.request);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(reply["subscriptions"], c.count);
      // A case that should start goes on to a second start, which must throw "already running".
      // Should it return instead, the comparison with "unreachable" fails the test.
      EXPECT_EQ(listener.Start(c.request).dump(), "unreachable");
    } catch (const std::exception& e) {
      // The conditional yields a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(e.what(), c.error.empty() ? "GOOSE listener already running" : c.error);
    }
    // Stopping must be harmless after a refused start and when repeated; it also leaves the next
    // case a stopped listener.
    listener.Stop();
    listener.Stop();
  }
}

TEST_F(Listener, RepeatedKeyLeavesOnlyTheLaterWatch) {
  Start(json::array({Subscription("a", kRefA), Subscription("a", kRefB)}));
  Feed(Frame(kRefA, 1, 0));
  EXPECT_TRUE(events.Take("goose_rx").empty());
  EXPECT_EQ(events.Take("goose_unknown").size(), 1u) << "the earlier subscriber is gone";
  Feed(Frame(kRefB, 1, 0));
  const std::vector<json> rx = events.Take("goose_rx");
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0]["gocb_ref"], kRefB);
}

TEST_F(Listener, InboxDatagramsAndTheirSender) {
  // Port 0 lets the system choose free ports, so parallel test runs do not collide.
  netio::UdpSocket sender = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  netio::UdpSocket stranger = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  const json reply =
      listener.Start(json{{"subscriptions", json::array()}, {"sender_port", sender.port()}});
  const netio::Endpoint inbox =
      netio::ParseEndpoint("127.0.0.1", reply["inbox_port"].get<uint16_t>());
  // An inbox datagram is one origin byte followed by the encoded frame.
  auto datagram = [](uint8_t origin, const std::string& ref) {
    std::vector<uint8_t> bytes{origin};
    const std::vector<uint8_t> frame = goose::EncodeFrame(Frame(ref, 1, 0));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
  };
  // Sent first, so if it were accepted its event would shift the order expected below.
  EXPECT_TRUE(stranger.SendTo(datagram(0, "S/LLN0$GO$stranger"), inbox));
  // Neither an empty datagram nor a lone origin byte holds a frame; both must be passed over
  // without an event and without ending the inbox.
  EXPECT_TRUE(sender.SendTo(std::vector<uint8_t>{}, inbox));
  EXPECT_TRUE(sender.SendTo(std::vector<uint8_t>{1}, inbox));
  // Only 1 means "wire"; 0, 2 and 255 are all reported as "app".
  const uint8_t origins[] = {1, 0, 2, 255};
  for (uint8_t origin : origins) {
    EXPECT_TRUE(sender.SendTo(datagram(origin, "P/LLN0$GO$o" + std::to_string(origin)), inbox));
  }
  // The engine's segmented send of three frames of one length: each is a frame of its own.
  std::vector<uint8_t> segmented;
  for (const auto& [origin, ref] : {std::pair<uint8_t, const char*>{0, "P/LLN0$GO$sa"},
                                    {1, "P/LLN0$GO$sb"},
                                    {0, "P/LLN0$GO$sc"}}) {
    const std::vector<uint8_t> one = datagram(origin, ref);
    segmented.insert(segmented.end(), one.begin(), one.end());
  }
  // The kernel cuts the buffer at a fixed size, so the three datagrams must be equally long; their
  // references have the same length for that reason.
  const uint16_t segment = static_cast<uint16_t>(segmented.size() / 3);
  iovec piece{segmented.data(), segmented.size()};
  // The control buffer needs the alignment of cmsghdr, and CMSG_SPACE includes the padding that
  // CMSG_LEN below leaves out.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof segment)] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(inbox.addr());
  message.msg_namelen = inbox.size();
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Finds the header through msg_control and msg_controllen, so both must be set before this call.
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  ASSERT_EQ(::sendmsg(sender.fd(), &message, 0), static_cast<ssize_t>(segmented.size()));
  // Four single datagrams and three segments make seven. They arrive through the socket, so the
  // test has to wait for them.
  ASSERT_TRUE(events.WaitFor("goose_unknown", 7));
  // Stopping before the final Take keeps the inbox from adding events while the exact number is
  // checked.
  listener.Stop();
  const std::vector<json> unknown = events.Take("goose_unknown");
  ASSERT_EQ(unknown.size(), 7u) << "nothing from another sender";
  const char* expected[] = {"wire", "app", "app", "app", "app", "wire", "app"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(unknown[i]["origin"], expected[i]) << i;
  // Index 5 is the middle segment; its own reference and "wire" origin show that the origin byte
  // is read anew for each segment.
  EXPECT_EQ(unknown[5]["gocb_ref"], "P/LLN0$GO$sb");
}

}  // namespace
}  // namespace tavrin_live
