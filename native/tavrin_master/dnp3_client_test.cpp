// The DNP3 client's connect wait against a host that never answers. Everything else runs against
// the real gateway worker in tests/scada.
#include "tavrin_master/dnp3_client.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace";
      return;
    }
    if (std::system("ip link set lo up && ip link add trvbr1 type bridge && "
                    "ip addr add 10.78.0.1/24 dev trvbr1 && ip link set trvbr1 up") != 0) {
      skip = "cannot set up a bridge";
      return;
    }
    Events events([&](const json& frame) {
      std::lock_guard lock(mu);
      frames.push_back(frame);
    });
    auto client = MakeDnp3Client(events);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      client->Connect(json{{"host", "10.78.0.2"}});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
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
  EXPECT_EQ(frames.back()["reason"], "Disconnected by you");
}

}  // namespace
}  // namespace tavrin_master
