// The IED search as a user runs it: tavrin_ied serves a model on 127.50.0.9, a plain listener
// that accepts and closes sits on 127.50.0.7 with the same port, and the search over
// 127.50.0.7-9 finds both, identifies the simulator through tavrin_live and names the other's
// failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "../support/ied_worker.h"
#include "tools/scan/service.h"

namespace {

using namespace std::chrono_literals;

const std::string kNative = std::string(TRV_BIN_DIR) + "/native/";

TEST(ScanE2E, IdentifiesTheSimulatorAndNamesOtherListeners) {
  if (!std::filesystem::exists(kNative + "tavrin_live") ||
      !std::filesystem::exists(kNative + "tavrin_ied")) {
    GTEST_SKIP() << "workers not built";
  }
  ied_test::IedWorker ied(kNative + "tavrin_ied");
  const auto started = ied.Ok(
      "start", {{"cfg", std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg"},
                {"ip", "127.50.0.9"},
                {"port", 0}});
  const int port = started.at("port").get<int>();

  // A listener that accepts and closes every connection at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.50.0.7", &a.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });

  tools::scan::Service search(kNative + "tavrin_live", nullptr);
  search.Start("127.50.0.7-9", port);
  for (int i = 0; i < 600 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
  const pyjson::ObjectPtr status = search.Status();
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  closer.join();

  ASSERT_EQ(status->Find("state")->AsString(), "done") << pyjson::Compact(status);
  const auto& found = *status->Find("found")->AsList();
  ASSERT_EQ(found.size(), 2u) << pyjson::Compact(status);
  const pyjson::Object& other = *found[0].GetObject();
  const pyjson::Object& sim = *found[1].GetObject();
  EXPECT_EQ(other.Find("ip")->AsString(), "127.50.0.7");
  EXPECT_EQ(pyjson::Compact(*other.Find("identified")), "false");
  EXPECT_EQ(other.Find("reason")->AsString().rfind("no IEC 61850 association (MMS error ", 0), 0u)
      << pyjson::Compact(found[0]);
  EXPECT_EQ(sim.Find("ip")->AsString(), "127.50.0.9");
  EXPECT_EQ(pyjson::Compact(*sim.Find("identified")), "true") << pyjson::Compact(found[1]);
  EXPECT_EQ(sim.Find("vendor")->AsString(), "Trevalinor");
  EXPECT_EQ(sim.Find("model")->AsString(), "Simulated IED");
  EXPECT_EQ(pyjson::Compact(*sim.Find("devices")), R"(["F1CTRL","Prot_A"])");
  EXPECT_EQ(status->Find("message")->AsString(),
            "Done. 2 address(es) answer on port " + std::to_string(port) +
                ", 1 identified as IEC 61850.");
  ied.Ok("stop");
}

}  // namespace
