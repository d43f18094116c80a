// The TCP channels against peers that misbehave: one that floods link requests and never
// reads what they earn, and one that connects and never answers the link. A manual clock
// drives the link time-outs.
#include "dnp3/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/link.h"
#include "dnp3/manager.h"
#include "dnp3/master.h"
#include "dnp3/outstation.h"
#include "dnp3/testing/recorders.h"
#include "dnp3/testing/scripted_peer.h"
#include "netio/handle_set.h"
#include "netio/socket.h"

namespace dnp3 {
namespace {

using namespace std::chrono_literals;
using testing::AcceptingHandler;
using testing::ScriptedPeer;
using testing::ValueLog;

constexpr uint16_t kOutstation = 10;
constexpr uint16_t kMaster = 1;
constexpr size_t kBound = 64 * 1024;

class Log {
 public:
  LogHandler handler() {
    return [this](LogLevel, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(text);
    };
  }
  bool Contains(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = 10s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// 4 KB of REQUEST_LINK_STATUS frames, each of which earns a LINK_STATUS answer.
std::vector<uint8_t> LinkStatusRequests(bool from_master) {
  const LinkHeader header{
      LinkControl(from_master, true, false, false, LinkFunction::kRequestLinkStatus),
      from_master ? kOutstation : kMaster, from_master ? kMaster : kOutstation};
  const std::vector<uint8_t> frame = EncodeLinkFrame(header);
  std::vector<uint8_t> block;
  while (block.size() + frame.size() <= 4096) block.insert(block.end(), frame.begin(), frame.end());
  return block;
}

enum class Flood { kStuck, kClosed, kTooMuch };

// Sends requests without reading until the other end stops taking them (nothing taken for
// 500 ms while `over_bound` holds: a slow machine alone does not count), closes, or has taken
// far more than it should hold.
Flood FloodUntilStuck(netio::TcpSocket& socket, const std::vector<uint8_t>& block,
                      const std::function<bool()>& over_bound) {
  size_t at = 0;
  uint64_t sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < (256u << 20)) {
    const ssize_t n = socket.Write(std::span(block).subspan(at));
    if (n < 0) return Flood::kClosed;
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      at = (at + static_cast<size_t>(n)) % block.size();
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - last_progress > 500ms && over_bound()) {
      return Flood::kStuck;
    }
    if (std::chrono::steady_clock::now() - last_progress > 60s) return Flood::kStuck;
    std::this_thread::sleep_for(1ms);
  }
  return Flood::kTooMuch;
}

// A small receive buffer that this peer never empties.
void NeverRead(netio::TcpSocket& socket) {
  const int size = 4096;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// One side of a link under test: the channel and how a flooding peer reaches it.
struct Side {
  std::string name;
  bool peer_is_master;  // the flooder plays the master (against our outstation) or the outstation
};

TEST(Dnp3Channel, AFloodThatIsNeverReadStaysBoundedAndCostsTheConnection) {
  for (const Side& side : {Side{"outstation", true}, Side{"master", false}}) {
    SCOPED_TRACE(side.name);
    ManualClock clock;
    Log log;
    Manager manager(log.handler(), &clock);
    std::function<ChannelStatistics()> statistics;
    std::function<netio::TcpSocket()> next_peer;
    std::shared_ptr<TcpServerChannel> server;
    std::shared_ptr<TcpClientChannel> client;
    std::shared_ptr<Outstation> outstation;
    std::shared_ptr<Master> master;
    netio::TcpListener listener;
    if (side.peer_is_master) {
      TcpServerConfig config;
      config.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
      server = manager.AddTcpServer(config, nullptr);
      outstation = server->AddOutstation(OutstationConfig{}, std::make_shared<AcceptingHandler>());
      outstation->Enable();
      statistics = [&] { return server->statistics(); };
      next_peer = [&] { return netio::TcpSocket::Connect(server->local(), 5000ms); };
    } else {
      listener = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
      TcpClientConfig config;
      config.remote = listener.local();
      client = manager.AddTcpClient(config, nullptr);
      master = client->AddMaster(MasterConfig{}, std::make_shared<ValueLog>());
      master->Enable();
      statistics = [&] { return client->statistics(); };
      next_peer = [&] {
        std::optional<netio::TcpSocket> accepted;
        EXPECT_TRUE(WaitUntil([&] { return (accepted = listener.Accept()).has_value(); }));
        return accepted ? std::move(*accepted) : netio::TcpSocket();
      };
    }
    const std::vector<uint8_t> block = LinkStatusRequests(side.peer_is_master);

    netio::TcpSocket flooder = next_peer();
    ASSERT_TRUE(flooder.is_open());
    NeverRead(flooder);
    // The channel stops reading once its output is over the bound ...
    EXPECT_EQ(FloodUntilStuck(flooder, block, [&] { return statistics().output_peak > kBound; }),
              Flood::kStuck);
    const ChannelStatistics stuck = statistics();
    EXPECT_GT(stuck.output_peak, kBound);
    EXPECT_LE(stuck.output_peak, kBound + 16 * 1024);
    EXPECT_EQ(stuck.unread_closes, 0u);
    // ... and closes the connection when the peer has taken none of it for the link time-out,
    // giving the buffer back.
    clock.Advance(1001);
    manager.Wake();
    ASSERT_TRUE(WaitUntil([&] { return statistics().unread_closes == 1; }));
    // (A master's channel connects again at once and sends its start-up requests there.)
    EXPECT_LT(statistics().output_capacity, 4096u);
    EXPECT_TRUE(log.Contains("bytes of output left unread for 1000 ms"));

    // A shutdown (the master's disconnect) ends at once, even while a peer floods.
    netio::TcpSocket second = next_peer();
    ASSERT_TRUE(second.is_open());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      size_t at = 0;
      while (!stop) {
        const ssize_t n = second.Write(std::span(block).subspan(at));
        if (n < 0) break;
        at = (at + static_cast<size_t>(n)) % block.size();
      }
    });
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    manager.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    stop = true;
    flood.join();
  }
}

// An outstation whose connection never answers the link: the keep-alive finds it dead after the
// link time-out, and the real master, refused while it was open, gets in next.
TEST(Dnp3Channel, AnUnansweredKeepAliveClosesTheConnection) {
  ManualClock clock;
  Log log;
  Manager manager(log.handler(), &clock);
  TcpServerConfig config;
  config.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
  auto server = manager.AddTcpServer(config, nullptr);
  OutstationConfig stack;
  stack.allow_unsolicited = false;
  auto outstation = server->AddOutstation(stack, std::make_shared<AcceptingHandler>());
  outstation->Enable();

  const netio::Endpoint silent_from = netio::ParseEndpoint("127.0.0.20", 0);
  ScriptedPeer silent =
      ScriptedPeer::Connect(server->local(), true, kMaster, kOutstation, &silent_from);
  ASSERT_TRUE(WaitUntil([&] { return server->peer().has_value(); }));
  ScriptedPeer refused = ScriptedPeer::Connect(server->local(), true, kMaster, kOutstation);
  EXPECT_TRUE(refused.WaitClosed());

  clock.Advance(stack.keep_alive_ms);
  manager.Wake();
  auto keep_alive = silent.NextServiceFrame();
  ASSERT_TRUE(keep_alive.has_value());
  EXPECT_EQ(keep_alive->header.function(), static_cast<uint8_t>(LinkFunction::kRequestLinkStatus));
  EXPECT_TRUE(keep_alive->header.primary());
  EXPECT_FALSE(silent.WaitClosed(300ms));  // still within the link time-out

  clock.Advance(stack.link_timeout_ms);
  manager.Wake();
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(log.Contains("no answer to the keep-alive within 1000 ms: connection closed"));

  ScriptedPeer real = ScriptedPeer::Connect(server->local(), true, kMaster, kOutstation);
  AppHeader read;
  read.function = FunctionCode::kRead;
  read.seq = 3;
  real.Send(read);
  auto response = real.NextFragment();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(testing::Decode(*response).header.seq, 3);
  manager.Shutdown();
}

}  // namespace
}  // namespace dnp3
