// Pages of a large device's points asked for at once over real connections, before the section
// was read whole: clients that read their answers and clients that send the request and never
// read. What the engine grows by is measured in a child process of this test, while another
// request is asked for again and again beside them.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peak.h"
#include "httpapi/listener.h"
#include "httpapi/test_client.h"
#include "snmpapi/area_testing.h"

namespace snmpapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AreaFixture;
using testing::PointsBody;

// A device of 10,000 points (about 1.5 MB of rows: one page, and a tenth of the largest
// device's whole reading), so that pages built two at a time under the sanitizers stay within
// the test's time.
constexpr size_t kPoints = 10000;
// The bound on the engine's growth while the requests run, in the shipped build: one whole
// reading, two pages being built and every page held for a client that does not read come to
// about 25 MB; eight whole readings and pages built at once to about 80 MB.
constexpr long kMaxGrowthMiB = 50;

std::string Request(uint16_t port, const std::string& target) {
  return "GET " + std::string(kPrefix) + target +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer token\r\nConnection: close\r\n\r\n";
}

int Status(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

struct Case {
  const char* name;
  int at_once;
  bool read;  // the clients read their answers; otherwise they never take a byte
};

TEST(SnmpPagesMemoryTest, PagesAskedForAtOnceBeforeTheSectionIsRead) {
  AreaFixture f;
  f.Devices({"empty"});
  ASSERT_EQ(f.Call("PUT", "/devices/snmp1/points", PointsBody(kPoints)).status, 200);
  const Case cases[] = {
      {"8 that read", 8, true},
      {"30 that never read", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A section the service has never read: the same settings as a new object.
    f.projects->Put(pyjson::Compact(pyjson::Value(f.projects->SNMP())));
    const auto began = Clock::now();
    base::testing::Outcome out = base::testing::InChild([&] {
      httpapi::Listener listener(f.server->AsHandler());
      listener.Start("127.0.0.1", 0);
      const uint16_t port = listener.port();
      std::vector<std::unique_ptr<httpapi::wire::Client>> connections;
      for (int i = 0; i < c.at_once; ++i) {
        connections.push_back(std::make_unique<httpapi::wire::Client>(port));
      }
      std::latch start(c.at_once + 1);
      std::atomic<int> answered{0}, good{0};
      std::vector<std::thread> clients;
      for (int i = 0; i < c.at_once; ++i) {
        clients.emplace_back([&, i] {
          httpapi::wire::Client& client = *connections[i];
          start.arrive_and_wait();
          client.Send(Request(port, "/devices/snmp1/points"));
          if (c.read) {
            const std::string answer = client.ReadAll(150s);
            if (Status(answer) == 200 && answer.size() > 1'000'000) ++good;
          } else {
            // The answer has begun to come: it was built and handed over.
            pollfd p{client.fd(), POLLIN, 0};
            if (poll(&p, 1, 150000) == 1) ++good;
          }
          ++answered;
        });
      }
      // Another request, asked for again and again while the pages are built.
      start.arrive_and_wait();
      Clock::duration slowest{};
      int probes = 0, probes_good = 0;
      while (answered < c.at_once) {
        const auto began = Clock::now();
        httpapi::wire::Client probe(port);
        probe.Send(Request(port, "/requests"));
        if (Status(probe.ReadAll(30s)) == 200) ++probes_good;
        ++probes;
        slowest = std::max(slowest, Clock::now() - began);
        std::this_thread::sleep_for(100ms);
      }
      for (auto& t : clients) t.join();
      connections.clear();
      listener.Shutdown();
      std::fprintf(stderr, "%s: %d of %d answered, %d of %d other requests, the slowest %.3f s\n",
                   c.name, good.load(), c.at_once, probes_good, probes,
                   std::chrono::duration<double>(slowest).count());
      if (good != c.at_once) return 's';
      if (probes_good != probes) return 'o';
      // Generous for a sanitizer build on a busy machine: the other request never waits for
      // the pages.
      return slowest < 5s ? 'a' : 'w';
    });
    std::fprintf(stderr, "%s: grew %ld MiB in %.1f s\n", c.name, out.grown_mib,
                 std::chrono::duration<double>(Clock::now() - began).count());
    EXPECT_EQ(out.how, 'a');
    EXPECT_GE(out.grown_mib, 0);
    EXPECT_LE(out.grown_mib, kMaxGrowthMiB * base::testing::kHeapFactor);
  }
}

}  // namespace
}  // namespace snmpapi
