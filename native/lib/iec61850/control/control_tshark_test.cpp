// tshark as an independent judge of the control model's own PDUs: the LastApplError of a
// refused operTm and of a second select, the CommandTermination of a time-activated operate
// (operTm echoed) and its negative termination after a Cancel are captured on lo and must decode
// as MMS without malformed or error marks. Needs tshark and the right to capture (root); skips
// otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/client/connection.h"
#include "iec61850/client/control.h"
#include "iec61850/control/control.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/server/testing/tshark_capture.h"
#include "netio/clock.h"

namespace iec61850::control {
namespace {

namespace fs = std::filesystem;

// The lines of a `-T fields` read that describe frames (tshark adds notes on stderr).
std::vector<std::string> FrameLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(line);
  }
  return out;
}

TEST(ControlTshark, TimeActivatedOperatesAndRefusalsDecodeCleanly) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("trv_control_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::unique_ptr<ControlService> controls;
  testing::IedRunner ied(
      ReadModelFile(std::string(TRV_SOURCE_DIR) +
                    "/native/lib/iec61850/control/testdata/controls.cfg"),
      IedServerOptions{}, [&](IedServer& server) {
        controls = std::make_unique<ControlService>(server);
        for (const char* name : {"SPCSO4", "SPCSO5"}) {
          controls->Install(*server.model().Find(std::string("C1CTRL/GGIO1.") + name));
        }
      });
  const netio::Endpoint server = ied.server().mms_server().local_endpoint();
  mms::server::testing::TsharkCapture capture(dir / "controls.pcapng", server);
  if (!capture.live()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  std::atomic<int> terminations{0};
  auto wait_terminations = [&](int count) {
    for (int i = 0; i < 250 && terminations < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return terminations >= count;
  };
  {
    client::IedConnection connection;
    connection.Connect("127.0.0.1", ied.port());
    auto timed = client::ControlObject::Create(connection, "C1CTRL/GGIO1.SPCSO5");
    timed->SetOriginator("bench", 3);
    timed->SetCommandTerminationHandler([&](client::ControlObject&) { ++terminations; });
    EXPECT_FALSE(timed->Operate(mms::Value::Boolean(true), netio::NowMs() - 1000));
    EXPECT_TRUE(timed->Operate(mms::Value::Boolean(true), netio::NowMs() + 200));
    ASSERT_TRUE(wait_terminations(1));
    EXPECT_TRUE(timed->Operate(mms::Value::Boolean(false), netio::NowMs() + 5000));
    EXPECT_TRUE(timed->Cancel());
    ASSERT_TRUE(wait_terminations(2));

    auto first = client::ControlObject::Create(connection, "C1CTRL/GGIO1.SPCSO4");
    auto second = client::ControlObject::Create(connection, "C1CTRL/GGIO1.SPCSO4");
    ASSERT_TRUE(first->SelectWithValue(mms::Value::Boolean(true)));
    EXPECT_FALSE(second->SelectWithValue(mms::Value::Boolean(true)));
    EXPECT_TRUE(first->Cancel());
    timed.reset();
    first.reset();
    second.reset();
    connection.mms().Release();
  }
  capture.Stop();

  const uint16_t port = server.port();
  const std::string verbose = capture.Read(port, "-V");
  EXPECT_TRUE(mms::server::testing::DecodesCleanly(verbose)) << verbose;

  // Every InformationReport in order: the variables it names, the control object a
  // LastApplError names, and the integers (a LastApplError holds Error, orCat and AddCause; a
  // termination's Oper adds its orCat).
  const std::vector<std::string> reports = FrameLines(
      capture.Read(port,
                   "-Y 'mms.unconfirmedService' -T fields -E separator=';' -e frame.number "
                   "-e mms.vmd_specific -e mms.itemId -e mms.data.visible-string -e mms.integer"));
  const std::vector<std::string> expected = {
      "LastApplError;;C1CTRL/GGIO1$CO$SPCSO5$Oper;1,3,16",
      ";GGIO1$CO$SPCSO5$Oper;;3",
      "LastApplError;GGIO1$CO$SPCSO5$Oper;C1CTRL/GGIO1$CO$SPCSO5$Oper;1,3,15,3",
      "LastApplError;;C1CTRL/GGIO1$CO$SPCSO4$SBOw;1,0,19",
  };
  ASSERT_EQ(reports.size(), expected.size()) << verbose;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reports[i].substr(reports[i].find(';') + 1), expected[i]) << i;
  }
  // The positive termination echoes operTm, not the all-zero time of an immediate operate.
  const std::string times = capture.Read(
      port, "-Y 'mms.unconfirmedService && !mms.vmd_specific' -T fields -e mms.utc_time");
  EXPECT_EQ(times.find("1970"), std::string::npos) << times;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace iec61850::control
