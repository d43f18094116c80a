// tshark as an independent judge of the control worker's commands: every frame of an operate and
// typed session decodes as MMS without malformed or error marks; the commands carry orIdent
// "Trevalinor" and orCat 3, control numbers that go up command by command on each association
// (and stay with a select's operate), and the Check bits asked for. Needs tshark and the right to
// capture (root); skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/server/testing/tshark_capture.h"
#include "tavrin_control/worker.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Write {
  std::string item, or_cat, or_ident, ctl_num, check;
};

std::string NoColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

std::vector<Write> Writes(const std::string& fields) {
  std::vector<Write> out;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream parts(line);
    Write w;
    if (std::getline(parts, w.item, '\t') && std::getline(parts, w.or_cat, '\t') &&
        std::getline(parts, w.or_ident, '\t') && std::getline(parts, w.ctl_num, '\t') &&
        std::getline(parts, w.check, '\t') && w.item.find("$CO$") != std::string::npos) {
      w.or_ident = NoColons(w.or_ident);
      w.check = NoColons(w.check);
      out.push_back(w);
    }
  }
  return out;
}

TEST(ControlTshark, OperateAndTypedSessionsDecodeCleanly) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("trv_control_tshark_" + std::to_string(getpid()));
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
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, json> replies;
    tavrin_control::Worker worker([&](const json& frame) {
      std::lock_guard lock(mutex);
      replies[frame.at("id").get<std::string>()] = frame;
      changed.notify_all();
    });
    int n = 0;
    auto call = [&](const std::string& op, const std::string& ref, json extra) {
      const std::string id = std::to_string(n++);
      json request{{"version", 1},      {"id", id},           {"op", op},
                   {"ip", "127.0.0.1"}, {"port", ied.port()}, {"ref", "P1CTRL/" + ref},
                   {"value", true},     {"kind", "bool"}};
      request.update(extra);
      worker.Handle(request);
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return replies.count(id) != 0; });
      EXPECT_EQ(replies[id].at("result").at("ok"), true) << replies[id].dump();
    };
    call("operate", "GGIO1.SPCSO2", json::object());
    call("operate", "GGIO1.SPCSO1", {{"synchro_check", true}});
    call("typed_operate", "GGIO1.SPCSO4", json::object());
    call("typed_operate", "GGIO1.SPCSO1", {{"interlock_check", true}});
    worker.Handle(json{{"version", 1}, {"id", "s"}, {"op", "stop"}});
  }
  capture.Stop();

  const uint16_t port = server.port();
  const std::string verbose = capture.Read(port, "-V");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;

  const std::vector<Write> writes = Writes(
      capture.Read(port,
                   "-Y 'mms.confirmedServiceRequest == 5' -T fields -e mms.itemId -e mms.integer "
                   "-e mms.data.octet-string -e mms.unsigned -e mms.data_bit-string"));
  ASSERT_EQ(writes.size(), 5u) << verbose;
  const char* items[] = {"GGIO1$CO$SPCSO2$Oper", "GGIO1$CO$SPCSO1$Oper", "GGIO1$CO$SPCSO4$SBOw",
                         "GGIO1$CO$SPCSO4$Oper", "GGIO1$CO$SPCSO1$Oper"};
  // Check: bit 0 synchro-check, bit 1 interlock-check (operate asks for the interlock check by
  // default, the typed operations do not).
  const char* checks[] = {"40", "c0", "00", "00", "40"};
  for (size_t k = 0; k < writes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(writes[k].item, items[k]);
    EXPECT_EQ(writes[k].or_cat, "3");
    EXPECT_EQ(writes[k].or_ident, "54726576616c696e6f72");  // "Trevalinor"
    EXPECT_EQ(writes[k].check, checks[k]);
  }
  // operate's association, then the typed one's, where the select and its operate share one.
  EXPECT_EQ(std::stoi(writes[1].ctl_num), std::stoi(writes[0].ctl_num) + 1);
  EXPECT_EQ(writes[2].ctl_num, writes[3].ctl_num);
  EXPECT_EQ(std::stoi(writes[4].ctl_num), std::stoi(writes[3].ctl_num) + 1);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
