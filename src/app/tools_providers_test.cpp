// The tools side as the composer builds it: one control client, the explorer on the native
// folder's live worker and the data folder's settings, publishing on the engine's bus.
#include "app/tools_providers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/engine.h"
#include "fakelive/fake_live.h"

namespace app {
namespace {

TEST(ToolsProviders, ComposedExplorerUsesTheEnginesFoldersBusAndControl) {
  fakelive::Folder f;
  f.Script({{"devices", {"LD0"}},
            {"nodes", {{"LD0", {"LLN0"}}}},
            {"views",
             {{"LD0/LLN0",
               {{"leaves", {{{"ref", "LD0/LLN0.Beh.stVal"}, {"fc", "ST"}, {"mms_type", 4}}}}}}}},
            {"values", {{"LD0/LLN0.Beh.stVal", {{"value", 1}}}}}});
  Options options;
  options.data_dir = f.Dir() + "/data";
  options.native_dir = f.Dir();
  options.no_background = true;
  options.token = "launch-token";
  options.secret_key = std::string(64, 'a');
  options.logf = [](const std::string&) {};
  Providers p;
  p.control = MakeControl;
  p.tools = MakeTools;
  auto e = Engine::Compose(options, p);
  ASSERT_NE(dynamic_cast<ToolsControl*>(e->control.get()), nullptr);
  ASSERT_NE(e->scanner, nullptr);
  auto* explorer = dynamic_cast<ToolsExplorer*>(e->explorer.get());
  ASSERT_NE(explorer, nullptr);

  explorer->Service()->Connect(pyjson::Value("127.0.0.1"), pyjson::Value(1102));
  bool published = false;
  for (const auto& ev : e->bus->After(0, std::chrono::nanoseconds(0))) {
    published |= ev->kind == "explorer_connected";
  }
  EXPECT_TRUE(published);
  // The proposal was remembered in the data folder's settings.
  EXPECT_TRUE(std::filesystem::exists(options.data_dir + "/tool-settings.json"));
  e->Close();
  EXPECT_EQ(f.Count("stop"), 1);
}

}  // namespace
}  // namespace app
