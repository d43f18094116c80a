// The Sampled Values listener on a real link: a veth pair in a network namespace of the test's
// own, the live worker's listener on one end and frames of the encoder sent on the other; the
// frames sent are also read back by tshark, so the encoder does not confirm itself. Needs root
// (for the namespace and capture) and the tools; skips otherwise. Never touches an adapter
// outside the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/adapter_id.h"
#include "capture/capture.h"
#include "goose/test_util.h"
#include "peertest/tools.h"
#include "sv/frame.h"
#include "tavrin_live/sv_listener.h"
#include "tavrin_live/worker.h"

namespace sv_capture_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kNear[] = "sv0";  // the listener's adapter
constexpr char kFar[] = "sv1";   // the network's side
// Set by the outer test on the command line of the inner run. Its presence alone marks that run;
// the value is not looked at.
constexpr char kInNamespace[] = "TRV_SV_NETNS";
constexpr auto kEventWait = 15s;

bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

// The veth pair, made once per process inside the namespace.
void EnsureLink() {
  // A local static is initialised once, so the tests of the fixture share one pair and only the
  // first one creates it.
  static const bool made = [] {
    RunCommandChecked(std::string("ip link set lo up && ip link add ") + kNear +
                      " type veth peer name " + kFar + " && ip link set " + kNear +
                      " up && ip link set " + kFar + " up 2>&1");
    // Gives both ends time to come up before a capture is opened or a frame sent.
    std::this_thread::sleep_for(300ms);
    return true;
  }();
  (void)made;
}

// Events and replies of a listener, waited on by predicate.
class Events {
 public:
  // The returned function holds a pointer to this object, so the object must outlive whatever
  // calls the sink. The lock is needed because frames may come from another thread than the one
  // that waits.
  framechannel::FrameSink Sink() {
    return [this](const json& frame) {
      std::lock_guard lock(mu_);
      frames_.push_back(frame);
      cv_.notify_all();
    };
  }
  // Searches everything received so far and again at each new frame, so an event that came before
  // the call is found too. The earliest match is returned, or nothing when the limit passes. Old
  // events stay in the list, so a caller who wants a later state must name something particular to
  // it, such as an exact ASDU count.
  std::optional<json> Wait(const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds limit = kEventWait) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const json& f : frames_) {
        if (match(f)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Returns a copy, so the caller can walk it without the lock while more frames arrive.
  std::vector<json> All() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

// Key and state are captured by value, so the predicate can outlive the arguments. The defaults
// given to value() let replies, which have no "event", simply not match.
std::function<bool(const json&)> Rx(const std::string& key, const std::string& state) {
  return [=](const json& e) {
    return e.value("event", "") == "sv_rx" && e.value("key", "") == key &&
           e.value("state", "") == state;
  };
}

// The sending end: frames of the encoder put on the far end, and a record of each for tshark.
class Sender {
 public:
  Sender() : handle_(capture::Handle::Open(kFar, {})) {}
  void Send(const sv::Frame& frame, bool record = false) {
    const std::vector<uint8_t> bytes = sv::EncodeFrame(frame);
    handle_->Send(bytes);
    // Times are a fixed base plus 1000 per frame already recorded (0, 1000, 2000 and so on), so
    // the capture file is the same on each run and its frames stay in sending order.
    if (record) sent_.push_back({1700000000'000000000ULL + sent_.size() * 1000, bytes});
  }
  const std::vector<goose::test::CapturedFrame>& sent() const { return sent_; }

 private:
  std::unique_ptr<capture::Handle> handle_;
  std::vector<goose::test::CapturedFrame> sent_;
};

// The same addresses as text, such as 01-0C-CD-04-00-01, appear in the stream requests; the two
// must be changed together.
const sv::MacAddress kMacA = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x01};
const sv::MacAddress kMacB = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x02};

// A 9-2LE ASDU: channel 0 a cosine of amplitude 10000 and 30 degrees over 80 samples per
// cycle, the other slots 0; `quality` the quality word of channel 0.
sv::Asdu Asdu(const std::string& sv_id, uint16_t smp_cnt, uint32_t quality = 0) {
  sv::Asdu asdu;
  asdu.sv_id = sv_id;
  asdu.smp_cnt = smp_cnt;
  asdu.conf_rev = 7;
  asdu.smp_synch = 2;
  // Count 0 gives 10000 * cos(30°), rounded to 8660, and count 20, a quarter cycle on, gives 10000
  // * cos(120°) = -5000. A wrap at 4000 is 50 whole cycles, so the wave goes on without a jump.
  const double x =
      10000 * std::cos(6.283185307179586 * (smp_cnt % 80) / 80 + 3.141592653589793 / 6);
  // The step through int32_t keeps the sign as two's complement: -5000 becomes 0xFFFFEC78.
  const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(x)));
  // Value then quality, each with the highest byte first: 8660 is sent as 00 00 21 D4.
  for (uint32_t word : {v, quality}) {
    for (int shift = 24; shift >= 0; shift -= 8) asdu.seq_data.push_back(uint8_t(word >> shift));
  }
  // Eight slots of a 4-byte value and a 4-byte quality make 64 bytes; the first slot is filled
  // above and the other 56 bytes are zero.
  asdu.seq_data.resize(64, 0);
  return asdu;
}

// Builds a frame with a fixed source address. Without a vlan argument the frame goes out untagged,
// and simulate sets the bit in the first reserved field.
sv::Frame Frame(const sv::MacAddress& mac, uint16_t app_id, std::vector<sv::Asdu> asdus,
                bool simulate = false, std::optional<uint16_t> vlan = std::nullopt) {
  sv::Frame frame;
  frame.destination = mac;
  frame.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  if (vlan) frame.vlan = sv::VlanTag{4, *vlan, false};
  frame.app_id = app_id;
  if (simulate) frame.reserved1 = sv::kSimulateBit;
  frame.asdus = std::move(asdus);
  return frame;
}

class SvOnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the link is made, so an ordinary run of this program
    // creates no adapters on the host.
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of SvCapture.OnAVethPair";
    EnsureLink();
  }

  // Sends one request and waits for its reply. Replies and events share one list, so each request
  // gets a new id and only the frame with that id is taken. When no reply comes the expectation
  // fails and a null value is returned.
  json Request(const std::string& op, json body = json::object()) {
    body["version"] = 1;
    body["id"] = std::to_string(++next_id_);
    body["op"] = op;
    worker_.Handle(body);
    const auto reply = events_.Wait([&](const json& f) { return f.value("id", "") == body["id"]; });
    EXPECT_TRUE(reply) << op;
    return reply.value_or(json());
  }

  json Start(json streams) {
    return Request("sv_start", {{"adapter_guid", capture::AdapterId(kNear)}, {"streams", streams}});
  }

  // Declared before the worker, whose sink points to it: members are destroyed in reverse order,
  // so the worker is gone before the list it writes to.
  Events events_;
  tavrin_live::Worker worker_{events_.Sink()};
  int next_id_ = 0;
};

// Three streams are asked for: a is healthy and measured, b is simulated with invalid quality, and
// c never gets a frame. A fourth publisher that nobody asked for is sent once.
TEST_F(SvOnVeth, SupervisesStreamsMeasuresAndReportsUnknownPublishers) {
  const json started = Start(json::array(
      {{{"key", "a"},
        {"mac", "01-0C-CD-04-00-01"},
        {"app_id", 0x4000},
        {"layout", "9-2LE"},
        {"per_cycle", 80},
        {"wrap", 4000},
        {"channels", {"IA", "IB"}},
        {"scale", {0.01}}},
       {{"key", "b"}, {"mac", "01-0c-cd-04-00-02"}, {"app_id", 0x4001}, {"channels", {"VA"}}},
       {{"key", "c"}, {"mac", "01-0C-CD-04-00-03"}, {"app_id", 0x4002}}}));
  ASSERT_EQ(started["result"], (json{{"listening", true}, {"streams", 3}})) << started.dump();
  // A second start is refused while the first runs. The streams of the first must go on, as the
  // events awaited below show.
  EXPECT_EQ(Request("sv_start", {{"adapter_guid", capture::AdapterId(kNear)},
                                 {"streams", json::array()}})["error"],
            "Sampled Values listener already running");

  Sender sender;
  uint16_t count = 0;
  // 60 rounds of 8 ASDUs give stream a 480 samples, six whole cycles, and stream b 60. Only the
  // first two rounds and the unknown publisher are recorded, five frames in all, for the check by
  // tshark at the end.
  for (int round = 0; round < 60; ++round) {
    std::vector<sv::Asdu> asdus;
    for (int k = 0; k < 8; ++k) asdus.push_back(Asdu("MU-A", count++ % 4000));
    sender.Send(Frame(kMacA, 0x4000, asdus), round < 2);
    // b: a simulated publisher whose channel is invalid in every ASDU.
    sender.Send(Frame(kMacB, 0x4001, {Asdu("MU-B", uint16_t(round), 0x2002)}, true, 5), round < 2);
    // Uses the multicast address of stream a with another APPID, so a match on the address alone
    // would wrongly take it for a.
    if (round == 0) sender.Send(Frame(kMacA, 0x4005, {Asdu("MU-X", 0)}, false, 9), true);
    std::this_thread::sleep_for(20ms);
  }
  // The full count of 480 picks an event from after the last frame, so the zero counters checked
  // below cover the whole run.
  const auto a = events_.Wait([](const json& e) {
    return Rx("a", "receiving")(e) && e["asdus"] == 480 && !e["values"].empty();
  });
  ASSERT_TRUE(a) << json(events_.All()).dump();
  EXPECT_EQ((*a)["lost"], 0);
  EXPECT_EQ((*a)["restarts"], 0);
  EXPECT_EQ((*a)["invalid_quality"], 0);
  EXPECT_EQ((*a)["sv_id"], "MU-A");
  EXPECT_EQ((*a)["conf_rev"], 7);
  EXPECT_EQ((*a)["smp_synch"], 2);
  EXPECT_EQ((*a)["data_size"], 64);
  // With a layout that could be decoded no raw words are given; the fallback test below, which
  // names no layout, expects them.
  EXPECT_EQ((*a)["raw"], json::array());
  EXPECT_EQ((*a)["simulate"], false);
  ASSERT_EQ((*a)["values"].size(), 2u);
  EXPECT_EQ((*a)["values"][0]["name"], "IA");
  // The scale 0.01 turns the amplitude 10000 into 100, so the effective value is 100 / √2, about
  // 70.71. The magnitude is expected as an effective value too, not as the peak.
  EXPECT_NEAR((*a)["values"][0]["rms"].get<double>(), 100 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR((*a)["values"][0]["magnitude"].get<double>(), 100 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR((*a)["values"][0]["angle"].get<double>(), 30.0, 0.01);
  // Channel IB is the second slot, which the encoder helper leaves at zero.
  EXPECT_NEAR((*a)["values"][1]["rms"].get<double>(), 0.0, 1e-9);

  // b asked in lower case: it is still its publisher's stream (simulate follows it) and never
  // reported as unknown.
  const auto b =
      events_.Wait([](const json& e) { return Rx("b", "receiving")(e) && e["asdus"] == 60; });
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["simulate"], true);
  // One invalid ASDU in each of the 60 rounds, so the counter equals the ASDU count.
  EXPECT_EQ((*b)["invalid_quality"], 60);
  EXPECT_EQ((*b)["values"], json::array());

  const auto c = events_.Wait(Rx("c", "waiting"));
  ASSERT_TRUE(c);
  // Compared as a whole, so a field added to or removed from the event fails here. For a stream
  // never received, the two rate fields and the synchronisation are -1, which tells "not seen"
  // from a real 0.
  EXPECT_EQ(*c, (json{{"event", "sv_rx"},
                      {"key", "c"},
                      {"state", "waiting"},
                      {"asdus", 0},
                      {"rate", 0.0},
                      {"sv_id", ""},
                      {"dataset", ""},
                      {"conf_rev", 0},
                      {"smp_rate", -1},
                      {"smp_mod", -1},
                      {"smp_synch", -1},
                      {"lost", 0},
                      {"restarts", 0},
                      {"invalid_quality", 0},
                      {"data_size", 0},
                      {"values", json::array()},
                      {"raw", json::array()},
                      {"simulate", false}}));

  // Silence: a turns to timeout, keeping its measurements, and its rate drops to 0.
  const auto quiet =
      events_.Wait([](const json& e) { return Rx("a", "timeout")(e) && e["rate"] == 0.0; });
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["values"].size(), 2u);

  std::vector<json> unknown;
  for (const json& e : events_.All()) {
    if (e.value("event", "") == "sv_unknown") unknown.push_back(e);
  }
  // Exactly one: neither a nor b, whose address was requested in lower case, may be listed here.
  ASSERT_EQ(unknown.size(), 1u) << json(unknown).dump();
  EXPECT_EQ(unknown[0], (json{{"event", "sv_unknown"},
                              {"app_id", 0x4005},
                              {"mac", "01-0C-CD-04-00-01"},
                              {"src_mac", "00-1A-2B-3C-4D-5F"},
                              {"sv_id", "MU-X"},
                              {"simulate", false},
                              {"vlan_id", 9}}));
  EXPECT_EQ(Request("sv_stop")["result"], true);
  // Repeated on purpose: stopping a listener that is already stopped also succeeds.
  EXPECT_EQ(Request("sv_stop")["result"], true);

  // What was sent, read by an independent dissector.
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap =
      (std::filesystem::temp_directory_path() / ("sv_sent_" + std::to_string(::getpid()) + ".pcap"))
          .string();
  goose::test::WritePcapFile(pcap, sender.sent());
  // Fields are parted by semicolons and repeated values within a field by commas, so a frame of
  // eight ASDUs stays on one row. The last option makes tshark read the sample data as pairs of
  // value and quality, which the quality column needs.
  const std::string fields = RunCommandChecked(
      "tshark -n -r '" + pcap +
      "' -Y sv -T fields -E separator=';' -E aggregator=, "
      "-e sv.appid -e sv.reserve1.s_bit -e sv.noASDU -e sv.svID -e sv.smpCnt -e sv.confRev "
      "-e sv.smpSynch -e sv.meas_quality -o sv.decode_data_as_phsmeas:TRUE 2>/dev/null");
  std::filesystem::remove(pcap);
  std::istringstream rows(fields);
  std::string row;
  std::vector<std::string> got;
  while (std::getline(rows, row)) got.push_back(row);
  // The quality words of the seven slots after the first.
  const std::string zeros =
      "0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,"
      "0x00000000";
  // The quality column of n healthy ASDUs: eight zero words for each, with a comma between ASDUs
  // but none in front.
  const auto quality_a = [&](int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += (k ? "," : "") + std::string("0x00000000,") + zeros;
    return text;
  };
  // One row per recorded frame, in sending order. The second frame of stream a continues at sample
  // 8, because each frame carries eight consecutive samples.
  const std::vector<std::string> expected = {
      "0x4000;0;8;MU-A,MU-A,MU-A,MU-A,MU-A,MU-A,MU-A,MU-A;0,1,2,3,4,5,6,7;7,7,7,7,7,7,7,7;"
      "2,2,2,2,2,2,2,2;" +
          quality_a(8),
      "0x4001;1;1;MU-B;0;7;2;0x00002002," + zeros,
      "0x4005;0;1;MU-X;0;7;2;0x00000000," + zeros,
      "0x4000;0;8;MU-A,MU-A,MU-A,MU-A,MU-A,MU-A,MU-A,MU-A;8,9,10,11,12,13,14,15;7,7,7,7,7,7,7,7;"
      "2,2,2,2,2,2,2,2;" +
          quality_a(8),
      "0x4001;1;1;MU-B;1;7;2;0x00002002," + zeros,
  };
  EXPECT_EQ(got, expected) << fields;
}

TEST_F(SvOnVeth, ReportsUnknownPublishersUpToTheCap) {
  // No streams are asked for, so each publisher sent below is unknown.
  ASSERT_EQ(Start(json::array())["result"], (json{{"listening", true}, {"streams", 0}}));
  Sender sender;
  // Each APPID counts as a publisher of its own, so 520 of them pass the limit of 500 by 20.
  for (uint16_t app_id = 1; app_id <= 520; ++app_id) {
    sender.Send(Frame(kMacA, app_id, {Asdu("MU", 0)}));
    std::this_thread::sleep_for(2ms);  // a link's pace, not a burst the kernel may drop
  }
  ASSERT_TRUE(events_.Wait([](const json& e) { return e.value("event", "") == "sv_unknown_cap"; }))
      << events_.All().size() << " events";
  // Leaves time for late events, so that a report beyond the limit or a second notice would be
  // counted below.
  std::this_thread::sleep_for(1200ms);
  size_t unknown = 0, caps = 0;
  for (const json& e : events_.All()) {
    if (e.value("event", "") == "sv_unknown") ++unknown;
    if (e.value("event", "") == "sv_unknown_cap") {
      ++caps;
      EXPECT_EQ(e, (json{{"event", "sv_unknown_cap"}, {"limit", 500}}));
    }
  }
  EXPECT_EQ(unknown, 500u);
  EXPECT_EQ(caps, 1u);
  EXPECT_EQ(Request("sv_stop")["result"], true);
}

// The third stream fails on its address, written with colons, after two valid ones. The next start
// must work, and nothing of the failed one may remain.
TEST_F(SvOnVeth, StopsWhileFramesFlowAndStartsAfterAFailedStart) {
  const json bad =
      Start(json::array({{{"key", "a"}, {"mac", "01-0C-CD-04-00-01"}, {"app_id", 0x4000}},
                         {{"key", "b"}, {"mac", "01-0C-CD-04-00-02"}, {"app_id", 0x4001}},
                         {{"key", "c"}, {"mac", "01:0C:CD:04:00:03"}, {"app_id", 0x4002}}}));
  EXPECT_EQ(bad["error"], "Invalid Sampled Values MAC address 01:0C:CD:04:00:03");
  // Stream z has the address and APPID of stream a from the failed start, so a leftover of that
  // start would show up as events under the key a.
  const json started = Start(json::array(
      {{{"key", "z"}, {"mac", "01-0C-CD-04-00-01"}, {"app_id", 0x4000}, {"wrap", 4000}}}));
  ASSERT_EQ(started["result"]["streams"], 1) << started.dump();

  std::atomic<bool> sending{true};
  // The sender lives in the thread that uses it, and the atomic flag tells that thread to finish.
  std::thread flow([&] {
    Sender sender;
    uint16_t count = 0;
    while (sending) {
      // The count wraps at 4000, the same value the stream was started with.
      sender.Send(Frame(kMacA, 0x4000, {Asdu("MU", count++ % 4000)}));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(events_.Wait([](const json& e) { return Rx("z", "receiving")(e); }));
  EXPECT_EQ(Request("sv_stop")["result"], true);
  // Counted once the stop is confirmed. Frames keep flowing for another 1.2 seconds, so a listener
  // still at work would add events to this number.
  const size_t after_stop = events_.All().size();
  std::this_thread::sleep_for(1200ms);
  sending = false;
  flow.join();
  for (const json& e : events_.All()) {
    if (e.value("event", "") == "sv_rx") {
      EXPECT_EQ(e["key"], "z") << "a stream of the failed start";
    }
  }
  EXPECT_EQ(events_.All().size(), after_stop) << "events after sv_stop";
}

// Without its own capture the listener runs the receiver's own thread: ASDUs are still
// measured, but no publisher is recorded.
TEST_F(SvOnVeth, FallsBackToTheReceiversOwnThread) {
  // A list of its own, apart from the fixture's worker, which stays idle in this test. It is
  // declared before the listener, so it outlives it.
  Events events;
  tavrin_live::SvListener listener(events.Sink(), {.own_capture = false});
  const json reply = listener.Start(
      {{"adapter_guid", capture::AdapterId(kNear)},
       {"streams", {{{"key", "a"}, {"mac", "01-0C-CD-04-00-01"}, {"app_id", 0x4000}}}}});
  ASSERT_EQ(reply, (json{{"listening", true}, {"streams", 1}}));
  Sender sender;
  for (uint16_t n = 0; n < 20; ++n) {
    sender.Send(Frame(kMacA, 0x4000, {Asdu("MU", n)}, true));
    sender.Send(Frame(kMacB, 0x4009, {Asdu("MU-X", n)}));
    std::this_thread::sleep_for(10ms);
  }
  const auto a =
      events.Wait([](const json& e) { return Rx("a", "receiving")(e) && e["asdus"] == 20; });
  ASSERT_TRUE(a) << json(events.All()).dump();
  // The frames sent above do carry the simulate bit; in this mode the event is expected to leave
  // it false.
  EXPECT_EQ((*a)["simulate"], false);
  // No layout was given, so the 64 data bytes come as 16 raw words of 4 bytes.
  EXPECT_EQ((*a)["raw"].size(), 16u);
  listener.Stop();
  // Checked after Stop. The publisher with APPID 0x4009 was sent 20 times and must still not be
  // reported.
  for (const json& e : events.All()) EXPECT_NE(e.value("event", ""), "sv_unknown");
}

// The outer half: it runs this same program again inside new network and mount namespaces, limited
// to the SvOnVeth tests, and judges that run by its exit status and output.
TEST(SvCapture, OnAVethPairInANamespaceOfItsOwn) {
  // Keeps the inner run from starting another one of itself.
  if (InNamespace()) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"unshare", "ip"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Loading throws when the capture library cannot be used; that is a missing tool here, not a
  // failure.
  try {
    capture::Load();
  } catch (const capture::Error& e) {
    GTEST_SKIP() << e.what();
  }
  // A mount namespace too, with sysfs mounted again, so that /sys/class/net shows the
  // namespace's own interfaces.
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces are not available";
  }
  // Resolved here, because inside the shell /proc/self/exe would name another program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  // The program's path is passed after the script and so becomes $0, which spares quoting it
  // inside the script. With exec the shell is replaced by the test program, whose exit status is
  // then the one returned.
  const std::string out =
      RunCommand(std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && ") + kInNamespace +
                     "=1 exec \"$0\" --gtest_filter=SvOnVeth.*' '" + self + "' 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  // Skipped tests also end with status 0, so the number that passed is checked too. It must be
  // raised when a test is added to SvOnVeth.
  EXPECT_NE(out.find("[  PASSED  ] 4 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace sv_capture_test
