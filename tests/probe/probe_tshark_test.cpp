// tshark as an independent judge of control sessions: a probe's select-before-operate test and
// the control objects of the client library are captured on lo; every frame must decode as MMS
// without malformed or error marks, control numbers must go up from command to command and stay
// with a select's operate, and T must stay across a select and its operate with one origin
// time. Needs tshark and the right to capture (root); skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../shell/program.h"
#include "iec61850/client/control.h"
#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/server/testing/tshark_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One control write as tshark reads it: the item, the control number and T.
struct Write {
  std::string item;
  std::string ctl_num;
  std::string t;
};

std::vector<Write> Writes(const std::string& fields) {
  std::vector<Write> out;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream parts(line);
    Write w;
    if (std::getline(parts, w.item, '\t') && std::getline(parts, w.ctl_num, '\t') &&
        std::getline(parts, w.t, '\t') && w.item.find("$CO$") != std::string::npos) {
      out.push_back(w);
    }
  }
  return out;
}

TEST(ProbeTshark, ControlSessionsDecodeCleanly) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir = fs::temp_directory_path() / ("trv_probe_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);
  iec61850::client::testing::ScriptedControls controls;
  iec61850::testing::IedRunner ied(
      iec61850::ReadModel(iec61850::client::testing::ScriptedModelText()), {},
      [&](iec61850::IedServer& server) { controls.Install(server); });
  const netio::Endpoint server = ied.server().mms_server().local_endpoint();
  mms::server::testing::TsharkCapture capture(dir / "controls.pcapng", server);
  if (!capture.live()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  {
    shell_test::Program probe(std::string(TRV_BIN_DIR) + "/native/tavrin_probe",
                              {"127.0.0.1", std::to_string(ied.port()), "sbo-sequence",
                               "P1CTRL/GGIO1.SPCSO4", "true", "0", "bench"});
    ASSERT_EQ(probe.Wait(30s), 0) << probe.out();
  }
  {
    // Three direct commands on one association, one refused with LastApplError.
    iec61850::client::IedConnection client;
    client.Connect("127.0.0.1", ied.port());
    auto control = iec61850::client::ControlObject::Create(client, "P1CTRL/GGIO1.SPCSO1");
    ASSERT_TRUE(control->Operate(mms::Value::Boolean(true)));
    ASSERT_TRUE(control->Operate(mms::Value::Boolean(false)));
    controls.SetScript("P1CTRL/GGIO1.SPCSO1", [] {
      iec61850::client::testing::ControlScript script;
      script.refuse_operate = 10;
      return script;
    }());
    ASSERT_FALSE(control->Operate(mms::Value::Boolean(true)));
    EXPECT_EQ(control->last_appl_error().add_cause, 10);
    control.reset();
    client.mms().Release();
  }
  capture.Stop();

  const uint16_t port = server.port();
  const std::string verbose = capture.Read(port, "-V");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;

  const std::vector<Write> writes =
      Writes(capture.Read(port,
                          "-Y 'mms.confirmedServiceRequest == 5' -T fields -e mms.itemId "
                          "-e mms.unsigned -e mms.utc_time"));
  ASSERT_EQ(writes.size(), 6u) << verbose;
  // The probe: its select, the second object's select, the operate of the first.
  EXPECT_EQ(writes[0].item, "GGIO1$CO$SPCSO4$SBOw");
  EXPECT_EQ(writes[1].item, "GGIO1$CO$SPCSO4$SBOw");
  EXPECT_EQ(writes[2].item, "GGIO1$CO$SPCSO4$Oper");
  EXPECT_EQ(writes[0].ctl_num, writes[2].ctl_num);
  EXPECT_EQ(std::stoi(writes[1].ctl_num), std::stoi(writes[0].ctl_num) + 1);
  EXPECT_EQ(writes[0].t, writes[2].t);
  // The library: one number per command.
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(writes[i].item, "GGIO1$CO$SPCSO1$Oper");
    EXPECT_EQ(std::stoi(writes[i].ctl_num), static_cast<int>(i - 3));
  }
  // The refusal's LastApplError and the termination reached the client as reports.
  const std::string reports =
      capture.Read(port, "-Y 'mms.unconfirmedService' -T fields -e mms.vmd_specific -e mms.itemId");
  EXPECT_NE(reports.find("LastApplError"), std::string::npos) << reports;
  EXPECT_NE(reports.find("GGIO1$CO$SPCSO4$Oper"), std::string::npos) << reports;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
