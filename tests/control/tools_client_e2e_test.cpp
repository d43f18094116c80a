// The tools' control client and the explorer's commands against the real control worker and a
// simulated IED on the controls model.
#include <gtest/gtest.h>

#include <string>

#include "control_fixture.h"
#include "fakelive/fake_live.h"
#include "tools/control/control.h"
#include "tools/explorer/explorer.h"
#include "tools/memory/memory.h"

namespace {

using control_test::Device;
using control_test::kControlProgram;
using control_test::kLd;
using pyjson::Value;
using tools::control::Client;
using tools::control::Summary;

Value J(const std::string& text) { return pyjson::Decode(text); }

TEST(ToolsControlE2E, OperateTypedAndRefusals) {
  Device device("127.0.0.1");
  Client client(kControlProgram);
  const Value port(device.port);
  const std::string ld = kLd;

  pyjson::ObjectPtr direct =
      client.Operate("127.0.0.1", port, ld + "GGIO1.SPCSO1", Value(true), Value());
  EXPECT_EQ(Summary(*direct), "The device operated it (direct-with-normal-security).");
  pyjson::ObjectPtr sbo = client.Operate("127.0.0.1", port, ld + "GGIO1.SPCSO2", Value(true),
                                         J(R"({"originator":"station","interlock_check":false})"));
  EXPECT_EQ(Summary(*sbo), "The device selected and operated it (sbo-with-normal-security).");

  // A typed operate from a chosen local address: the worker offers typed_local.
  pyjson::Object typed;
  typed.Set("ip", "127.0.0.1").Set("port", port).Set("ref", ld + "GGIO1.SPCSO3");
  typed.Set("or_ident", "Trevalinor").Set("or_cat", 3).Set("interlock_check", false);
  typed.Set("synchro_check", false).Set("test", false).Set("local", "127.0.0.1");
  typed.Set("value", true).Set("kind", "bool").Set("require_select", false);
  EXPECT_EQ(pyjson::Compact(*client.Typed("typed_operate", typed)->Find("ok")), "true");

  // A device's refusal is a result, summed up by its error.
  device.worker.Ok("block", {{"ref", ld + "GGIO1.SPCSO1"}, {"blocked", true}});
  pyjson::ObjectPtr refused =
      client.Operate("127.0.0.1", port, ld + "GGIO1.SPCSO1", Value(true), Value());
  EXPECT_EQ(pyjson::Compact(*refused->Find("ok")), "false");
  EXPECT_EQ(Summary(*refused), "Operate refused by the device: access-denied");
  client.Close();
}

TEST(ToolsControlE2E, ExplorerCommandsThroughTheControlWorker) {
  Device device("127.0.0.1");
  auto client = std::make_shared<Client>(kControlProgram);
  fakelive::Folder live;
  live.Script({{"values",
                {{std::string(kLd) + "XCBR2.Pos.stVal",
                  {{"value", {{"bits", 2}, {"be", 2}, {"le", 1}}}}}}}});
  auto explorer = tools::explorer::Service::New(live.Program(), nullptr, client, nullptr);
  explorer->Connect(Value("127.0.0.1"), Value(device.port));

  pyjson::ObjectPtr selected = explorer->Command("select", std::string(kLd) + "GGIO1.SPCSO4",
                                                 "bool", Value(true), Value(), true);
  EXPECT_EQ(pyjson::Compact(*selected->Find("summary")),
            R"("Selected. Send Operate before the time runs out, or Cancel.")");
  pyjson::ObjectPtr operated = explorer->Command("operate", std::string(kLd) + "GGIO1.SPCSO4",
                                                 "bool", Value(true), Value(), true);
  EXPECT_EQ(pyjson::Compact(*operated->Find("result")->AsObject()->Find("ok")), "true");

  pyjson::ObjectPtr plain =
      explorer->Operate(std::string(kLd) + "XCBR2.Pos", Value(true), Value(), true);
  EXPECT_EQ(pyjson::Compact(*plain->Find("summary")),
            R"("The device operated it (direct-with-normal-security).")");
  EXPECT_EQ(pyjson::Compact(*plain->Find("observed")->AsObject()->Find("text")),
            R"J("on (closed)")J");
  explorer->Close();
  client->Close();
}

// The main road: the explorer follows the simulated IED through the real live worker, proposes
// its key points, polls them and observes a plain operate through the control worker.
TEST(ToolsControlE2E, ExplorerThroughTheLiveWorker) {
  Device device("127.0.0.1");
  auto client = std::make_shared<Client>(kControlProgram);
  fakelive::Folder folder;  // a fresh folder for the settings file
  auto store = std::make_shared<tools::memory::Store>(folder.Dir() + "/tool-settings.json");
  auto explorer = tools::explorer::Service::New(std::string(TRV_BIN_DIR) + "/native/tavrin_live",
                                                store, client, nullptr);
  pyjson::ObjectPtr status = explorer->Connect(Value("127.0.0.1"), Value(device.port));
  ASSERT_EQ(pyjson::Compact(*status->Find("state")), R"("connected")")
      << pyjson::Compact(Value(status));
  EXPECT_NE(pyjson::Compact(explorer->Devices()).find(R"("T1CTRL")"), std::string::npos);
  const std::string ld = kLd;
  pyjson::ObjectPtr view = explorer->Node(ld.substr(0, ld.size() - 1) + "/XCBR1");
  EXPECT_GT(view->Find("leaf_count")->AsInt(), 0);
  // The breaker's position and quality are proposed and polled.
  bool proposed = false;
  for (const Value& row : *status->Find("watch")->AsList()) {
    proposed |= pyjson::Compact(*row.AsObject()->Find("ref")) == R"("T1CTRL/XCBR1.Pos.stVal")";
  }
  EXPECT_TRUE(proposed) << pyjson::Compact(Value(status));
  EXPECT_EQ(pyjson::Compact(*status->Find("polling")), "true");

  pyjson::ObjectPtr plain = explorer->Operate(ld + "XCBR2.Pos", Value(true), Value(), true);
  EXPECT_EQ(pyjson::Compact(*plain->Find("result")->AsObject()->Find("ok")), "true");
  ASSERT_TRUE(plain->Find("observed")->IsObject()) << pyjson::Compact(Value(plain));
  EXPECT_EQ(pyjson::Compact(*plain->Find("observed")->AsObject()->Find("text")),
            R"J("on (closed)")J");
  explorer->Disconnect();
  explorer->Close();
  client->Close();
}

}  // namespace
