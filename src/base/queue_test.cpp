#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, CloseRefusesPushesAndDrainsWhatIsLeft) {
  Queue<int> q;
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.TryPush(2));
  q.Close();
  q.Close();  // idempotent
  EXPECT_FALSE(q.Push(3));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Drained());
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.PopFor(1h), 2);
  EXPECT_TRUE(q.Drained());
  // Closed and empty: no wait, even with a long deadline.
  EXPECT_EQ(q.PopFor(1h), std::nullopt);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(QueueTest, KeepPushesModeQueuesAfterCloseWithoutWaiting) {
  Queue<int> q(1, AfterClose::kKeepPushes);
  EXPECT_TRUE(q.Push(1));
  EXPECT_FALSE(q.TryPush(2));  // full while open
  q.Close();
  EXPECT_TRUE(q.Push(3));  // full, but closed: no wait for room
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(q.Push(5));
  EXPECT_EQ(q.TryPop(), 5);
}

TEST(QueueTest, PopForTimesOutOnAnOpenEmptyQueue) {
  Queue<int> q;
  EXPECT_EQ(q.TryPop(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PopFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(q.Closed());
}

TEST(QueueTest, BoundedQueueMakesPushWaitForRoom) {
  Queue<int> q(1);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  std::atomic<bool> pushed = false;
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, CloseWakesBlockedPushAndPop) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  Queue<int> empty;
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2)); });
  std::thread popper([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  pusher.join();
  popper.join();
  EXPECT_EQ(full.Size(), 1u);
}

TEST(QueueTest, StopTokenEndsWaits) {
  Queue<int> empty;
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  std::optional<int> popped = 7;
  bool pushed = true;
  std::jthread popper([&](std::stop_token st) { popped = empty.Pop(st); });
  std::jthread pusher([&](std::stop_token st) { pushed = full.Push(2, st); });
  std::jthread deadline_popper(
      [&](std::stop_token st) { EXPECT_EQ(empty.PopFor(1h, st), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  popper.request_stop();
  pusher.request_stop();
  deadline_popper.request_stop();
  popper.join();
  pusher.join();
  deadline_popper.join();
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(empty.Closed());
}

// Several producers and consumers on a small bounded queue: every item arrives exactly once,
// each producer's items in the order it pushed them, and closing ends every consumer.
TEST(QueueTest, ProducersAndConsumersWithClose) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kItems = 2000;
  Queue<std::pair<int, int>> q(8);
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto item = q.Pop()) got[c].push_back(*item);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Push({p, i}));
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();

  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kItems, 0));
  for (const auto& list : got) {
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : list) {
      EXPECT_GT(i, last[p]) << "producer " << p << " reordered";
      last[p] = i;
      ++seen[p][i];
    }
  }
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], 1) << p << "/" << i;
  }
  EXPECT_TRUE(q.Drained());
}

TEST(QueueTest, HoldsMoveOnlyValues) {
  Queue<std::unique_ptr<int>> q;
  ASSERT_TRUE(q.Push(std::make_unique<int>(5)));
  auto v = q.Pop();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

}  // namespace
}  // namespace base
