// tavrin_probe against the IED simulator worker serving a fixture model: the self-test's read of
// a measurement, browsing, and a report block's reports. Skips when the worker is not built.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../shell/program.h"
#include "tavrin_xsd/test_child.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";

// The worker with a reader of everything it writes; `Request` waits for the reply to an id.
class IedWorker {
 public:
  IedWorker() : child_({kBin + "tavrin_ied"}) {
    reader_ = std::thread([this] {
      while (std::optional<std::string> frame = child_.ReadReply()) {
        std::lock_guard lock(mu_);
        frames_.push_back(json::parse(*frame, nullptr, false));
        cv_.notify_all();
      }
    });
  }
  ~IedWorker() {
    child_.CloseInput();
    reader_.join();
    child_.Wait();
  }

  json Request(json request) {
    const std::string id = request["id"];
    child_.Send(tavrin_xsd::test::Frame(request.dump()));
    std::unique_lock lock(mu_);
    json reply;
    cv_.wait_for(lock, 10s, [&] {
      for (const json& frame : frames_) {
        if (frame.is_object() && frame.value("id", "") == id && !frame.contains("event")) {
          reply = frame;
          return true;
        }
      }
      return false;
    });
    return reply;
  }

 private:
  tavrin_xsd::test::Child child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
  std::thread reader_;
};

TEST(ProbeAgainstIed, ReadBrowseAndReportsOfAFixtureModel) {
  if (!std::filesystem::exists(kBin + "tavrin_ied")) GTEST_SKIP() << "tavrin_ied is not built";
  IedWorker ied;
  const json started = ied.Request(
      {{"version", 1},
       {"id", "start"},
       {"op", "start"},
       {"cfg", std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg"},
       {"ip", "127.0.0.1"},
       {"port", 0}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const std::string port = std::to_string(started["result"]["port"].get<int>());
  const auto probe = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"127.0.0.1", port});
    shell_test::Program program(kBin + "tavrin_probe", args);
    const int code = program.Wait(30s);
    return std::pair<int, std::string>(code, program.out());
  };

  // The self-test's read: address, port, "read", a reference and "MX"; value is a number.
  const auto [read_code, read_out] = probe({"read", "F1CTRL/MMXU1.TotW.mag.f", "MX"});
  EXPECT_EQ(read_code, 0);
  EXPECT_EQ(read_out, "{\"error\":0,\"ok\":true,\"value\":\"1.5\"}\n");
  EXPECT_EQ(std::stod(json::parse(read_out)["value"].get<std::string>()), 1.5);

  const auto [browse_code, browse_out] = probe({"browse"});
  EXPECT_EQ(browse_code, 0);
  const json model = json::parse(browse_out);
  ASSERT_EQ(model["ok"], true) << browse_out;
  std::vector<std::string> devices;
  for (const json& device : model["devices"]) devices.push_back(device["name"]);
  EXPECT_EQ(devices, (std::vector<std::string>{"F1CTRL", "Prot_A"}));
  json lln0;
  for (const json& node : model["devices"][0]["nodes"]) {
    if (node["name"] == "LLN0") lln0 = node;
  }
  ASSERT_TRUE(lln0.is_object()) << browse_out;
  EXPECT_EQ(lln0["buffered_reports"], json({"brcbEv01"}));
  EXPECT_EQ(lln0["datasets"], json({"Events", "Old"}));

  const auto [reports_code, reports_out] = probe({"reports", "F1CTRL/LLN0.BR.brcbEv01"});
  EXPECT_EQ(reports_code, 0) << reports_out;
  ASSERT_TRUE(reports_out.starts_with("{\"ready\":true}\n")) << reports_out;
  const json reports = json::parse(reports_out.substr(reports_out.find('\n') + 1));
  EXPECT_EQ(reports["ok"], true);
  ASSERT_FALSE(reports["reports"].empty()) << reports_out;
  // The general interrogation includes members with reason 16.
  bool interrogated = false;
  for (const json& entry : reports["reports"][0]["entries"]) {
    interrogated = interrogated || (entry["reason"].get<int>() & 16) != 0;
  }
  EXPECT_TRUE(interrogated) << reports_out;

  const json stopped = ied.Request({{"version", 1}, {"id", "stop"}, {"op", "stop"}});
  EXPECT_EQ(stopped.value("ok", false), true);
}

// Eight TCP connections that never associate (idle, or stopped after two bytes) hold every
// place of a simulated IED only until its association time runs out: then browsing works.
TEST(ProbeAgainstIed, SilentConnectionsLoseTheirPlaces) {
  if (!std::filesystem::exists(kBin + "tavrin_ied")) GTEST_SKIP() << "tavrin_ied is not built";
  IedWorker ied;
  const json started = ied.Request(
      {{"version", 1},
       {"id", "start"},
       {"op", "start"},
       {"cfg", std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg"},
       {"ip", "127.0.0.1"},
       {"port", 0}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const uint16_t port = started["result"]["port"].get<uint16_t>();
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::send(fd, "\x03\x00", 2, MSG_NOSIGNAL), 2);
    }
    silent.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  int code = -1;
  std::string out;
  // The probe is refused while the silent connections hold the places; they are closed 10 s
  // after they were accepted.
  while (code != 0 && std::chrono::steady_clock::now() - start < 60s) {
    shell_test::Program probe(kBin + "tavrin_probe", {"127.0.0.1", std::to_string(port), "browse"});
    code = probe.Wait(30s);
    out = probe.out();
    if (code != 0) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(code, 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_EQ(json::parse(out, nullptr, false).value("ok", false), true) << out;
  for (int fd : silent) ::close(fd);
  ied.Request({{"version", 1}, {"id", "stop"}, {"op", "stop"}});
}

}  // namespace
