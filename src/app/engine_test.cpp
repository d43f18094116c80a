/*
 * Exercises the engine's composition, background start and ordered shutdown against fakes, with no
 * real service behind them. The fixture's providers hand the engine fakes that write into one
 * shared journal, so a test reads the order of steps from the entry prefixes: "make:" for
 * building, "close:" for stopping and "log: " for warnings. The providers also keep the callbacks
 * the engine passes in, which lets a test play the project service, the runtime or the push area.
 * Startup recovery blocks on recover_gate, so a test opens that gate before Compose when it wants
 * recovery to run through, or holds it shut to watch what waits.
 */
#include "app/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "app/contract.h"
#include "base/latch.h"
#include "httpapi/http.h"
#include "platform/test_util.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Every fake writes what happens to it into one journal, in order.
class Journal {
 public:
  void Add(const std::string& entry) {
    // The engine's background tasks write here while the test thread reads, so each access to the
    // list takes the lock.
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    // Gives a copy made under the lock, so callers can loop over it while other threads keep
    // adding.
    return entries_;
  }
  // The entries that begin with the prefix, in order.
  std::vector<std::string> With(const std::string& prefix) {
    // Works on the copy from Entries and takes no lock itself; std::mutex is not recursive, so
    // locking here as well would deadlock.
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Compares the whole entry, and only as of this moment; for something a background thread
  // writes, a test has to poll or wait first.
  bool Has(const std::string& entry) {
    for (const auto& e : Entries()) {
      if (e == entry) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

struct FakeValidator : SchemaValidator {
  explicit FakeValidator(Journal& j) : j(j) {}
  void ImportSeed(std::string_view bytes) override {
    // The text "bad" stands for a seed the validator refuses. It throws before the journal entry,
    // so a refused seed leaves no trace of an import.
    if (bytes == "bad") throw std::runtime_error("seed must be a JSON list");
    j.Add("validator.ImportSeed");
  }
  void Close() override { j.Add("close:validator"); }
  Journal& j;
};

// The project service whose recovery and closing a test can delay or make fail. The flags are read
// when the method runs, so they must be set before the engine gets that far.
struct FakeProjects : ProjectService {
  explicit FakeProjects(Journal& j) : j(j) {}
  pyjson::ObjectPtr Current() override { return pyjson::NewObject(); }
  void SetAutoSave(bool on) override {
    j.Add(on ? "projects.autosave_on" : "projects.autosave_off");
  }
  void SetRunning(bool running) override { j.Add(running ? "projects.running" : "projects.idle"); }
  pyjson::ObjectPtr RecoverStartup() override {
    // Holds the recovery until the test opens the gate. The wait ends after 30 s at the latest, so
    // a forgotten gate delays a test but cannot hang it.
    recover_gate.WaitFor(30s);
    // Thrown before the entry is written, so "projects.RecoverStartup" in the journal means a
    // recovery that succeeded.
    if (recover_fails) throw std::runtime_error("autosave damaged");
    j.Add("projects.RecoverStartup");
    auto r = pyjson::NewObject();
    r->Set("status", "restored");
    return r;
  }
  void Close() override {
    // Written before the failure, so a close that throws still counts as an attempt.
    j.Add("close:projects");
    if (close_fails) throw std::runtime_error("autosave not written");
  }
  Journal& j;
  base::Latch recover_gate;
  bool recover_fails = false;
  bool close_fails = false;
};

struct FakeWarmer : StartWarmer {
  explicit FakeWarmer(Journal& j) : j(j) {}
  void Signal() override { j.Add("warmer.Signal"); }
  void SetAfterWarm(std::function<void()> after) override { this->after = std::move(after); }
  void Run(std::stop_token stop) override {
    j.Add("warmer.Run");
    // Runs the action the engine set through SetAfterWarm, as a warmer does once warm; the order
    // test sees it as "runtime.PrepareSpares".
    if (after) after();
    // Nothing sets this latch, so Run stays busy until the engine requests a stop, like a warmer
    // that lives as long as the engine.
    base::Latch never;
    never.Wait(stop);
  }
  Journal& j;
  std::function<void()> after;
};

struct FakeRuntime : Runtime {
  explicit FakeRuntime(Journal& j) : j(j) {}
  std::string State() override { return state; }
  void Stopped(const std::function<void()>& fn) override {
    // Refuses in any state but "stopped" and leaves fn uncalled; a test changes the state by
    // assigning the field.
    if (state != "stopped") throw std::runtime_error("Stop the simulation first");
    fn();
  }
  std::function<void()> Subscribe(
      std::function<void(const std::string&, const std::string&)>) override {
    j.Add("runtime.Subscribe");
    // The callback is dropped and the returned unsubscribe function does nothing: tests only check
    // that a subscription was made.
    return [] {};
  }
  void PrepareSpares() override { j.Add("runtime.PrepareSpares"); }
  void Close() override { j.Add("close:runtime"); }
  Journal& j;
  std::string state = "stopped";
};

struct FakeLive : LiveManager {
  explicit FakeLive(Journal& j) : j(j) {}
  void PrepareGooseSpare() override { j.Add("live.PrepareGooseSpare"); }
  // Journaled under "close:" so that it takes its place in the shutdown order checked by the
  // tests, right after Stop.
  void DiscardGooseSpare() override { j.Add("close:live.Discard"); }
  void Stop() override { j.Add("close:live.Stop"); }
  Journal& j;
};

struct FakeControl : ControlClient {
  explicit FakeControl(Journal& j) : j(j) {}
  void Close() override { j.Add("close:control"); }
  Journal& j;
};

// One fake for the services with change hooks; the name tells them apart in the journal.
struct FakeTool : Explorer, Scanner, Gateway, Master, SNMPService {
  FakeTool(Journal& j, std::string name) : j(j), name(std::move(name)) {}
  // Kept so that a test can fire the hook itself, as the service would on a change of its state.
  void OnChange(ChangeHook h) override { hook = std::move(h); }
  void Close() override { j.Add("close:" + name); }
  bool Scanning() override { return false; }
  void Stop() override { j.Add("close:" + name); }
  void Autostart() override { j.Add(name + ".Autostart"); }
  void ProjectChanged() override { j.Add(name + ".ProjectChanged"); }
  // The suffix tells a stop in the user's name from one by the engine: "close:gateway(user)" would
  // not match the "close:gateway" the order test expects.
  void Stop(bool user) override { j.Add("close:" + name + (user ? "(user)" : "")); }
  void Autoconnect() override { j.Add(name + ".Autoconnect"); }
  void Disconnect(bool user) override { j.Add("close:" + name + (user ? "(user)" : "")); }
  void AutoListen() override { j.Add(name + ".AutoListen"); }
  void NetworkChanged() override { j.Add(name + ".NetworkChanged"); }
  Journal& j;
  std::string name;
  ChangeHook hook;
};

struct FakeLab : Lab {
  explicit FakeLab(Journal& j) : j(j) {}
  void ReleaseLeft() override { j.Add("lab.ReleaseLeft"); }
  void FollowUp() override { j.Add("lab.FollowUp"); }
  void EndSession() override { j.Add("close:lab"); }
  Journal& j;
};

struct FakePush : PushArea {
  explicit FakePush(Journal& j) : j(j) {}
  void Changed(const std::string& topic) override { j.Add("push.Changed " + topic); }
  std::vector<api::Route> Routes() override {
    return {{"GET", "/api/v1/capabilities", Text("capabilities"), false}};
  }
  void Close() override { j.Add("close:push"); }
  static httpapi::Handler Text(std::string text) {
    // The handler holds its own copy of the text, so it can still be called after the route lists
    // and the engine are gone.
    return [text](httpapi::ResponseWriter& w, httpapi::Request&) { w.Write(text); };
  }
  Journal& j;
};

// The answer names the list a route came from, so a test that reads the body learns which list's
// handler was reached.
api::Route Get(const std::string& pattern, const std::string& answer) {
  return {"GET", pattern, FakePush::Text(answer), false};
}

// Holds the options, the journal and the fakes for one test. The engine itself is a local of the
// test body, so it is closed before these members are destroyed.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    options_.data_dir = data_ / "data";
    options_.token = "launch-token";
    options_.secret_key = std::string(64, 'a');
    // Warnings go into the same journal as the steps, where Has can find them with the "log: "
    // prefix.
    options_.logf = [this](const std::string& m) { journal_.Add("log: " + m); };
  }

  // Providers that make a fake of every service and note each step.
  Providers All() {
    // Each provider writes its entry before it acts, so a step that fails is journaled too. The
    // lambdas read the fixture's fields when they run, so flags and route lists may still be
    // changed between All and Compose.
    Providers p;
    p.migrate = [this](const std::string&) { journal_.Add("make:migrate"); };
    p.fold = [this](const std::string&) -> int64_t {
      journal_.Add("make:fold");
      // This exception type leads to the quarantine step; another failure of the fold stops the
      // composition, as FailuresWhileComposing shows.
      if (fold_unusable) throw JournalUnusable("damaged journal line 3");
      return 0;
    };
    p.quarantine = [this](const std::string&, std::exception_ptr) -> JournalNotice {
      journal_.Add("make:quarantine");
      return [](pyjson::ObjectPtr result) {
        // The recovery result may be null, and the notice still needs an object to be written
        // into.
        if (!result) result = pyjson::NewObject();
        result->Set("notice", "unreadable");
        return result;
      };
    };
    p.validator = [this](const ValidatorSettings& s) {
      journal_.Add("make:validator " + s.helper_path);
      return validator = std::make_shared<FakeValidator>(journal_);
    };
    p.warmer = [this](std::function<pyjson::ObjectPtr()>) {
      journal_.Add("make:warmer");
      return warmer = std::make_shared<FakeWarmer>(journal_);
    };
    p.projects = [this](const ProjectSettings& s) {
      journal_.Add("make:projects");
      // Keeps the engine's callback, so a test can report a project change by calling on_change.
      on_change = s.on_change;
      // The same fake is given to each engine a test composes, so its gate and flags carry over
      // from one Compose to the next.
      return projects;
    };
    p.runtime = [this](const RuntimeSettings& s, Engine&) {
      journal_.Add("make:runtime");
      on_state = s.on_state;
      return runtime;
    };
    p.control = [this](const std::string& exe) {
      // Keeps only the file name: "/opt/x/tavrin_control" becomes "tavrin_control". Without a
      // slash, rfind gives npos, npos + 1 wraps to 0 and the whole text stays.
      journal_.Add("make:control " + exe.substr(exe.rfind('/') + 1));
      return std::make_shared<FakeControl>(journal_);
    };
    p.live = [this](Engine& e) {
      // The suffix appears only if the engine already holds the control client, which proves that
      // control is set before the live side is built.
      journal_.Add(std::string("make:live") + (e.control ? " with control" : ""));
      return LiveSide{std::make_shared<FakeLive>(journal_), live_routes};
    };
    p.tools = [this](Engine&) {
      journal_.Add("make:tools");
      ToolsSide side{explorer, scanner, gateway, master, snmp, tools_routes};
      return side;
    };
    p.runtime_routes = [this](Engine&) {
      journal_.Add("make:runtime_routes");
      return runtime_routes;
    };
    p.platform = [this](Engine&) {
      journal_.Add("make:platform");
      if (platform_fails) throw std::runtime_error("platform refused");
      return PlatformSide{std::make_shared<FakeLab>(journal_), nullptr, platform_routes};
    };
    p.project_routes = [this](Engine&) {
      journal_.Add("make:project_routes");
      return project_routes;
    };
    p.push = [this](const PushSettings& s) {
      journal_.Add("make:push");
      // A copy of the settings lets a test call the engine's push callbacks directly, and read the
      // index even when Compose fails later.
      push_settings = s;
      // The second part lists topics that have no GET route; the engine is expected to log them as
      // a warning.
      return PushSide{std::make_shared<FakePush>(journal_), {"/api/v1/missing"}};
    };
    return p;
  }

  // The answer of an in-process request with the launch token.
  httpapi::Recorder Call(Engine& e, std::string method, std::string target) {
    httpapi::Request r = httpapi::NewRequest(method, target);
    // Must be the token the constructor puts into options_, as the server is built with that one.
    r.headers.Set("Authorization", "Bearer launch-token");
    httpapi::Recorder w;
    // Calls the server directly and records the answer, so no socket or port is needed.
    e.app.server->ServeHTTP(w, r);
    return w;
  }

  platform::testing::TempFolder data_;
  Options options_;
  // The fakes keep a reference to the journal. Members are destroyed in reverse order, so it has
  // to stay declared above them.
  Journal journal_;
  bool fold_unusable = false;
  bool platform_fails = false;
  std::shared_ptr<FakeValidator> validator;
  std::shared_ptr<FakeWarmer> warmer;
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>(journal_);
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(journal_);
  std::shared_ptr<FakeTool> explorer = std::make_shared<FakeTool>(journal_, "explorer");
  std::shared_ptr<FakeTool> scanner = std::make_shared<FakeTool>(journal_, "scanner");
  std::shared_ptr<FakeTool> gateway = std::make_shared<FakeTool>(journal_, "gateway");
  std::shared_ptr<FakeTool> master = std::make_shared<FakeTool>(journal_, "master");
  std::shared_ptr<FakeTool> snmp = std::make_shared<FakeTool>(journal_, "snmp");
  // Copied by the providers while the engine composes, so a test fills these lists before it calls
  // Compose.
  std::vector<api::Route> live_routes, tools_routes, runtime_routes, platform_routes,
      project_routes;
  std::function<void(int64_t, const pyjson::Value&)> on_change;
  std::function<void(const std::string&)> on_state;
  PushSettings push_settings;
};

TEST_F(EngineTest, ComposesAndClosesInTheFixedOrder) {
  // Opened first, because the automatic restart of master, gateway and SNMP waits for the
  // recovery.
  projects->recover_gate.Set();
  auto e = Engine::Compose(options_, All());
  EXPECT_EQ(
      journal_.With("make:"),
      (std::vector<std::string>{
          "make:migrate", "make:fold", "make:validator tavrin_xsd", "make:warmer", "make:projects",
          "make:runtime", "make:control tavrin_control", "make:live with control", "make:tools",
          "make:runtime_routes", "make:platform", "make:project_routes", "make:push"}))
      << "validator path: " << e->options().xsd_helper;
  EXPECT_TRUE(journal_.Has("projects.autosave_on"));
  EXPECT_TRUE(journal_.Has("log: Push topics without a GET route: [/api/v1/missing]"));

  // The background: lab addresses first, then master, gateway and SNMP once recovered.
  for (int i = 0; i < 500 && !journal_.Has("snmp.AutoListen"); i++)
    std::this_thread::sleep_for(10ms);
  // Picks out the restart steps only. The match on ".Auto" is case-sensitive, so it finds
  // "master.Autoconnect" but not "projects.autosave_on".
  std::vector<std::string> resume;
  for (const auto& entry : journal_.Entries()) {
    if (entry.find(".Auto") != std::string::npos || entry == "lab.ReleaseLeft")
      resume.push_back(entry);
  }
  EXPECT_EQ(resume,
            (std::vector<std::string>{"lab.ReleaseLeft", "master.Autoconnect", "gateway.Autostart",
                                      "snmp.Autostart", "snmp.AutoListen"}));
  // Background threads write these entries at their own pace, so the test polls up to 500 times
  // with 10 ms between, about 5 s, and goes on as soon as the entry is there.
  for (int i = 0; i < 500 && !journal_.Has("runtime.PrepareSpares"); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(journal_.Has("runtime.PrepareSpares"));  // the warmer's after-warm-up action

  EXPECT_EQ(e->Close(), nullptr);
  // Push goes first and the project service, which writes the autosave, goes last, after
  // everything else has stopped.
  EXPECT_EQ(journal_.With("close:"),
            (std::vector<std::string>{"close:push", "close:gateway", "close:master", "close:snmp",
                                      "close:live.Stop", "close:live.Discard", "close:runtime",
                                      "close:lab", "close:explorer", "close:scanner",
                                      "close:control", "close:validator", "close:projects"}));
  EXPECT_FALSE(journal_.Has("live.PrepareGooseSpare"));  // closed within its 3 s delay
}

TEST_F(EngineTest, PushIndexTakesTheEarliestListsGetRoute) {
  projects->recover_gate.Set();
  // The same GET pattern in several lists: the push topic reads the earliest list's handler,
  // in the order live, runtime, tools, project, platform. (The HTTP server itself then refuses
  // the repeated route, so the composition fails after the index was built.)
  tools_routes = {Get("/api/v1/activity", "tools"),
                  Get("/api/v1/shared", "tools"),
                  {"PUT", "/api/v1/shared", FakePush::Text("put"), false}};
  // "/api/v1/shared" is also in the tools and platform lists; runtime comes before both in the
  // index order, so its handler must win.
  runtime_routes = {Get("/api/v1/shared", "runtime")};
  platform_routes = {Get("/api/v1/only-platform", "platform"), Get("/api/v1/shared", "platform")};
  project_routes = {Get("/api/v1/shared2", "project")};
  live_routes = {Get("/api/v1/goose", "live")};
  EXPECT_THROW(Engine::Compose(options_, All()), std::exception);

  // A pattern indexed twice would overwrite its first answer here, so a late "tools" or "platform"
  // under the shared pattern would fail the comparison.
  std::map<std::string, std::string> index;
  for (const auto& g : push_settings.index) {
    httpapi::Request r = httpapi::NewRequest("GET", g.pattern);
    httpapi::Recorder w;
    // The engine is already gone after the failed Compose; the call works because the handler
    // carries its own text.
    g.handler(w, r);
    index[g.pattern] = w.body();
  }
  // The PUT route on the shared pattern leaves no entry: only GET routes can feed a push topic.
  EXPECT_EQ(index, (std::map<std::string, std::string>{{"/api/v1/goose", "live"},
                                                       {"/api/v1/shared", "runtime"},
                                                       {"/api/v1/activity", "tools"},
                                                       {"/api/v1/shared2", "project"},
                                                       {"/api/v1/only-platform", "platform"}}));
}

TEST_F(EngineTest, JoinedRoutesAndContractFallbacks) {
  projects->recover_gate.Set();
  tools_routes = {Get("/api/v1/activity", "tools")};
  runtime_routes = {Get("/api/v1/scenarios/runs", "runtime")};
  platform_routes = {Get("/api/v1/network", "platform")};
  project_routes = {Get("/api/v1/project", "project")};
  live_routes = {Get("/api/v1/goose", "live")};
  auto e = Engine::Compose(options_, All());

  // The joined list: live, tools, platform, runtime, project, push.
  std::vector<std::string> order;
  for (const auto& r : e->routes) order.push_back(r.pattern);
  // This order differs from that of the push index: here tools and platform stand before runtime,
  // and the push area's own route comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/goose", "/api/v1/activity", "/api/v1/network",
                                             "/api/v1/scenarios/runs", "/api/v1/project",
                                             "/api/v1/capabilities"}));

  EXPECT_EQ(Call(*e, "GET", "/api/v1/activity").body(), "tools");  // never shadowed
  EXPECT_EQ(Call(*e, "GET", "/api/v1/network").body(), "platform");
  // A route of the contract that none of the lists above gives, so the fallback answers it.
  auto fallback = Call(*e, "POST", "/api/v1/tools/master/probe/ranges");
  EXPECT_EQ(fallback.status(), 501);
  EXPECT_EQ(fallback.body(), "{\"error\":\"The engine does not provide this action yet.\"}\n");
  EXPECT_EQ(Call(*e, "DELETE", "/api/v1/ieds/abc").status(), 501);
  // A path outside the contract gets 404, which keeps "not provided yet" apart from "does not
  // exist".
  EXPECT_EQ(Call(*e, "GET", "/api/v1/nothing-here").status(), 404);
}

TEST_F(EngineTest, EmptyProvidersServeTheWholeContractAs501) {
  auto e = Engine::Compose(options_, Providers{});
  // A guard on the size of the contract: adding or removing a route there means changing this
  // number too.
  EXPECT_EQ(kRouteContract.size(), 118u);
  for (const auto& row : kRouteContract) {
    std::string target(row.pattern);
    for (auto [from, to] : {std::pair{"{node_id}", "n1"},
                            {"{ied_id}", "i1"},
                            {"{key}", "k1"},
                            {"{action}", "start"},
                            {"{edge_id}", "e1"}}) {
      // Fills each placeholder with a sample value, so "{ied_id}" becomes "i1" and the target is a
      // concrete path. One that does not occur gives npos and is skipped; a new placeholder name
      // in the contract needs a pair in the list above.
      auto at = target.find(from);
      if (at != std::string::npos) target.replace(at, std::string(from).size(), to);
    }
    EXPECT_EQ(Call(*e, std::string(row.method), target).status(), 501) << row.pattern;
  }
  EXPECT_EQ(e->Close(), nullptr);
}

TEST_F(EngineTest, NoBackgroundStartsNothingAndCloseDoesNotWait) {
  options_.no_background = true;
  auto e = Engine::Compose(options_, All());
  // Leaves time for a background task to show up, since its absence could not be seen right after
  // Compose.
  std::this_thread::sleep_for(100ms);
  // The prefix leaves out "make:warmer": the warmer is still built, but it is neither run nor
  // signalled.
  EXPECT_EQ(journal_.With("warmer.").size(), 0u);
  EXPECT_FALSE(journal_.Has("lab.ReleaseLeft"));
  // The recovery still runs (API requests wait for it); releasing it lets Close finish.
  projects->recover_gate.Set();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e->Close(), nullptr);
  // Nothing is left to wait for once the recovery is released, so Close has to return promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(journal_.Has("gateway.Autostart"));
}

TEST_F(EngineTest, FailedRecoveryStartsNothingAutomatically) {
  projects->recover_fails = true;
  projects->recover_gate.Set();
  auto e = Engine::Compose(options_, All());
  // Wait also gives true for a recovery that failed; it reports that the attempt has ended, not
  // that it worked.
  EXPECT_TRUE(e->recovery->Wait(5s));
  // The recovery's failure is only logged. Close gives back a failure of the autosave writer
  // alone, and that one closes cleanly here.
  EXPECT_EQ(e->Close(), nullptr);
  EXPECT_TRUE(journal_.Has("log: Startup recovery stopped: autosave damaged"));
  EXPECT_FALSE(journal_.Has("master.Autoconnect"));
  EXPECT_FALSE(journal_.Has("gateway.Autostart"));
  EXPECT_FALSE(journal_.Has("snmp.Autostart"));
  EXPECT_TRUE(journal_.Has("close:projects"));
}

TEST_F(EngineTest, CloseWhileResumeWaitsForTheRecovery) {
  auto e = Engine::Compose(options_, All());
  std::atomic<bool> closed = false;
  // Close blocks on the recovery, whose gate is still shut, so it needs a thread of its own while
  // the test looks on.
  std::thread closer([&] {
    e->Close();
    closed = true;
  });
  // The services stop at once; the autosave writer waits for the recovery, without limit.
  for (int i = 0; i < 500 && !journal_.Has("close:validator"); i++)
    std::this_thread::sleep_for(10ms);
  // The validator is the last service closed before the project service, so its entry shows that
  // the steps before it did not wait for the recovery.
  EXPECT_TRUE(journal_.Has("close:validator"));
  // Gives Close time to go on too early, so that the two checks below mean something.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(journal_.Has("close:projects"));
  // Has to come before the join, which would otherwise sit until the gate's own 30 s limit runs
  // out.
  projects->recover_gate.Set();
  closer.join();
  EXPECT_TRUE(journal_.Has("close:projects"));
  // The stop was requested before the recovery ended, so the restart must not begin afterwards.
  EXPECT_FALSE(journal_.Has("gateway.Autostart"));
  EXPECT_FALSE(journal_.Has("log: Gateway resume did not finish within 15s; stopping anyway"));
}

TEST_F(EngineTest, SecondCloseGivesNoError) {
  projects->recover_gate.Set();
  projects->close_fails = true;
  auto e = Engine::Compose(options_, All());
  std::exception_ptr first = e->Close();
  ASSERT_NE(first, nullptr);
  EXPECT_THROW(std::rethrow_exception(first), std::runtime_error);
  // The failure goes to the first caller only; the second gets null although the autosave was not
  // written.
  EXPECT_EQ(e->Close(), nullptr);
  // One entry for two calls shows that the closing steps ran once.
  EXPECT_EQ(journal_.With("close:projects").size(), 1u);
}

TEST_F(EngineTest, ProjectChangesReachBusWarmerAndListeners) {
  projects->recover_gate.Set();
  auto e = Engine::Compose(options_, All());
  on_change(7, pyjson::Value("edit"));
  // Asks for the events after id 0 with no waiting time, so the event must already be on the bus
  // when on_change returns.
  auto events = e->bus->After(0, 0ns);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->kind, "project_changed");
  // Compares from "revision" onwards, so fields placed before it in the payload are not checked.
  EXPECT_EQ(events[0]->data.substr(events[0]->data.find("\"revision\"")),
            "\"revision\": 7, \"source\": \"edit\"}");
  EXPECT_TRUE(journal_.Has("warmer.Signal"));

  push_settings.on_event(*events[0]);
  events::Event other;
  other.kind = "runtime";
  // An event of another kind must cause no reaction, so the list below holds each reaction just
  // once.
  push_settings.on_event(other);
  std::vector<std::string> reactions;
  // Collected before the hooks are fired: their "push.Changed" entries also contain "Changed" and
  // would join the list.
  for (const auto& entry : journal_.Entries()) {
    if (entry.find("Changed") != std::string::npos || entry == "lab.FollowUp") {
      reactions.push_back(entry);
    }
  }
  EXPECT_EQ(reactions, (std::vector<std::string>{"gateway.ProjectChanged", "snmp.NetworkChanged",
                                                 "lab.FollowUp"}));

  // Change hooks of the services mark push topics; the run state reaches the project service.
  gateway->hook("gateway.status");
  snmp->hook("snmp.traps");
  EXPECT_TRUE(journal_.Has("push.Changed gateway.status"));
  EXPECT_TRUE(journal_.Has("push.Changed snmp.traps"));
  EXPECT_FALSE(push_settings.running());
  runtime->state = "running";
  // The same callback gives a new answer after the state changed, so it asks the runtime on each
  // call rather than keeping a value from composition.
  EXPECT_TRUE(push_settings.running());
  on_state("running");
  on_state("stopped");
  // The prefixes match "projects.running" and "projects.idle", one for each call above.
  // "projects.RecoverStartup" has a capital R and is not counted.
  EXPECT_EQ(journal_.With("projects.r").size() + journal_.With("projects.i").size(), 2u);
  // The call gives back a function, and running that one makes the subscription on the runtime.
  push_settings.values([](const std::string&, const std::string&) {})();
  EXPECT_TRUE(journal_.Has("runtime.Subscribe"));
}

TEST_F(EngineTest, UnusableJournalIsQuarantinedAndReported) {
  fold_unusable = true;
  projects->recover_gate.Set();
  auto e = Engine::Compose(options_, All());
  // The notice is added to the recovery's result, so the test has to wait for the end of the
  // recovery before it reads it.
  ASSERT_TRUE(e->recovery->Wait(5s));
  ASSERT_NE(e->recovery->Result(), nullptr);
  // The recovery gave {"status": "restored"}; the quarantine's notice function added the second
  // field to that object.
  EXPECT_EQ(pyjson::Dumps(e->recovery->Result()),
            R"({"status": "restored", "notice": "unreadable"})");
  EXPECT_TRUE(journal_.Has("make:quarantine"));
}

TEST_F(EngineTest, FailuresWhileComposing) {
  {
    // A seed file that cannot be read.
    options_.xsd_seed = {data_ / "missing.json"};
    try {
      Engine::Compose(options_, All());
      FAIL();
    } catch (const std::exception& err) {
      EXPECT_EQ(std::string(err.what()),
                "XSD verdict seed: open " + data_ / "missing.json" + ": No such file or directory");
    }
    // The validator was made before the seed was read, so the failed step has to close it again.
    EXPECT_TRUE(journal_.Has("close:validator"));
    EXPECT_FALSE(journal_.Has("make:projects"));
    // The content is the text FakeValidator refuses, so this file can be read but not imported.
    std::ofstream(data_ / "bad.json") << "bad";
    options_.xsd_seed = {data_ / "bad.json"};
    EXPECT_THROW(
        try { Engine::Compose(options_, All()); } catch (const std::exception& err) {
          // The inner handler checks the message and throws again, because EXPECT_THROW passes
          // only if the exception leaves the statement.
          EXPECT_EQ(std::string(err.what()),
                    "XSD verdict seed " + data_ / "bad.json" + ": seed must be a JSON list");
          throw;
        },
        std::exception);
    // Cleared so that the cases below get past the seed step.
    options_.xsd_seed.clear();
  }
  {
    // A fold that fails otherwise stops the composition.
    Providers p = All();
    // A plain runtime_error, not JournalUnusable, so the journal is not quarantined and the
    // failure ends the composition.
    p.fold = [](const std::string&) -> int64_t { throw std::runtime_error("disk full"); };
    try {
      Engine::Compose(options_, p);
      FAIL();
    } catch (const std::exception& err) {
      EXPECT_EQ(std::string(err.what()),
                "the autosave journal of the last run could not be folded (both files were kept "
                "in " +
                    options_.data_dir + "): disk full");
    }
  }
  {
    // The platform refuses: Close runs without waiting for the automatic restart.
    platform_fails = true;
    projects->recover_gate.Set();
    auto start = std::chrono::steady_clock::now();
    try {
      Engine::Compose(options_, All());
      FAIL();
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()), "platform refused");
    }
    // The gate is open, so nothing holds up the closing of the services that were already made.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(journal_.Has("close:projects"));
    platform_fails = false;
  }
  {
    // A later step that fails also closes what was made.
    Providers p = All();
    p.push = [](const PushSettings&) -> PushSide { throw std::runtime_error("no push"); };
    // Earlier cases have left "close:" entries in the journal. The marker divides them from those
    // of this case, and the erase below drops everything before it.
    journal_.Add("--");
    EXPECT_THROW(Engine::Compose(options_, p), std::runtime_error);
    auto after = journal_.Entries();
    after.erase(after.begin(), std::find(after.begin(), after.end(), "--"));
    EXPECT_NE(std::find(after.begin(), after.end(), "close:projects"), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "close:runtime"), after.end());
  }
  {
    // The route table cannot be built (an empty launch token would open the API).
    options_.token = "";
    try {
      // With no providers the steps before the route table have little that can fail, so the error
      // comes from building the server.
      Engine::Compose(options_, Providers{});
      FAIL();
    } catch (const std::exception& err) {
      // Only the beginning is compared; the rest of the message comes from the server.
      EXPECT_EQ(std::string(err.what()).rfind("compose routes: ", 0), 0u) << err.what();
    }
  }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The preferences file decides the save mode once at start; anything unreadable means auto-save.
TEST_F(EngineTest, PreferencesFileChoosesTheSaveMode) {
  struct Case {
    const char* file;  // null: no file
    bool autosave;
  } cases[] = {
      {nullptr, true},
      {R"({"autosave_off": 1})", false},
      {R"({"autosave_off": 0})", true},
      {R"({"autosave_off": 2})", true},
      {"{not json", true},
  };
  // Only the value 1 turns auto-save off: 0, 2, broken JSON and a missing file all leave it on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    const std::string path = options_.data_dir + "/preferences.json";
    // Removes the file of the round before; a file that is not there is no error for remove.
    std::filesystem::remove(path);
    if (c.file != nullptr) std::ofstream(path) << c.file;
    // The project fake serves all five rounds, and its gate stays open once set.
    projects->recover_gate.Set();
    auto e = Engine::Compose(options_, All());
    const std::vector<std::string> modes = journal_.With("projects.autosave");
    ASSERT_FALSE(modes.empty());
    // The journal keeps the entries of earlier rounds, so only the newest one belongs to this
    // engine.
    EXPECT_EQ(modes.back(), c.autosave ? "projects.autosave_on" : "projects.autosave_off");
    e->Close();
  }
}

}  // namespace
}  // namespace app
