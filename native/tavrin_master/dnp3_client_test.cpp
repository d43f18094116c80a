// The DNP3 client's connect wait against a host that never answers, and the fragments the
// gateway worker never sends (counters, time objects). Everything else runs against the real
// gateway worker in tests/scada.
#include "tavrin_master/dnp3_client.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/objects.h"
#include "peertest/tools.h"

namespace tavrin_master {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// In a network namespace of our own with a port-less bridge, a connection attempt to another
// address of the bridge's network gets no answer at all: the wait runs its 10 s and names no
// refusal.
TEST(MasterDnp3ClientTest, ASilentHostFailsAfterTheConnectWait) {
  if (!peertest::HaveTool("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  std::string skip;
  std::string error;
  std::chrono::steady_clock::duration took{};
  std::mutex mu;
  std::vector<json> frames;
  // unshare moves only the calling thread into the new network namespace, so the attempt gets its
  // own thread and the rest of the process keeps its network. Skip reasons leave through `skip`,
  // because GTEST_SKIP inside the lambda would return from the lambda alone.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace";
      return;
    }
    // The shell started here inherits this thread's namespace, so the bridge and its address never
    // touch the host's own network.
    if (std::system("ip link set lo up && ip link add trvbr1 type bridge && "
                    "ip addr add 10.78.0.1/24 dev trvbr1 && ip link set trvbr1 up") != 0) {
      skip = "cannot set up a bridge";
      return;
    }
    Events events([&](const json& frame) {
      std::lock_guard lock(mu);
      frames.push_back(frame);
    });
    // Declared after `events` so that it is destroyed first, still inside the thread; the frames
    // are read only after the join.
    auto client = MakeDnp3Client(events);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      client->Connect(json{{"host", "10.78.0.2"}});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // Set whether or not Connect threw. If it returned normally, `error` would stay empty and fail
    // the comparison below.
    took = std::chrono::steady_clock::now() - t0;
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(error,
            "No answer from 10.78.0.2:20000 within 10 s. Check the address and port, and that the "
            "outstation accepts this PC as its master.");
  EXPECT_GE(took, 10s);
  std::lock_guard lock(mu);
  std::vector<std::string> links;
  for (const json& f : frames) {
    if (f.value("event", "") == "master_link") links.push_back(f["state"]);
  }
  EXPECT_EQ(links, (std::vector<std::string>{"connecting", "closed"}));
  // The last frame of any kind, so nothing may follow the closing link event.
  EXPECT_EQ(frames.back()["reason"], "Disconnected by you");
}

dnp3::HeaderInfo Header(uint8_t group, uint8_t variation, bool is_event = false) {
  dnp3::HeaderInfo h;
  h.group = group;
  h.variation = variation;
  h.is_event = is_event;
  h.name = dnp3::VariationName(group, variation);
  return h;
}

// A `time_ms` left at 0 stands for no time: the counter below is expected to come out with a null
// time.
dnp3::ObjectValue Value(uint16_t index, double value, uint8_t flags, uint64_t time_ms = 0) {
  dnp3::ObjectValue v;
  v.index = index;
  v.value = value;
  v.flags = flags;
  v.time_ms = time_ms;
  return v;
}

// All three fragments go through one handler, so a batch that was not emptied would show up as
// extra values in the next one.
TEST(MasterDnp3ClientTest, OneLineAndOneEventPerFragmentWithValues) {
  std::vector<json> frames;
  Dnp3Values values(Events([&](const json& f) { frames.push_back(f); }), "h:1");
  const std::vector<dnp3::ObjectValue> counter = {Value(3, 7, 0x01)};
  const std::vector<dnp3::ObjectValue> time = {Value(0, 0, 0, 1700000000000)};
  const std::vector<dnp3::ObjectValue> frozen = {Value(4, 9, 0x01, 1700000000123)};
  // The top two bits of a double-bit flag octet are the state, so flags and values agree: 0x01 >>
  // 6 is 0 and 0x81 >> 6 is 2.
  const std::vector<dnp3::ObjectValue> doubles = {Value(1, 0, 0x01), Value(2, 2, 0x81)};

  // Only a time object: no line, no event.
  values.BeginFragment({});
  values.Process(Header(50, 1), dnp3::ObjectKind::kTime, time);
  values.EndFragment({});
  EXPECT_TRUE(frames.empty());

  values.BeginFragment({});
  values.Process(Header(20, 1), dnp3::ObjectKind::kCounter, counter);
  values.EndFragment({});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["text"], "Response with 1 value");
  // The JSON library sorts object keys, which makes the whole text comparable. The value prints as
  // 7.0 because it stays a double, and quality 1 is the flag octet 0x01.
  EXPECT_EQ(frames[1].dump(),
            R"({"event":"master_values","values":[{"address":3,"cause":"integrity poll",)"
            R"("group":"counter","quality":1,"time_ms":null,"type":"Counter - 32-bit With Flag",)"
            R"("value":7.0}]})");

  frames.clear();
  values.BeginFragment({true, true, true});
  values.Process(Header(23, 5, true), dnp3::ObjectKind::kFrozenCounter, frozen);
  values.Process(Header(3, 2), dnp3::ObjectKind::kDoubleBinary, doubles);
  values.EndFragment({true, true, true});
  ASSERT_EQ(frames.size(), 2u);
  // One frozen counter and two double binaries from separate Process calls share one event, in the
  // order they arrived.
  EXPECT_EQ(frames[0]["text"], "Unsolicited response with 3 values");
  const json& records = frames[1]["values"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["group"], "frozen_counter");
  EXPECT_EQ(records[0]["time_ms"], 1700000000123);
  EXPECT_EQ(records[1]["group"], "double_binary");
  EXPECT_EQ(records[1]["value"], 0.0);  // in transit
  // The cause follows the fragment, not the header: the double binaries' header has `is_event`
  // false and they still count as unsolicited.
  for (const json& r : records) EXPECT_EQ(r["cause"], "unsolicited");
}

}  // namespace
}  // namespace tavrin_master
