// Recording fakes of the gateway and master services for the route tests: each call is written to
// `calls` as "Name|args", and what the routes read back is set by the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "gateway/masterpoints/points.h"
#include "gateway/settings.h"
#include "httpapi/http.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/area.h"
#include "toolsapi/routes.h"

namespace toolsapi::testing {

using pyjson::Compact;
using runtime::pyval::Obj;

// Runs the request through the route of its method and path; a missing route fails the test.
inline httpapi::Recorder Serve(std::vector<api::Route>& routes, const std::string& method,
                               const std::string& target, std::string body,
                               const char* type = "application/json") {
  // The request keeps the whole target, so handlers can still read the query; only the route
  // lookup below works on the bare path.
  httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
  // A null type sends the request without a Content-Type header.
  if (type) r.headers.Set("Content-Type", type);
  // Without a '?', find gives npos and the whole target is kept. "/x/traffic?after=5" is looked up
  // as "/x/traffic".
  std::string path = target.substr(0, target.find('?'));
  httpapi::Recorder w;
  for (auto& route : routes) {
    // Compared as plain text, and the first match wins, so a target has to spell the route's
    // pattern exactly.
    if (route.method == method && route.pattern == path) {
      route.handler(w, r);
      return w;
    }
  }
  // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with an
  // untouched Recorder.
  ADD_FAILURE() << "no route " << method << " " << path;
  return w;
}

// The decoded JSON object of an answer, and its "error" text (else the whole body).
inline ObjectPtr AnswerOf(const httpapi::Recorder& w) {
  return pyjson::Decode(w.body()).AsObject();
}
// Decodes the body first, so the answer has to be a JSON object even where the fallback is the raw
// body.
inline std::string ErrorOf(const httpapi::Recorder& w) {
  ObjectPtr a = AnswerOf(w);
  const Value* e = a->Find("error");
  return e && e->IsString() ? e->AsString() : w.body();
}

// One list shared by reference among the fakes of a test, so it also shows the order of calls
// across services.
struct Calls {
  std::vector<std::string> list;
  void operator()(std::string text) { list.push_back(std::move(text)); }
};

// Records calls and answers from the public fields. Start and Stop change neither status nor
// state, so a test that needs a running gateway sets both itself.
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
  // When set, answers SetOwnValue in place of the plain {"id"} object.
  std::function<ObjectPtr(const std::string&, const Value&)> own_value;

  ObjectPtr Status() override { return status; }
  ObjectPtr Config() override {
    // Asked anew on each call, so a section saved between two requests is seen by the second.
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
    // The id is written as JSON, so a text id appears in quotes here, while Send and SetOwnValue
    // write theirs bare.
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
    // Recorded before own_value runs, so the entry is there even when that function throws.
    calls_("SetOwnValue|" + id + "|" + Compact(value));
    if (own_value) return own_value(id, value);
    return Obj({"id", id});
  }
  ListPtr Table(const std::string& protocol) override {
    calls_("Table|" + protocol);
    return table;
  }
  gateway::masterpoints::Mapped mapped;  // what Mapped answers
  gateway::masterpoints::Mapped Mapped(const std::string& protocol, int64_t address,
                                       const std::string& kind) override {
    calls_("Mapped|" + protocol + "|" + std::to_string(address) + "|" + kind);
    return mapped;
  }

 private:
  Calls& calls_;
};

// The SCADA master over one stored section; every operation is recorded.
class FakeMaster : public Master {
 public:
  explicit FakeMaster(Calls& c) : calls(c) {}
  Calls& calls;
  ObjectPtr section = gateway::EmptyMaster();
  // Steers Status and Busy only; Connect and Disconnect leave it as the test set it. It is
  // independent of open.
  bool busy = false;
  bool open = true;  // the link, for the operations that need it
  ListPtr points = pyjson::NewList();
  ObjectPtr probe = Obj({"state", "idle"});
  tools::numlog::Log traffic{1000}, commands{200};

  ObjectPtr Status() override { return Obj({"state", busy ? "connected" : "disconnected"}); }
  bool Busy() override { return busy; }
  // Config and Save may run on several request threads at once.
  ObjectPtr Config() override {
    // Guards the pointer, not the object behind it: callers keep sharing the returned section
    // after the lock is released, so a save puts a new object in its place.
    std::lock_guard lock(section_mu);
    return section;
  }
  void Save(const ObjectPtr& s) override {
    std::lock_guard lock(section_mu);
    // Written under the lock, so that saves running at once append to the unguarded list one at a
    // time.
    calls("Save");
    section = s;
  }
  // Not recursive: SaveList and SetCheckIED go through Save, so they must not hold it themselves.
  std::mutex section_mu;
  ObjectPtr Connect() override {
    calls("Connect");
    return Status();
  }
  ObjectPtr Disconnect(bool user) override {
    calls(std::string("Disconnect|") + (user ? "user" : "auto"));
    return Obj({"state", "disconnected"});
  }
  Value Interrogate() override {
    // Throws when the link is closed. Nothing is written to calls here, so a test can judge this
    // only by the answer.
    Need();
    return Obj({"ok", true});
  }
  ObjectPtr Command(const ObjectPtr& command, const std::string& who) override {
    // Comes before the recording, so a command refused for a closed link leaves no entry.
    Need();
    calls("Command|" + Compact(command) + "|" + who);
    return Obj({"ok", true, "steps", pyjson::NewList(), "text", ""});
  }
  // A fixed idle answer: StartCyclic stores nothing, so this still says not running after a start.
  ObjectPtr Cyclic() override { return Obj({"running", false, "sends", 0, "interval_ms", 0}); }
  ObjectPtr StartCyclic(const ObjectPtr& command, int64_t interval, int64_t step,
                        bool toggle) override {
    // Both ends are allowed: 100 and 600000 pass, 99 and 600001 throw. The checks come before the
    // recording, so a refused start leaves no entry.
    if (interval < 100 || interval > 600000) {
      throw apperr::ValueError("The cycle time is milliseconds from 100 to 600000");
    }
    if (step < 0 || step > 65535) {
      throw apperr::ValueError("The address step is a whole number from 0 to 65535");
    }
    calls("Cyclic|" + Compact(command) + "|" + std::to_string(interval) + "|" +
          std::to_string(step) + "|" + (toggle ? "toggle" : "same"));
    return Obj({"running", true, "sends", 0, "interval_ms", interval});
  }
  ObjectPtr StopCyclic() override { return Cyclic(); }
  const tools::numlog::Log& Traffic() override { return traffic; }
  const tools::numlog::Log& Commands() override { return commands; }
  ListPtr Points() override { return points; }
  std::pair<ListPtr, size_t> PointsPage(size_t offset, size_t limit) override {
    // Clamped so that an offset past the end gives an empty page. With 5 points, offset 3 and
    // limit 10 give begin 3 and end 3 + min(10, 2) = 5; taking the minimum before adding keeps a
    // huge limit from overflowing. The second value returned is the total, not the page's size.
    const size_t begin = std::min(offset, points->size());
    const size_t end = begin + std::min(limit, points->size() - begin);
    return {pyjson::NewList(List(points->begin() + begin, points->begin() + end)), points->size()};
  }
  std::pair<std::string, ListPtr> PointList() override {
    const Value* p = section->Find("protocol");
    std::string protocol = p && p->IsString() ? p->AsString() : "";
    return {protocol, gateway::masterpoints::StoredList(Value(section), protocol)};
  }
  ListPtr SaveList(const Value& list) override {
    std::string protocol = PointList().first;
    // Validated before Save, so a list that makes it throw leaves the stored section as it was.
    ListPtr clean = gateway::masterpoints::Validate(protocol, list);
    Save(gateway::masterpoints::WithList(Value(section), protocol, clean));
    return clean;
  }
  // Saves a changed copy, so a section handed out earlier by Config does not change under its
  // reader.
  void SetCheckIED(bool on) override { Save(detail::CopyWith(*section, "check_ied", on)); }
  bool CheckIED() override { return gateway::masterpoints::CheckIED(Value(section)); }
  gateway::masterpoints::Link Link() override { return {open, open}; }
  ObjectPtr FindRegisters(const std::string& table, int64_t start, int64_t end) override {
    Need();
    calls("Find|" + table + "|" + std::to_string(start) + "|" + std::to_string(end));
    return Obj({"state", "running", "table", table, "start", start, "end", end});
  }
  ObjectPtr StopFindRegisters() override { return Obj({"probe", probe}); }
  ObjectPtr Probe() override { return probe; }

 private:
  void Need() {
    if (!open) throw apperr::ValueError("Not connected to the device; press Connect first");
  }
};

// The project: a stored gateway section and IEDs; a save replaces the section.
class FakeProjects : public Projects {
 public:
  explicit FakeProjects(Calls& calls) : calls_(calls) {}
  // Until a test or a save sets it, this is no object, and FakeGateway::Config answers the default
  // section.
  Value gateway;
  List ieds;
  bool fail_save = false;
  Value Gateway() override { return gateway; }
  List IEDs() override { return ieds; }
  void SaveGateway(const ObjectPtr& section) override {
    // Recorded before the failure, so a failed save still shows in calls while the stored section
    // stays the old one.
    calls_("SaveGateway");
    if (fail_save) throw apperr::RuntimeError("The project could not be saved");
    gateway = section;
  }
  void SaveTestPanel(const pyjson::ListPtr& list) override { calls_("SavePanel|" + Compact(list)); }

 private:
  Calls& calls_;
};

// The gateway, master and project fakes wired as the area's services (the Manager reads the
// section that the fake project stores), with requests under a path prefix.
struct RouteTest : ::testing::Test {
  // Declared first, so it is destroyed last: the fakes hold references to it.
  Calls calls;
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>(calls);
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>(calls);
  std::shared_ptr<FakeMaster> master = std::make_shared<FakeMaster>(calls);
  std::vector<api::Route> routes;
  std::string prefix;

  // The services; a test adds its own before Compose.
  Deps Services() {
    // Reads the project's section at call time, so SaveGateway shows up in the next Config. The
    // pointer does not own the project, so projects must not be replaced after this.
    gateway->section = [p = projects.get()] { return p->gateway; };
    Deps deps;
    deps.gateway = gateway;
    deps.master = master;
    deps.projects = projects;
    return deps;
  }
  // The Area is a temporary, so the handlers must themselves keep alive what they use, as
  // AddLogRoutes does by capturing d.
  void Compose(const Deps& deps) { routes = Area(deps).Routes(); }
  httpapi::Recorder Do(const std::string& method, const std::string& target,
                       std::string body = "") {
    // The prefix is empty unless the test sets it; the body goes out as JSON, Serve's default
    // type.
    return Serve(routes, method, prefix + target, std::move(body));
  }
  static ObjectPtr Answer(const httpapi::Recorder& w) { return AnswerOf(w); }
  static std::string Error(const httpapi::Recorder& w) { return ErrorOf(w); }
};

}  // namespace toolsapi::testing
