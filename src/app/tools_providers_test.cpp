// The tools side as the composer builds it: one control client, the explorer on the native
// folder's live worker and the data folder's settings, publishing on the engine's bus.
#include "app/tools_providers.h"


#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/engine.h"
#include "app/gateway_provider.h"
#include "app/master_provider.h"
#include "app/runtime_provider.h"
#include "app/snmp_provider.h"
#include "app/store_providers.h"
#include "app/tools_area.h"
#include "base/test_peak.h"
#include "fakelive/fake_live.h"
#include "gateway/service/test_values.h"
#include "push/area.h"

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

namespace app {
namespace {

// The engine with the control client, the tools, the project store and the runtime on the
// folder's native programs.
std::unique_ptr<Engine> ToolsEngine(const fakelive::Folder& f) {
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
  p.projects = MakeProjects;
  p.runtime = MakeRuntime;
  return Engine::Compose(options, p);
}

TEST(ToolsProviders, GatewayIsComposedOnTheNativeFolder) {
  fakelive::Folder f;
  auto e = ToolsEngine(f);
  auto* gateway = dynamic_cast<ToolsGateway*>(e->gateway.get());
  ASSERT_NE(gateway, nullptr);
  auto status = gateway->Service().Status();
  EXPECT_EQ(pyjson::Compact(*status->Find("available")), "false");
  try {
    gateway->Service().Start();
    ADD_FAILURE() << "started without a program";
  } catch (const apperr::Error& err) {
    EXPECT_EQ(err.message(),
              "The gateway program (tavrin_gateway) is not built yet; rebuild the native programs");
  }
  e->Close();
}

TEST(ToolsProviders, MasterIsComposedOnTheNativeFolderAndBridgedToTheGateway) {
  fakelive::Folder f;
  auto e = ToolsEngine(f);
  auto* master = dynamic_cast<ToolsMaster*>(e->master.get());
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->Service().Executable(), f.Dir() + "/tavrin_master");
  auto status = master->Service().Status();
  EXPECT_EQ(pyjson::Compact(*status->Find("available")), "false");
  EXPECT_EQ(pyjson::Compact(*status->Find("state")), R"("disconnected")");
  // The gateway's converter role reads this master.
  auto* gateway = dynamic_cast<ToolsGateway*>(e->gateway.get());
  ASSERT_NE(gateway, nullptr);
  EXPECT_NE(gateway->Service().ConverterPtr(), nullptr);
  e->Close();
}

using gateway::service::testing::FloatValuesEvent;

// One watcher of the master's received values while a device names 70,000 addresses and keeps
// updating them: every frame holds one page at most, updates go out as the changed rows of that
// page, the newest value is in the next frame, and the engine grows by little; two more windows
// on the table follow their own pages. Measured in a child process, from after the engine is
// composed.
TEST(ToolsProviders, AWatcherOfAFullUpdatingTableGetsPagesOfChanges) {
  constexpr long kBoundMiB = 300;
  constexpr size_t kPage = size_t{20} << 20;
  const base::testing::Outcome o = base::testing::InChild([] {
    fakelive::Folder f;
    auto e = ToolsEngine(f);
    auto& master = dynamic_cast<ToolsMaster&>(*e->master).Service();
    push::RouteIndex index;
    for (const auto& r : e->routes) {
      if (r.method == "GET") index.Add(r.pattern, r.handler);
    }
    auto clock = std::make_shared<push::FakeClock>();
    push::Options options;
    options.topics = push::Catalog(index, nullptr, nullptr).topics;
    options.clock = clock;
    options.epoch = "e1";
    auto area = push::New(std::move(options));
    // The watcher of the first page, and two other windows on the table beside it.
    area->Subscribe("tab", {{area->FindTopic("master.points"), nullptr}}, {});
    const push::Area::Attachment tab = area->Attach("tab");
    std::vector<push::Area::Attachment> others;
    for (int64_t offset : {30000, 60000}) {
      auto params = pyjson::NewObject();
      params->Set("offset", offset);
      const std::string id = "tab" + std::to_string(offset);
      area->Subscribe(id, {{area->FindTopic("master.points"), params}}, {});
      others.push_back(area->Attach(id));
    }
    size_t pushed = 0, biggest = 0, deltas = 0, fulls = 0, beside = 0;
    std::string last, last_beside;
    auto step = [&] {
      area->Changed("master.points");
      clock->Advance(std::chrono::seconds(2));
      area->WaitIdle();
      std::vector<push::Frame> frames;
      area->Drain(*tab.client, tab.attached, frames);
      for (const push::Frame& frame : frames) {
        pushed += frame->size();
        biggest = std::max(biggest, frame->size());
        (frame->find("\"base\":") != std::string::npos ? deltas : fulls) += 1;
        last = *frame;
      }
      for (const push::Area::Attachment& other : others) {
        frames.clear();
        area->Drain(*other.client, other.attached, frames);
        for (const push::Frame& frame : frames) {
          beside += frame->size();
          biggest = std::max(biggest, frame->size());
          last_beside = *frame;
        }
      }
    };
    step();
    malloc_trim(0);
    long before = -1;
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      if (std::fputs("5", clear) >= 0 && std::fclose(clear) == 0) {
        before = base::testing::StatusKiB("VmRSS");
      }
    }
    for (int64_t first = 0; first < 70000; first += 1000) {
      master.Event(FloatValuesEvent(first, 1000, 1.0));
      if (first % 7000 == 0) step();
    }
    step();
    const size_t fulls_filled = fulls;
    for (int i = 0; i < 150; ++i) {
      master.Event(FloatValuesEvent((i * 331) % 65000, 50, i));
      if (i % 10 == 0) step();
    }
    master.Event(FloatValuesEvent(10, 1, 12345.5));
    master.Event(FloatValuesEvent(60010, 1, 54321.5));
    step();
    const long grown = before < 0 ? -1 : (base::testing::StatusKiB("VmHWM") - before) / 1024;
    std::fprintf(stderr,
                 "first page: %zu bytes pushed, %zu full and %zu delta frames (%zu full while "
                 "the table filled); two windows beside: %zu bytes; largest frame %zu; grew by "
                 "%ld MiB\n",
                 pushed, fulls, deltas, fulls_filled, beside, biggest, grown);
    area->Close();
    e->Close();
    if (biggest > kPage) return 'p';
    if (fulls != fulls_filled) return 'f';  // updates alone go out as changed rows
    if (last.find("12345.5") == std::string::npos) return 'n';
    if (last_beside.find("54321.5") == std::string::npos) return 'w';
    if (grown > kBoundMiB) return 'g';
    return 'a';
  });
  EXPECT_EQ(o.how, 'a');
  EXPECT_GE(o.grown_mib, 0);
}

TEST(ToolsProviders, SNMPIsComposedOnTheProjectAndNativeFolder) {
  fakelive::Folder f;
  auto e = ToolsEngine(f);
  auto* snmp = dynamic_cast<SNMPTool*>(e->snmp.get());
  ASSERT_NE(snmp, nullptr);
  // Devices live in the project's snmp section; the worker is looked for in the native folder.
  EXPECT_EQ(snmp->Service()->AddDevice("switch").name, "Network switch 1");
  EXPECT_EQ(e->projects->Store()->SNMP()->Find("devices")->AsList()->size(), 1u);
  try {
    snmp->Service()->Start();
    ADD_FAILURE() << "started without a program";
  } catch (const apperr::Error& err) {
    EXPECT_EQ(err.message(), "The SNMP engine (tavrin_snmp) is missing");
  }
  // The SNMP area's routes follow the tools area's and reach the same service.
  auto first = std::find_if(e->routes.begin(), e->routes.end(), [](const api::Route& r) {
    return r.pattern.starts_with("/api/v1/tools/snmp");
  });
  ASSERT_NE(first, e->routes.end());
  EXPECT_EQ(first->method + " " + first->pattern, "GET /api/v1/tools/snmp");
  EXPECT_EQ(std::count_if(first, e->routes.end(),
                          [](const api::Route& r) {
                            return r.pattern.starts_with("/api/v1/tools/snmp");
                          }),
            34);
  httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/tools/snmp");
  r.headers.Set("Authorization", "Bearer launch-token");
  httpapi::Recorder w;
  e->app.Handler()(w, r);
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(w.body().find("\"Network switch 1\""), std::string::npos) << w.body();
  e->Close();
}

TEST(ToolsProviders, LoopbackAddressesArePresentWhileLoIsUp) {
  auto dir = std::filesystem::temp_directory_path() / ("gwnet_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "lo");
  std::ofstream(dir / "lo" / "flags") << "0x9\n";
  EXPECT_TRUE(GatewayHasAddress("127.50.0.2", dir.string()));
  std::ofstream(dir / "lo" / "flags") << "0x8\n";
  EXPECT_FALSE(GatewayHasAddress("127.50.0.2", dir.string()));
  std::filesystem::remove_all(dir);
  EXPECT_THROW(GatewayHasAddress("127.0.0.9", dir.string()), std::runtime_error);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(ToolsProviders, ScanCardsKeepTheAdaptersIdentityStateAndAddresses) {
  netcfg::Adapter up;
  up.guid = "{ETH0-ID}";
  up.name = "Ethernet";
  up.kind = "ethernet";
  up.status = "Up";
  up.addresses = {{"192.168.1.5", 24, false, "Manual"}, {"10.0.0.2", 8, true, "Dhcp"}};
  netcfg::Adapter down;
  down.guid = "{WLAN-ID}";
  down.name = "Wi-Fi";
  down.kind = "wifi";
  down.status = "Disconnected";
  auto cards = ScanCards({up, down});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].guid, "{ETH0-ID}");
  EXPECT_EQ(cards[0].name, "Ethernet");
  EXPECT_EQ(cards[0].kind, "ethernet");
  EXPECT_EQ(cards[0].status, "Up");
  ASSERT_EQ(cards[0].addresses.size(), 2u);
  EXPECT_EQ(cards[0].addresses[1].ip, "10.0.0.2");
  EXPECT_EQ(cards[0].addresses[1].prefix, 8);
  EXPECT_EQ(cards[1].status, "Disconnected");
  EXPECT_TRUE(cards[1].addresses.empty());
}

}  // namespace
}  // namespace app
