// net-snmp's command-line tools against a simulated agent of the worker, v1 and v2c.
#include <gtest/gtest.h>

#include <sstream>

#include "peertest/tools.h"
#include "snmp_worker.h"

namespace snmp_test {
namespace {

using ied_test::IedWorker;

class SnmpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peertest::HaveTool("snmpget") || !peertest::HaveTool("snmpbulkwalk")) {
      GTEST_SKIP() << "net-snmp's tools (package snmp) are missing";
    }
    port_ = FreePort();
    worker_ = std::make_unique<IedWorker>(WorkerPath());
    snmp::model::Device d = SampleDevice(port_);
    // Enough 1000-byte values that one GETBULK answer of 200 cannot fit a datagram.
    for (int i = 0; i < 200; ++i) {
      snmp::model::Point p;
      p.oid = "1.3.6.1.4.1.99999.3." + std::to_string(i);
      p.type = "octets";
      p.value = std::string(1000, 'a' + i % 26);
      d.points.push_back(p);
    }
    const json started = worker_->Ok("agent_start", {{"device", DeviceJson(d)}});
    ASSERT_EQ(started["started"][0]["ok"], true) << started.dump();
  }

  // A net-snmp tool with numeric output and no MIB files, against the agent.
  std::string Run(const std::string& tool, const std::string& args, int* status = nullptr) {
    return peertest::RunCommand(tool + " -m '' -On -Oe -r 0 -t 3 " + args +
                                    " 127.0.0.1:" + std::to_string(port_) + " " + tail_ + " 2>&1",
                                status);
  }
  std::string Run(const std::string& tool, const std::string& args, const std::string& tail,
                  int* status = nullptr) {
    tail_ = tail;
    std::string out = Run(tool, args, status);
    tail_.clear();
    return out;
  }
  // Lines that show a value (a v2c walk ends with a line of its own).
  static size_t Lines(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.rfind(".1.", 0) == 0 && line.find("No more variables") == std::string::npos;
    }
    return n;
  }

  uint16_t port_ = 0;
  std::unique_ptr<IedWorker> worker_;
  std::string tail_;
};

TEST_F(SnmpPeer, GetShowsEveryType) {
  const std::string out = Run("snmpget", "-v2c -c public",
                              "1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.1.3.0 "
                              "1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.2.2.1.10.1 1.3.6.1.2.1.31.1.1.1.6.1 "
                              "1.3.6.1.2.1.4.20.1.1.127.0.0.1 1.3.6.1.4.1.99999.2.1.0");
  for (const char* want : {
           ".1.3.6.1.2.1.1.1.0 = STRING: \"Feeder protection relay\"",
           ".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.99999.1",
           ".1.3.6.1.2.1.1.3.0 = Timeticks: (",
           ".1.3.6.1.2.1.1.5.0 = STRING: \"feeder-1\"",
           ".1.3.6.1.2.1.2.2.1.10.1 = Counter32: 1000",
           ".1.3.6.1.2.1.31.1.1.1.6.1 = Counter64: 12345678901234",
           ".1.3.6.1.2.1.4.20.1.1.127.0.0.1 = IpAddress: 127.0.0.1",
           ".1.3.6.1.4.1.99999.2.1.0 = INTEGER: 5",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_NE(Run("snmpget", "-v1 -c public", "1.3.6.1.2.1.1.5.0").find("STRING: \"feeder-1\""),
            std::string::npos);
}

TEST_F(SnmpPeer, WalksInBothVersions) {
  // The v1 walk leaves out the Counter64; v2c and the bulk walk show all 208 values.
  const std::string v1 = Run("snmpwalk", "-v1 -c public", "1.3.6.1");
  EXPECT_EQ(Lines(v1), 207u) << v1.substr(0, 2000);
  EXPECT_EQ(v1.find("Counter64"), std::string::npos);
  const std::string v2 = Run("snmpwalk", "-v2c -c public", "1.3.6.1");
  EXPECT_EQ(Lines(v2), 208u);
  EXPECT_NE(v2.find("Counter64: 12345678901234"), std::string::npos);
  // 200 repetitions of 1000-byte values do not fit; the agent halves the answer and the walk
  // still gets everything.
  const std::string bulk = Run("snmpbulkwalk", "-v2c -c public -Cr200", "1.3.6.1");
  EXPECT_EQ(Lines(bulk), 208u) << bulk.substr(0, 2000);
  const std::string one = Run("snmpbulkget", "-v2c -c public -Cr200", "1.3.6.1.4.1.99999.3");
  EXPECT_EQ(Lines(one), 50u);
  // 9,000 repeaters with max-repetitions 2^31-1: one answer that fits a message.
  std::string flood;
  for (int i = 0; i < 9000; ++i) flood += " 1.3";
  int status = -1;
  const std::string many = Run("snmpbulkget", "-v2c -c public -Cn0 -Cr2147483647", flood, &status);
  EXPECT_EQ(status, 0) << many.substr(0, 2000);
  EXPECT_GT(Lines(many), 1000u) << many.substr(0, 2000);
  EXPECT_NE(
      Run("snmpgetnext", "-v2c -c public", "1.3.6.1.2.1.1.1.0").find(".1.3.6.1.2.1.1.2.0 = OID"),
      std::string::npos);
}

TEST_F(SnmpPeer, ExceptionsAndErrors) {
  struct Case {
    const char* tool;
    const char* args;
    const char* tail;
    const char* want;
  } cases[] = {
      {"snmpget", "-v2c -c public", "1.3.6.1.2.1.1.1.5",
       "No Such Instance currently exists at this OID"},
      {"snmpget", "-v2c -c public", "1.3.6.1.2.1.1.99.0",
       "No Such Object available on this agent at this OID"},
      {"snmpgetnext", "-v2c -c public", "1.3.6.1.4.1.99999.3.199",
       "No more variables left in this MIB View"},
      {"snmpget", "-v1 -c public", "1.3.6.1.2.1.1.99.0", "noSuchName"},
      {"snmpset", "-v2c -c public", "1.3.6.1.2.1.1.5.0 s renamed", "noAccess"},
      {"snmpset", "-v1 -c public", "1.3.6.1.2.1.1.5.0 s renamed", "noSuchName"},
      {"snmpset", "-v2c -c private", "1.3.6.1.2.1.1.1.0 s renamed", "notWritable"},
      {"snmpset", "-v2c -c private", "1.3.6.1.2.1.1.5.0 i 3", "wrongType"},
      {"snmpset", "-v2c -c private", "1.3.6.1.4.1.99999.9.0 i 3", "noCreation"},
      {"snmpset", "-v1 -c private", "1.3.6.1.2.1.1.5.0 i 3", "badValue"},
  };
  for (const Case& c : cases) {
    const std::string out = Run(c.tool, c.args, c.tail);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.tool << " " << c.tail << "\n" << out;
  }
  // A wrong community gets no answer at all.
  EXPECT_NE(Run("snmpget", "-v2c -c nobody", "1.3.6.1.2.1.1.5.0").find("Timeout"),
            std::string::npos);

  // A good SET changes the value and reports it.
  EXPECT_NE(
      Run("snmpset", "-v2c -c private", "1.3.6.1.2.1.1.5.0 s renamed").find("STRING: \"renamed\""),
      std::string::npos);
  EXPECT_NE(Run("snmpset", "-v1 -c private", "1.3.6.1.4.1.99999.2.1.0 i -9").find("INTEGER: -9"),
            std::string::npos);
  const auto written = worker_->WaitEvent("agent_written", std::chrono::seconds(2));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["points"][0]["value"], "renamed");
  EXPECT_NE(Run("snmpget", "-v2c -c public", "1.3.6.1.2.1.1.5.0").find("\"renamed\""),
            std::string::npos);
}

}  // namespace
}  // namespace snmp_test
