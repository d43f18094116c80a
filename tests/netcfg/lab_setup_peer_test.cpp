// The lab set-up end to end over a real kernel, in network and mount namespaces of the test's
// own (tmpfs over /run, /usr/local/lib and /var/lib, so nothing of the PC's is touched): the
// engine's lab routes install the lab card through the real installer (run directly, as the
// test is root), put the project on it with a typed address, the runtime's hook puts the run's
// addresses on the bridge through the real lab-network service, the release takes them off,
// a real run serves an IED's MMS on its lab address until the stop, and the removal leaves no
// card and the project on loopback. `ip -j` and tavrin_probe are the judges. Needs root; skips
// otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/services.h"
#include "app/test_engine.h"
#include "httpapi/http.h"
#include "peertest/tools.h"
#include "platform/test_util.h"
#include "project/service/service.h"
#include "pyjson/value.h"

namespace lab_setup_peer_test {
namespace {

using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kInNamespace[] = "TRV_LABSETUP_NETNS";
const std::string kBin = TRV_BIN_DIR;

std::set<std::string> OnBridge() {
  std::set<std::string> out;
  const pyjson::Value ip = pyjson::Decode(RunCommand("ip -j -4 addr show dev trevalinor-lab"));
  // A link without IPv4 addresses is left out of the list.
  if (ip.AsList()->empty()) return out;
  const pyjson::Value* infos = (*ip.AsList())[0].AsObject()->Find("addr_info");
  if (!infos) return out;
  for (const pyjson::Value& info : *infos->AsList()) {
    const pyjson::Object& a = *info.AsObject();
    out.insert(a.Find("local")->AsString() + "/" + std::to_string(a.Find("prefixlen")->AsInt()));
  }
  return out;
}

class Engine {
 public:
  Engine() : options_(app::testing::EngineOptions(dir_.path(), kBin + "/native")) {
    options_.app_executable = kBin + "/Trevalinor";
    options_.schemas_dir = std::string(TRV_SHARED_DIR) + "/schemas";
    engine = app::Engine::Compose(options_);
  }
  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         std::string body = "") {
    return app::testing::Call(*engine, method, target, std::move(body));
  }
  std::string Mode() {
    const pyjson::Value* n = engine->projects->Store()->Project()->Find("network");
    return n->AsObject()->Find("mode")->AsString();
  }

  platform::testing::TempFolder dir_;
  app::Options options_;
  std::unique_ptr<app::Engine> engine;
};

std::string Text(const std::string& body, const std::string& key) {
  const pyjson::Value v = pyjson::Decode(body);
  const pyjson::Value* f = v.AsObject()->Find(key);
  return f && f->IsString() ? f->AsString() : "";
}

TEST(LabSetupInNamespace, InstallUseRunStopRemove) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabSetupPeer.InANamespaceOfItsOwn";
  RunCommandChecked("ip link set lo up 2>&1");
  Engine e;

  auto install = e.Call("POST", "/api/v1/network/lab/install");
  ASSERT_EQ(install.status(), 200) << install.body();
  EXPECT_NE(install.body().find(R"("ready":true)"), std::string::npos) << install.body();
  const std::string card = Text(install.body(), "card");
  const pyjson::Value link = pyjson::Decode(RunCommand("ip -j -d link show trevalinor-lab"));
  EXPECT_EQ(
      (*link.AsList())[0].AsObject()->Find("linkinfo")->AsObject()->Find("info_kind")->AsString(),
      "bridge");

  e.engine->projects->Store()->Update([](pyjson::Object& draft) {
    draft.Set("ieds", pyjson::Decode(R"([
      {"id": "a", "name": "Bay1", "ip": "127.50.0.2", "scl_address": {"ip": "10.77.0.1"}},
      {"id": "b", "name": "Bay2", "ip": "127.50.0.3", "scl_address": {"ip": "10.77.0.2"}}])"));
    return pyjson::Value();
  });
  auto use = e.Call("POST", "/api/v1/network/lab/use", R"({"addresses": {"b": " 10.77.0.12 "}})");
  ASSERT_EQ(use.status(), 200) << use.body();
  EXPECT_NE(use.body().find(R"("active":true)"), std::string::npos) << use.body();
  EXPECT_EQ(e.Mode(), "lab");

  // The runtime's hook before a lab-mode run, then its release after the stop. Both run under
  // the runtime's life lock, as a start does, so that the release that the project's changes
  // above set going (in a task of its own, late on a busy machine) comes before or after them.
  e.engine->runtime->Stopped([&] {
    EXPECT_EQ(e.engine->lab->Addresses(card, {"a", "b"}),
              (std::vector<std::string>{"10.77.0.1", "10.77.0.12"}));
    EXPECT_EQ(OnBridge(), (std::set<std::string>{"10.77.0.1/32", "10.77.0.12/32"}));
    auto page = e.Call("GET", "/api/v1/network/lab");
    EXPECT_NE(page.body().find(R"("card_addresses":["10.77.0.1","10.77.0.12"])"), std::string::npos)
        << page.body();
    e.engine->lab->Release();
    EXPECT_TRUE(OnBridge().empty());
  });

  // A real run in lab mode: a simulated IED from the template answers MMS on its lab address
  // (tavrin_probe is the client); the stop takes the address off again.
  e.engine->projects->Store()->Update([](pyjson::Object& draft) {
    draft.Set("ieds", pyjson::NewList());
    return pyjson::Value();
  });
  auto added = e.Call("POST", "/api/v1/ieds/template", R"({"name": "Lab1"})");
  ASSERT_EQ(added.status(), 200) << added.body();
  std::string lab1;
  for (const pyjson::Value& ied : *e.engine->projects->Store()->Project()->Find("ieds")->AsList()) {
    if (ied.AsObject()->Find("name")->AsString() == "Lab1") {
      lab1 = ied.AsObject()->Find("id")->AsString();
    }
  }
  ASSERT_FALSE(lab1.empty());
  auto moved = e.Call("POST", "/api/v1/network/lab/use",
                      R"({"addresses": {")" + lab1 + R"(": "10.77.0.5"}})");
  ASSERT_EQ(moved.status(), 200) << moved.body();
  auto start = e.Call("POST", "/api/v1/runtime/start");
  ASSERT_EQ(start.status(), 200) << start.body();
  EXPECT_TRUE(OnBridge().count("10.77.0.5/32")) << start.body();
  int probe = -1;
  std::string browse;
  for (int k = 0; k < 50 && probe != 0; ++k) {
    browse = RunCommand(kBin + "/native/tavrin_probe 10.77.0.5 102 browse 2>&1", &probe);
    if (probe != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(probe, 0) << browse;
  EXPECT_NE(browse.find("Lab1"), std::string::npos) << browse;
  auto stop = e.Call("POST", "/api/v1/runtime/stop");
  ASSERT_EQ(stop.status(), 200) << stop.body();
  EXPECT_TRUE(OnBridge().empty());

  auto remove = e.Call("POST", "/api/v1/network/lab/remove");
  ASSERT_EQ(remove.status(), 200) << remove.body();
  int status = 0;
  RunCommand("ip link show trevalinor-lab 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(e.Mode(), "loopback");
}

TEST(LabSetupPeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /run && "
                  "ip link add tb0 type bridge' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "namespaces with bridge links are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out = RunCommand(
      std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /run && "
                  "mount -t tmpfs none /usr/local/lib && mount -t tmpfs none /var/lib && ") +
          kInNamespace +
          "=1 \"$0\" --gtest_filter=LabSetupInNamespace.*; r=$?; "
          "kill $(cat /run/trevalinor/labsvc.pid) 2>/dev/null; exit $r' '" +
          self + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace lab_setup_peer_test
