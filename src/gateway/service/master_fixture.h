// The Master over fake neighbours: a project whose master section names an IEC 104 device on
// loopback, a hand-moved clock with timers run by RunDue, and scripted master workers that
// record their requests, time-outs and kills.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "gateway/service/master.h"
#include "gateway/service/test_fakes.h"

namespace gateway::service::testing {

using namespace std::chrono_literals;

constexpr const char* kMasterSection = R"({"role":"gateway","master":{"protocol":"iec104",
  "host":"127.0.0.1","auto_connect":false,
  "settings":{"iec104":{"port":2404,"t0":10,"gi_minutes":15},"dnp3":{"port":20000},
              "modbus":{"port":1502,"poll_ms":500}},
  "modbus_ranges":[],"routes":[],"unticked":{"iec104":[],"dnp3":[],"modbus":[]},
  "labels":{"iec104":{},"dnp3":{},"modbus":{}}}})";

// A scripted master worker that can be killed; a kill ends a request parked on the gate.
class MasterWorker : public ScriptedProcess, public tools::worker::Killer {
 public:
  using ScriptedProcess::ScriptedProcess;
  Value Request(std::string_view op, tools::worker::Duration timeout,
                const Object* args) override {
    {
      std::lock_guard lock(mu);
      timeouts[std::string(op)] = timeout;
    }
    return ScriptedProcess::Request(op, timeout, args);
  }
  void Kill() override {
    killed = true;
    if (gate) gate->Set();
  }
  std::map<std::string, tools::worker::Duration> timeouts;
  std::atomic<bool> killed{false};
  base::Latch* gate = nullptr;
};

// The replies of a worker that has every protocol and whose device answers everything.
inline Value GoodMaster(const std::string& op, const Object* args) {
  if (op == "hello")
    return pyjson::Decode(R"({"capabilities":["master_iec104","master_dnp3","master_modbus"]})");
  if (op == "connect") return pyjson::Decode(R"({"host":"127.0.0.1","port":2404})");
  if (op == "interrogate")
    return pyjson::Decode(R"({"confirmed":true,"counters":"confirmed","text":"confirmed; counters confirmed"})");
  if (op == "poll") return pyjson::Decode(R"({"values":4,"failed":[]})");
  if (op == "command")
    return pyjson::Decode(R"({"ok":true,"steps":[{"step":"execute","ok":true,"text":"confirmed"}]})");
  if (op == "stop") return Value();
  (void)args;
  return true;
}

class MasterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.reset();  // the same folder: the old one goes first
    program_ = std::make_unique<ProgramDir>("master", "tavrin_master");
    exe_ = program_->exe;
    projects_.section = Obj(kMasterSection);
    MakeMaster();
  }
  void TearDown() override {
    gate_.Set();
    master_.reset();
    program_.reset();
  }
  void MakeMaster() {
    MasterOptions opts;
    opts.clock = &clock_;
    opts.timers = &timers_;
    opts.spawn = [this](const std::string& exe, tools::worker::EventCallback cb) {
      spawned_exe_ = exe;
      events_ = std::move(cb);
      last_ = std::make_shared<MasterWorker>(
          [this](const std::string& op, const Object* a) { return script_(op, a); });
      last_->gate = &gate_;
      ++spawns_;
      return last_;
    };
    master_ = std::make_unique<Master>(
        projects_,
        [this](const std::string& name, const ObjectPtr& payload) {
          std::lock_guard lock(emitted_mu_);
          emitted_.emplace_back(name, pyjson::Compact(payload));
        },
        exe_, opts);
    master_->OnChange([this](const std::string& t) {
      std::lock_guard lock(emitted_mu_);
      topics_.push_back(t);
    });
  }
  // The master section's key changed in the stored project.
  void SetMaster(std::string_view key, Value value) {
    auto master = CopyObject(*projects_.section->Find("master")->AsObject());
    master->Set(key, std::move(value));
    projects_.section = With(*projects_.section, "master", master);
  }
  void SetSetting(const std::string& protocol, std::string_view key, Value value) {
    auto master = CopyObject(*projects_.section->Find("master")->AsObject());
    auto settings = CopyObject(*master->Find("settings")->AsObject());
    auto one = CopyObject(*settings->Find(protocol)->AsObject());
    one->Set(key, std::move(value));
    settings->Set(protocol, one);
    master->Set("settings", settings);
    projects_.section = With(*projects_.section, "master", master);
  }
  Value MasterKey(std::string_view key) {
    return projects_.section->Find("master")->AsObject()->Get(key).value_or(Value());
  }
  // Connects and waits for the first read.
  ObjectPtr Connected() {
    auto status = master_->Connect();
    EXPECT_TRUE(master_->WaitAsked(1s));
    return status;
  }
  void Event(const char* json) { events_(Obj(json)); }
  // Moves the clock and runs what fell due.
  void Tick(std::chrono::milliseconds d) {
    clock_.Advance(d);
    timers_.RunDue();
  }
  std::string Failure(const std::function<void()>& f) { return testing::Failure(f); }
  size_t Count(const std::string& op) {
    auto ops = last_->Ops();
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
  }
  std::vector<std::string> TrafficTexts() {
    std::vector<std::string> out;
    auto all = master_->Traffic().After(0, 1000);
    for (const Value& e : *all->Find("entries")->AsList()) out.push_back(Text(e.AsObject(), "text"));
    return out;
  }
  std::vector<std::string> EmittedNames() {
    std::lock_guard lock(emitted_mu_);
    std::vector<std::string> out;
    for (auto& e : emitted_) out.push_back(e.first);
    return out;
  }

  std::unique_ptr<ProgramDir> program_;
  std::string exe_;
  base::FakeClock clock_;
  base::TimerQueue timers_{&clock_, false};
  base::Latch gate_;
  FakeProjects projects_;
  ScriptedProcess::Script script_ = GoodMaster;
  std::shared_ptr<MasterWorker> last_;
  tools::worker::EventCallback events_;
  std::string spawned_exe_;
  int spawns_ = 0;
  std::unique_ptr<Master> master_;
  std::mutex emitted_mu_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::vector<std::string> topics_;
};

}  // namespace gateway::service::testing
