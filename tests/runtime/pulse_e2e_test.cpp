// Timed pulses on the real IED simulator: a pulse that restores the previous value through the
// simulator's guarded update, and a pulse during which tavrin_probe operates the control behind
// the pulsed status: the simulator's control feedback ends the pulse, which restores nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "../shell/program.h"
#include "platform/test_util.h"
#include "run_support.h"
#include "runtime/coordinator.h"

namespace runtime_pulse_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pyjson::Value;

const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";

struct PulseRun {
  PulseRun() {
    ied = runsupport::ImportFixture("simpleIO_control_tests.cid", 'a').at(0);
    ied->Set("ip", host).Set("port", port);
    id = ied->Find("id")->AsString();
    control = runsupport::ControlRef(*ied, "GGIO1.SPCSO1");
    status = control + ".stVal";
    c = std::make_unique<runtime::Coordinator>(runsupport::RunOptions(
        tmp.path(), bus,
        std::make_shared<runsupport::StaticProject>(runsupport::ProjectDoc({ied}))));
  }
  ~PulseRun() { c->Close(); }
  std::string Read() {
    auto v = c->ReadNative(id, status);
    return v ? pyjson::Compact(*v) : "(none)";
  }
  // tavrin_probe's operate of the control with the value; its output.
  std::string Operate(bool value) {
    shell_test::Program probe(kBin + "tavrin_probe", {host, std::to_string(port), "control",
                                                      control, value ? "true" : "false"});
    EXPECT_EQ(probe.Wait(30s), 0) << probe.out();
    return probe.out();
  }

  platform::testing::TempFolder tmp;
  std::string host = "127.81.0.1";
  int port = runsupport::FreePort();
  pyjson::ObjectPtr ied;
  std::string id, control, status;
  std::shared_ptr<runsupport::EventBus> bus = std::make_shared<runsupport::EventBus>();
  std::unique_ptr<runtime::Coordinator> c;
};

TEST(PulseE2E, RestoreAndAControlDuringThePulse) {
  if (!fs::exists(kBin + "tavrin_ied") || !fs::exists(kBin + "tavrin_probe")) {
    GTEST_SKIP() << "tavrin_ied or tavrin_probe is not built";
  }
  PulseRun r;
  ASSERT_FALSE(r.control.empty());
  r.c->Start();
  ASSERT_EQ(r.c->State(), "running");
  ASSERT_EQ(r.Read(), "false");

  // A short pulse: true for 100 ms, then the guarded restore of false.
  auto first = r.c->Pulse(r.id, r.status, Value(true), Value(100));
  const std::string first_id = first->Find("id")->AsString();
  EXPECT_EQ(pyjson::Compact(*first->Find("value")), "true");
  ASSERT_GE(r.bus->WaitFor("pulse_completed", first_id), 0) << r.bus->Dump();
  EXPECT_GE(r.bus->WaitFor("pulse_completed", "Previous value restored"), 0);
  EXPECT_EQ(r.Read(), "false");
  EXPECT_EQ(r.c->PendingPulses(), 0);

  // A long pulse, and the control operated from outside while it holds true: the simulator
  // reports the applied control and the runtime cancels the pulse, keeping the control's value.
  const size_t before = r.bus->Size();
  auto second = r.c->Pulse(r.id, r.status, Value(true), Value(60000));
  const std::string second_id = second->Find("id")->AsString();
  ASSERT_GE(r.bus->WaitFor("pulse_started", second_id, before), 0);
  EXPECT_EQ(r.Read(), "true");
  EXPECT_EQ(r.Operate(false), R"({"ok":true})"
                              "\n");
  const long cancelled = r.bus->WaitFor("pulse_cancelled", second_id, before);
  ASSERT_GE(cancelled, 0) << r.bus->Dump();
  auto ends = r.bus->Since(before, "pulse_cancelled");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].text, R"({"correlation_id":")" + second_id + R"(","ied_id":")" + r.id +
                              R"(","ref":")" + r.status +
                              R"(","message":"New MMS control feedback"})");
  EXPECT_GE(r.bus->WaitFor("control_applied", r.status, before), 0);
  EXPECT_EQ(r.c->PendingPulses(), 0);
  EXPECT_EQ(r.Read(), "false");
  for (const char* end : {"pulse_completed", "pulse_failed"}) {
    EXPECT_TRUE(r.bus->Since(before, end).empty()) << end;
  }

  // Stop during a pulse cancels it with the run's stop.
  const size_t later = r.bus->Size();
  auto third = r.c->Pulse(r.id, r.status, Value(true), Value(60000));
  r.c->Stop();
  EXPECT_GE(r.bus->WaitFor("pulse_cancelled", third->Find("id")->AsString() + R"(",)", later), 0);
  EXPECT_GE(r.bus->WaitFor("pulse_cancelled", "Simulation stopped", later), 0);
  EXPECT_EQ(r.c->PendingPulses(), 0);
}

}  // namespace
}  // namespace runtime_pulse_e2e
