// Run start, stop, pause and IED-set changes against a stand-in IED simulator whose behaviour
// comes from each IED's model text.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apperr/error.h"
#include "platform/test_util.h"
#include "pyjson/value.h"
#include "runtime/coordinator.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// SetUp copies this script into the native folder as tavrin_ied, so a Coordinator under test
// launches it as its IED worker.
const std::string kFakeIed = TRV_SOURCE_DIR "/src/runtime/testdata/fake_ied.py";

// One published event. The payload is held by pointer, so Of renders it as it stands when the test
// asks, not as it was at publication.
struct Event {
  std::string kind;
  pyjson::ObjectPtr payload;
};

// Keeps the published events in arrival order. The lock is needed because a worker's event thread
// can publish while the test thread reads.
class RecordingBus final : public Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    events.push_back({kind, payload});
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }
  // The events of the kind, as compact JSON payloads.
  std::vector<std::string> Of(const std::string& kind) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.payload->MarshalJSON());
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Hands the Coordinator whatever document the test set last. Set swaps in a newly decoded object
// and leaves the old one alone, so a holder of the earlier pointer still sees the earlier project.
class FakeProject final : public Project {
 public:
  pyjson::ObjectPtr Current() override {
    std::lock_guard lock(mu);
    return doc;
  }
  void AssignIP(const std::string& id, const std::string& address) override {
    std::lock_guard lock(mu);
    assigned.push_back(id + "=" + address);
  }
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}
  void Set(const std::string& json) {
    std::lock_guard lock(mu);
    doc = pyjson::Decode(json).AsObject();
  }
  std::mutex mu;
  pyjson::ObjectPtr doc = pyjson::NewObject();
  std::vector<std::string> assigned;
};

// Writes down the calls made on the live service as short text lines, so a test can compare both
// their order and their ids.
class RecordingLive final : public Live {
 public:
  std::map<std::string, std::string> BusFor(const std::vector<pyjson::ObjectPtr>&) override {
    return {};
  }
  void Connect(const pyjson::ObjectPtr&, const std::vector<pyjson::ObjectPtr>& ieds) override {
    std::lock_guard lock(mu);
    // Connect adds one line per IED, while Start puts its whole id list on a single line. Expected
    // values have to follow that difference.
    for (const auto& i : ieds) calls.push_back("connect " + i->Find("id")->AsString());
  }
  void Disconnect(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("disconnect " + id);
  }
  void Start(const pyjson::ObjectPtr&, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    std::string line = "start";
    for (const auto& i : ids) line += " " + i;
    calls.push_back(line);
  }
  void Stop() override {
    std::lock_guard lock(mu);
    calls.push_back("stop");
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// A cadence wait that never wakes before the stop: the tests run the cycles by hand.
bool WaitForStop(double, std::stop_token stop) {
  // The mutex and condition variable are local, so nothing can notify them, and the predicate is
  // always false. Only the stop request ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return false;
}

// A 32-digit stored id ending in the given digits.
std::string Id(const std::string& tail) { return std::string(32 - tail.size(), 'a') + tail; }

// One IED object: its model text is the fake's instructions.
std::string Ied(const std::string& id, const std::string& name, int n,
                const std::string& extra = "", const std::string& cfg = "{}") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","ip":"127.77.0.)" + std::to_string(n) +
         R"(","port":)" + std::to_string(30100 + n) + R"(,"edition":2,"cfg":)" +
         pyjson::Compact(pyjson::Value(cfg)) + extra + "}";
}

// Gives each test a Coordinator on its own temporary folder, wired to the recording bus, project
// and live service. A test sets the project, drives the Coordinator, then compares the recorded
// events and calls with the requests the fake worker logged. A test that needs its own clock calls
// Make again before it starts a run.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native_ = dir_ / "native";
    fs::create_directories(native_);
    fs::copy_file(kFakeIed, native_ / "tavrin_ied");
    // The copy is launched as a program, so it needs the execute bits whatever mode the source
    // file has.
    fs::permissions(native_ / "tavrin_ied", fs::perms(0755));
    log_ = (dir_ / "requests.jsonl").string();
    // Set before any Coordinator exists, because a worker process gets its environment at launch
    // and a later change would not reach it.
    setenv("TRV_FAKE_IED_LOG", log_.c_str(), 1);
    Make(nullptr, nullptr);
  }
  // A new Coordinator; with a clock, the cadence thread never wakes and tests run cycles by hand.
  void Make(const base::Clock* clock, std::function<bool(double, std::stop_token)> wait) {
    // The previous Coordinator is closed before its replacement is built on the same folders and
    // services.
    if (c_) c_->Close();
    Options opt;
    opt.clock = clock;
    opt.wait = std::move(wait);
    opt.native_dir = native_.string();
    opt.data_dir = (dir_ / "data").string();
    opt.bus = bus_;
    opt.project = project_;
    opt.live = live_;
    // Counts the releases, so tests can check that a failed start gives the lab back just as a
    // stop does.
    opt.lab_release = [this] { ++released_; };
    opt.version = "test";
    c_ = std::make_unique<Coordinator>(std::move(opt));
  }
  // Tests that own their clock have closed the Coordinator already, so Close has to accept a
  // second call.
  void TearDown() override {
    c_->Close();
    unsetenv("TRV_FAKE_IED_LOG");
  }

  // ieds is the inside of the list, already joined by commas. rest adds further top-level keys and
  // must start with a comma when it isn't empty.
  void Project(const std::string& ieds, const std::string& rest = "") {
    project_->Set(R"({"ieds":[)" + ieds + "]" + rest + "}");
  }
  // The logged requests of the op, as compact JSON bodies.
  std::vector<pyjson::ObjectPtr> Requests(const std::string& op) {
    // The log grows through the whole test and is never cut, so counts add up over several runs. A
    // log that was never created reads as no requests.
    std::vector<pyjson::ObjectPtr> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto o = pyjson::Decode(line).AsObject();
      if (o->Find("op")->AsString() == op) out.push_back(o->Find("body")->AsObject());
    }
    return out;
  }
  // An empty result means that nothing was thrown, which lets a table of steps use "" for success.
  std::string Message(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  platform::testing::TempFolder tmp_;
  // Initialised from tmp_, which must stay declared above it.
  fs::path dir_ = tmp_.path();
  fs::path native_;
  std::string log_;
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  std::shared_ptr<FakeProject> project_ = std::make_shared<FakeProject>();
  std::shared_ptr<RecordingLive> live_ = std::make_shared<RecordingLive>();
  int released_ = 0;
  // Declared last and so destroyed first, while the services and the counter its release callback
  // uses still exist.
  std::unique_ptr<Coordinator> c_;
};

// Runs through the reasons a start is turned down and checks after each one that the Coordinator
// is still stopped with nothing running.
TEST_F(RunTest, RefusalsBeforeAnythingStarts) {
  const std::string a = Ied(Id("1"), "A", 1);
  const std::string off = Ied(Id("2"), "F1", 2, R"(,"role":"off")");
  const std::string clash = Ied(Id("3"), "C", 1);
  struct Case {
    std::string ieds;
    // No value asks for every runnable IED, while a list asks for those ids. An empty list is
    // refused with the same sentence as a project whose IEDs are all off.
    std::optional<std::vector<std::string>> ids;
    std::string message;
  } cases[] = {
      {"", std::nullopt, "Import or create an IED before Run"},
      {off, std::nullopt, "Set at least one IED to 'Simulate' or 'Monitor real device' before Run"},
      {a + "," + off, std::vector<std::string>{},
       "Set at least one IED to 'Simulate' or 'Monitor real device' before Run"},
      {a + "," + off, std::vector<std::string>{Id("2")},
       "F1 is skipped. Choose 'Simulate' or 'Monitor real device' first."},
      {a, std::vector<std::string>{Id("9")}, "Unknown IED"},
      {a + "," + clash, std::nullopt,
       "C and A both use 127.77.0.1:30101. Give each IED its own address."},
      {Ied("../../etc/x", "Bad", 4), std::nullopt, "Invalid stored IED identifier"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    Project(tc.ieds);
    bus_->Clear();
    try {
      // The same Coordinator serves all cases, so a refusal that left state behind would also
      // upset the cases after it.
      c_->Start(tc.ids);
      ADD_FAILURE() << "started";
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.message(), tc.message);
    }
    EXPECT_EQ(c_->State(), "stopped");
    EXPECT_TRUE(c_->Running().empty());
  }
  // The bad id got as far as the launch, which never made a path of it.
  EXPECT_FALSE(fs::exists(dir_ / "etc"));
  // Without a lab service no lab address is set up on the card.
  Project(Ied(Id("1"), "A", 1, R"(,"lab_ip":"10.9.0.5")"),
          R"(,"network":{"mode":"lab","adapter_label":"eth9"})");
  // Make passes no lab service, so the lab address can't be present. The message takes the
  // adapter's name from the project's adapter_label.
  EXPECT_EQ(Message([&] { c_->Start(); }),
            "A needs address 10.9.0.5, which is not set up on eth9. Open Network > Set up lab "
            "network and apply the address plan.");
  EXPECT_EQ(c_->State(), "stopped");
  // The log covers every case above, so this shows that none of them got as far as a start request
  // to a worker.
  EXPECT_TRUE(Requests("start").empty());
}

// A start that fails while preparing its log must still end like a stop: state stopped, one
// runtime event carrying the message, and the lab released once.
TEST_F(RunTest, RunLogFolderBlockedByAFile) {
  Project(Ied(Id("1"), "A", 1));
  fs::create_directories(dir_ / "data");
  // A plain file takes the name of the log folder, so the folder can't be created. The unnamed
  // stream closes at the end of the statement, which puts the file in place before Start.
  std::ofstream(dir_ / "data" / "logs") << "x";
  try {
    c_->Start();
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  }
  EXPECT_EQ(c_->State(), "stopped");
  const auto events = bus_->Of("runtime");
  // Exactly one event: "running" was never announced, so listeners hear only of the stop and its
  // reason.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("state":"stopped","message":)"), std::string::npos) << events[0];
  EXPECT_TRUE(Requests("start").empty());
  EXPECT_EQ(released_, 1);
}

// Follows one run of two IEDs from start to stop, checking the state, the events, the worker
// requests and the live calls at each stage.
TEST_F(RunTest, RunPauseStop) {
  // Ids sorted by bytes: the digit id comes before the letter one whatever the project order.
  const std::string b = "b" + std::string(31, '0');
  const std::string a = "1" + std::string(31, '0');
  Project(Ied(b, "B", 2) + "," +
          Ied(a, "A", 1, R"(,"signals":[{"ref":"LD/X.v","kind":"INT32","writable":true}])"));
  c_->Start();
  EXPECT_EQ(c_->State(), "running");
  // The project lists b first, yet the ids come back as a, b. The runtime event and the live start
  // below use the same sorted order.
  EXPECT_EQ(c_->Running(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(bus_->Of("runtime"), std::vector<std::string>{R"({"state":"running","running":[")" + a +
                                                          R"(",")" + b + R"("]})"});
  EXPECT_EQ(c_->IedState(a).first, "running");
  auto [host, port] = c_->Endpoint(b);
  EXPECT_EQ(host, "127.77.0.2");
  EXPECT_EQ(port.AsInt(), 30102);
  // The start request, key by key, and the model file it names.
  const auto starts = Requests("start");
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) {
    // Keys returns the names in their stored order, so this pins the order of the request's fields
    // as well as their presence.
    EXPECT_EQ(s->Keys(), (std::vector<std::string>{"version", "id", "op", "cfg", "ip", "port",
                                                   "controls", "edition", "goose"}));
    EXPECT_EQ(s->Find("goose")->AsObject()->MarshalJSON(), R"({"publish":false,"interface":""})");
    // cfg in the request is a path to a file holding the model text, not the text itself, so the
    // file has to exist when the worker reads it.
    EXPECT_TRUE(fs::exists(s->Find("cfg")->AsString()));
  }
  EXPECT_TRUE(fs::exists(dir_ / "data" / "runtime" / (a + ".cfg")));
  EXPECT_EQ(live_->calls, std::vector<std::string>{"start " + a + " " + b});

  // A start without ids is refused during a run. Only a start that names ids can add IEDs to it,
  // as IedsJoinAndLeave shows.
  EXPECT_EQ(Message([&] { c_->Start(); }), "Stop the current simulation first");
  // Samples from other services reach the running simulators.
  EXPECT_TRUE(c_->SampleRunning(a));
  EXPECT_FALSE(c_->SampleRunning(Id("9")));
  // The sample leaves as an update_batch request holding just the ref and the value; the source
  // name "manual" is not part of the update.
  c_->ApplySamples(a, {{"LD/X.v", 4}}, "manual");
  ASSERT_EQ(Requests("update_batch").size(), 1u);
  EXPECT_EQ(
      Requests("update_batch")[0]->Find("updates")->AsList()->front().AsObject()->MarshalJSON(),
      R"({"ref":"LD/X.v","value":4})");
  c_->Pause();
  EXPECT_EQ(c_->State(), "paused");
  // Pause is a toggle: the second call resumes the run.
  c_->Pause();
  EXPECT_EQ(c_->State(), "running");
  auto runtime = bus_->Of("runtime");
  // Index 0 is the event of the start, so the pause and the resume are at 1 and 2. Neither carries
  // the list of running ids.
  EXPECT_EQ(runtime[1], R"({"state":"paused"})");
  EXPECT_EQ(runtime[2], R"({"state":"running"})");

  c_->Stop();
  EXPECT_EQ(c_->State(), "stopped");
  EXPECT_TRUE(c_->Running().empty());
  EXPECT_EQ(c_->IedState(a).first, "stopped");
  EXPECT_FALSE(c_->IedState(a).second);
  EXPECT_EQ(Message([&] { c_->Endpoint(a); }), "IED is not running");
  EXPECT_EQ(bus_->Of("runtime").back(), R"({"state":"stopped"})");
  // One stop request for each of the two workers.
  EXPECT_EQ(Requests("stop").size(), 2u);
  EXPECT_EQ(live_->calls.back(), "stop");
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(Message([&] { c_->Pause(); }), "Start the simulation before pausing automation");
  // A stop while stopped goes through the whole sequence again.
  c_->Stop();
  EXPECT_EQ(bus_->Of("runtime").back(), R"({"state":"stopped"})");
  // The release runs again on the repeated stop, so the count goes from 1 to 2 although no run was
  // active.
  EXPECT_EQ(released_, 2);
  // The run log was closed with the run.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "logs" / "runs.jsonl"));
}

// A start is all or nothing: when B refuses, A, which had a worker of its own, is taken down too.
TEST_F(RunTest, SecondIedFailingUndoesTheWholeStart) {
  // The refuse key in B's model text makes the fake turn down its start request with that message,
  // which then reaches the caller unchanged.
  Project(Ied(Id("1"), "A", 1) + "," + Ied(Id("2"), "B", 2, "", R"({"refuse":"model broken"})"));
  EXPECT_EQ(Message([&] { c_->Start(); }), "model broken");
  EXPECT_EQ(c_->State(), "stopped");
  EXPECT_EQ(c_->IedState(Id("1")).first, "stopped");
  EXPECT_EQ(c_->IedState(Id("2")).first, "stopped");
  // The first IED's worker got its stop; the refused one was closed at once.
  EXPECT_EQ(Requests("stop").size(), 2u);
  // The failure comes before "running" is announced, so the stopped event is the only one.
  EXPECT_EQ(bus_->Of("runtime"),
            std::vector<std::string>{R"({"state":"stopped","message":"model broken"})"});
  // The live service is started with both ids even though the start then fails, so the undo has to
  // stop it as well.
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"start " + Id("1") + " " + Id("2"), "stop"}));
}

// Checks which stored values are written to a worker at start, and that a long list is split
// instead of being sent in one request.
TEST_F(RunTest, StartValuesGoOutInBatchesOf4096) {
  std::string signals = R"(,"signals":[)";
  for (int i = 0; i < 5000; ++i) {
    signals += (i ? "," : "") + std::string(R"({"ref":"LD/X.p)") + std::to_string(i) +
               R"(","kind":"Dbpos","value":2})";
  }
  // Skipped: a zero quality, a time stamp equal to the recorded start, a kind not written.
  signals += R"(,{"ref":"LD/X.q","kind":"Quality","value":0},)"
             R"({"ref":"LD/X.v","kind":"Float","value":3.5},)"
             R"({"ref":"LD/X.Tq","kind":"Quality","value":4}]})";
  // The text ends with a brace that Ied adds itself, so the last character is cut off to keep the
  // object balanced.
  Project(Ied(Id("1"), "A", 1, signals.substr(0, signals.size() - 1)));
  c_->Start();
  const auto batches = Requests("update_batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]->Find("updates")->AsList()->size(), 4096u);
  // 5000 Dbpos values and the one non-zero quality make 5001 updates: 4096 in the first batch and
  // 5001 - 4096 = 905 in the second.
  EXPECT_EQ(batches[1]->Find("updates")->AsList()->size(), 905u);
  EXPECT_EQ(batches[1]->Find("updates")->AsList()->back().AsObject()->MarshalJSON(),
            R"({"ref":"LD/X.Tq","value":4})");
}

// Follows the worker's reported start time into the Timestamp signals over four runs. A signal
// takes the new stamp only if it was zero or still showed the previous one.
TEST_F(RunTest, StartStamps) {
  const std::string sigs = R"(,"signals":[{"ref":"LD/A.t","kind":"Timestamp","value":0},)"
                           R"({"ref":"LD/B.t","kind":"Timestamp","value":150},)"
                           R"({"ref":"LD/C.T","kind":"Timestamp","value":0},)"
                           R"({"ref":"LD/D_t","kind":"Timestamp","value":0}])";
  // Each run sets the project afresh with the same stored values, so any stamp that outlives it
  // comes from the Coordinator and not from the document.
  auto run = [&](const std::string& started_at) {
    Project(Ied(Id("1"), "A", 1, sigs, R"({"reply":{"started_at":)" + started_at + "}}"));
    c_->Start();
    c_->Stop();
  };
  // Read after the stop: the records of the last run can still be looked up then.
  auto value = [&](const std::string& ref) {
    return pyjson::Compact(c_->Record(Id("1"), ref)->value);
  };
  run("100");
  EXPECT_EQ(value("LD/A.t"), "100");
  // 150 is neither zero nor an earlier stamp, so it counts as a real value and is left alone.
  EXPECT_EQ(value("LD/B.t"), "150");
  run("200");
  EXPECT_EQ(value("LD/A.t"), "200");  // showed the previous start
  EXPECT_EQ(value("LD/B.t"), "150");  // written by something else since
  // Only a ref that ends in ".t" is stamped. An upper-case ".T" and a "_t" without the dot keep
  // their zero, even though their kind is Timestamp.
  EXPECT_EQ(value("LD/C.T"), "0");
  EXPECT_EQ(value("LD/D_t"), "0");
  run("300.0");  // no integer: nothing changes, the previous stamp stays
  EXPECT_EQ(value("LD/A.t"), "200");
  run("400");
  // The run with 300.0 left the recorded stamp at 200, so A.t still matches it here and moves on
  // to 400.
  EXPECT_EQ(value("LD/A.t"), "400");
  // The Timestamp signal equal to the recorded start was not written back at the last start.
  for (const auto& b : Requests("update_batch")) {
    // The log holds the batches of all four runs, so a write-back in any of them would show up.
    for (const auto& u : *b->Find("updates")->AsList()) {
      EXPECT_NE(u.AsObject()->MarshalJSON(), R"({"ref":"LD/A.t","value":200})");
    }
  }
}

// Changes the set of IEDs while a run goes on. A refused change must leave the running set and the
// state as they were.
TEST_F(RunTest, IedsJoinAndLeave) {
  const std::string a = Id("1"), b = Id("2"), r = Id("3"), bad = Id("4");
  const std::string ieds = Ied(a, "A", 1) + "," + Ied(b, "B", 2) + "," +
                           Ied(r, "R", 3, R"(,"role":"real")") + "," +
                           Ied(bad, "X", 4, "", R"({"refuse":"no"})");
  Project(ieds);
  // Only a is started; the other three are in the project but stay out until a step names them.
  c_->Start(std::vector<std::string>{a});
  // Drops the events of the first start, so the counts below cover the joins and leaves alone.
  bus_->Clear();
  // The steps run in order and build on each other, so running is the set expected after all steps
  // so far. An empty error means the step succeeds.
  struct Step {
    std::function<void()> act;
    std::string error;
    std::vector<std::string> running;
  } steps[] = {
      {[&] { c_->Start(std::vector<std::string>{a}); }, "This IED is already running", {a}},
      {[&] {
         // a is running already, so only b joins. The request is refused only when it names
         // nothing new, as in the step before.
         c_->Start(std::vector<std::string>{a, b});
       },
       "",
       {a, b}},
      {[&] { c_->Start(std::vector<std::string>{r}); }, "", {a, b, r}},
      {[&] { c_->Start(std::vector<std::string>{bad}); }, "no", {a, b, r}},
      {[&] { c_->Stop(std::vector<std::string>{Id("9")}); }, "Unknown IED", {a, b, r}},
      {[&] {
         // Two IEDs leave in one call, which gives two ied_runtime events but a single runtime
         // event.
         c_->Stop(std::vector<std::string>{b, r});
       },
       "",
       {a}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Message(s.act), s.error);
    EXPECT_EQ(c_->Running(), s.running);
    EXPECT_EQ(c_->State(), "running");
  }
  EXPECT_EQ(
      bus_->Of("ied_runtime"),
      (std::vector<std::string>{R"({"ied_id":")" + b + R"(","state":"started","role":"simulated"})",
                                R"({"ied_id":")" + r + R"(","state":"started","role":"real"})",
                                R"({"ied_id":")" + b + R"(","state":"stopped","role":"simulated"})",
                                R"({"ied_id":")" + r + R"(","state":"stopped","role":"real"})"}));
  // The failed join sent no runtime event; each change sent one with the sorted ids.
  const auto runtime = bus_->Of("runtime");
  // One event for b joining, one for r joining and one for both leaving.
  ASSERT_EQ(runtime.size(), 3u);
  EXPECT_EQ(runtime[2], R"({"state":"running","running":[")" + a + R"("]})");
  EXPECT_EQ(c_->IedState(bad).first, "stopped");
  EXPECT_EQ(c_->IedState(b).first, "stopped");
  // Only the real device r is connected and disconnected. b is simulated and joins without a live
  // call, and the service isn't started a second time.
  EXPECT_EQ(live_->calls,
            (std::vector<std::string>{"start " + a, "connect " + r, "disconnect " + r}));
  // Stopping the last active IED by its id stops the whole run.
  c_->Stop(std::vector<std::string>{a});
  EXPECT_EQ(c_->State(), "stopped");
  EXPECT_EQ(bus_->Of("runtime").back(), R"({"state":"stopped"})");
}

// At start the values shown in the project are read back from the worker and published, and then
// the breaker's initial position is written.
TEST_F(RunTest, ReadBackAndInitialStates) {
  const std::string a = Id("1");
  std::vector<std::pair<std::string, std::string>> applied;
  const std::string sigs =
      R"(,"signals":[{"ref":"LD/CB.Pos.stVal","kind":"Dbpos","quality_ref":"LD/CB.Pos.q",)"
      R"("writable":true},)"
      R"({"ref":"LD/CB.Pos.q","kind":"Quality"},{"ref":"LD/M.mag","kind":"Float"}])";
  // The values the fake holds and returns to read requests.
  const std::string cfg = R"({"values":{"LD/CB.Pos.stVal":1,"LD/CB.Pos.q":0,"LD/M.mag":2.5}})";
  // The diagram and the test panel decide what is read back. The position appears in both, LD/NOPE
  // isn't among the IED's signals and IED "x" isn't in the project, so duplicates and dead
  // references are covered too.
  const std::string rest =
      R"(,"diagram":{"nodes":[{"id":"n1","data":{"kind":"CB","state_mapping":{"mode":"direct",)"
      R"("source":{"ied_id":")" +
      a +
      R"(","ref":"LD/CB.Pos.stVal"}}}},)"
      R"({"id":"n2","data":{"kind":"MEASUREMENT_LIST","measurements":[{"source":{"ied_id":")" +
      a + R"(","ref":"LD/M.mag"}},{"source":{"ied_id":")" + a +
      R"(","ref":"LD/NOPE"}}]}}]},)"
      R"("test_panel":[{"ied_id":")" +
      a + R"(","ref":"LD/CB.Pos.stVal"},{"ied_id":"x","ref":"y"}])";
  Project(Ied(a, "A", 1, sigs, cfg), rest);
  c_->Start();
  // The position and its quality share one event because quality_ref ties them together; the
  // measurement has no quality_ref and is reported with quality 0.
  EXPECT_EQ(
      bus_->Of("signal"),
      (std::vector<std::string>{
          R"({"ied_id":")" + a +
              R"(","ref":"LD/CB.Pos.stVal","value":1,"quality":0,"source_timestamp":0,)"
              R"("source":"initial_native_snapshot","updates":{"LD/CB.Pos.stVal":1,"LD/CB.Pos.q":0}})",
          R"({"ied_id":")" + a +
              R"(","ref":"LD/M.mag","value":2.5,"quality":0,"source_timestamp":0,)"
              R"("source":"initial_native_snapshot","updates":{"LD/M.mag":2.5}})",
          // The breaker's initial position goes through the sample writer like any write.
          R"({"ied_id":")" + a +
              R"(","ref":"LD/CB.Pos.stVal","value":1,"source":"initial_state","quality":0,)"
              R"("source_timestamp":0,"updates":{"LD/CB.Pos.stVal":1}})"}));
  // Three refs appear in the snapshot updates: the position, its quality and the measurement. The
  // repeated position and the two dead references add no read.
  EXPECT_EQ(Requests("read").size(), 3u);
  EXPECT_EQ(pyjson::Compact(c_->Record(a, "LD/M.mag")->value), "2.5");
  c_->Stop();

  // A failed read-back fails the start after "running" was announced: two runtime events.
  bus_->Clear();
  Project(Ied(a, "A", 1, sigs, R"({"read_error":"read refused"})"), rest);
  EXPECT_EQ(Message([&] { c_->Start(); }), "read refused");
  EXPECT_EQ(c_->State(), "stopped");
  const auto runtime = bus_->Of("runtime");
  ASSERT_EQ(runtime.size(), 2u);
  EXPECT_EQ(runtime[0], R"({"state":"running","running":[")" + a + R"("]})");
  EXPECT_EQ(runtime[1], R"({"state":"stopped","message":"read refused"})");
}

// Run time advances only while the run isn't paused, and a long pause must not be reported as a
// late cycle.
TEST_F(RunTest, PausedTimeNeverCountsAsRunTime) {
  base::FakeClock clock;
  Make(&clock, WaitForStop);
  std::vector<double> times;
  // Replaces the cycle's work with a recorder of the run time each cycle is given. It is put in
  // place before the start, so no cycle is missed.
  c_->seams().work = [&](double t) { times.push_back(t); };
  Project(Ied(Id("1"), "A", 1));
  c_->Start();
  auto step = [&](double seconds) {
    clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
  };
  step(0.1);
  c_->Cycle();
  c_->Pause();
  step(5);
  c_->Cycle();  // paused: no automation
  c_->Pause();
  step(0.05);
  c_->Cycle();  // early: the first cycle after the resume comes one period later
  step(0.05);
  c_->Cycle();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_NEAR(times[0], 0.1, 1e-9);
  // 0.1 s before the pause plus 0.05 + 0.05 s after the resume gives 0.2. The 5 s pause is left
  // out, and the early cycle at 0.15 did no work.
  EXPECT_NEAR(times[1], 0.2, 1e-9);
  EXPECT_TRUE(bus_->Of("automation_late").empty());
  c_->Close();  // before the clock goes
}

// A worker that dies during the run marks its IED failed and is reported once, and closing the
// Coordinator afterwards still ends the run normally.
TEST_F(RunTest, KilledWorkerMarksItsIedFailed) {
  Project(Ied(Id("1"), "A", 1));
  c_->Start();
  int64_t worker = 0;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    auto o = pyjson::Decode(line).AsObject();
    // The fake logs its process id beside the request, which is how the test finds the process to
    // kill.
    if (o->Find("op")->AsString() == "start") worker = o->Find("pid")->AsInt();
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);
  // The worker's event thread marks the IED failed first and publishes the event after it, so
  // wait for both.
  for (int i = 0;
       i < 2000 && (c_->IedState(Id("1")).first != "failed" || bus_->Of("worker_failed").empty());
       ++i) {
    // 2000 rounds of 10 ms allow about 20 s. If the time runs out, the loop simply ends and the
    // checks below report what is missing.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(c_->IedState(Id("1")).first, "failed");
  EXPECT_EQ(bus_->Of("worker_failed").size(), 1u);
  c_->Close();
  EXPECT_EQ(c_->State(), "stopped");
  EXPECT_EQ(bus_->Of("runtime").back(), R"({"state":"stopped"})");
}

// Each tick applies the due scenario steps before the automatic sources, so a scenario's write
// overrides its signal's source within that very tick; a paused run applies no step.
TEST_F(RunTest, ScenarioStepsRunOnTheTickBeforeTheAutomation) {
  base::FakeClock clock;
  Make(&clock, WaitForStop);
  const std::string a = Id("1");
  // Offset 9 with amplitude 0 makes the ramp a constant 9, so a write from the source can't be
  // mistaken for the scenario's 5.
  const std::string source = R"({"mode":"ramp","offset":9,"amplitude":0,"period":10})";
  // Both signals have the same source but only LD/X.a has scenario steps, so LD/X.b shows that the
  // sources really do run on a tick.
  Project(Ied(a, "A", 1,
              R"(,"signals":[{"ref":"LD/X.a","kind":"INT32","writable":true},)"
              R"({"ref":"LD/X.b","kind":"INT32","writable":true}])",
              R"({"values":{"LD/X.a":0,"LD/X.b":0}})"),
          R"(,"sources":[{"ied_id":")" + a + R"(","ref":"LD/X.a","spec":)" + source + "},"
          R"({"ied_id":")" + a + R"(","ref":"LD/X.b","spec":)" + source + "}],"
          R"("scenarios":[{"id":"sc","name":"Sc","enabled":true,"steps":[)"
          R"({"id":"s1","at":0,"ied_id":")" + a + R"(","ref":"LD/X.a","action":"set","value":5},)"
          R"({"id":"s2","at":0.25,"ied_id":")" + a +
              R"(","ref":"LD/X.a","action":"assert","value":5}]}])");
  auto step = [&](double seconds) {
    clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
  };
  // The written values of the "signal" events in order, as "source ref=value".
  auto writes = [&] {
    std::vector<std::string> out;
    for (const std::string& text : bus_->Of("signal")) {
      auto o = pyjson::Decode(text).AsObject();
      const std::string kind = o->Find("source")->AsString();
      // The read-back values at start are no writes, so they are left out.
      if (kind == "initial_native_snapshot") continue;
      out.push_back(kind + " " + o->Find("ref")->AsString() + "=" +
                    pyjson::Compact(*o->Find("value")));
    }
    return out;
  };
  c_->Start();
  // A step at 0 waits for the first tick; the start applies nothing.
  EXPECT_EQ(bus_->Of("scenario_started").size(), 1u);
  EXPECT_TRUE(bus_->Of("scenario_step_applied").empty());
  EXPECT_TRUE(writes().empty());

  step(0.1);
  c_->Cycle();
  // At run time 0.1 the step due at 0 sets a to 5. The source then writes only b, as a is
  // overridden.
  EXPECT_EQ(writes(), (std::vector<std::string>{"scenario LD/X.a=5", "generator LD/X.b=9"}));
  ASSERT_EQ(bus_->Of("scenario_step_applied").size(), 1u);

  // Paused for 5 s: run time stands still and the assertion at 0.25 s is not due.
  c_->Pause();
  step(5);
  c_->Cycle();
  EXPECT_EQ(bus_->Of("scenario_step_applied").size(), 1u);
  c_->Pause();
  // Run time goes on from 0.1 to 0.2, 0.3 and 0.4, so the assertion at 0.25 falls due on the
  // second of these cycles.
  for (int i = 0; i < 3; ++i) {
    step(0.1);
    c_->Cycle();
  }
  // The source of "a" stayed overridden, so the scenario's value is what the IED holds.
  EXPECT_EQ(bus_->Of("scenario_failed"), std::vector<std::string>{});
  EXPECT_EQ(bus_->Of("scenario_completed"),
            std::vector<std::string>{R"({"scenario_id":"sc"})"});
  // Covers every tick of the run: the source never wrote to a, not even after the scenario's last
  // step.
  for (const std::string& w : writes()) EXPECT_NE(w, "generator LD/X.a=9");
  c_->Close();  // before the clock goes
}

}  // namespace
}  // namespace runtime
