// Recording fakes of the gateway-side services for the route tests: each call is written to
// `calls` as "Name|args", and what the routes read back is set by the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "gateway/settings.h"
#include "httpapi/http.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/area.h"

namespace toolsapi::testing {

using pyjson::Compact;
using runtime::pyval::Obj;

// Runs the request through the route of its method and path; a missing route fails the test.
inline httpapi::Recorder Serve(std::vector<api::Route>& routes, const std::string& method,
                               const std::string& target, std::string body,
                               const char* type = "application/json") {
  httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
  if (type) r.headers.Set("Content-Type", type);
  std::string path = target.substr(0, target.find('?'));
  httpapi::Recorder w;
  for (auto& route : routes) {
    if (route.method == method && route.pattern == path) {
      route.handler(w, r);
      return w;
    }
  }
  ADD_FAILURE() << "no route " << method << " " << path;
  return w;
}

struct Calls {
  std::vector<std::string> list;
  void operator()(std::string text) { list.push_back(std::move(text)); }
};

class FakeGateway : public Gateway {
 public:
  explicit FakeGateway(Calls& calls) : calls_(calls) {}
  ObjectPtr status = Obj({"state", "stopped"});
  std::string state = "stopped";
  // The stored section (the fake project's); null gives the default section.
  std::function<Value()> section;
  ObjectPtr point;  // what Point answers
  ListPtr table = pyjson::NewList();
  tools::numlog::Log traffic{1000};
  tools::numlog::Log commands{200};
  std::function<ObjectPtr(const std::string&, const Value&)> own_value;

  ObjectPtr Status() override { return status; }
  ObjectPtr Config() override {
    Value s = section ? section() : Value();
    return s.IsObject() ? s.AsObject() : gateway::EmptyGateway();
  }
  std::string State() override { return state; }
  ObjectPtr Start() override {
    calls_("Start");
    return status;
  }
  ObjectPtr Stop(bool user) override {
    calls_(std::string("Stop|") + (user ? "user" : "auto"));
    return status;
  }
  ObjectPtr Point(const Value& id) override {
    calls_("Point|" + Compact(id));
    return point;
  }
  ObjectPtr Send(const std::string& id, const Value& value) override {
    calls_("Send|" + id + "|" + Compact(value));
    return Obj({"ok", false, "reason", "no such point"});
  }
  const tools::numlog::Log& Traffic() override { return traffic; }
  const tools::numlog::Log& Commands() override { return commands; }
  ObjectPtr SetOwnValue(const std::string& id, const Value& value) override {
    calls_("SetOwnValue|" + id + "|" + Compact(value));
    if (own_value) return own_value(id, value);
    return Obj({"id", id});
  }
  ListPtr Table(const std::string& protocol) override {
    calls_("Table|" + protocol);
    return table;
  }

 private:
  Calls& calls_;
};

// The project: a stored gateway section and IEDs; a save replaces the section.
class FakeProjects : public Projects {
 public:
  explicit FakeProjects(Calls& calls) : calls_(calls) {}
  Value gateway;
  List ieds;
  bool fail_save = false;
  Value Gateway() override { return gateway; }
  List IEDs() override { return ieds; }
  void SaveGateway(const ObjectPtr& section) override {
    calls_("SaveGateway");
    if (fail_save) throw apperr::RuntimeError("The project could not be saved");
    gateway = section;
  }
  void SaveTestPanel(const pyjson::ListPtr& list) override { calls_("SavePanel|" + Compact(list)); }

 private:
  Calls& calls_;
};

}  // namespace toolsapi::testing
