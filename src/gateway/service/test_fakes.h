// Fakes of the gateway service's neighbours: a project with one gateway section, a runtime
// with a signal table, and a scripted in-process worker.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "apperr/error.h"
#include "gateway/service/network.h"
#include "gateway/service/service.h"
#include "gateway/values.h"
#include "tools/worker/worker.h"

namespace gateway::service::testing {

// The defaults give a signal without quality, time or live state, which SampleOf treats as not
// monitored rather than stale.
inline Signal Sig(Value v, std::string q = "", std::string t = "", std::string live = "") {
  return Signal{std::move(v), std::move(q), std::move(t), std::move(live)};
}

inline ObjectPtr Obj(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// Keeps the section in memory and counts the stores, so a test can tell a save from an unchanged
// section.
class FakeProjects : public Projects {
 public:
  ObjectPtr section;
  ListPtr ieds = pyjson::NewList();
  int saves = 0;
  bool fail_save = false;
  ObjectPtr Gateway() override {
    std::lock_guard lock(mu);
    return section;
  }
  ListPtr IEDs() override { return ieds; }
  void SaveGateway(const ObjectPtr& s) override {
    // Thrown before anything is stored: after a failed save the section and the count are as they
    // were.
    if (fail_save) throw apperr::Error(apperr::Kind::kUnavailable, "disk full");
    std::lock_guard lock(mu);
    section = s;
    ++saves;
  }
  std::mutex mu;
};

// Answers from tables that the test fills directly. Changing a signal notifies nobody; the test
// calls subscriber or an observer itself to deliver the notice.
class FakeRuntime : public Runtime {
 public:
  std::map<std::pair<std::string, std::string>, Signal> signals;
  std::string run_state = "running";
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  // The first callback registered; later subscriptions appear only in observers.
  std::function<void(const Change&)> subscriber;
  std::vector<std::function<void(const Change&)>> observers;  // every subscription
  int cancels = 0;

  void Emit(const std::string& name, const ObjectPtr& payload) override {
    // Kept as text, so later changes to the payload object do not alter what was recorded.
    events.emplace_back(name, pyjson::Compact(payload));
  }
  std::map<std::string, std::pair<std::string, Value>> endpoints;
  std::pair<std::string, Value> Endpoint(const std::string& id) override {
    auto it = endpoints.find(id);
    // An IED counts as running here once the test has given it an endpoint, whatever run_state
    // says.
    if (it == endpoints.end()) throw apperr::Error(apperr::Kind::kInvalid, "IED is not running");
    return it->second;
  }
  std::string RunState() override { return run_state; }
  std::optional<Signal> GetSignal(const std::string& ied, const std::string& ref) override {
    auto it = signals.find({ied, ref});
    if (it == signals.end()) return std::nullopt;
    return it->second;
  }
  std::function<void()> Subscribe(std::function<void(const Change&)> cb) override {
    if (!subscriber) subscriber = cb;
    observers.push_back(std::move(cb));
    // Ending a subscription is only counted. The callback stays in place, so a test can still call
    // it to see that a late notice does no harm. The fake must outlive the returned function.
    return [this] { ++cancels; };
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
};

// A folder of the running test holding a stand-in program file; removed by the destructor.
struct ProgramDir {
  explicit ProgramDir(const std::string& tag, const std::string& program) {
    // Process id and test name keep test programs running side by side out of each other's folder.
    // The test name is only available while a test runs, so the object has to be created inside
    // one.
    dir = std::filesystem::temp_directory_path() /
          (tag + "_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    exe = (dir / program).string();
    // The temporary stream closes the file at the end of the statement, so it is complete when the
    // constructor returns.
    std::ofstream(exe) << "#!/bin/sh\n";
  }
  ~ProgramDir() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string exe;
};

// A worker whose replies a function gives: (op, args) → result, or it throws.
class ScriptedProcess : public tools::worker::Process {
 public:
  using Script = std::function<Value(const std::string& op, const Object* args)>;
  explicit ScriptedProcess(Script script) : script_(std::move(script)) {}
  // Follows Close alone. Request does not look at it, so the script answers even after closing.
  bool Alive() const override { return !closed; }
  Value Request(std::string_view op, tools::worker::Duration, const Object* args) override {
    {
      // Recorded before the script runs, so a request that throws is listed too. Missing arguments
      // become an empty object, which keeps ops and requests the same length, entry for entry.
      std::lock_guard lock(mu);
      ops.emplace_back(op);
      requests.push_back(args ? gateway::CopyObject(*args) : pyjson::NewObject());
    }
    // Called after mu is released, so a script may itself use Ops or SetPeer, which take that
    // lock.
    return script_(std::string(op), args);
  }
  void Close() override { closed = true; }
  void SetPeer(const std::string& name) override {
    std::lock_guard lock(mu);
    peer = name;
  }

  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<ObjectPtr> requests;
  std::string peer;
  bool closed = false;

 private:
  Script script_;
};

// "ok", or the kind and message of the apperr::Error that f throws.
inline std::string Failure(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const apperr::Error& e) {
    return std::to_string(static_cast<int>(e.kind())) + " " + e.message();
  }
}

// A lab address service that records its calls ("ensure 10.10.0.200 Station gateway", ...).
class RecordingLab : public LabAddresses {
 public:
  bool ready = true;
  std::string fail_ensure;  // the address whose EnsureOwn fails
  std::string refuse;       // a CheckOwn refusal, when set
  std::vector<std::string> calls;
  bool Ready() override { return ready; }
  std::string CheckOwn(const std::string& address, const std::string& holder) override {
    // Noted before the refusal, so a refused check shows up in the calls as well.
    Record("check", address, holder);
    if (!refuse.empty()) throw apperr::Error(apperr::Kind::kCoded, refuse, "validation");
    // Trims blanks at both ends: for " abc " first is 1 and last is 3, which gives 3 characters. A
    // text of blanks alone gives the empty string.
    auto first = address.find_first_not_of(' ');
    auto last = address.find_last_not_of(' ');
    return first == std::string::npos ? "" : address.substr(first, last - first + 1);
  }
  void EnsureOwn(const std::string& address, const std::string& holder) override {
    // A failing address is recorded too, so a test sees how far a sequence got before the error.
    Record("ensure", address, holder);
    if (address == fail_ensure)
      throw apperr::Error(apperr::Kind::kCoded, "The lab network service does not answer",
                          "validation");
  }
  void RemoveOwn(const std::string& address, const std::string& holder) override {
    Record("remove", address, holder);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    // Hands the list over and leaves it empty, so the next call reports only what happened since.
    return std::exchange(calls, {});
  }

 private:
  void Record(const char* op, const std::string& address, const std::string& holder) {
    // The lock is taken here and not in the callers, since mu_ cannot be locked twice by one
    // thread.
    std::lock_guard lock(mu_);
    calls.push_back(std::string(op) + " " + address + " " + holder);
  }
  std::mutex mu_;
};

// An adapter with its addresses; a leading "-" marks an address not to be used as a source.
inline netcfg::Adapter Card(std::string name, std::string status,
                            std::vector<std::string> addresses, std::string kind = "ethernet") {
  netcfg::Adapter a;
  a.name = std::move(name);
  a.status = std::move(status);
  a.kind = std::move(kind);
  for (auto& ip : addresses) {
    netcfg::Address address;
    address.skip_as_source = ip.starts_with("-");
    // The mark is not part of the address: "-x" gives the ip "x" with skip_as_source set.
    address.ip = address.skip_as_source ? ip.substr(1) : ip;
    a.addresses.push_back(address);
  }
  return a;
}

// The replies of a current worker: every capability, and a start answer on 127.0.0.1:2404.
inline Value GoodWorker(const std::string& op, const Object*) {
  // Arguments are ignored, so the start answer is the same whatever protocol was asked for.
  // Operations other than hello and start get a plain true.
  if (op == "hello")
    return pyjson::Decode(
        R"({"capabilities":["gateway_iec104","gateway_modbus","gateway_dnp3","commands_via_backend","typed_commands"]})");
  if (op == "start")
    return pyjson::Decode(R"({"protocol":"iec104","bind":"127.0.0.1","port":2404})");
  return true;
}

}  // namespace gateway::service::testing
