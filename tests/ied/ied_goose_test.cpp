// GOOSE publishing of the real tavrin_ied program: the start reply, the datagrams it sends to a
// software bus on 127.0.0.1, and the events of clients enabling and disabling control blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goose_bus.h"
#include "mms/client/connection.h"

namespace ied_test {
namespace {

size_t CountEvents(IedWorker& worker, const std::string& name) {
  size_t n = 0;
  for (const json& e : worker.Events()) n += e.value("event", "") == name ? 1 : 0;
  return n;
}

TEST(IedGooseTest, StartReplyTellsWhetherGoosePublishes) {
  const json kReason = "GOOSE is sent only through the Trevalinor GOOSE engine";
  struct Case {
    const char* name;
    std::string cfg;
    json goose;
    json reply;
    size_t publishing_events;
  };
  const std::string udp = "udp:9:" + std::string(kSourceMac);
  const Case cases[] = {
      {"not asked",
       kTwoBlocks,
       json::object(),
       {{"compiled", true}, {"requested", false}, {"active", false}, {"control_blocks", 2}},
       0},
      {"no control blocks",
       kNoBlocks,
       {{"publish", true}, {"interface", udp}},
       {{"compiled", true}, {"requested", false}, {"active", false}, {"control_blocks", 0}},
       0},
      {"a numbered adapter",
       kTwoBlocks,
       {{"publish", true}, {"interface", "0"}},
       {{"compiled", true},
        {"requested", true},
        {"active", false},
        {"control_blocks", 2},
        {"reason", kReason}},
       0},
      {"no interface",
       kTwoBlocks,
       {{"publish", true}},
       {{"compiled", true},
        {"requested", true},
        {"active", false},
        {"control_blocks", 2},
        {"reason", kReason}},
       0},
      // Port and MAC are the platform layer's to judge: a bad one still counts as active.
      {"udp with a bad MAC",
       kTwoBlocks,
       {{"publish", true}, {"interface", "udp:9:zz"}},
       {{"compiled", true}, {"requested", true}, {"active", true}, {"control_blocks", 2}},
       2},
      {"the bus",
       kTwoBlocks,
       {{"publish", true}, {"interface", udp}},
       {{"compiled", true}, {"requested", true}, {"active", true}, {"control_blocks", 2}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IedWorker worker(kWorker);
    const json started = worker.Ok("start", StartArgs(c.cfg, c.goose));
    EXPECT_EQ(started.at("goose"), c.reply);
    if (c.publishing_events > 0) {
      ASSERT_TRUE(worker.WaitEvent("goose_publishing", kEventWait,
                                   [](const json& e) { return e.value("state", "") == "active"; }));
    }
    worker.Ok("stop");
    std::vector<std::string> states;
    for (const json& e : worker.Events()) {
      if (e.value("event", "") == "goose_publishing") states.push_back(e.at("state"));
    }
    if (c.publishing_events > 0) {
      EXPECT_EQ(states, (std::vector<std::string>{"starting", "active"}));
    } else {
      EXPECT_TRUE(states.empty());
    }
  }
}

TEST(IedGooseTest, DatagramsCarryChangesAndRepetitions) {
  Bus bus;
  IedWorker worker(kWorker);
  worker.Ok("start", StartArgs(kTwoBlocks, {{"publish", true}, {"interface", bus.Interface()}}));

  // Enabling sends each block's first state; gcb01 (MinTime 10) repeats it soon after.
  std::optional<goose::Frame> first = bus.WaitFor("$GO$gcb01", 1, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, (goose::MacAddress{0x02, 0, 0, 0, 0, 0x01}));
  EXPECT_EQ(first->destination, (goose::MacAddress{0x01, 0x0c, 0xcd, 0x01, 0x00, 0x01}));
  ASSERT_TRUE(first->vlan);
  EXPECT_EQ(first->vlan->id, 10);
  EXPECT_EQ(first->app_id, 4096);
  EXPECT_EQ(first->pdu.gocb_ref, "TLD0/LLN0$GO$gcb01");
  EXPECT_TRUE(bus.WaitFor("$GO$gcb01", 1, 1));

  // A batch changing a member of DS1 is a new state, repeated again from sqNum 0.
  worker.Ok("update_batch",
            {{"updates", json::array({{{"ref", "TLD0/GGIO1.Ind1.stVal"}, {"value", true}}})}});
  std::optional<goose::Frame> changed = bus.WaitFor("$GO$gcb01", 2, 0);
  ASSERT_TRUE(changed);
  ASSERT_FALSE(changed->pdu.all_data.empty());
  EXPECT_EQ(changed->pdu.all_data[0], mms::Value::Boolean(true));
  EXPECT_TRUE(bus.WaitFor("$GO$gcb01", 2, 1));
  worker.Ok("stop");
  // The publishers went down with the server without a word on standard error.
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.Errors(), "");
}

TEST(IedGooseTest, GoEnaWritesReportGooseControl) {
  Bus bus;
  IedWorker worker(kWorker);
  const json started = worker.Ok(
      "start", StartArgs(kTwoBlocks, {{"publish", true}, {"interface", bus.Interface()}}));
  ASSERT_TRUE(worker.WaitEvent("goose_publishing", kEventWait,
                               [](const json& e) { return e.value("state", "") == "active"; }));
  mms::client::Connection client;
  client.Connect("127.0.0.1", started.at("port").get<uint16_t>());
  const mms::ObjectName go_ena = mms::ObjectName::Domain("TLD0", "LLN0$GO$gcb01$GoEna");

  auto control = [&](bool enabled) {
    return worker.WaitEvent("goose_control", kEventWait,
                            [&](const json& e) { return e.value("enabled", !enabled) == enabled; });
  };
  client.Write(go_ena, mms::Value::Boolean(false));
  std::optional<json> off = control(false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->at("gocb"), "LLN0$GO$gcb01");

  client.Write(go_ena, mms::Value::Boolean(true));
  std::optional<json> on = control(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->at("gocb"), "LLN0$GO$gcb01");
  // Enabled again, the block sends its state at once.
  EXPECT_TRUE(bus.WaitFor("$GO$gcb01", 1, 0));
  worker.Ok("stop");
  EXPECT_EQ(CountEvents(worker, "goose_control"), 2u);
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.Errors(), "");
}

// Without an interface from start nothing is published, whatever a client writes.
TEST(IedGooseTest, SilentWithoutAnInterface) {
  IedWorker worker(kWorker);
  const json started = worker.Ok("start", StartArgs(kTwoBlocks, json::object()));
  mms::client::Connection client;
  client.Connect("127.0.0.1", started.at("port").get<uint16_t>());
  try {
    client.Write(mms::ObjectName::Domain("TLD0", "LLN0$GO$gcb01$GoEna"), mms::Value::Boolean(true));
  } catch (const std::exception&) {
    // Refusing the write is as silent as ignoring it.
  }
  worker.Ok("stop");
  EXPECT_EQ(CountEvents(worker, "goose_control"), 0u);
  EXPECT_EQ(CountEvents(worker, "goose_publishing"), 0u);
}

}  // namespace
}  // namespace ied_test
