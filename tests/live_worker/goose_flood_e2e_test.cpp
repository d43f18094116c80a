// The GOOSE listener behind the engine's worker channel while one watched stream floods: three
// senders of 20,000 frames a second on one control block (two devices sharing a gocbRef, a
// replay at full speed), each frame a new stNum with 200 members, for 15 s, and an engine side
// that takes a millisecond for each change it is told of. The engine's memory stays within
// 300 MB of where it started, its inbox drops nothing, and the newest state (repeated after
// the flood, as a publisher repeats its frames) arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goose/frame.h"
#include "native/worker.h"
#include "netio/udp.h"
#include "pyjson/value.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLiveProgram = std::string(TRV_BIN_DIR) + "/native/tavrin_live";
constexpr const char* kRef = "IED1LD0/LLN0$GO$gcbFlood";
constexpr int kSenders = 3;
constexpr int kRate = 20000;  // frames a second, each sender
constexpr int kMembers = 200;
constexpr auto kFlood = 15s;
constexpr uint32_t kLastSt = 4'000'000;

// This process's resident size in bytes.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<uint8_t> Encoded(uint32_t st, uint32_t sq = 0) {
  goose::Frame f;
  f.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  f.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  f.app_id = 0x1001;
  f.pdu.gocb_ref = kRef;
  f.pdu.time_allowed_to_live_ms = 10000;
  f.pdu.dat_set = "IED1LD0/LLN0$DS1";
  f.pdu.st_num = st;
  f.pdu.sq_num = sq;
  f.pdu.conf_rev = 1;
  for (int m = 0; m < kMembers; ++m) f.pdu.all_data.push_back(mms::Value::Integer(st + m));
  return goose::EncodeFrame(f);
}

TEST(GooseFloodE2E, OneWatchedStreamStaysBoundedAndShowsTheNewestState) {
  if (!std::filesystem::exists(kLiveProgram)) GTEST_SKIP() << "tavrin_live not built";
  std::mutex mu;
  std::condition_variable cv;
  int64_t last_st = -1, last_first_value = -1, changes = 0, events = 0;
  auto worker = native::Worker::Start(kLiveProgram, [&](const pyjson::ObjectPtr& e) {
    const pyjson::Value* name = e->Find("event");
    if (!name || !name->IsString() || name->AsString() != "goose_rx") return;
    std::this_thread::sleep_for(1ms);  // the engine's fold and routing of one change
    const pyjson::Value* st = e->Find("st_num");
    const pyjson::Value* values = e->Find("values");
    const pyjson::Value* merged = e->Find("merged");
    std::lock_guard lock(mu);
    ++events;
    changes += 1 + (merged && merged->IsInt() ? merged->AsInt() : 0);
    if (st && st->IsInt()) last_st = st->AsInt();
    if (values && values->IsList() && !values->AsList()->empty()) {
      last_first_value = (*values->AsList())[0].AsInt();
    }
    cv.notify_all();
  });
  auto subscription = pyjson::NewObject();
  subscription->Set("key", "flood")
      .Set("gocb_ref", kRef)
      .Set("mac", "01-0C-CD-01-00-01")
      .Set("app_id", 0x1001);
  auto start = pyjson::NewObject();
  start->Set("subscriptions", pyjson::NewList({pyjson::Value(subscription)}));
  const std::optional<pyjson::Value> reply = worker->Request("goose_start", 30s, start);
  ASSERT_TRUE(reply && reply->IsObject());
  const auto port = static_cast<uint16_t>(reply->AsObject()->Find("inbox_port")->AsInt());
  const netio::Endpoint inbox = netio::ParseEndpoint("127.0.0.1", port);

  // Each sender cycles through frames of its own stNums, so every frame is a change.
  constexpr int kCycle = 500;
  std::vector<std::vector<std::vector<uint8_t>>> frames(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kCycle; ++i) {
      frames[s].push_back(Encoded(static_cast<uint32_t>(s * 1'000'000 + i + 1)));
    }
  }
  const int64_t before = ResidentBytes();
  std::atomic<int64_t> peak{before};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      int64_t now = ResidentBytes();
      for (int64_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::atomic<int64_t> sent{0};
  const uint8_t origin[] = {0};
  const auto began = Clock::now();
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        netio::UdpSocket socket = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
        size_t next = 0;
        for (int ms = 0; Clock::now() < began + kFlood; ++ms) {
          std::this_thread::sleep_until(began + std::chrono::milliseconds(ms));
          for (int k = 0; k < kRate / 1000; ++k) {
            if (socket.SendTo(origin, frames[s][next++ % kCycle], inbox)) sent.fetch_add(1);
          }
        }
      });
    }
  }
  // The flood is over; the newest state follows and is repeated as a publisher does, since the
  // inbox's socket may still be full of the flood and drop a datagram.
  netio::UdpSocket socket = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  const auto last_sent = Clock::now();
  bool shown = false;
  for (uint32_t sq = 0; !shown && Clock::now() < last_sent + 60s; ++sq) {
    socket.SendTo(origin, Encoded(kLastSt, sq), inbox);
    std::unique_lock lock(mu);
    shown = cv.wait_for(lock, 20ms, [&] { return last_st == kLastSt; });
  }
  const double shown_after = std::chrono::duration<double>(Clock::now() - last_sent).count();
  flooding = false;
  sampler.join();
  const int64_t grown = peak - before;
  std::printf(
      "sent %lld frames; %lld goose_rx events for %lld changes; engine grew %.1f MB; "
      "newest state after %.2f s; %llu events dropped\n",
      static_cast<long long>(sent.load()), static_cast<long long>(events),
      static_cast<long long>(changes), grown / 1e6, shown_after,
      static_cast<unsigned long long>(worker->DroppedEvents()));

  EXPECT_TRUE(shown) << "the newest stNum never arrived";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last_first_value, kLastSt) << "the newest values come with the newest stNum";
    // A few events per 100 ms at most: one per gap and one per supervision tick.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_LE(events, static_cast<int64_t>(seconds * (20 + 4)) + 4);
  }
  EXPECT_LT(grown, 300'000'000) << "bytes";
  EXPECT_EQ(worker->DroppedEvents(), 0u) << "the merged events keep the inbox far below its bound";
  worker->Close();
}

}  // namespace
