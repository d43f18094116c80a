/*
 * Checks the runtime's adapters against a real event bus and a real Coordinator, with no worker
 * program started. The first test covers the published record and a refused payload; the second
 * follows one IED, "A", through its states, a failure and a deadband switch, looking at it through
 * the parts the project area gets. Its steps build on each other, so their order matters.
 */
#include "app/runtime_provider.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(RuntimeBusTest, RecordOrderAndRefusal) {
  auto bus = std::make_shared<events::Bus>();
  std::vector<std::string> lines;
  RuntimeBus rb(bus, [&](const std::string& line) { lines.push_back(line); });
  auto payload = pyjson::NewObject();
  // The payload brings its own "kind" to show that it replaces the event's value without moving
  // the key or adding a second one.
  payload->Set("state", "running").Set("kind", "inner");
  auto record = rb.Publish("runtime", payload);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Keys(), (std::vector<std::string>{"id", "kind", "timestamp", "state"}));
  // This is the only event on the bus so far, so its id is the bus's current sequence number.
  EXPECT_EQ(record->Get("id")->AsInt(), bus->Sequence());
  EXPECT_EQ(record->Get("kind")->AsString(), "inner");
  EXPECT_TRUE(record->Get("timestamp")->IsFloat());

  auto bad = pyjson::NewObject();
  // A null object pointer as a value is what makes the bus refuse this payload.
  bad->Set("x", pyjson::ObjectPtr());
  EXPECT_EQ(rb.Publish("broken", bad), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Event broken could not be published: ", 0), 0u) << lines[0];
}

TEST(RuntimeProviderTest, ProjectPartsOverTheCoordinator) {
  RuntimeSettings settings;
  settings.native_dir = "/nonexistent";
  settings.bus = std::make_shared<events::Bus>();
  auto runtime = MakeCoordinator(settings);
  ProjectRouteParts parts;
  AddRuntimeParts(parts, runtime);
  ASSERT_TRUE(parts.runtime && parts.ied_states && parts.reset_values);
  EXPECT_EQ(parts.runtime->State(), "stopped");
  EXPECT_NE(parts.runtime->CycleLock(), nullptr);
  auto& c = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime)->coordinator();
  c.SetIedState("A", "running");
  EXPECT_EQ(pyjson::Compact(parts.ied_states()), R"({"A":{"state":"running"}})");
  parts.runtime->Emit("hello", pyjson::NewObject());
  // The count is 1 because Emit made the first event: setting the state above published none.
  EXPECT_EQ(settings.bus->Sequence(), 1);
  // A failed IED carries the failure text of its worker_failed beside its state, until its
  // state changes again; an event without a text shows none.
  auto failed = pyjson::NewObject();
  failed->Set("event", "worker_failed").Set("error", "Native worker pipe closed");
  c.OnWorkerEvent("A", failed);
  EXPECT_EQ(pyjson::Compact(parts.ied_states()),
            R"({"A":{"state":"failed","error":"Native worker pipe closed"}})");
  c.SetIedState("A", "running");
  EXPECT_EQ(pyjson::Compact(parts.ied_states()), R"({"A":{"state":"running"}})");
  auto bare = pyjson::NewObject();
  bare->Set("event", "worker_failed");
  c.OnWorkerEvent("A", bare);
  EXPECT_EQ(pyjson::Compact(parts.ied_states()), R"({"A":{"state":"failed"}})");
  c.SetIedState("A", "running");
  // The project area switches a running IED's deadbands through the runtime it is given.
  auto ied = pyjson::NewObject();
  ied->Set("id", "A").Set("scd_deadbands", true);
  auto model = std::make_shared<const runtime::IedModel>(ied);
  auto run = std::make_shared<runtime::Running>(model, c.tables().ForModel(model), ied);
  {
    std::lock_guard lock(c.StateLock());
    c.SetRunLocked({{"A", run}});
  }
  // The parts hold the adapter as a projectapi::Runtime; the cast crosses to the second interface
  // that the same object implements.
  auto* bands = dynamic_cast<projectapi::DeadbandSwitch*>(parts.runtime.get());
  ASSERT_NE(bands, nullptr);
  bands->SetDeadbands("A", false);
  EXPECT_FALSE(run->bands.load());
  bands->SetDeadbands("B", true);  // not running: nothing
  runtime->Close();

  ProjectRouteParts none;
  AddRuntimeParts(none, nullptr);
  EXPECT_FALSE(none.runtime);
}

}  // namespace
}  // namespace app
