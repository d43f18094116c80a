/*
 * Checks the runtime area's routes against a fake runtime that records each operation it is asked
 * for, so a test can compare both the HTTP answer and the exact arguments passed on. Most tests
 * push a request straight through a router filled from the area's route records, with no socket or
 * token check; the last one sends the same kind of request through the full server over TCP. The
 * fake can be told to throw, which drives the mapping of failures to statuses. Its call list grows
 * until a test clears it, and its run state carries over between requests, so the order of
 * requests within a test matters.
 */
#include "runtimeapi/area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "httpapi/listener.h"
#include "httpapi/respond.h"
#include "httpapi/router.h"
#include "httpapi/server.h"
#include "httpapi/test_client.h"
#include "runtime/pyval/pyval.h"

namespace runtimeapi {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;
using runtime::pyval::Obj;

// Records every call as "Name|arg|arg..." (values in compact JSON, identifiers as passed with a
// NUL shown as "\0") and throws `fail` when set.
class FakeRuntime : public Runtime {
 public:
  // In order of arrival and kept without a lock, so the tests send one request at a time and read
  // the list after the answer is back.
  std::vector<std::string> calls;
  // Null means no failure. Once set, it is thrown by every later recorded operation until it is
  // replaced; State, Running and SourceState do not go through Call and so never throw it.
  std::exception_ptr fail;
  std::string state = "stopped";
  // Keyed by the compact JSON of the IED id followed directly by that of the reference, quotes
  // included: id a and reference r1 give "a""r1".
  std::map<std::string, ObjectPtr> signals;

  void Start() override {
    Call("Start", {});
    // Set after Call, so a start that throws leaves the state as it was.
    state = "running";
  }
  void Stop() override {
    Call("Stop", {});
    state = "stopped";
  }
  void Pause() override {
    Call("Pause", {});
    // A toggle: from "running" it goes to "paused", from anything else, "stopped" included, to
    // "running".
    state = state == "running" ? "paused" : "running";
  }
  void StartIED(const std::string& id) override { Call("StartIED", {Id(id)}); }
  void StopIED(const std::string& id) override { Call("StopIED", {Id(id)}); }
  // Not recorded, because the run control answers read the state after the operation; recording it
  // would add a second entry to cases that expect only "Start" or "Pause".
  std::string State() override { return state; }
  // Deliberately out of order: the answers are expected to hold ["a","b"], so the sorting has to
  // happen in the area. Like State, it leaves no record.
  std::vector<std::string> Running() override { return {"b", "a"}; }
  EquipmentStates States() override {
    Call("States", {});
    return {pyjson::NewList({Value(Obj({"id", "q1"}))}), Obj({"live", pyjson::NewList()})};
  }
  ObjectPtr OperateWith(const std::string& node, const Value& value, const std::string& action,
                        const Value& options) override {
    return Result("OperateWith", {Id(node), J(value), Id(action), J(options)});
  }
  ObjectPtr EquipmentTest(const std::string& node, const Value& action, const Value& value,
                          const Value& row) override {
    return Result("EquipmentTest", {Id(node), J(action), J(value), J(row)});
  }
  ObjectPtr EquipmentSelect(const std::string& node, const std::string& action,
                            const Value& options) override {
    return Result("EquipmentSelect", {Id(node), Id(action), J(options)});
  }
  ObjectPtr EquipmentCancel(const std::string& node) override {
    return Result("EquipmentCancel", {Id(node)});
  }
  ObjectPtr SendGoose(const std::string& node, const ObjectPtr& body) override {
    return Result("SendGoose", {Id(node), J(body)});
  }
  pyjson::ListPtr ScenarioRuns() override {
    Call("ScenarioRuns", {});
    return pyjson::NewList({Value(Obj({"key", "s1"}))});
  }
  void StartScenario(const std::string& key) override { Call("StartScenario", {Id(key)}); }
  Value Update(const std::string& ied, const std::string& ref, const Value& value,
               const Value& quality, const std::string& source) override {
    // The source kind is recorded as it came, which lets the cases check that a write over HTTP is
    // marked "manual".
    Call("Update", {Id(ied), Id(ref), J(value), J(quality), source});
    // Echoes the input, so the "value" in the answer must be what the runtime returned for this
    // request, such as 2.5 for 2.5.
    return value;
  }
  void ConfigureSource(const std::string& ied, const std::string& ref, const Value& spec) override {
    Call("ConfigureSource", {Id(ied), Id(ref), J(spec)});
  }
  ObjectPtr StartPulse(const std::string& ied, const std::string& ref, const Value& active,
                       const Value& duration) override {
    Call("StartPulse", {Id(ied), Id(ref), J(active), J(duration)});
    return Obj({"id", "p1", "value", active});
  }
  void ReleaseOverride(const std::string& ied, const std::string& ref) override {
    Call("ReleaseOverride", {Id(ied), Id(ref)});
  }
  ObjectPtr Signal(const Value& ied, const Value& ref) override {
    Call("Signal", {J(ied), J(ref)});
    // A lookup with find rather than the index operator, which would insert a null object for an
    // unknown reference instead of reaching the throw below.
    auto it = signals.find(pyjson::Compact(ied) + pyjson::Compact(ref));
    if (it == signals.end()) throw apperr::ValueError("Unknown signal reference");
    return it->second;
  }
  SourceFlags SourceState(const Value&, const Value& ref) override {
    // Only the reference r2 counts as overridden, while automatic is true for every signal; the
    // two flags thus differ for r1 and would show up if they were swapped in the answer.
    return {ref.IsString() && ref.AsString() == "r2", true};
  }
  ObjectPtr OperateControl(const std::string& ied, const std::string& ref,
                           const Value& value) override {
    return Result("OperateControl", {Id(ied), Id(ref), J(value)});
  }
  ObjectPtr OperateTyped(const TypedCommand& c) override {
    // The originator category is the last field, so "OperateTyped|a|r|null|2" means no value was
    // given and orcat was 2; without options it is 0.
    return Result("OperateTyped",
                  {Id(c.ied_id), Id(c.ref), J(c.value), std::to_string(c.options.or_cat)});
  }
  SelectResult SelectTyped(const TypedCommand& c) override {
    // Value and options are left out of this record, so the select cases prove nothing about how
    // those were passed.
    Call("SelectTyped", {Id(c.ied_id), Id(c.ref)});
    return {"sbo-enhanced", 4500};
  }
  void CancelTyped(const std::string& ied, const std::string& ref) override {
    Call("CancelTyped", {Id(ied), Id(ref)});
  }
  void SetControlChecks(const std::string& ied, const std::string& ref,
                        const ObjectPtr& checks) override {
    Call("SetControlChecks", {Id(ied), Id(ref), J(checks)});
  }
  ObjectPtr TypedControls(const std::string& ied) override {
    Call("TypedControls", {Id(ied)});
    // A request without the ied_id query parameter arrives here as an empty id. The call is
    // recorded first, so that case expects "TypedControls|" as well as the error answer.
    if (ied.empty()) throw apperr::Coded("not_found", "Unknown IED");
    return Obj({"controls", pyjson::NewList(), "extended_controls", pyjson::NewList()});
  }

 private:
  // Keeps the members of an object in the order they were sent, unlike the answers, whose keys
  // come out sorted. The checks case relies on it: its record has "blocked" after "ref".
  static std::string J(const Value& v) { return pyjson::Compact(v); }
  // Makes the NUL that Identifier puts before a non-text value visible. The number 7 becomes NUL
  // and "7", recorded as \07, which cannot be mistaken for the text "7".
  static std::string Id(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\0') {
        out += "\\0";
      } else {
        out += c;
      }
    }
    return out;
  }
  void Call(const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const auto& a : args) line += "|" + a;
    // Recorded before the throw, so a failing operation still leaves its entry.
    calls.push_back(line);
    if (fail) std::rethrow_exception(fail);
  }
  // For the operations whose result object the route hands back as the answer; the fixed
  // {"ok":true} is then seen unchanged in the response body.
  ObjectPtr Result(const std::string& name, const std::vector<std::string>& args) {
    Call(name, args);
    return Obj({"ok", true});
  }
};

class FakeProject : public Project {
 public:
  // Shared with the area by pointer, so a test that edits this object changes what the next
  // request sees without building the area anew.
  ObjectPtr project = Obj({"ieds", pyjson::NewList({Value(Obj({"id", "a"}))})});
  ObjectPtr Current() override { return project; }
};

class AreaTest : public ::testing::Test {
 protected:
  AreaTest() {
    // The Area is a temporary that is gone before the first request, while its route handlers live
    // on in the router. They must therefore keep the runtime and project alive themselves.
    for (auto& route : Area(runtime_, project_).Routes()) {
      router_.Add(route.method, route.pattern, route.handler, route.polled);
    }
  }

  // content_type nullptr: no Content-Type header.
  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         const char* content_type = nullptr, std::string body = {}) {
    httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
    // Skipping the header altogether is a case of its own: the strict reader answers 415 both to a
    // missing type and to a wrong one.
    if (content_type) r.headers.Set("Content-Type", content_type);
    httpapi::Recorder w;
    // Answers also when no route fits, since the resolution is passed on whatever its outcome. No
    // server is involved, so neither a token nor a socket is needed here.
    httpapi::AnswerResolution(w, r, router_.Resolve(r));
    return w;
  }

  // The fake's state and calls start afresh for each test, as the fixture is built anew. These
  // initialisers run before the constructor body, which already uses both pointers.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeProject> project_ = std::make_shared<FakeProject>();
  httpapi::Router router_;
};

constexpr const char* kJSON = "application/json";
// The whole answer for unexpected failures. An exact match on it proves that the exception's own
// text, such as "boom", does not reach the client.
const std::string kInternal = "{\"error\":\"" + std::string(httpapi::kInternalErrorText) + "\"}";

// The cases share one runtime and run in table order. Stopping the single IED x expects "paused"
// only because the start and pause cases ran before it; moving or inserting run control cases
// changes the states expected later.
TEST_F(AreaTest, StatusAndBodyRules) {
  struct Case {
    const char* method;
    const char* target;
    const char* type;
    std::string body;
    int status;
    std::string answer;  // without the final newline
    std::string call;    // "" when the runtime is not called
  };
  // Some rows show defaults and choices. A pulse without extras is passed on with true and 1000,
  // but a given duration goes through unchecked, even "soon". For the lenient reader, "{bad",
  // false and [] all count as an empty object, whereas [0] and "open" are real values of the wrong
  // type and give 400. In controls/operate, true without options goes to OperateControl; the
  // number 5, or an options member even when null, goes to OperateTyped. An orcat of 12 is refused
  // before the runtime is called, as the range is 0 to 8.
  const std::vector<Case> cases = {
      // Run control, and actions no route knows.
      {"POST", "/api/v1/runtime/start", nullptr, "", 200,
       R"({"running":["a","b"],"state":"running"})", "Start"},
      {"POST", "/api/v1/runtime/pause", nullptr, "", 200,
       R"({"running":["a","b"],"state":"paused"})", "Pause"},
      {"POST", "/api/v1/runtime/resume", nullptr, "", 404, R"({"error":"Unknown runtime action"})",
       ""},
      {"POST", "/api/v1/runtime/ieds/x/stop", nullptr, "", 200,
       R"({"running":["a","b"],"state":"paused"})", "StopIED|x"},
      {"POST", "/api/v1/runtime/ieds/x/pause", nullptr, "", 404,
       R"({"error":"Unknown runtime action"})", ""},
      {"GET", "/api/v1/equipment/states", nullptr, "", 200,
       R"({"energization":{"live":[]},"states":[{"id":"q1"}]})", "States"},
      {"GET", "/api/v1/scenarios/runs", nullptr, "", 200, R"([{"key":"s1"}])", "ScenarioRuns"},
      {"POST", "/api/v1/scenarios/k%201/start", kJSON, "garbage", 200, R"({"ok":true})",
       "StartScenario|k 1"},

      // The strict reader.
      {"POST", "/api/v1/signals/update", "text/plain", R"({"ied_id":"x","ref":"y","value":1})", 415,
       R"({"error":"Did not attempt to load JSON data because the request Content-Type was not 'application/json'."})",
       ""},
      {"POST", "/api/v1/signals/update", nullptr, R"({"ied_id":"x","ref":"y","value":1})", 415,
       R"({"error":"Did not attempt to load JSON data because the request Content-Type was not 'application/json'."})",
       ""},
      {"POST", "/api/v1/signals/update", "application/json; charset=utf-8",
       R"({"ied_id":"x","ref":"y"})", 400, R"({"error":"'value'"})", ""},
      {"POST", "/api/v1/signals/update", "application/merge-patch+json", R"({"ref":"y","value":1})",
       400, R"({"error":"'ied_id'"})", ""},
      {"POST", "/api/v1/signals/update", kJSON, "[1]", 400,
       R"({"error":"The request body must be a JSON object"})", ""},
      {"POST", "/api/v1/signals/update", kJSON, "", 400,
       R"({"error":"The browser (or proxy) sent a request that this server could not understand."})",
       ""},
      {"POST", "/api/v1/signals/update", kJSON, "\xEF\xBB\xBF{\"ied_id\":\"x\"}", 400,
       R"({"error":"The browser (or proxy) sent a request that this server could not understand."})",
       ""},
      {"POST", "/api/v1/signals/update", kJSON, R"({"ied_id":"x","ref":"y","value":2.5})", 200,
       R"({"value":2.5})", "Update|x|y|2.5|null|manual"},
      {"POST", "/api/v1/signals/update", kJSON,
       R"({"ied_id":7,"ref":null,"value":true,"quality":"0x40"})", 200, R"({"value":true})",
       "Update|\\07|\\0None|true|\"0x40\"|manual"},
      {"POST", "/api/v1/signals/source", kJSON,
       R"({"ied_id":"x","ref":"y","spec":{"mode":"sine"}})", 200, R"({"ok":true})",
       "ConfigureSource|x|y|{\"mode\":\"sine\"}"},
      {"POST", "/api/v1/signals/source", kJSON, R"({"ied_id":"x","ref":"y"})", 400,
       R"({"error":"'spec'"})", ""},
      {"POST", "/api/v1/signals/pulse", kJSON, R"({"ied_id":"x","ref":"y"})", 200,
       R"({"id":"p1","value":true})", "StartPulse|x|y|true|1000"},
      {"POST", "/api/v1/signals/pulse", kJSON,
       R"({"ied_id":"x","ref":"y","active_value":0,"duration_ms":"soon"})", 200,
       R"({"id":"p1","value":0})", "StartPulse|x|y|0|\"soon\""},
      {"POST", "/api/v1/signals/release-override", kJSON, R"({"ied_id":"x","ref":"y"})", 200,
       R"({"ok":true})", "ReleaseOverride|x|y"},

      // The lenient reader of the equipment routes.
      {"POST", "/api/v1/equipment/n1/operate", nullptr, "", 200, R"({"ok":true})",
       "OperateWith|n1|null||null"},
      {"POST", "/api/v1/equipment/n1/operate", kJSON, "{bad", 200, R"({"ok":true})",
       "OperateWith|n1|null||null"},
      {"POST", "/api/v1/equipment/n1/operate", kJSON, "false", 200, R"({"ok":true})",
       "OperateWith|n1|null||null"},
      {"POST", "/api/v1/equipment/n1/operate", kJSON, "[]", 200, R"({"ok":true})",
       "OperateWith|n1|null||null"},
      {"POST", "/api/v1/equipment/n1/operate", kJSON,
       R"({"action":3,"value":2,"options":{"test":true}})", 200, R"({"ok":true})",
       "OperateWith|n1|2|\\03|{\"test\":true}"},
      {"POST", "/api/v1/equipment/n1/operate", kJSON, R"("open")", 400,
       R"({"error":"Equipment operation must be a JSON object"})", ""},
      {"POST", "/api/v1/equipment/n1/test", kJSON, R"({"action":"trip","row":"r1"})", 200,
       R"({"ok":true})", "EquipmentTest|n1|\"trip\"|null|\"r1\""},
      {"POST", "/api/v1/equipment/n1/test", kJSON, "true", 400,
       R"({"error":"Equipment test must be a JSON object"})", ""},
      {"POST", "/api/v1/equipment/n1/select", kJSON, R"({"action":null})", 200, R"({"ok":true})",
       "EquipmentSelect|n1||null"},
      {"POST", "/api/v1/equipment/n1/select", kJSON, "[0]", 400,
       R"({"error":"Equipment selection must be a JSON object"})", ""},
      {"POST", "/api/v1/equipment/n1/cancel", "text/plain", "x", 200, R"({"ok":true})",
       "EquipmentCancel|n1"},
      {"POST", "/api/v1/equipment/n1/goose", kJSON, "[1]", 400,
       R"({"error":"A GOOSE send must be a JSON object"})", ""},
      {"POST", "/api/v1/equipment/n1/goose", kJSON, R"({"values":[1]})", 200, R"({"ok":true})",
       "SendGoose|n1|{\"values\":[1]}"},

      // Direct and typed controls.
      {"POST", "/api/v1/controls/operate", kJSON, R"({"ied_id":"a","ref":"r","value":true})", 200,
       R"({"ok":true})", "OperateControl|a|r|true"},
      {"POST", "/api/v1/controls/operate", kJSON, R"({"ied_id":"a","ref":"r","value":5})", 200,
       R"({"ok":true})", "OperateTyped|a|r|5|0"},
      {"POST", "/api/v1/controls/operate", kJSON,
       R"({"ied_id":"a","ref":"r","options":{"orcat":2}})", 200, R"({"ok":true})",
       "OperateTyped|a|r|null|2"},
      {"POST", "/api/v1/controls/operate", kJSON, R"({"ied_id":"a","ref":"r","options":null})", 200,
       R"({"ok":true})", "OperateTyped|a|r|null|0"},
      {"POST", "/api/v1/controls/operate", kJSON, R"({"ied_id":7,"ref":"r","value":true})", 400,
       R"({"code":"not_found","details":[],"error":"Unknown IED"})", ""},
      {"POST", "/api/v1/controls/operate", kJSON, R"({"ied_id":"a","value":true})", 400,
       R"({"error":"'ref'"})", ""},
      {"POST", "/api/v1/controls/operate", kJSON, R"({"ied_id":"a","ref":"","value":5})", 400,
       R"j({"error":"Send the IED (ied_id) and the control reference (ref)"})j", ""},
      {"POST", "/api/v1/controls/select", kJSON, R"({"ied_id":"a","ref":"r"})", 200,
       R"({"expires_ms":4500,"model":"sbo-enhanced","ok":true})", "SelectTyped|a|r"},
      {"POST", "/api/v1/controls/select", kJSON, "[1]", 400,
       R"({"error":"Send a JSON object with ied_id and ref"})", ""},
      {"POST", "/api/v1/controls/select", kJSON, R"({"ied_id":"a","ref":5})", 400,
       R"j({"error":"Send the IED (ied_id) and the control reference (ref)"})j", ""},
      {"POST", "/api/v1/controls/cancel", kJSON,
       R"({"ied_id":"a","ref":"r","options":{"orcat":12}})", 400,
       R"j({"error":"Originator category must be between 0 and 8 (3 is remote control)"})j", ""},
      {"POST", "/api/v1/controls/cancel", kJSON, R"({"ied_id":"a","ref":"r"})", 200,
       R"({"ok":true})", "CancelTyped|a|r"},
      {"POST", "/api/v1/controls/checks", kJSON, R"({"ied_id":"a","ref":"r","blocked":true})", 200,
       R"({"ok":true})", "SetControlChecks|a|r|{\"ied_id\":\"a\",\"ref\":\"r\",\"blocked\":true}"},
      {"GET", "/api/v1/controls/typed", nullptr, "", 400,
       R"({"code":"not_found","details":[],"error":"Unknown IED"})", "TypedControls|"},
      {"GET", "/api/v1/controls/typed?ied_id=a", nullptr, "", 200,
       R"({"controls":[],"extended_controls":[]})", "TypedControls|a"},
  };
  for (const Case& c : cases) {
    // Only the record is cleared; the run state must survive for the cases that follow.
    runtime_->calls.clear();
    httpapi::Recorder w = Call(c.method, c.target, c.type, c.body);
    // Names the request in any failure reported by the checks below, which would otherwise all
    // point to the same lines.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    EXPECT_EQ(w.status(), c.status);
    // Compares the bytes exactly, so key order and the closing newline are part of what clients
    // can count on.
    EXPECT_EQ(w.body(), c.answer + "\n");
    // Holds for the refusals too, 404 and 415 included: a client can parse every answer in the
    // table as JSON.
    EXPECT_EQ(*w.headers().Get("Content-Type"), "application/json");
    if (c.call.empty()) {
      // A refused request must stop in the area, with no operation started on the simulation.
      EXPECT_THAT(runtime_->calls, ::testing::IsEmpty());
    } else {
      // Demands exactly one recorded call, so an extra or repeated operation fails the case as
      // well.
      EXPECT_THAT(runtime_->calls, ::testing::ElementsAre(c.call));
    }
  }
}

TEST_F(AreaTest, RuntimeErrorsKeepTheirKinds) {
  struct Case {
    std::exception_ptr error;
    int status;
    std::string answer;
  };
  // An empty details object is answered as [], a filled one as it is. A key error's text carries
  // quotes, hence 'x' in the answer. The thrown 42 is no std::exception, so it is answered with
  // 500 only if the mapping also catches foreign types.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(apperr::Coded("conflict", "Already running")), 409,
       R"({"code":"conflict","details":[],"error":"Already running"})"},
      {std::make_exception_ptr(apperr::New("Bad").WithDetails(pyjson::NewObject())), 400,
       R"({"code":"validation","details":[],"error":"Bad"})"},
      {std::make_exception_ptr(apperr::New("Bad").WithDetails(Obj({"field", "x"}))), 400,
       R"({"code":"validation","details":{"field":"x"},"error":"Bad"})"},
      {std::make_exception_ptr(apperr::RuntimeError("IED is not running")), 503,
       R"({"error":"IED is not running"})"},
      {std::make_exception_ptr(apperr::ValueError("Run the simulation first")), 400,
       R"({"error":"Run the simulation first"})"},
      {std::make_exception_ptr(apperr::KeyError("x")), 400, R"({"error":"'x'"})"},
      {std::make_exception_ptr(std::runtime_error("boom")), 500, kInternal},
      {std::make_exception_ptr(42), 500, kInternal},
  };
  for (const Case& c : cases) {
    runtime_->fail = c.error;
    // Any operation that goes through the fake's Call would do; this one needs no body, so the
    // failure can come only from the runtime.
    httpapi::Recorder w = Call("POST", "/api/v1/runtime/ieds/a/start");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.answer + "\n");
  }
  // Wrapped inside another failure, the engine error is still found.
  apperr::Error outer = apperr::ValueError("outer");
  // The throw serves to get an exception pointer for the cause; std::current_exception gives one
  // only while the handler is active.
  try {
    throw apperr::Coded("conflict", "inner");
  } catch (...) {
    outer.WithCause(std::current_exception());
  }
  // The outer error decides the status: a value error gives 400, although the conflict inside it
  // would give 409 on its own.
  EXPECT_EQ(ErrorBody(std::make_exception_ptr(outer)).second, 400);
}

TEST_F(AreaTest, BodiesAboveTheLimitAre413) {
  // One route per reader, strict and lenient. The lenient one turns other read failures into an
  // empty object, but a too-long body must still be refused.
  for (const char* target : {"/api/v1/signals/update", "/api/v1/equipment/n/operate"}) {
    httpapi::Request r = httpapi::NewRequest("POST", target, "{}");
    r.headers.Set("Content-Type", kJSON);
    // Only the declared length is raised, one byte above the limit, while the body stays at two
    // bytes. The refusal thus follows from the declaration, without the test having to build a
    // huge body.
    r.content_length = kMaxBodyBytes + 1;
    httpapi::Recorder w;
    httpapi::AnswerResolution(w, r, router_.Resolve(r));
    EXPECT_EQ(w.status(), 413) << target;
    EXPECT_EQ(w.body(), "{\"error\":\"The data value transmitted exceeds the capacity limit.\"}\n");
  }
  // Covers both requests, as nothing clears the list between them.
  EXPECT_THAT(runtime_->calls, ::testing::IsEmpty());
}

// An integer literal of a million digits is refused by the reader before anything converts or
// prints it (both grow with the square of its length): the strict reader answers a plain 400,
// the lenient one reads no body, so no such value reaches the runtime.
TEST_F(AreaTest, HugeIntegerLiteralsAreNeverConverted) {
  const std::string huge(1000000, '7');
  auto w = Call("POST", "/api/v1/signals/update", kJSON,
                "{\"ied_id\": " + huge + ", \"ref\": \"r\", \"value\": 1}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(),
            "{\"error\":\"The browser (or proxy) sent a request that this server could not "
            "understand.\"}\n");
  // Has to stand before the next request, which does reach the runtime and adds the single entry
  // checked at the end.
  EXPECT_THAT(runtime_->calls, ::testing::IsEmpty());
  // The unreadable body counts as an empty object here, so the operation still runs, with an empty
  // action and null for value and options.
  Call("POST", "/api/v1/equipment/tx1/operate", kJSON, "{\"action\": " + huge + "}");
  EXPECT_THAT(runtime_->calls, ::testing::ElementsAre("OperateWith|tx1|null||null"));
}

TEST_F(AreaTest, TestPanelRows) {
  // The two items differ on purpose: the second has no label, and the answer must then leave the
  // member out rather than send null.
  project_->project->Set("test_panel",
                         pyjson::NewList({Value(Obj({"label", "Trip", "ied_id", "a", "ref", "r1"})),
                                          Value(Obj({"ref", "r2", "ied_id", "a"}))}));
  // The key has to match the compact form that the fake's Signal builds from id and reference; any
  // other spelling ends in "Unknown signal reference".
  runtime_->signals["\"a\"\"r1\""] = Obj({"ref", "r1", "value", true});
  runtime_->signals["\"a\"\"r2\""] = Obj({"ref", "r2", "value", 3});
  // Each item is expected back with its own members plus the signal's view and the two source
  // flags, keys sorted whatever their order in the project.
  httpapi::Recorder w = Call("GET", "/api/v1/project/test-panel");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(
      w.body(),
      R"({"items":[{"automatic":true,"ied_id":"a","label":"Trip","overridden":false,"ref":"r1","signal":{"ref":"r1","value":true}},)"
      R"({"automatic":true,"ied_id":"a","overridden":true,"ref":"r2","signal":{"ref":"r2","value":3}}]})"
      "\n");
  // One failing item fails the whole request with its error.
  project_->project->Set("test_panel",
                         pyjson::NewList({Value(Obj({"ied_id", "a", "ref", "r1"})),
                                          Value(Obj({"ied_id", "a", "ref", "gone"}))}));
  // The first item still resolves, but no partial list is sent: the value error for "gone" becomes
  // a 400 for the whole panel.
  w = Call("GET", "/api/v1/project/test-panel");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"Unknown signal reference\"}\n");

  // A project without the member gives an empty list, not an error.
  project_->project->Delete("test_panel");
  EXPECT_EQ(Call("GET", "/api/v1/project/test-panel").body(), "{\"items\":[]}\n");
}

TEST_F(AreaTest, RouteTable) {
  std::vector<std::string> polled;
  auto routes = Area(runtime_, project_).Routes();
  // Stops the test on a mismatch, so front and back below are never called on an empty vector.
  ASSERT_EQ(routes.size(), 20u);
  for (const auto& r : routes) {
    if (r.polled) polled.push_back(r.method + " " + r.pattern);
  }
  // Exact list and order: the other GET routes, such as equipment/states and controls/typed, must
  // not carry the polled flag.
  EXPECT_THAT(polled, ::testing::ElementsAre("GET /api/v1/scenarios/runs",
                                             "GET /api/v1/project/test-panel"));
  EXPECT_EQ(routes.front().pattern, "/api/v1/runtime/{action}");
  EXPECT_EQ(routes.back().pattern, "/api/v1/project/test-panel");
}

// The area behind the engine's whole HTTP pipeline on a real socket: the launch token lets a
// request through, its absence does not.
TEST(AreaSocketTest, ServesThroughTheServerWithTheToken) {
  // Kept here as well as in the area, so that the calls can be read after each exchange.
  auto runtime = std::make_shared<FakeRuntime>();
  httpapi::Config config;
  config.token = "t0ken";
  config.secret_key = "secret";
  config.routes = Area(runtime, std::make_shared<FakeProject>()).Routes();
  httpapi::Server server(std::move(config));
  // Declared after the server whose handler it uses, so it is destroyed first and does not outlive
  // it.
  httpapi::Listener listener(server.AsHandler());
  // Port 0 lets the system pick a free one, which avoids clashes between test runs; the real
  // number is read back through port().
  listener.Start("127.0.0.1", 0);

  const std::string body = R"({"ied_id":"x","ref":"y","value":1})";
  auto exchange = [&](const std::string& auth) {
    // A new connection for each exchange, since the request asks the server to close it
    // afterwards.
    httpapi::wire::Client client(listener.port());
    EXPECT_TRUE(client.connected());
    client.Send("POST /api/v1/signals/update HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(listener.port()) + "\r\n" + auth +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
    // The JSON object of an answer ends with these two characters, so the test need not work out
    // the body's length.
    return client.ReadUntil("}\n");
  };
  std::string answer = exchange("Authorization: Bearer t0ken\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  // The blank line pins the start of the body, so nothing may stand between the headers and the
  // object.
  EXPECT_THAT(answer, ::testing::HasSubstr("\r\n\r\n{\"value\":1}\n"));
  EXPECT_THAT(runtime->calls, ::testing::ElementsAre("Update|x|y|1|null|manual"));

  runtime->calls.clear();
  // The same request with only the authorization line left out, so that line alone explains the
  // different outcome.
  answer = exchange("");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 401"));
  // The 401 comes before the area is reached; a refused write must leave no trace in the runtime.
  EXPECT_THAT(runtime->calls, ::testing::IsEmpty());
  listener.Shutdown();
}

}  // namespace
}  // namespace runtimeapi
