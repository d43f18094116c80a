// The Manager over fake neighbours: a project with two own points and an IED point, a
// hand-moved clock with timers run by RunDue, and scripted workers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gateway/service/manager.h"
#include "gateway/service/test_fakes.h"

namespace gateway::service::testing {

using namespace std::chrono_literals;

// Two own points and one point of a simulated IED, on IEC 104.
constexpr const char* kSection = R"({"role":"gateway","protocol":"iec104","listen":"this_pc",
  "real_commands":true,"auto_start":false,"settings":{},
  "points":{"iec104":[
    {"id":"own:1","kind":"single","source":"manual","ied":"","ref":"","address":10001,"description":"Pump","value":1},
    {"id":"own:2","kind":"command_single","source":"manual","ied":"","ref":"","address":50001,"description":"Go"},
    {"id":"i1:LD/XCBR1.Ind.stVal:single","kind":"single","ied":"i1","ref":"LD/XCBR1.Ind.stVal","address":10002}]}})";
// The id and ref repeat those of the third point in kSection, and SetUp keys its runtime signal by
// the same pair. Change one of the three and that point loses its IED or its value.
constexpr const char* kIEDs = R"([{"id":"i1","name":"IED1","role":"simulated","state":"running",
  "signals":[{"ref":"LD/XCBR1.Ind.stVal","kind":"BOOLEAN","fc":"ST"}]}])";

class ManagerFixture : public ::testing::Test {
 protected:
  // StartRefusals calls this again for each case, so it must also work on a used fixture. script_,
  // topics_ and last_ keep what the previous run left in them.
  void SetUp() override {
    program_.reset();  // the same folder: the old one goes first
    program_ = std::make_unique<ProgramDir>("gwsvc", "tavrin_gateway");
    exe_ = program_->exe;
    projects_.section = Obj(kSection);
    projects_.ieds = pyjson::Decode(kIEDs).AsList();
    rt_.signals[{"i1", "LD/XCBR1.Ind.stVal"}] = Sig(true);
    MakeManager();
  }
  void TearDown() override {
    // The manager goes while topics_ still exists. topics_ is declared after manager_, so implicit
    // destruction would end it first, and the change hook pushes into it.
    manager_.reset();
    program_.reset();
  }
  void MakeManager() {
    ManagerOptions opts;
    opts.clock = &clock_;
    opts.timers = &timers_;
    // script_ is handed over at spawn, so a test replaces it before the Start it should govern.
    // events_ and last_ refer to the newest worker; a test that needs an earlier one keeps its own
    // pointer.
    opts.spawn = [this](const std::string& exe, tools::worker::EventCallback cb) {
      spawned_exe_ = exe;
      events_ = std::move(cb);
      last_ = std::make_shared<ScriptedProcess>(script_);
      return last_;
    };
    manager_ = std::make_unique<Manager>(projects_, rt_, control_, exe_, opts);
    manager_->OnChange([this](const std::string& t) { topics_.push_back(t); });
  }
  // The spawn hook fills events_, so call this after a Start that got as far as a worker.
  void Event(const char* json) { events_(Obj(json)); }
  std::string Failure(const std::function<void()>& f) { return testing::Failure(f); }

  std::unique_ptr<ProgramDir> program_;
  std::string exe_;
  base::FakeClock clock_;
  base::TimerQueue timers_{&clock_, false};
  FakeProjects projects_;
  FakeRuntime rt_;
  ScriptedProcess::Script script_ = GoodWorker;
  std::shared_ptr<ScriptedProcess> last_;
  tools::worker::EventCallback events_;
  std::string spawned_exe_;
  tools::control::Operator* control_ = nullptr;
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> topics_;
};

}  // namespace gateway::service::testing
