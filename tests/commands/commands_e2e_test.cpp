// The runtime's controls on a running simulated IED, through the bundled MMS control client.
#include "commands_fixture.h"

namespace commands_e2e {
namespace {

TEST(RuntimeCommandsE2E, TypedAndEquipmentCommandsOnARunningIed) {
  Fixture f;
  ASSERT_FALSE(f.trip_ref.empty());
  auto listed = f.c->TypedControls(f.id);
  EXPECT_GE(listed->Find("controls")->AsList()->size(), 9u);
  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  ASSERT_EQ(f.c->IedState(f.id).first, "running");

  // sbo-normal: select, then operate through the selection.
  auto selected = f.c->SelectTyped(f.Command("GGIO1.SPCSO2", true));
  EXPECT_EQ(selected.model, "sbo-normal");
  EXPECT_GT(selected.expires_ms, 0);
  auto reply = f.c->OperateTyped(f.Command("GGIO1.SPCSO2", true));
  EXPECT_TRUE(reply->Find("ok")->AsBool());
  auto value = f.c->ReadNative(f.id, f.Command("GGIO1.SPCSO2", true).ref + ".stVal");
  ASSERT_TRUE(value);
  EXPECT_EQ(pyjson::Compact(*value), "true");

  // sbo-enhanced: select and cancel.
  f.c->SelectTyped(f.Command("GGIO1.SPCSO4", true));
  EXPECT_NO_THROW(f.c->CancelTyped(f.id, f.Command("GGIO1.SPCSO4", true).ref));

  // A typed operate without a select where the model needs one: the worker selects itself.
  reply = f.c->OperateTyped(f.Command("GGIO1.SPCSO4", true));
  EXPECT_TRUE(reply->Find("ok")->AsBool());

  // The trip relay over a direct-normal SPC: one canvas_operate, the mapped point written, the
  // position stored; the IED's control_applied comes back through the feedback queue.
  auto result = f.c->Operate("trip", std::nullopt, "operate");
  EXPECT_TRUE(result->Find("command")->AsObject()->Find("ok")->AsBool());
  EXPECT_EQ(f.bus->Of("equipment_feedback_applied").size(), 1u);
  {
    std::lock_guard lock(f.project->mu);
    ASSERT_FALSE(f.project->edits.empty());
    EXPECT_EQ(f.project->edits.back().second, R"({"initial_position":"open"})");
  }
  auto observed = f.bus->Of("equipment_feedback_observed", 1);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]->Find("origin")->AsString(), "native_control");
  EXPECT_EQ(observed[0]->Find("changed_count")->AsInt(), 0);  // the command wrote it already
  f.c->Stop();
}

}  // namespace
}  // namespace commands_e2e
