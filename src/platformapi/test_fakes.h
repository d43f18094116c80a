// Recording fakes of the platform area's dependencies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platformapi/area.h"
#include "pyjson/value.h"

namespace platformapi::testing {

inline pyjson::ObjectPtr Obj(std::string_view key, pyjson::Value v) {
  auto o = pyjson::NewObject();
  o->Set(key, std::move(v));
  return o;
}

// Every call as "Name(args in compact JSON)"; `fail` is thrown by the next call when set.
struct Calls {
  std::vector<std::string> log;
  std::exception_ptr fail;
  pyjson::ObjectPtr Record(std::string call) {
    log.push_back(std::move(call));
    if (fail) std::rethrow_exception(std::exchange(fail, nullptr));
    return Obj("ok", true);
  }
};

inline std::string J(const pyjson::Value& v) { return pyjson::Compact(v); }

class FakeNetwork : public Network {
 public:
  explicit FakeNetwork(Calls& c) : c_(c) {}
  std::vector<netcfg::Adapter> adapters;
  std::vector<netcfg::Adapter> Adapters(bool refresh) override {
    c_.Record(std::string("Adapters(") + (refresh ? "true" : "false") + ")");
    return adapters;
  }
  pyjson::ObjectPtr Apply(const pyjson::Value& f, const pyjson::Value& c) override {
    return c_.Record("Apply(" + J(f) + "," + J(c) + ")");
  }
  pyjson::ObjectPtr Cleanup(const pyjson::Value& f, const pyjson::Value& c) override {
    return c_.Record("Cleanup(" + J(f) + "," + J(c) + ")");
  }
  pyjson::ObjectPtr CleanupPreview() override { return c_.Record("CleanupPreview()"); }
  pyjson::ObjectPtr LeftoverAddresses() override { return c_.Record("LeftoverAddresses()"); }
  pyjson::ObjectPtr Preview(const pyjson::Value& g, const std::string& s,
                            const pyjson::Value& m) override {
    return c_.Record("Preview(" + J(g) + "," + J(s) + "," + J(m) + ")");
  }
  pyjson::ObjectPtr RemoveLeftoverAddresses(const pyjson::Value& f,
                                            const pyjson::Value& c) override {
    return c_.Record("RemoveLeftoverAddresses(" + J(f) + "," + J(c) + ")");
  }
  pyjson::ObjectPtr PreviewProgress() override { return c_.Record("PreviewProgress()"); }

 private:
  Calls& c_;
};

class FakeFirewall : public Firewall {
 public:
  explicit FakeFirewall(Calls& c) : c_(c) {}
  pyjson::ObjectPtr Apply(const pyjson::Value& f, const pyjson::Value& c) override {
    return c_.Record("FirewallApply(" + J(f) + "," + J(c) + ")");
  }
  pyjson::ObjectPtr Preview() override { return c_.Record("FirewallPreview()"); }

 private:
  Calls& c_;
};

class FakeUpdates : public Updates {
 public:
  explicit FakeUpdates(Calls& c) : c_(c) {}
  pyjson::ObjectPtr Check(bool manual) override {
    return c_.Record(std::string("Check(") + (manual ? "true" : "false") + ")");
  }
  pyjson::ObjectPtr Configure(const pyjson::Value& v) override {
    return c_.Record("Configure(" + J(v) + ")");
  }
  pyjson::ObjectPtr Status() override { return c_.Record("Status()"); }

 private:
  Calls& c_;
};

class FakeProjects : public Projects {
 public:
  explicit FakeProjects(Calls& c) : c_(c) {}
  pyjson::Value network;
  pyjson::Value Network() override { return network; }
  pyjson::ObjectPtr UpdateNetwork(const pyjson::Value& change) override {
    return c_.Record("UpdateNetwork(" + J(change) + ")");
  }

 private:
  Calls& c_;
};

// Records whether its lock was held during each call.
class FakeRuntime : public Runtime {
 public:
  std::string state = "stopped";
  std::mutex mu;
  std::mutex& CycleLock() override { return mu; }
  std::string State() override { return state; }
};

}  // namespace platformapi::testing
