#include "tavrin_goose/uplink.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin_goose {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 20s;  // generous: the machine may be loaded

// Everything the port reports, with waits on it.
class Reports {
 public:
  void State(const std::string& state, const std::string& message) {
    std::lock_guard lock(mu_);
    states_.push_back(state + ": " + message);
    cv_.notify_all();
  }
  void Frame(Bytes frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }
  bool WaitStates(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return states_.size() >= n; });
  }
  bool WaitFrames(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return frames_.size() >= n; });
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<Bytes> frames_;
};

// A device whose incoming frames, sends and failures the test controls.
class FakeDevice final : public Device {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> incoming;
    std::vector<Bytes> sent;
    int fail_sends = 0;  // the next n sends fail
    bool fail_receive = false;
    int opened = 0;
    int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Shared() { ::close(event); }
    void Incoming(Bytes frame) {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(frame));
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(event, &one, sizeof one);
    }
    size_t Sent() {
      std::lock_guard lock(mu);
      return sent.size();
    }
    bool WaitSent(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kWait, [&] { return sent.size() >= n; });
    }
  };
  explicit FakeDevice(Shared& s) : s_(s) {}
  int fd() override { return s_.event; }
  bool Next(Bytes& frame) override {
    std::lock_guard lock(s_.mu);
    if (s_.fail_receive) throw std::runtime_error("adapter stopped delivering frames: gone");
    if (s_.incoming.empty()) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(s_.event, &count, sizeof count);
      return false;
    }
    frame = std::move(s_.incoming.front());
    s_.incoming.pop_front();
    return true;
  }
  void Send(std::span<const uint8_t> frame) override {
    std::lock_guard lock(s_.mu);
    if (s_.fail_sends > 0) {
      --s_.fail_sends;
      throw std::runtime_error("send failed: no buffer space");
    }
    s_.sent.emplace_back(frame.begin(), frame.end());
    s_.cv.notify_all();
  }

 private:
  Shared& s_;
};

std::unique_ptr<Uplink> StartPort(Reports& reports, Opener open,
                                  std::chrono::milliseconds retry = 10ms) {
  return Uplink::Start(
      "{00000000-0000-0000-0000-000000000000}", std::move(open),
      [&reports](Bytes frame) { reports.Frame(std::move(frame)); },
      [&reports](const std::string& s, const std::string& m) { reports.State(s, m); },
      goose::SystemClock(), retry);
}

TEST(Uplink, ReportsOpeningFailuresRetriesAndPumpsBothWays) {
  Reports reports;
  FakeDevice::Shared device;
  int attempts = 0;
  auto port = StartPort(reports, [&](const std::string&) -> std::unique_ptr<Device> {
    ++attempts;
    if (attempts == 1)
      throw NotInstalledError("libpcap is not installed, so GOOSE cannot reach the network");
    if (attempts == 2) throw std::runtime_error("could not open the adapter for GOOSE: down");
    return std::make_unique<FakeDevice>(device);
  });
  ASSERT_TRUE(reports.WaitStates(3));
  EXPECT_EQ(reports.states(),
            (std::vector<std::string>{
                "needs_npcap: libpcap is not installed, so GOOSE cannot reach the network",
                "error: could not open the adapter for GOOSE: down", "open: "}));
  ASSERT_TRUE(port->OpenSince());

  device.Incoming({1, 2, 3});
  ASSERT_TRUE(reports.WaitFrames(1));

  EXPECT_FALSE(port->Send({9})) << "sending is not allowed yet";
  port->AllowSend(true);
  EXPECT_TRUE(port->Send({7, 7}));
  ASSERT_TRUE(device.WaitSent(1));

  port->Close();
  EXPECT_FALSE(port->OpenSince());
  EXPECT_FALSE(port->Send({1}));
  EXPECT_EQ(reports.states().size(), 3u) << "a requested close reports nothing";
}

TEST(Uplink, RefusesTheFrameBeyondTheQueueAndDropsQueuedFramesOnceDisallowed) {
  Reports reports;
  FakeDevice::Shared device;
  std::mutex gate;
  gate.lock();  // the opener waits until the queue is full
  auto port = StartPort(reports, [&](const std::string&) -> std::unique_ptr<Device> {
    std::lock_guard open(gate);
    return std::make_unique<FakeDevice>(device);
  });
  port->AllowSend(true);
  for (size_t k = 0; k < Uplink::kQueueSize; ++k) ASSERT_TRUE(port->Send({1})) << k;
  EXPECT_FALSE(port->Send({1})) << "the 1025th frame";
  port->AllowSend(false);
  gate.unlock();
  ASSERT_TRUE(reports.WaitStates(1));
  for (int k = 0; k < 20000 && port->Queued() > 0; ++k) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(port->Queued(), 0u);
  port->AllowSend(true);
  EXPECT_TRUE(port->Send({2}));
  ASSERT_TRUE(device.WaitSent(1));
  port->Close();
  EXPECT_EQ(device.Sent(), 1u) << "frames queued before sending was disallowed are dropped";
}

TEST(Uplink, OneFailedSendIsReportedOnceAndTheAdapterIsReopened) {
  Reports reports;
  FakeDevice::Shared device;
  device.fail_sends = 3;
  int opened = 0;
  auto port = StartPort(reports, [&](const std::string&) -> std::unique_ptr<Device> {
    ++opened;
    return std::make_unique<FakeDevice>(device);
  });
  ASSERT_TRUE(reports.WaitStates(1));
  port->AllowSend(true);
  // The first failure ends the pump; the frames of a closed adapter go on after reopening.
  ASSERT_TRUE(port->Send({1}));
  ASSERT_TRUE(reports.WaitStates(3));
  EXPECT_EQ(reports.states()[1], "send_failed: send failed: no buffer space");
  EXPECT_EQ(reports.states()[2], "open: ");
  // Every opening starts afresh, so a later failure is reported again.
  ASSERT_TRUE(port->Send({2}));
  ASSERT_TRUE(reports.WaitStates(5));
  EXPECT_EQ(reports.states()[3], "send_failed: send failed: no buffer space");
  ASSERT_TRUE(port->Send({3}));
  ASSERT_TRUE(reports.WaitStates(7));
  ASSERT_TRUE(port->Send({4}));
  ASSERT_TRUE(device.WaitSent(1));
  port->Close();
  EXPECT_EQ(opened, 4);
}

TEST(Uplink, ALostAdapterIsReportedAndReopened) {
  Reports reports;
  FakeDevice::Shared device;
  auto port = StartPort(reports, [&](const std::string&) -> std::unique_ptr<Device> {
    std::lock_guard lock(device.mu);
    ++device.opened;
    device.fail_receive = device.opened == 1;
    return std::make_unique<FakeDevice>(device);
  });
  device.Incoming({1});
  ASSERT_TRUE(reports.WaitStates(3));
  EXPECT_EQ(reports.states(),
            (std::vector<std::string>{"open: ", "lost: adapter stopped delivering frames: gone",
                                      "open: "}));
  port->Close();
}

TEST(Uplink, CloseDuringTheRetryWaitReturnsAtOnce) {
  Reports reports;
  auto port = StartPort(
      reports,
      [](const std::string&) -> std::unique_ptr<Device> {
        throw std::runtime_error("could not open the adapter for GOOSE: no Ethernet adapter");
      },
      std::chrono::hours(1));
  ASSERT_TRUE(reports.WaitStates(1));
  port->Close();  // would wait an hour if the retry wait ignored the stop
  EXPECT_EQ(reports.states().size(), 1u);
}

}  // namespace
}  // namespace tavrin_goose
