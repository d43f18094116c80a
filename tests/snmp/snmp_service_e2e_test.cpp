// The SNMP service with the real tavrin_snmp: a switch added through the service answers
// net-snmp's manager tools, a SET reaches the request log, and a trap action reaches a
// receiver of ours.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "netio/address.h"
#include "netio/udp.h"
#include "peertest/tools.h"
#include "snmp/service/service.h"
#include "../support/snmp_projects.h"

namespace {

using namespace std::chrono_literals;
using snmp::service::Service;

std::string WorkerPath() { return std::string(TRV_BIN_DIR) + "/native/tavrin_snmp"; }

// Binding to port 0 lets the kernel pick an unused port. The socket ends with the function, so the
// service's worker can bind the number afterwards; nothing reserves it in between.
uint16_t FreePort() {
  netio::UdpSocket s = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  return s.port();
}

using snmp_test::MemoryProjects;

// Counts the lines that start with a numeric OID, so it depends on the -On switch of the caller's
// snmpwalk. The continuation lines of a multi-line value are not counted, and neither is the
// closing "No more variables" line, which also starts with an OID.
size_t ValueLines(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.rfind(".1.", 0) == 0 && line.find("No more variables") == std::string::npos;
  }
  return n;
}

TEST(SnmpServiceE2E, SwitchAnswersAManager) {
  if (!std::filesystem::exists(WorkerPath())) GTEST_SKIP() << "tavrin_snmp is not built";
  const std::string data = ::testing::TempDir() + "snmpsvc_e2e_" + std::to_string(getpid());
  std::vector<std::string> topics, logged;
  // Guards topics and logged, which the two callbacks fill and the test reads.
  std::mutex mu;
  auto service = std::make_unique<Service>(std::make_shared<MemoryProjects>(), WorkerPath(), data,
                                           nullptr, [&](const std::string& line) {
                                             std::lock_guard lock(mu);
                                             logged.push_back(line);
                                           });
  service->OnChange([&](const std::string& t) {
    std::lock_guard lock(mu);
    topics.push_back(t);
  });
  snmp::model::Device d = service->AddDevice("switch");
  const uint16_t port = FreePort();
  netio::UdpSocket receiver = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  d.ip = "127.0.0.1";
  d.port = port;
  // The switch must come with at least one trap target. The receiver is bound before the trigger,
  // so a trap that arrives early waits in its socket buffer.
  d.traps[0].port = receiver.port();
  service->UpdateDevice(d, false);
  snmp::service::Status s = service->Start();
  ASSERT_EQ(s.running, 1) << s.devices[0].error;
  EXPECT_EQ(s.engine, "running");

  if (peertest::HaveTool("snmpget") && peertest::HaveTool("snmpwalk")) {
    const std::string at = " 127.0.0.1:" + std::to_string(port) + " ";
    const std::string get = peertest::RunCommand(
        "snmpget -m '' -On -r 1 -t 3 -v2c -c public" + at + "1.3.6.1.2.1.1.5.0 2>&1");
    EXPECT_NE(get.find("STRING: \"Network switch 1\""), std::string::npos) << get;
    const std::string walk =
        peertest::RunCommand("snmpwalk -m '' -On -r 1 -t 3 -v2c -c public" + at + "1.3.6.1 2>&1");
    // An exact count: adding or removing a readable point of the switch changes it. The SET below
    // changes a value and not the number of lines.
    EXPECT_EQ(ValueLines(walk), 168u) << walk;
    const std::string set = peertest::RunCommand(
        "snmpset -m '' -On -r 1 -t 3 -v2c -c private" + at + "1.3.6.1.2.1.1.4.0 s 'Control desk' 2>&1");
    EXPECT_NE(set.find("Control desk"), std::string::npos) << set;
    bool written = false;
    // The log entry may arrive after snmpset has had its answer, so the page is read again up to
    // 300 times, 10 ms apart, about three seconds in all.
    for (int i = 0; i < 300 && !written; ++i) {
      pyjson::ObjectPtr page = service->Requests.After(0, 1000);
      for (const auto& e : *page->Find("entries")->AsList()) {
        const auto& o = *e.AsObject();
        written = written || (o.Find("op")->AsString() == "written" &&
                              o.Find("result")->AsString() == "now Control desk");
      }
      if (!written) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(written);
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(topics.begin(), topics.end(), "snmp.values"), topics.end());
  } else {
    std::cout << "net-snmp's tools (package snmp) are missing: the manager checks are left out\n";
  }

  // The trap action: the port goes down and a linkDown reaches the trap target.
  std::vector<snmp::service::TrapResult> results = service->Trigger("snmp1", "link_down:2");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].text;
  pollfd p{receiver.fd(), POLLIN, 0};
  // Without this wait of at most five seconds a lost trap could leave the read below blocked.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::vector<uint8_t> buffer(65536);
  EXPECT_GT(receiver.ReceiveFrom(buffer).value_or(0), 0u);
  // Points are found by position, here 7 + 1 + 20 + 7 = 35, so a point inserted earlier in the
  // switch shifts this check. In IF-MIB an ifOperStatus of 2 means down.
  EXPECT_EQ(service->Config().devices[0].points[7 + 1 + 20 + 7].value, "2");  // ifOperStatus.2

  // The loop below reads logged without taking the mutex, so it has to stay after Close().
  service->Close();
  EXPECT_EQ(service->GetStatus().engine, "off");
  for (const auto& line : logged) {
    EXPECT_EQ(line.find(snmp::service::DefaultUser().auth_password), std::string::npos) << line;
  }
  // The service goes before its data folder does, so that nothing of it still uses the files being
  // removed.
  service.reset();
  std::filesystem::remove_all(data);
}

}  // namespace
