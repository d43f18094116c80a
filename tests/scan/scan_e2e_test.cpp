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
#include "mms/client/scripted_server.h"
#include "tools/scan/service.h"
#include "tools/worker/worker.h"

namespace {

using namespace std::chrono_literals;

const std::string kNative = std::string(TRV_BIN_DIR) + "/native/";
const std::string kFeeder =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";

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

// A device that accepts the association and then holds the live worker past the search's
// identify time-out with nothing but slow answers, each within the worker's own 3 s limits:
// no answer to Identify (3 s) nor to the device list (3 s), the Conclude answered after 1.5 s
// and the release never confirmed (3 s). The two simulators after it are still identified,
// by a fresh worker.
TEST(ScanE2E, AHostileFirstDeviceLeavesTheRestIdentified) {
  if (!std::filesystem::exists(kNative + "tavrin_live") ||
      !std::filesystem::exists(kNative + "tavrin_ied")) {
    GTEST_SKIP() << "workers not built";
  }
  using mms::client::test::Peer;
  mms::client::test::ScriptedServer hostile([](Peer& peer, const mms::Pdu& pdu) {
    if (!std::holds_alternative<mms::ConcludeRequest>(pdu)) return;  // every request: silence
    std::this_thread::sleep_for(1500ms);
    peer.Send(mms::ConcludeResponse{});
    std::this_thread::sleep_for(6s);  // the release request waits unread
  });
  const int port = hostile.port();  // on 127.0.0.1
  std::vector<std::unique_ptr<ied_test::IedWorker>> ieds;
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    ieds.push_back(std::make_unique<ied_test::IedWorker>(kNative + "tavrin_ied"));
    ieds.back()->Ok("start", {{"cfg", kFeeder}, {"ip", ip}, {"port", port}});
  }

  std::atomic<int> spawned{0};
  tools::scan::Service search(kNative + "tavrin_live", nullptr, nullptr,
                              [&](const std::string& exe, tools::worker::EventCallback on_event) {
                                ++spawned;
                                return tools::worker::Spawn(exe, std::move(on_event));
                              });
  search.Start("127.0.0.1-3", port);
  for (int i = 0; i < 1200 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
  const pyjson::ObjectPtr status = search.Status();

  ASSERT_EQ(status->Find("state")->AsString(), "done") << pyjson::Compact(status);
  const auto& found = *status->Find("found")->AsList();
  ASSERT_EQ(found.size(), 3u) << pyjson::Compact(status);
  EXPECT_EQ(found[0].GetObject()->Find("ip")->AsString(), "127.0.0.1");
  EXPECT_EQ(pyjson::Compact(*found[0].GetObject()->Find("identified")), "false");
  EXPECT_EQ(found[0].GetObject()->Find("reason")->AsString(), "Native identify request timed out");
  for (size_t i = 1; i < 3; ++i) {
    const pyjson::Object& sim = *found[i].GetObject();
    EXPECT_EQ(pyjson::Compact(*sim.Find("identified")), "true") << pyjson::Compact(found[i]);
    EXPECT_EQ(sim.Find("model")->AsString(), "Simulated IED") << pyjson::Compact(found[i]);
  }
  // The worker that the hostile device held was ended at the time-out and replaced.
  EXPECT_EQ(spawned.load(), 2);
  for (auto& ied : ieds) ied->Ok("stop");
}

}  // namespace
