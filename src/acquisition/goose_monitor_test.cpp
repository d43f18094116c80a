#include "acquisition/goose_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {
namespace {

std::string C(const Value& v) { return pyjson::Compact(v); }
using Lines = std::vector<std::string>;

// The fake world of the monitor: the listener and engine processes, the runtime, the event bus,
// the share service and the live values.
struct World : Emitter, Samples, Values, Projects, GooseMonitor::Share, GooseMonitor::LiveValues {
  std::mutex mu;
  Lines log;  // requests, closes, writes and events, in order
  Value inbox_reply = pyjson::Decode(R"({"listening":true,"inbox_port":40001})");
  std::set<std::string> running{"S"};
  bool refuse_lgos = false;
  ObjectPtr project;
  EventFunc listener;

  void Log(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  Lines Take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
  void Emit(std::string_view name, const ObjectPtr& p) override {
    Log("emit " + std::string(name) + " " + C(Value(p)));
  }
  bool Running(const std::string& id) override { return running.count(id) > 0; }
  void Apply(const std::string& id, const std::vector<RefValue>& values,
             const std::string& source) override {
    if (refuse_lgos && source == "goose_supervision") {
      throw apperr::ValueError("IED is not running");
    }
    std::string line = "samples " + id + " " + source;
    for (const RefValue& v : values) line += " " + v.Ref + "=" + C(v.Value);
    Log(line);
  }
  bool Has(const std::string& id) override { return id == "S"; }
  ObjectPtr Current() override { return project; }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
  std::pair<std::string, std::string> Status(const ObjectPtr&) override {
    return {"inside", "shared state"};
  }
  void Apply(const std::string& id, const ObjectPtr& values, const std::string& source) override {
    Log("live " + id + " " + source + " " + C(Value(values)));
  }
};

class Proc : public Worker {
 public:
  Proc(World* w, std::string name) : w_(w), name_(std::move(name)) {}
  Value Request(std::string_view op, std::chrono::milliseconds, const ObjectPtr& p) override {
    w_->Log(name_ + " " + std::string(op) + " " + C(Value(p)));
    if (op == "hello")
      return pyjson::Decode(R"({"capabilities":["goose_engine_v1","goose_engine_v2"]})");
    if (op == "goose_start") return w_->inbox_reply;
    return Value();
  }
  void Close() override { w_->Log(name_ + " close"); }

 private:
  World* w_;
  std::string name_;
};

const char kProject[] = R"({"ieds":[
  {"id":"P","name":"P","goose":{"publishes":[{"gocb_ref":"P/LD0/LLN0$GO$cb","app_id":1,
     "mac":"01-0C-CD-01-00-01","go_id":"g","dataset_ref":"P/LLN0$ds","conf_rev":1}]}},
  {"id":"R","name":"R","role":"real","goose":{"publishes":[{"gocb_ref":"R/LD0/LLN0$GO$r",
     "app_id":2,"mac":"01-0C-CD-01-00-02","dataset_ref":"RLD0/LLN0$ds","members":["RLD0/X$ST$a"]}]},
   "datasets":[{"ref":"RLD0/LLN0$ds","fcda_refs":["RLD0/X.a"]}]},
  {"id":"S","name":"S","signals":[
     {"ref":"L/LGOS1.St.stVal","kind":"BOOLEAN"},{"ref":"L/LGOS1.LastStNum.stVal","kind":"INT32"}],
   "goose":{"subscribes":[
     {"gocb_ref":"P/LD0/LLN0$GO$cb","publisher":"P","lgos":"L/LGOS1","member_count":1,"inputs":[]},
     {"gocb_ref":"X/LD0/LLN0$GO$noaddr","publisher":"X","app_id":null,"mac":""}]}}]})";

class GooseMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = std::filesystem::temp_directory_path() /
           ("goose_monitor_test_" + std::to_string(::getpid()));
    std::ofstream(exe_) << "engine";
    world_->project = pyjson::Decode(kProject).AsObject();
    Deps deps;
    deps.LiveExecutable = "live";
    deps.Events = world_;
    deps.Samples = world_;
    deps.Values = world_;
    deps.Projects = world_;
    deps.Clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(86400)); };
    deps.Start = [this](const std::string& path, EventFunc cb) -> WorkerPtr {
      bool live = path == "live";
      if (live) world_->listener = cb;
      world_->Log(std::string(live ? "listener" : "engine") + " start");
      return std::make_shared<Proc>(world_.get(), live ? "listener" : "engine");
    };
    engine_ = std::make_unique<GooseEngine>(exe_.string(), deps);
    monitor_ = std::make_unique<GooseMonitor>(*engine_, world_, world_, deps);
  }
  void TearDown() override {
    monitor_.reset();
    engine_.reset();
    std::filesystem::remove(exe_);
  }
  void Start() {
    try {
      monitor_->Start(pyv::GetList(world_->project, "ieds"));
    } catch (const std::exception& e) {
      monitor_->Fail(e);
    }
  }
  void Event(const char* e) { world_->listener(pyjson::Decode(e).AsObject()); }
  std::string Field(const char* key) { return C(*monitor_->Snapshot()->Find(key)); }

  std::filesystem::path exe_;
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::unique_ptr<GooseEngine> engine_;
  std::unique_ptr<GooseMonitor> monitor_;
};

TEST_F(GooseMonitorTest, NothingToWatchStartsNothing) {
  monitor_->Start(pyjson::List{});
  EXPECT_EQ(Field("state"), R"("nothing_to_watch")");
  EXPECT_EQ(Field("message"), R"("No IED in this project publishes or subscribes to GOOSE.")");
  EXPECT_EQ(Field("watches"), "[]");
  EXPECT_TRUE(world_->Take().empty());
  EXPECT_FALSE(monitor_->Waiting());
}

TEST_F(GooseMonitorTest, StartSendsWatchableStreamsAndDeliversTheInbox) {
  Start();
  EXPECT_EQ(
      world_->Take(),
      (Lines{
          "engine start", "engine hello {}", R"(engine open {"ieds":[]})", "listener start",
          R"(listener goose_start {"subscriptions":[)"
          R"({"key":"P/LD0/LLN0$GO$cb","gocb_ref":"P/LD0/LLN0$GO$cb","app_id":1,)"
          R"("mac":"01-0C-CD-01-00-01","go_id":"g","dataset_ref":"P/LLN0$ds","conf_rev":1},)"
          R"({"key":"R/LD0/LLN0$GO$r","gocb_ref":"R/LD0/LLN0$GO$r","app_id":2,)"
          R"("mac":"01-0C-CD-01-00-02","go_id":null,"dataset_ref":"RLD0/LLN0$ds","conf_rev":null}]})",
          R"(engine deliver {"port":40001})"}));
  EXPECT_EQ(Field("state"), R"("inside")");
  EXPECT_EQ(Field("message"), R"("shared state")");
  ListPtr watches = monitor_->Watches();
  ASSERT_EQ(watches->size(), 3u);
  // The block without an address keeps its entry but is not watched.
  const Object& noaddr = *(*watches)[2].AsObject();
  EXPECT_EQ(C(*noaddr.Find("state")) + C(*noaddr.Find("problem")), R"("problem""not_watched")");
  EXPECT_TRUE(monitor_->Waiting());

  // A report of a watched stream: the entry, "goose_status", the LGOS node.
  Event(R"({"event":"goose_rx","key":"P/LD0/LLN0$GO$cb","state":"receiving","problem":"",
            "st_num":7,"conf_rev":1,"test":false,"tal_ms":2000,"values":[true]})");
  EXPECT_EQ(
      world_->Take(),
      (Lines{R"(emit goose_status {"key":"P/LD0/LLN0$GO$cb","state":"receiving","problem":"",)"
             R"("st_num":7,"conf_rev":1,"test":false,"tal_ms":2000})",
             "samples S goose_supervision L/LGOS1.St.stVal=true L/LGOS1.LastStNum.stVal=7"}));
  const Object& copy = *(*watches)[0].AsObject();
  EXPECT_EQ(C(*copy.Find("state")), R"("waiting")");  // copies do not follow
  ObjectPtr entry = (*monitor_->Watches())[0].AsObject();
  EXPECT_EQ(C(*entry->Find("state")) + C(*entry->Find("received_conf_rev")) +
                C(*entry->Find("observed_at")),
            R"("receiving"1"1970-01-02T00:00:00+00:00")");
  // The real publisher's values become its live values.
  Event(R"({"event":"goose_rx","key":"R/LD0/LLN0$GO$r","state":"receiving","values":[5]})");
  Lines log = world_->Take();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], R"(live R live_goose {"RLD0/X.a":5})");
  EXPECT_FALSE(monitor_->Waiting());  // the unwatched block does not count
  // Changes the listener merged are summed in the entry, which shows the newest state.
  for (const char* merged : {R"("st_num":9,"merged":40)", R"("st_num":12,"merged":2)"}) {
    Event((std::string(R"({"event":"goose_rx","key":"P/LD0/LLN0$GO$cb","state":"receiving",)") +
           merged + "}")
              .c_str());
  }
  world_->Take();
  entry = (*monitor_->Watches())[0].AsObject();
  EXPECT_EQ(C(*entry->Find("st_num")) + C(*entry->Find("merged")), "1242");
  Event(R"({"event":"goose_rx","key":"P/LD0/LLN0$GO$cb","state":"timeout"})");
  EXPECT_TRUE(monitor_->Waiting());
  world_->refuse_lgos = true;
  Event(R"({"event":"goose_rx","key":"P/LD0/LLN0$GO$cb","state":"receiving"})");
  log = world_->Take();
  EXPECT_EQ(log.back(),
            R"(emit goose_supervision_failed {"ied_id":"S","message":"IED is not running"})");
  EXPECT_FALSE(monitor_->Waiting());
  Event(R"({"event":"goose_rx","key":"nobody","state":"receiving"})");
  EXPECT_TRUE(world_->Take().empty());

  // Statistics, unknown publishers and the end of the listener.
  Event(R"({"event":"goose_stats","watches":[{"key":"P/LD0/LLN0$GO$cb","age_ms":5},7]})");
  entry = (*monitor_->Watches())[0].AsObject();
  EXPECT_EQ(C(*entry->Find("frames")) + C(*entry->Find("age_ms")) + C(*entry->Find("sq_num")),
            "null5null");
  Event(R"({"event":"goose_unknown","gocb_ref":"Z/cb","app_id":9,"origin":"wire"})");
  Event(R"({"event":"goose_unknown_cap","limit":500})");
  EXPECT_EQ(Field("unknown"),
            R"([{"gocb_ref":"Z/cb","app_id":9,"mac":null,"src_mac":null,"vlan_id":null,)"
            R"("dataset":null,"go_id":null,"conf_rev":null,"st_num":null,"test":null}])");
  EXPECT_EQ(Field("unknown_limit"), "500");
  Event(R"({"event":"worker_failed","error":null})");
  EXPECT_EQ(world_->Take(), (Lines{R"(emit goose_unknown {"gocb_ref":"Z/cb","app_id":9})",
                                   R"(emit goose_listener_failed {"message":""})"}));
  EXPECT_EQ(Field("state") + Field("message"),
            R"("failed""The GOOSE listener stopped unexpectedly")");

  monitor_->Stop();
  EXPECT_EQ(world_->Take(), (Lines{"listener close"}));
  EXPECT_EQ(Field("state"), R"("off")");
  EXPECT_EQ(monitor_->Watches()->size(), 3u);  // the last run stays visible
}

TEST_F(GooseMonitorTest, ListenerWithoutInboxFailsTheStart) {
  for (const char* reply : {R"({"inbox_port":0})", "null", R"({"inbox_port":""})", "{}"}) {
    world_->inbox_reply = pyjson::Decode(reply);
    Start();
    Lines log = world_->Take();
    EXPECT_EQ(
        log.back(),
        R"(emit goose_listener_failed {"message":"The GOOSE listener is outdated (no goose_inbox). Rebuild tavrin_live."})")
        << reply;
    EXPECT_EQ(
        Field("state") + Field("message"),
        R"("failed""GOOSE listener could not start: The GOOSE listener is outdated (no goose_inbox). Rebuild tavrin_live.")");
    monitor_->Stop();
    EXPECT_EQ(world_->Take(), (Lines{"listener close"}));  // the failed listener was held
  }
}

}  // namespace
}  // namespace acquisition
