// The search's probes on the wire: one SYN to each target of the range, nothing else sent to
// them (the ports are closed, so each attempt ends with the target's reset).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tshark_capture.h"
#include "tools/scan/service.h"

namespace {

using namespace std::chrono_literals;

TEST(ScanTshark, OneSynPerTarget) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark missing";
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to capture";
  // The capture filter names the port; a listener on 127.0.0.1 lets the capture see itself.
  netio::TcpListener knock = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  const uint16_t port = knock.local().port();
  const auto file = std::filesystem::temp_directory_path() /
                    ("scan_probe_" + std::to_string(getpid()) + ".pcapng");
  peertest::TsharkCapture capture(file, knock.local());
  if (!capture.live()) GTEST_SKIP() << "capture not live: " << capture.log();

  // Any existing file serves as the live client: no address answers, so none is asked.
  const std::string exe = file.string() + ".exe";
  { std::ofstream(exe) << ""; }
  tools::scan::Service search(exe, nullptr);
  search.Start("127.50.1.1-200", port);
  for (int i = 0; i < 600 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(search.Status()->Find("state")->AsString(), "done");
  capture.Stop();

  const std::string out = peertest::RunCommand(
      "tshark -n -r " + file.string() +
      " -Y 'ip.dst==127.50.1.0/24' -T fields -e ip.dst -e tcp.flags.syn -e tcp.flags.ack "
      "-e tcp.len 2>&1");
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> targets;
  int syns = 0, others = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("127.50.1.")) continue;  // tshark's own notes on stderr
    std::istringstream fields(line);
    std::string dst, syn, ack, len;
    fields >> dst >> syn >> ack >> len;
    if ((syn == "1" || syn == "True") && (ack == "0" || ack == "False")) {
      ++syns;
      targets.insert(dst);
    } else {
      ++others;
    }
    EXPECT_EQ(len, "0") << "nothing is sent to a probed host";
  }
  EXPECT_EQ(syns, 200) << out.substr(0, 1500);
  EXPECT_EQ(targets.size(), 200u);
  EXPECT_EQ(others, 0);
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".log");
  std::filesystem::remove(exe);
}

}  // namespace
