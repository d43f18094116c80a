// Fakes of the gateway service's neighbours: a project with one gateway section, a runtime
// with a signal table, and a scripted in-process worker.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "gateway/service/service.h"
#include "gateway/values.h"
#include "tools/worker/worker.h"

namespace gateway::service::testing {

inline Signal Sig(Value v, std::string q = "", std::string t = "", std::string live = "") {
  return Signal{std::move(v), std::move(q), std::move(t), std::move(live)};
}

inline ObjectPtr Obj(std::string_view json) { return pyjson::Decode(json).AsObject(); }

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
    if (fail_save) throw apperr::Error(apperr::Kind::kUnavailable, "disk full");
    std::lock_guard lock(mu);
    section = s;
    ++saves;
  }
  std::mutex mu;
};

class FakeRuntime : public Runtime {
 public:
  std::map<std::pair<std::string, std::string>, Signal> signals;
  std::string run_state = "running";
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  std::function<void(const Change&)> subscriber;
  std::vector<std::function<void(const Change&)>> observers;  // every subscription
  int cancels = 0;

  void Emit(const std::string& name, const ObjectPtr& payload) override {
    events.emplace_back(name, pyjson::Compact(payload));
  }
  std::map<std::string, std::pair<std::string, Value>> endpoints;
  std::pair<std::string, Value> Endpoint(const std::string& id) override {
    auto it = endpoints.find(id);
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
    return [this] { ++cancels; };
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
};

// A worker whose replies a function gives: (op, args) → result, or it throws.
class ScriptedProcess : public tools::worker::Process {
 public:
  using Script = std::function<Value(const std::string& op, const Object* args)>;
  explicit ScriptedProcess(Script script) : script_(std::move(script)) {}
  bool Alive() const override { return !closed; }
  Value Request(std::string_view op, tools::worker::Duration, const Object* args) override {
    {
      std::lock_guard lock(mu);
      ops.emplace_back(op);
      requests.push_back(args ? gateway::CopyObject(*args) : pyjson::NewObject());
    }
    return script_(std::string(op), args);
  }
  void Close() override { closed = true; }

  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<ObjectPtr> requests;
  bool closed = false;

 private:
  Script script_;
};

// The replies of a current worker: every capability, and a start answer on 127.0.0.1:2404.
inline Value GoodWorker(const std::string& op, const Object*) {
  if (op == "hello")
    return pyjson::Decode(
        R"({"capabilities":["gateway_iec104","gateway_modbus","gateway_dnp3","commands_via_backend","typed_commands"]})");
  if (op == "start")
    return pyjson::Decode(R"({"protocol":"iec104","bind":"127.0.0.1","port":2404})");
  return true;
}

}  // namespace gateway::service::testing
