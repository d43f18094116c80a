/*
 * Tests the platform side at three levels. LabProjects is read and changed over a real project
 * store; a whole engine is composed with fakes only for the lab and SNMP services, then driven
 * through its HTTP server and through the hooks the composition installed; LabWiring is run alone
 * with hand-made hooks so that the timing of its background releases can be steered. A last test
 * compares CardAddresses with the system's own listing in a child process. The fakes record their
 * calls, and the tests compare those records with the expected order.
 */
#include "app/platform_providers.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/engine.h"
#include "app/lab_wiring.h"
#include "app/runtime_provider.h"
#include "app/store_providers.h"
#include "netcfg/adapters.h"
#include "netcfg/helper.h"
#include "netcfg/items.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "platform/test_util.h"
#include "project/service/test_util.h"

namespace app {
namespace {

using pyjson::Value;
using namespace std::chrono_literals;

// Contains letters in upper case, so its lower-case form is a different text for the same card;
// several tests depend on that.
constexpr char kCard[] = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";

// One class plays all three owners, a single override serving every base that declares the
// function. The tests fill own with the addresses an owner is set to use and card with those it
// holds on the card at the moment.
struct OwnerFake : Gateway, Master, SNMPService {
  std::map<std::string, std::string> own, card;
  void OnChange(ChangeHook) override {}
  void Autostart() override {}
  void ProjectChanged() override {}
  void Stop(bool) override {}
  void Autoconnect() override {}
  void Disconnect(bool) override {}
  void AutoListen() override {}
  void NetworkChanged() override {}
  void Close() override {}
  std::map<std::string, std::string> OwnAddresses() override { return own; }
  std::map<std::string, std::string> CardAddresses() override { return card; }
};

class LabProjectsTest : public project::service::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // LabProjects shares the store, so the base fixture's service is moved into a shared pointer.
    // Tests here must use store, as service is moved from.
    store = std::shared_ptr<project::service::Service>(std::move(service));
    // The three IEDs differ in what the views depend on: a has no role and still counts as
    // simulated, b is simulated without a lab address, and c is real, so its lab address must not
    // show up anywhere.
    store->Update([](pyjson::Object& draft) {
      draft.Set("ieds", pyjson::Decode(R"([
        {"id": "a", "name": "Bay1", "ip": "127.50.0.2", "lab_ip": "10.0.0.9",
         "scl_address": {"ip": "10.0.0.5"}},
        {"id": "b", "name": "Bay2", "role": "simulated", "ip": "127.50.0.3"},
        {"id": "c", "name": "Real", "role": "real", "ip": "10.0.0.7", "lab_ip": "10.0.0.99"}])"));
      return Value();
    });
  }
  // The marker text tells a field that is not there from an empty one. The id must be one of the
  // project's IEDs.
  std::string LabIP(const std::string& id) {
    const Value* v = store->FindIED(id)->Find("lab_ip");
    return v ? v->AsString() : "<absent>";
  }
  std::shared_ptr<project::service::Service> store;
};

// Follows one project from loopback to a card. Reserved joins both maps of the owners, so the
// master's address appears in it, while InUse takes only card and leaves that address out.
TEST_F(LabProjectsTest, ViewsAndKey) {
  auto gw = std::make_shared<OwnerFake>(), ms = std::make_shared<OwnerFake>(),
       sn = std::make_shared<OwnerFake>();
  gw->own = {{"10.0.0.50", "Station gateway"}};
  gw->card = {{"10.0.0.50", "Station gateway"}};
  ms->own = {{"10.0.0.51", "SCADA master"}};
  sn->card = {{"10.0.0.50", "SNMP \xc2\xb7 Switch"}};
  LabProjects lab(store, gw, ms, sn);
  EXPECT_EQ(lab.Network(), (std::pair<std::string, std::string>{"loopback", ""}));
  ASSERT_EQ(lab.SimulatedIEDs().size(), 2u);
  EXPECT_EQ(lab.SimulatedIEDs()[0].scl_ip, "10.0.0.5");
  EXPECT_EQ(lab.SimulatedIEDs()[1].lab_ip, "");
  // A running SNMP device on the gateway's own address wins it.
  EXPECT_EQ(lab.Reserved(),
            (std::map<std::string, std::string>{{"10.0.0.50", "SNMP \xc2\xb7 Switch"},
                                                {"10.0.0.51", "SCADA master"}}));
  EXPECT_EQ(lab.InUse(),
            (std::map<std::string, std::string>{{"10.0.0.50", "SNMP \xc2\xb7 Switch"}}));
  EXPECT_EQ(LabProjects(store, nullptr, nullptr, nullptr).Reserved().size(), 0u);

  const std::string key = lab.Key();
  EXPECT_EQ(key, "loopback  ,10.0.0.9");
  // One unknown IED stores none of the addresses and does not switch the mode.
  const int64_t revision = store->Revision();
  EXPECT_THROW(lab.UseCard({{"a", "10.0.0.20"}, {"zz", "10.0.0.21"}}, kCard, "Lab"), apperr::Error);
  EXPECT_EQ(store->Revision(), revision);
  EXPECT_EQ(LabIP("a"), "10.0.0.9");
  EXPECT_EQ(lab.Key(), key);

  // Addresses and mode are changed together, so the key moves in one step from the loopback form
  // to the card form.
  lab.UseCard({{"a", "10.0.0.20"}, {"b", "10.0.0.21"}}, kCard, "Lab");
  EXPECT_EQ(lab.Network(), (std::pair<std::string, std::string>{"lab", kCard}));
  EXPECT_EQ(lab.Key(), std::string("lab ") + kCard + " 10.0.0.20,10.0.0.21");
  EXPECT_THROW(lab.SetLabIP("zz", "10.0.0.30"), apperr::Error);
  lab.SetLabIP("b", "10.0.0.30");
  EXPECT_EQ(LabIP("b"), "10.0.0.30");

  // Renaming an IED or changing a real one leaves the key; letter case of the card too.
  const std::string moved = lab.Key();
  // Index 0 is a, which is renamed, and index 2 is c, the real IED. Neither change touches
  // anything the key is made of.
  store->Update([](pyjson::Object& draft) {
    draft.Find("ieds")->GetList()->at(0).GetObject()->Set("name", "Renamed");
    draft.Find("ieds")->GetList()->at(2).GetObject()->Set("lab_ip", "10.0.0.98");
    return Value();
  });
  EXPECT_EQ(lab.Key(), moved);
  std::string lower = kCard;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // An empty map leaves the stored addresses as they are, so only the spelling of the card changes
  // here.
  lab.UseCard({}, lower, "Lab");
  EXPECT_EQ(lab.Key(), moved);
}

// Records calls in log and counts releases. The counters are atomic because LabWiring releases
// from a task of its own while the test thread polls them. A non-empty fail makes each Release
// throw.
struct FakeLabSetup : LabSetup {
  std::atomic<int> releases{0}, forgets{0};
  std::string fail;
  std::string installed;
  std::vector<std::string> log;
  void Release(bool forget) override {
    // Counted before the throw, so a failed release is seen as well.
    ++(forget ? forgets : releases);
    if (!fail.empty()) throw std::runtime_error(fail);
  }
  bool RealCardsReady(const std::string& card) override { return card == "{READY}"; }
  void EnsureForRun(const std::string& card, const std::vector<std::string>& ids) override {
    log.push_back("EnsureForRun " + card + " " + std::to_string(ids.size()));
  }
  void SetAddress(const std::string& id, const std::string& a) override {
    log.push_back("SetAddress " + id + " " + a);
  }
  std::string CheckOwn(const std::string& a, const std::string&) override { return a; }
  void EnsureOwn(const std::string& a, const std::string& owner) override {
    log.push_back("EnsureOwn " + a + " " + owner);
  }
  void EnsureRealOwn(const std::string& card, const std::string& a,
                     const std::string& owner) override {
    log.push_back("EnsureRealOwn " + card + " " + a + " " + owner);
  }
  std::string InstalledCard() override { return installed; }
  // Card, then address, then prefix length. HelperElevator writes here and the network service
  // reads it back through the approved hook.
  netcfg::Approved approvals;
  netcfg::Approved Approvals() override { return approvals; }
};

// The elevated helper as the network service meets it: every item of the request is done, and
// an approval lands in (or leaves) the lab service's store; the rules it made are kept.
struct HelperElevator final : platform::Elevator {
  // Must be set before the first request that holds an approval, as it is used without a test.
  FakeLabSetup* lab = nullptr;
  std::vector<std::string> rules;
  // The second argument is the path of the request file. The answer goes into a file beside it,
  // named after the request with another suffix, and the exit code 0 tells the caller that the
  // helper ran.
  uint32_t Elevate(const std::string&, const std::vector<std::string>& args) override {
    const pyjson::Value request = pyjson::Decode(platform::testing::ReadFile(args.at(1)));
    const bool apply = netcfg::Field(*request.AsObject(), "action") == "apply";
    auto results = pyjson::NewList();
    for (const pyjson::Value& v : *request.AsObject()->Find("items")->AsList()) {
      const pyjson::Object& item = *v.AsObject();
      const std::string kind = netcfg::Field(item, "kind");
      if (kind == "approval") {
        // The lookup creates the card's entry if there is none, so after a removal the card stays
        // in the map with no addresses.
        auto& card = lab->approvals[netcfg::Field(item, "adapter_guid")];
        if (apply) {
          card[netcfg::Field(item, "ip")] = item.Find("prefix")->AsInt();
        } else {
          card.erase(netcfg::Field(item, "ip"));
        }
      } else if (kind == "firewall") {
        if (apply) {
          rules.push_back(netcfg::Field(item, "name"));
        } else {
          std::erase(rules, netcfg::Field(item, "name"));
        }
      }
      auto r = pyjson::NewObject();
      // The result carries the item's own key, so the service can match it to the request whatever
      // the kind.
      r->Set("key", netcfg::ItemKey(item)).Set("ok", true).Set("message", "");
      results->push_back(r);
    }
    auto answer = pyjson::NewObject();
    answer->Set("refused", false).Set("results", results);
    // The stream is a temporary and closes at the end of the statement, so the answer is complete
    // on disk before the function returns.
    std::ofstream(netcfg::WithSuffix(args.at(1), ".result.json")) << pyjson::Dumps(answer);
    return 0;
  }
};

// Keeps the two hooks that MakePlatformWith hands to the SNMP service, so that a test can call
// them as the service would.
struct FakeSNMP : OwnerFake {
  std::function<bool()> on_card;
  LabCard card;
  std::vector<LabDevice> devices = {{"s1", "Switch", "10.0.0.40", 161}};
  void SetNetwork(std::function<bool()> fn) override { on_card = std::move(fn); }
  void SetLabCard(LabCard c) override { card = std::move(c); }
  std::vector<LabDevice> LabDevices() override { return devices; }
};

// The platform side in a composed engine, with a lab service and an SNMP service of fakes.
class PlatformEngineTest : public ::testing::Test {
 protected:
  // Takes the default factories and replaces only the lab's, so the network service and the
  // firewall under test are the real ones. The tools provider supplies the SNMP fake, which has to
  // be in the engine when the platform side is built, because the hooks are installed at that
  // point.
  void SetUp() override {
    // An address in the tester's environment would otherwise reach the update service, and the
    // manual check below expects the answer for no server.
    unsetenv("TREVALINOR_UPDATE_URL");
    options.data_dir = dir / "data";
    options.native_dir = dir / "native";
    options.app_executable = dir / "trevalinor";
    options.token = "launch-token";
    options.secret_key = std::string(64, 'a');
    options.version = "1.3.0";
    options.no_background = true;
    options.logf = [](const std::string&) {};
    PlatformFactories f = DefaultPlatformFactories();
    // The factory is the one place where a test can get at the network service. The pointer is
    // owned by the engine's side and is valid only while that lives.
    f.lab = [this](Engine&, netcfg::NetworkService& n, LabProjects&) {
      network = &n;
      auto answer = [](httpapi::ResponseWriter& w, httpapi::Request&) { w.Write("lab"); };
      return LabSide{lab, {{"GET", "/api/v1/network/lab", answer, true}}};
    };
    Providers p;
    p.projects = MakeProjects;
    p.runtime = MakeRuntime;
    p.tools = [this](Engine&) {
      ToolsSide side;
      side.snmp = snmp;
      return side;
    };
    p.platform = [f](Engine& e) { return MakePlatformWith(e, f); };
    engine = Engine::Compose(options, std::move(p));
  }
  // Hands the request straight to the server object, without a socket. The bearer token has to
  // equal options.token set above, else the server's access check would answer instead of the
  // route.
  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         std::string body = "") {
    httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
    r.headers.Set("Authorization", "Bearer launch-token");
    r.headers.Set("Content-Type", "application/json");
    httpapi::Recorder w;
    engine->app.server->ServeHTTP(w, r);
    return w;
  }
  // Writes the section into the store directly, so a test can choose a card that this PC does not
  // have.
  void SetNetwork(const std::string& json) {
    engine->projects->Store()->Update([&](pyjson::Object& draft) {
      draft.Set("network", pyjson::Decode(json));
      return Value();
    });
  }

  platform::testing::TempFolder dir;
  Options options;
  std::shared_ptr<FakeLabSetup> lab = std::make_shared<FakeLabSetup>();
  std::shared_ptr<FakeSNMP> snmp = std::make_shared<FakeSNMP>();
  netcfg::NetworkService* network = nullptr;
  // Declared last and so destroyed first, while the folder and the fakes it uses are still there.
  std::unique_ptr<Engine> engine;
};

// The positions prove the order of composition: 15 routes of the platform area at 0 to 14, the one
// lab route at 15 and the two address routes at 16 and 17, which makes 18.
TEST_F(PlatformEngineTest, RoutesInOrderAndAnswers) {
  std::vector<std::string> patterns;
  for (const auto& r : engine->routes) {
    if (r.pattern.rfind("/api/v1/app/", 0) == 0 || r.pattern.rfind("/api/v1/network", 0) == 0) {
      patterns.push_back(r.method + " " + r.pattern);
    }
  }
  ASSERT_EQ(patterns.size(), 18u);
  EXPECT_EQ(patterns[0], "GET /api/v1/app/update");
  EXPECT_EQ(patterns[14], "POST /api/v1/network/gateway-firewall");
  EXPECT_EQ(patterns[15], "GET /api/v1/network/lab");
  EXPECT_EQ(patterns[16], "PUT /api/v1/network/address/ied/{id}");
  EXPECT_EQ(patterns[17], "PUT /api/v1/network/address/snmp/{id}");

  auto status = Call("GET", "/api/v1/app/update");
  EXPECT_EQ(status.status(), 200);
  EXPECT_NE(status.body().find(R"("current":"1.3.0")"), std::string::npos) << status.body();
  auto check = Call("POST", "/api/v1/app/update/check");
  EXPECT_NE(check.body().find(R"("error":"no_server")"), std::string::npos) << check.body();
  // An empty object carries no confirmation, so the request is turned down before any change to
  // the system is tried.
  auto apply = Call("POST", "/api/v1/network/plan/apply", "{}");
  EXPECT_EQ(apply.status(), 400);
  EXPECT_NE(apply.body().find("confirm it before applying"), std::string::npos) << apply.body();
  // The clean-up goes to the network service, which wants its list confirmed first.
  auto cleanup = Call("POST", "/api/v1/network/cleanup/apply", "{}");
  EXPECT_EQ(cleanup.status(), 400);
  EXPECT_NE(cleanup.body().find("Confirm the clean-up list first"), std::string::npos)
      << cleanup.body();
  auto firewall = Call("POST", "/api/v1/network/gateway-firewall", "{}");
  EXPECT_EQ(firewall.status(), 400) << firewall.body();
  EXPECT_EQ(Call("GET", "/api/v1/network").status(), 200);
  EXPECT_EQ(Call("PUT", "/api/v1/network", R"({"mode":"loopback","nominal_hz":60})").status(), 200);
  // The project was set to loopback by the request above, so an SNMP device cannot be given a card
  // address. The refusal comes from the address service, which shows that its routes reach the
  // same project.
  auto moved = Call("PUT", "/api/v1/network/address/snmp/s1", R"({"ip":"10.0.0.41"})");
  EXPECT_EQ(moved.status(), 400);
  EXPECT_NE(moved.body().find("runs on this PC only"), std::string::npos) << moved.body();
}

TEST_F(PlatformEngineTest, BackgroundCheckSwitchedOff) {
  ASSERT_NE(engine->updates, nullptr);
  setenv("TREVALINOR_UPDATE_CHECK", "off", 1);
  const auto start = std::chrono::steady_clock::now();
  engine->updates->Run(std::stop_token());  // would first wait 20 s or more
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  unsetenv("TREVALINOR_UPDATE_CHECK");
  std::stop_source stop;
  stop.request_stop();
  // The switch is removed again by now, so only the stop already requested can make this call
  // return. Were it ignored, the test would hang in the first wait.
  engine->updates->Run(stop.get_token());
}

// Calls every hook from the side of its user and looks at what arrives in the fake lab service,
// first on loopback, then on a card.
TEST_F(PlatformEngineTest, LabHooksReachTheLabService) {
  ASSERT_NE(network, nullptr);
  // A yes for this card shows that the placeholder of step 3, which always says no, has been
  // replaced.
  EXPECT_TRUE(network->real_cards("{READY}"));
  EXPECT_FALSE(network->real_cards("{OTHER}"));
  ASSERT_NE(network->snmp, nullptr);
  EXPECT_EQ(network->snmp->SNMPDevices().at(0).lab_ip, "10.0.0.40");

  // Loopback: the SNMP lab card places nothing and the project is not on a card.
  ASSERT_TRUE(snmp->on_card && snmp->card.ensure);
  EXPECT_FALSE(snmp->on_card());
  snmp->card.ensure("10.0.0.40", "SNMP Â· Switch");
  EXPECT_TRUE(lab->log.empty());

  SetNetwork(std::string(R"({"mode":"lab","adapter_guid":")") + kCard + R"("})");
  EXPECT_TRUE(snmp->on_card());
  // The same card as the project's in lower case, so this call must take the path of the installed
  // lab card.
  lab->installed = "{0123abcd-4567-89ef-0123-456789abcdef}";
  snmp->card.ensure("10.0.0.40", "SNMP Â· Switch");
  // With no lab card installed the project's card is a real one. It is passed on in the project's
  // spelling, as the expected log shows.
  lab->installed = "";
  snmp->card.ensure("10.0.0.40", "SNMP Â· Switch");
  EXPECT_EQ(lab->log, (std::vector<std::string>{
                          "EnsureOwn 10.0.0.40 SNMP Â· Switch",
                          std::string("EnsureRealOwn ") + kCard + " 10.0.0.40 SNMP Â· Switch"}));

  // The runtime's hook makes sure of the run's addresses first.
  lab->log.clear();
  // No such card exists, so the list is empty, yet the lab service is asked for the two IEDs
  // first.
  EXPECT_TRUE(engine->lab->Addresses("{no-such-card}", {"a", "b"}).empty());
  EXPECT_EQ(lab->log, (std::vector<std::string>{"EnsureForRun {no-such-card} 2"}));

  // A failed release is told on the bus.
  lab->fail = "10.0.0.40 is still held";
  // The failure must not leave Release as an exception, since the runtime calls it while stopping.
  engine->lab->Release();
  EXPECT_EQ(lab->releases, 1);
  // Closing the engine ends the lab session with a release that forgets. It is counted although
  // fail is still set and makes it throw.
  engine->Close();
  EXPECT_EQ(lab->forgets, 1);
}

// Goes round the whole circle: preview, apply, preview, clean-up. The network service is real, and
// only its view of the system is replaced. Approvals pass from the helper into the fake lab
// service and come back to the plan through the hook set in step 7.
TEST_F(PlatformEngineTest, ApprovalsOfAnApplyReachTheNextPreviewAndTheCleanUp) {
  ASSERT_NE(network, nullptr);
  // A real card the lab service serves, one simulated IED, a helper that does what it is told.
  auto source = std::make_shared<netcfg::testing::FakeSource>();
  source->adapters = {netcfg::testing::MakeAdapter("{READY}", "Ethernet", {"10.0.0.1/24"})};
  // From here on each outside source of the network service is swapped for a fake or switched off,
  // so the plan depends only on what is written here.
  network->source = source;
  netcfg::testing::FakeProjects projects;
  projects.ieds = {netcfg::testing::IED("a")};
  // A plain pointer to a local object; it is cleared at the end because the engine outlives this
  // function.
  network->projects = &projects;
  network->probe = std::make_shared<netcfg::testing::FakeProber>();
  network->dhcp = nullptr;
  network->snmp = nullptr;
  auto helper = std::make_shared<HelperElevator>();
  helper->lab = lab.get();
  network->elevator = helper;
  // The service reads the firewall from the same list that the helper fills, so a rule made by the
  // apply is found in place later.
  network->rules = [helper] { return helper->rules; };
  // Boils a preview down to its approval items. With one IED planned, the map goes from one
  // address with "add" to the same address with "keep" and then "remove".
  auto approvals = [](const pyjson::ObjectPtr& preview) {
    std::map<std::string, std::string> out;  // address -> action
    for (const Value& v : *preview->Find("items")->AsList()) {
      const pyjson::Object& item = *v.AsObject();
      if (netcfg::Field(item, "kind") == "approval") {
        out[netcfg::Field(item, "ip")] = netcfg::Field(item, "action");
      }
    }
    return out;
  };

  const pyjson::ObjectPtr first = network->Preview(Value("{READY}"), "adapter", Value());
  ASSERT_TRUE(first->Find("ready")->AsBool()) << pyjson::Dumps(first);
  const std::map<std::string, std::string> planned = approvals(first);
  ASSERT_EQ(planned.size(), 1u) << pyjson::Dumps(first);
  const std::string ip = planned.begin()->first;
  EXPECT_EQ(planned.begin()->second, "add");
  // The fingerprint ties the apply to the preview just seen, so it has to be taken from that
  // preview and not from an earlier one.
  const pyjson::ObjectPtr applied = network->Apply(*first->Find("fingerprint"), Value(true));
  ASSERT_TRUE(applied->Find("applied")->AsBool()) << pyjson::Dumps(applied);
  ASSERT_EQ(lab->approvals["{READY}"].count(ip), 1u);

  // The approval is in force: the next preview keeps it.
  const pyjson::ObjectPtr again = network->Preview(Value("{READY}"), "adapter", Value());
  EXPECT_EQ(approvals(again), (std::map<std::string, std::string>{{ip, "keep"}}))
      << pyjson::Dumps(again);

  // The clean-up offers it and takes it out of the lab service's store.
  const pyjson::ObjectPtr review = network->CleanupPreview();
  EXPECT_EQ(approvals(review), (std::map<std::string, std::string>{{ip, "remove"}}))
      << pyjson::Dumps(review);
  network->Cleanup(*review->Find("fingerprint"), Value(true));
  // Only the addresses of the card are gone; its entry itself remains, as the helper erases from
  // the inner map.
  EXPECT_TRUE(lab->approvals["{READY}"].empty());
  EXPECT_TRUE(helper->rules.empty());
  network->projects = nullptr;
}

// Drives the background releases step by step. The hooks capture locals by reference, so wiring is
// declared after them and goes first.
TEST(LabWiringTest, FollowsKeyChangesWithOnePendingRelease) {
  auto lab = std::make_shared<FakeLabSetup>();
  std::mutex life;  // the runtime's life lock
  std::string state = "stopped";
  std::string key = "k1";
  std::vector<std::string> events, logs;
  LabWiring::Parts parts;
  parts.lab = lab;
  parts.key = [&] { return key; };
  std::atomic<int> asked{0};  // calls of the life-lock hook, counted before the lock is taken
  // Behaves like the runtime's own hook: it takes the life lock, refuses with an exception unless
  // the state is stopped, and runs fn with the lock held.
  parts.stopped = [&](const std::function<void()>& fn) {
    ++asked;
    std::lock_guard lock(life);
    if (state != "stopped") throw apperr::New("Stop the simulation before editing its structure");
    fn();
  };
  parts.emit = [&](const std::string& kind, pyjson::ObjectPtr payload) {
    events.push_back(kind + " " + pyjson::Compact(payload));
  };
  parts.logf = [&](const std::string& line) { logs.push_back(line); };
  auto wiring = std::make_unique<LabWiring>(std::move(parts));
  // Polls for at most a second (200 times 5 ms) until the wanted count is there, then waits 20 ms
  // more so that one release too many would show. Asking for a count that must not be reached, as
  // with settle(2) below, uses up the whole second.
  auto settle = [&](int want) {
    for (int i = 0; i < 200 && lab->releases < want; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
  };

  wiring->FollowUp();  // the first change always releases
  settle(1);
  EXPECT_EQ(lab->releases, 1);
  wiring->FollowUp();  // same key: nothing
  settle(2);
  EXPECT_EQ(lab->releases, 1);

  // While a release task waits for the life lock, one more change waits behind it and later
  // changes join that one.
  {
    std::lock_guard hold(life);
    key = "k2";
    // The task blocks in the hook, as the test holds the lock, and so stays the running release
    // while the next changes arrive.
    wiring->FollowUp();
    // The task has taken k2 once it asks for the life lock; only then can k3 wait behind it.
    for (int i = 0; i < 6000 && asked < 2; ++i) std::this_thread::sleep_for(5ms);
    key = "k3";
    wiring->FollowUp();
    // k3 already waits, so k4 adds no task of its own. That makes one release for k1, one for k2
    // and one for k3 and k4 together, 3 in all.
    key = "k4";
    wiring->FollowUp();
  }
  settle(3);
  EXPECT_EQ(lab->releases, 3);

  // A change while a run is on releases nothing; a later change after the stop does.
  state = "running";
  key = "k5";
  // The hook throws because of the state, before fn runs, so the count stays at 3 and the
  // exception must not get out of the task.
  wiring->FollowUp();
  settle(4);
  EXPECT_EQ(lab->releases, 3);
  state = "stopped";
  key = "k6";
  wiring->FollowUp();
  settle(4);
  EXPECT_EQ(lab->releases, 4);

  lab->fail = "10.0.0.5 is still in use";
  // During the session a failure goes to the bus as an event. At the end of the session, below,
  // the same failure goes to the log instead.
  wiring->Release();
  EXPECT_EQ(
      events,
      (std::vector<std::string>{R"(lab_address_left {"message":"10.0.0.5 is still in use"})"}));
  wiring->EndSession();
  EXPECT_EQ(lab->forgets, 1);
  EXPECT_EQ(logs,
            (std::vector<std::string>{"Lab addresses left at exit: 10.0.0.5 is still in use"}));
  wiring->FollowUp();  // after the end nothing starts
  // Destroying the wiring after EndSession must not release a second time, so the count stays at
  // 1.
  wiring.reset();
  EXPECT_EQ(lab->forgets, 1);
}

// Not only the lab service is missing here but every hook too. Calling an empty std::function
// throws, so each of these calls has to test before it uses one.
TEST(LabWiringTest, WithoutLabServiceNothingHappens) {
  LabWiring wiring({});
  wiring.FollowUp();
  wiring.Release();
  wiring.ReleaseLeft();
  wiring.EndSession();
  EXPECT_TRUE(wiring.Addresses("{no-such-card}", {"a"}).empty());
}

// The card's addresses as `ip` shows them, in a network namespace of this test's own with a
// veth pair (this kernel has no dummy links), and sysfs mounted again in a mount namespace.
TEST(CardAddressesTest, EqualsIpView) {
  if (geteuid() != 0 || std::system("ip -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and ip";
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  // The namespaces are changed in a child, so the test process keeps its own view of the network.
  // The child sends its verdict back as text through the pipe, since a failed expectation there
  // would not reach the parent's test run.
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fd[0]);
    std::string out;
    // True only if the command ends with 0. The set-up below joins its steps with ||, so the first
    // failure skips the rest. The mounts are made private before sysfs is mounted, else the new
    // mount could spread to the host.
    auto run = [](const std::string& c) {
      return std::system((c + " >/dev/null 2>&1").c_str()) == 0;
    };
    // A mount namespace too, so that sysfs mounted again shows this namespace's links.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/sys", "sysfs", 0, nullptr) != 0 ||
        !run("ip link add trvA type veth peer name trvB") ||
        !run("ip addr add 10.9.0.7/24 dev trvA") || !run("ip addr add 10.9.0.3/16 dev trvA") ||
        !run("ip addr add 192.168.5.1/24 dev trvA") || !run("ip addr add 10.9.9.9/24 dev trvB")) {
      // trvA gets three addresses with different prefix lengths. The one on trvB must not appear
      // in the result, as it belongs to the other end of the pair.
      out = "setup failed";
    } else {
      // CardAddresses wants the card's identifier, which is not known beforehand, so it is looked
      // up by the link's name. If the link is not listed, guid stays empty and the comparison
      // fails.
      std::string guid;
      const pyjson::ListPtr adapters = netcfg::Adapters();
      for (const auto& v : *adapters) {
        const auto* o = v.GetObject();
        if (o->Find("name")->AsString() == "trvA") guid = o->Find("guid")->AsString();
      }
      std::string ours;
      for (const std::string& a : CardAddresses(guid)) ours += a + ",";
      // The second pass uses the same identifier in lower case and must give the same addresses.
      for (char& c : guid) c = static_cast<char>(std::tolower(c));
      std::string lower;
      for (const std::string& a : CardAddresses(guid)) lower += a + ",";
      std::string ip;
      // Asks for the IPv4 addresses of this one link as JSON. The command inherits the child's
      // namespace, so it sees the same links.
      FILE* p = popen("ip -4 -j addr show dev trvA", "r");
      char buf[4096];
      size_t n;
      while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) ip.append(buf, n);
      if (p) pclose(p);
      std::vector<std::string> theirs;
      const Value listing = pyjson::Decode(ip);
      for (const auto& iface : *listing.AsList()) {
        for (const auto& a : *iface.GetObject()->Find("addr_info")->AsList()) {
          theirs.push_back(a.GetObject()->Find("local")->AsString());
        }
      }
      std::sort(theirs.begin(), theirs.end());
      std::string want;
      for (const auto& a : theirs) want += a + ",";
      // On a mismatch all three lists are sent, so the parent's failure message shows which one
      // differs.
      out = ours == want && lower == want ? "ok " + ours
                                          : "ours " + ours + " lower " + lower + " ip " + want;
    }
    [[maybe_unused]] auto w = write(pipe_fd[1], out.data(), out.size());
    // Leaves without running exit handlers or flushing copied buffers, which belong to the
    // parent's test run.
    _exit(0);
  }
  // The parent must close its copy of the write end, else the read below would never see the end
  // of the data. Reading goes on until the child has closed its end, and only then is the child
  // waited for.
  close(pipe_fd[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The text alone decides: a child that dies early sends nothing, and got is then empty and does
  // not match.
  EXPECT_EQ(got, "ok 10.9.0.3,10.9.0.7,192.168.5.1,");
}

}  // namespace
}  // namespace app
