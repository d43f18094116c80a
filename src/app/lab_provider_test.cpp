#include "app/lab_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/network_provider.h"
#include "app/runtime_provider.h"
#include "app/store_providers.h"
#include "app/test_engine.h"
#include "apperr/error.h"
#include "labnet/client.h"
#include "labnet/handler.h"
#include "labnet/rules.h"
#include "platform/test_util.h"
#include "project/service/service.h"

namespace app {
namespace {

using pyjson::Value;

constexpr char kLab[] = "{0A1B2C3D-0000-1111-2222-333344445555}";

// The PC's adapters with the lab card, and a lab-network service that changes its addresses.
struct FakePC : netcfg::AdapterSource {
  std::mutex mu;
  netcfg::Adapter card;
  std::vector<std::string> ops;
  bool running = true, answers = true;
  labsetup::Reply listing;  // the answer to "rules"
  FakePC() {
    card.guid = kLab;
    card.name = "Trevalinor Lab";
    card.kind = "virtual_lab";
    card.status = "Up";
  }
  std::vector<netcfg::Adapter> List() override {
    std::lock_guard lock(mu);
    return {card};
  }
  labsetup::Reply Serve(const labsetup::Request& r) {
    std::lock_guard lock(mu);
    if (r.op == "rules") {
      if (!answers) throw labnet::Error(labnet::kNoAnswer);
      return listing;
    }
    ops.push_back(r.op + " " + r.ip +
                  (r.ips.empty() ? "" : "[" + std::to_string(r.ips.size()) + "]"));
    for (const std::string& ip : labnet::Wanted(r)) {
      auto& list = card.addresses;
      auto at = std::find_if(list.begin(), list.end(), [&](auto& a) { return a.ip == ip; });
      if (r.op == "add" && at == list.end()) list.push_back({ip, 32, false, "Manual"});
      if (r.op == "remove" && at != list.end()) list.erase(at);
    }
    labsetup::Reply reply;
    reply.ok = true;
    reply.version = "3";
    for (const auto& a : card.addresses) reply.addresses.push_back(a.ip);
    std::sort(reply.addresses.begin(), reply.addresses.end());
    return reply;
  }
  std::vector<std::string> On() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& a : card.addresses) out.push_back(a.ip);
    return out;
  }
};

// The engine with its lab set-up service over a fake PC and lab-network service.
class LabProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options = testing::EngineOptions(dir.path(), dir.path() + "/native");
    PlatformFactories f = DefaultPlatformFactories();
    f.network = [this](const Options& o, netcfg::Projects* p) {
      auto n = MakeNetworkService(o, p);
      n->source = pc;
      return n;
    };
    f.lab = [this](Engine& e, netcfg::NetworkService& n, LabProjects& p) {
      network = &n;
      LabSystem s;
      s.state = [this] { return std::pair{true, pc->running}; };
      s.card = [] { return std::string(kLab); };
      s.call = [this](const labsetup::Request& r) { return pc->Serve(r); };
      s.ping = [](const std::string&, uint32_t) { return labsetup::Pinged{}; };
      s.ask = [](const std::string&, const std::string&) { return false; };
      s.elevator = std::make_shared<platform::RefusingElevator>();
      return MakeLabSide(e, n, p, std::move(s));
    };
    Providers p;
    p.projects = MakeProjects;
    p.runtime = MakeRuntime;
    p.platform = [f](Engine& e) { return MakePlatformWith(e, f); };
    engine = Engine::Compose(options, std::move(p));
  }
  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         std::string body = "") {
    return testing::Call(*engine, method, target, std::move(body));
  }
  std::string Mode() {
    const Value* n = engine->projects->Store()->Project()->Find("network");
    return n->AsObject()->Find("mode")->AsString();
  }

  platform::testing::TempFolder dir;
  Options options;
  std::shared_ptr<FakePC> pc = std::make_shared<FakePC>();
  netcfg::NetworkService* network = nullptr;
  std::unique_ptr<Engine> engine;
};

// The network set-up asks the lab-network service which rules the firewall table holds: its
// listing when it gives one, nothing to go by (the journal answers) when it is not running,
// does not answer or refuses the request, and the firewall's read failure when it could not
// list the table.
TEST_F(LabProviderTest, TheFirewallTableAsTheServiceListsIt) {
  ASSERT_NE(network, nullptr);
  ASSERT_TRUE(network->table_rules);
  pc->listing.ok = true;
  pc->listing.version = "3";
  pc->listing.rules = {"Quorvelandhaugen-MMS-0123456789ab"};
  EXPECT_EQ(network->table_rules(), pc->listing.rules);
  pc->listing.rules.clear();
  EXPECT_EQ(network->table_rules(), std::vector<std::string>{});  // an empty table

  pc->listing = {};
  pc->listing.message = labnet::kUnknownOp;  // an older service: no version
  EXPECT_EQ(network->table_rules(), std::nullopt);
  pc->listing.message = "this user may not change the lab network";
  EXPECT_EQ(network->table_rules(), std::nullopt);
  pc->listing.version = "3";
  pc->listing.message = labnet::kNoFirewall;
  EXPECT_EQ(network->table_rules(), std::nullopt);
  pc->listing.message = "The firewall could not be read: Error: cache initialization failed";
  try {
    network->table_rules();
    ADD_FAILURE() << "no error";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_EQ(std::string(e.what()), pc->listing.message);
  }
  pc->answers = false;
  EXPECT_EQ(network->table_rules(), std::nullopt);
  pc->running = false;
  EXPECT_EQ(network->table_rules(), std::nullopt);
}

TEST_F(LabProviderTest, ThePageTheRunHooksAndTheRelease) {
  engine->projects->Store()->Update([](pyjson::Object& draft) {
    draft.Set("ieds", pyjson::Decode(R"([
      {"id": "a", "name": "Bay1", "ip": "127.50.0.2", "scl_address": {"ip": "10.9.0.1"}},
      {"id": "b", "name": "Bay2", "role": "simulated", "ip": "127.50.0.3", "scl_address": {"ip": "10.9.0.2"}}])"));
    return Value();
  });
  auto page = Call("GET", "/api/v1/network/lab");
  ASSERT_EQ(page.status(), 200) << page.body();
  EXPECT_NE(page.body().find(R"("card_present":true)"), std::string::npos) << page.body();
  EXPECT_NE(page.body().find(R"("ready":true)"), std::string::npos);
  EXPECT_NE(page.body().find(R"("active":false)"), std::string::npos);

  auto use = Call("POST", "/api/v1/network/lab/use", R"({"addresses": {"b": "10.9.0.12"}})");
  ASSERT_EQ(use.status(), 200) << use.body();
  EXPECT_NE(use.body().find(R"("active":true)"), std::string::npos) << use.body();
  EXPECT_EQ(Mode(), "lab");

  // The runtime's hook: the run's addresses go on in one batch; after it nothing runs, so the
  // release takes them off again.
  engine->lab->Addresses(kLab, {"a", "b"});
  EXPECT_EQ(pc->On(), (std::vector<std::string>{"10.9.0.1", "10.9.0.12"}));
  engine->lab->Release();
  EXPECT_TRUE(pc->On().empty());
  EXPECT_EQ(pc->ops.back(), "remove [2]");

  // Removing the card leaves the lab card's mode before the helper runs (missing here).
  auto remove = Call("POST", "/api/v1/network/lab/remove");
  EXPECT_EQ(remove.status(), 400);
  EXPECT_NE(remove.body().find("The lab network program (trevalinor_labnet) is missing from this "
                               "installation."),
            std::string::npos)
      << remove.body();
  EXPECT_EQ(Mode(), "loopback");
  EXPECT_EQ(Call("POST", "/api/v1/network/lab/ping", R"({"ip": "127.0.0.1"})").status(), 400);
}

}  // namespace
}  // namespace app
