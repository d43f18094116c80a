#include "native/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "native/frame.h"

namespace native {
namespace {

using namespace std::chrono_literals;

// Frames one after another, as a worker's output holds them.
class Frames final : public Reader {
 public:
  void Add(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) text_ += static_cast<char>(n >> (8 * i));
    text_ += body;
  }
  size_t Read(char* out, size_t n) override {
    const size_t take = std::min(n, text_.size() - at_);
    text_.copy(out, take, at_);
    at_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// A JSON list text of exactly `octets` octets.
std::string ListOf(size_t octets) { return "[\"" + std::string(octets - 4, 'x') + "\"]"; }

// The text Take refuses octets with, or "taken".
std::string Refusal(DeviceBudget& budget, size_t octets) {
  try {
    budget.Take(octets);
    return "taken";
  } catch (const DeviceBudgetError& e) {
    return e.what();
  }
}

TEST(DeviceBudget, SharesTakeFromTheEngineAndLeasesGiveBack) {
  auto engine = DeviceBudget::New(1000, 0ms);
  auto a = engine->Share(600);
  auto b = engine->Share(600);
  Lease first = a->Take(500);
  EXPECT_EQ(a->Held(), 500u);
  EXPECT_EQ(engine->Held(), 500u);
  // Past the device's own share, then past what the engine has left.
  EXPECT_FALSE(a->TryTake(101));
  EXPECT_EQ(Refusal(*a, 101),
            "the replies devices are sending at once fill this device's share of the engine's "
            "budget (600 of 1000 octets): this device's reply of 101 octets found no room "
            "within 0 s");
  Lease second = b->Take(500);
  EXPECT_EQ(Refusal(*b, 1),
            "the replies devices are sending at once fill the engine's budget for all devices "
            "(1000 octets): this device's reply of 1 octets found no room within 0 s");
  // A refusal by the engine leaves the share as it was.
  EXPECT_EQ(b->Held(), 500u);
  EXPECT_EQ(engine->Held(), 1000u);
  // More than the whole budget is refused at once, whatever the wait.
  EXPECT_THROW(DeviceBudget::New(1000, 60s)->Take(1001), DeviceBudgetError);

  // Moved, joined and reset leases give back exactly once.
  Lease moved = std::move(first);
  EXPECT_EQ(engine->Held(), 1000u);
  Lease more = a->TryTake(0);
  EXPECT_FALSE(more);
  second.Reset();
  more = a->TryTake(100);
  moved.Join(std::move(more));
  EXPECT_EQ(moved.octets(), 600u);
  EXPECT_EQ(more.octets(), 0u);
  EXPECT_EQ(a->Held(), 600u);
  moved = Lease();
  EXPECT_EQ(a->Held(), 0u);
  EXPECT_EQ(b->Held(), 0u);
  EXPECT_EQ(engine->Held(), 0u);
}

// A refusal names the limit that was met: a take larger than a limit by that limit (a share's
// or the engine's); one that found the room in transit taken by others by that, with its own
// size and the wait; what is kept by the limit of what is kept, whose room others keep.
TEST(DeviceBudget, RefusalsNameTheLimitThatWasMet) {
  struct Row {
    std::shared_ptr<DeviceBudget> engine;
    size_t held;  // taken from the engine by another share first
    size_t octets;
    std::string text;
  };
  const std::string share_larger =
      "the device's model is larger than one device's share of the engine's budget may hold "
      "(more than 600 of 1000 octets)";
  const std::string kept_all =
      "the points the devices have beyond their SCDs are more than the engine keeps of all "
      "devices (more than 1000 octets)";
  const std::string kept_share =
      "the points the device has beyond its SCD are more than the engine keeps of one device "
      "(more than 600 of 1000 octets)";
  const std::vector<Row> rows = {
      {DeviceBudget::New(1000, 10ms), 0, 601, share_larger},
      {DeviceBudget::New(500, 10ms), 0, 501,
       "the device's model is larger than the engine's budget for all devices may hold at once "
       "(more than 500 octets)"},
      {DeviceBudget::New(1000, 10ms), 500, 501,
       "the replies devices are sending at once fill the engine's budget for all devices (1000 "
       "octets): this device's reply of 501 octets found no room within 0.01 s"},
      {DeviceBudget::New(1000, 10ms), 500, 500, "taken"},
      {DeviceBudget::Kept(1000), 0, 601, kept_share},
      {DeviceBudget::Kept(500), 0, 501,
       "the points the devices have beyond their SCDs are more than the engine keeps of all "
       "devices (more than 500 octets)"},
      {DeviceBudget::Kept(1000), 500, 501, kept_all},
      {DeviceBudget::Kept(1000), 500, 500, "taken"},
  };
  for (const Row& row : rows) {
    Lease other = row.engine->Share(1000)->Take(row.held);
    EXPECT_EQ(Refusal(*row.engine->Share(600), row.octets), row.text)
        << row.engine->Total() << " " << row.held << " " << row.octets;
    EXPECT_EQ(row.engine->Held(), row.held);
  }
  // What is kept never waits for room.
  auto kept = DeviceBudget::Kept(1000);
  Lease all = kept->Take(1000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Refusal(*kept, 1), kept_all);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DeviceBudget, ATakeWaitsForRoomThatAnotherHolderGivesBack) {
  auto engine = DeviceBudget::New(1000, 20s);
  Lease held = engine->Share(1000)->Take(900);
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held.Reset();
  });
  const auto start = std::chrono::steady_clock::now();
  Lease taken = engine->Share(1000)->Take(800);
  giver.join();
  EXPECT_EQ(taken.octets(), 800u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(engine->Held(), 800u);
}

// What ReadFrame takes of a budget: nothing for a small frame, a large frame's length until its
// lease ends, and for a refused frame nothing at all, the stream left at the next frame.
TEST(DeviceBudget, FramesTakeTheirLengthBeforeTheirBodyIsRead) {
  auto engine = DeviceBudget::New(3 * kFreeFrameOctets, 0ms);
  auto share = engine->Share(2 * kFreeFrameOctets);
  Frames frames;
  const std::string small = ListOf(kFreeFrameOctets);
  const std::string large = ListOf(kFreeFrameOctets + 1);
  const std::string too_large = ListOf(2 * kFreeFrameOctets + 1);
  for (const std::string* body : {&small, &large, &too_large, &large, &large}) frames.Add(*body);

  Lease lease;
  EXPECT_TRUE(ReadFrame(frames, share.get(), lease).IsList());
  EXPECT_EQ(lease.octets(), 0u);
  EXPECT_TRUE(ReadFrame(frames, share.get(), lease).IsList());
  EXPECT_EQ(lease.octets(), large.size());
  EXPECT_EQ(engine->Held(), large.size());
  Lease kept = std::move(lease);
  EXPECT_THROW(ReadFrame(frames, share.get(), lease), DeviceBudgetError);
  EXPECT_EQ(lease.octets(), 0u);
  EXPECT_EQ(engine->Held(), large.size());
  // The next frame reads whole; a lease passed in again is given back first.
  EXPECT_TRUE(ReadFrame(frames, share.get(), kept).IsList());
  EXPECT_EQ(engine->Held(), large.size());
  // Without a budget nothing is taken.
  EXPECT_TRUE(ReadFrame(frames, nullptr, lease).IsList());
  EXPECT_EQ(lease.octets(), 0u);
  kept.Reset();
  EXPECT_EQ(engine->Held(), 0u);
}

}  // namespace
}  // namespace native
