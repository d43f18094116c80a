// tavrin_live as the main program runs it, against tavrin_ied on the controls model: the
// session's road (hello, connect, discover, status and reservation of a report block with its
// general interrogation report, reads, disconnect, stop), the capture adapters, and the ends of
// the program.
#include <gtest/gtest.h>

#include <string>

#include "../control/control_fixture.h"
#include "capture/adapter_id.h"

namespace {

using control_test::Device;
using ied_test::IedWorker;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kLiveProgram = std::string(TRV_BIN_DIR) + "/native/tavrin_live";

// One worker process and one association carry the whole session, so the steps depend on their
// order: discover supplies the references that the reads and the reservation use, and stop comes
// last so that the exit code and the full list of frames can be checked.
TEST(LiveWorkerE2e, SessionAgainstTheSimulatedIed) {
  Device ied("127.0.0.1");
  IedWorker live(kLiveProgram);
  // Pins the number of capabilities, so adding or removing one in the worker means changing this
  // count too.
  EXPECT_EQ(live.Ok("hello")["capabilities"].size(), 9u);
  EXPECT_EQ(live.Ok("connect", {{"ip", ied.ip}, {"port", ied.port}})["connected"], true);
  const json model = live.Ok("discover");
  ASSERT_EQ(model["ok"], true) << model.dump();
  ASSERT_FALSE(model["devices"].empty());
  // The first unbuffered block of the model, wherever it lives.
  std::string rcb;
  for (const json& device : model["devices"]) {
    for (const json& node : device["nodes"]) {
      // The empty check keeps the first match through both loops; the reference takes the form
      // device/node.RP.block.
      if (rcb.empty() && !node["unbuffered_reports"].empty()) {
        rcb = device["name"].get<std::string>() + "/" + node["name"].get<std::string>() + ".RP." +
              node["unbuffered_reports"][0].get<std::string>();
      }
    }
  }
  const json leaves = model["devices"][0]["nodes"][0]["leaves"];
  ASSERT_FALSE(leaves.empty());
  json refs = json::array();
  for (const json& leaf : leaves) {
    refs.push_back({{"ref", leaf["ref"]}, {"fc", leaf["fc"]}});
  }
  const json values = live.Ok("read", {{"refs", refs}})["values"];
  // Checked before the loop, which would pass without testing anything if the reply held no
  // values.
  ASSERT_EQ(values.size(), refs.size());
  for (const json& v : values) EXPECT_FALSE(v.contains("error")) << v.dump();

  // A model without an unbuffered block skips the reporting steps, and the session still runs
  // through to its end.
  if (!rcb.empty()) {
    const json status = live.Ok("rcb_status", {{"rcbs", {rcb}}})["blocks"][0];
    ASSERT_EQ(status["free"], true) << status.dump();
    const json reserved = live.Ok("rcb_reserve", {{"rcb", rcb}});
    ASSERT_EQ(reserved["reserved"], true) << reserved.dump();
    // The report arrives as an event of its own, separate from the reply to rcb_reserve, hence the
    // wait.
    const auto report = live.WaitEvent("live_report", 10s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["rcb"], rcb);
    for (const auto& [member, reason] : (*report)["reasons"].items()) EXPECT_EQ(reason, 16);
  }
  EXPECT_EQ(live.Ok("disconnect"), true);
  EXPECT_EQ(live.Call("stop")["ok"], true);
  EXPECT_EQ(live.Wait(), 0);
  const std::vector<json> frames = live.Frames();
  // disconnect's state changes come before its reply.
  size_t closed = frames.size(), reply = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].value("state", "") == "closed") closed = std::min(closed, i);
    if (frames[i].value("id", "") != "" && frames[i].contains("result") &&
        frames[i]["result"] == true && reply == frames.size() && closed != frames.size()) {
      reply = i;
    }
  }
  EXPECT_LT(closed, reply);
}

TEST(LiveWorkerE2e, AdaptersAndEnds) {
  IedWorker live(kLiveProgram);
  const json status = live.Ok("npcap_status");
  const json adapters = live.Ok("adapters")["adapters"];
  // Whether capture is available depends on the machine, so both answers are checked: a version
  // and an empty reason, or a reason and an empty adapter list.
  if (status["available"] == true) {
    EXPECT_EQ(status["reason"], "");
    EXPECT_NE(status["version"].get<std::string>().find("libpcap"), std::string::npos);
    bool lo = false;
    for (const json& a : adapters) {
      if (a["name"] == "lo") {
        lo = true;
        EXPECT_EQ(a["guid"], capture::AdapterId("lo"));
      }
      // "any" is libpcap's pseudo-device for all interfaces at once, not an adapter to choose.
      EXPECT_NE(a["name"], "any");
    }
    EXPECT_TRUE(lo) << adapters.dump();
  } else {
    EXPECT_FALSE(status["reason"].get<std::string>().empty());
    EXPECT_EQ(adapters, json::array());
  }
  // Closing the input ends the worker cleanly.
  live.CloseInput();
  EXPECT_EQ(live.Wait(), 0);

  IedWorker broken(kLiveProgram);
  // A little-endian length of 3, then the three bytes [1]. The explicit size 7 is needed because a
  // plain C string would end at the first zero byte. The payload is valid JSON but an array, so
  // the lookup by key throws and the worker exits with 1.
  broken.Send(std::string("\x03\x00\x00\x00[1]", 7));
  EXPECT_EQ(broken.Wait(), 1);
  EXPECT_EQ(broken.Errors(), "[json.exception.type_error.306] cannot use value() with array\n");
}

}  // namespace
