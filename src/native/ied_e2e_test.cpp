// The engine side against the real IED simulator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "native/ied.h"

namespace native {
namespace {

using namespace std::chrono_literals;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/" + IedProgram();
const std::string kFeeder = TRV_SOURCE_DIR "/native/lib/iec61850/testdata/feeder.cfg";

TEST(IedWorkerTest, StartUpdateAndReadAgainstTheSimulator) {
  std::mutex mu;
  std::vector<std::string> events;
  auto ied = StartIed(kWorker, [&](const pyjson::ObjectPtr& e) {
    std::lock_guard lock(mu);
    events.push_back(e->Find("event")->AsString());
  });
  auto payload = pyjson::NewObject();
  payload->Set("cfg", kFeeder).Set("ip", "127.0.0.1").Set("port", 0);
  pyjson::ObjectPtr started = ied->StartModel(payload);
  ASSERT_TRUE(started->Find("port") && started->Find("port")->IsInt());
  EXPECT_GT(started->Find("port")->AsInt(), 0);

  auto updates = pyjson::NewList();
  for (const auto& [ref, value] : std::vector<std::pair<std::string, pyjson::Value>>{
           {"F1CTRL/XCBR1.Pos.stVal", 2}, {"F1CTRL/MMXU1.TotW.mag.f", 12.5}}) {
    auto u = pyjson::NewObject();
    u->Set("ref", ref).Set("value", value);
    updates->push_back(u);
  }
  pyjson::ObjectPtr batch = ied->UpdateBatch(updates);
  EXPECT_NE(pyjson::Compact(batch).find("F1CTRL/XCBR1.Pos.stVal"), std::string::npos)
      << pyjson::Compact(batch);
  EXPECT_EQ(pyjson::Compact(*ied->Read("F1CTRL/XCBR1.Pos.stVal")), "2");
  EXPECT_EQ(pyjson::Compact(*ied->Read("F1CTRL/MMXU1.TotW.mag.f")), "12.5");
  pyjson::ObjectPtr versioned = ied->ReadVersioned("F1CTRL/XCBR1.Pos.stVal");
  EXPECT_EQ(pyjson::Compact(*versioned->Find("value")), "2");
  EXPECT_TRUE(versioned->Find("revision") && versioned->Find("revision")->IsInt());
  EXPECT_THROW(ied->Read("F1CTRL/NOPE1.X.stVal"), apperr::Error);

  ied->Close();
  EXPECT_EQ(ied->Exited(), std::make_pair(true, 0));
  std::lock_guard lock(mu);
  for (const auto& e : events) EXPECT_NE(e, "worker_failed");
}

TEST(ControlWorkerTest, CanvasOperateAgainstTheSimulator) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pyjson::ObjectPtr> applied;
  auto ied = StartIed(kWorker, [&](const pyjson::ObjectPtr& e) {
    if (e->Find("event")->AsString() != "control_applied") return;
    std::lock_guard lock(mu);
    applied.push_back(e);
    cv.notify_all();
  });
  const std::string model = TRV_SOURCE_DIR "/native/tavrin_ied/testdata/controls.cfg";
  auto payload = pyjson::Decode(R"({"ip":"127.0.0.1","port":0,"controls":[
      {"ref":"T1CTRL/GGIO1.SPCSO1","status":"T1CTRL/GGIO1.SPCSO1.stVal","cdc":"SPC","model":1}]})")
                     .AsObject();
  payload->Set("cfg", model);
  const int64_t port = ied->StartModel(payload)->Find("port")->AsInt();

  auto control = StartControl(std::string(TRV_BIN_DIR) + "/native/" + ControlProgram());
  const pyjson::ObjectPtr hello = control->Hello();
  EXPECT_TRUE(HasCapabilities(*hello, {"control_operate", "typed_commands"}))
      << pyjson::Compact(hello);
  const pyjson::ObjectPtr result = control->CanvasOperate("127.0.0.1", static_cast<int>(port),
                                                          "T1CTRL/GGIO1.SPCSO1", true, 0s, 15s);
  EXPECT_EQ(pyjson::Compact(result), R"({"ok":true})");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !applied.empty(); }));
    EXPECT_EQ(applied[0]->Find("ref")->AsString(), "T1CTRL/GGIO1.SPCSO1");
  }
  EXPECT_EQ(pyjson::Compact(*ied->Read("T1CTRL/GGIO1.SPCSO1.stVal")), "true");
  control->Close();
  EXPECT_EQ(control->Exited(), std::make_pair(true, 0));
  ied->Close();
}

}  // namespace
}  // namespace native
