// The control worker against the real IED simulator worker: operate and the typed operations in
// every control model, refusals and terminations, selections, connections, the canvas endpoints,
// the program's ends, and the limits that keep a command from reaching a device late or twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "framechannel/frame_channel.h"
#include "tavrin_control/worker.h"

namespace control_test {
namespace {

constexpr milliseconds kWait{10000};

std::vector<json> Named(const std::vector<json>& events, const std::string& prefix) {
  std::vector<json> out;
  for (const json& e : events) {
    if (e.at("event").get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// Polls `condition` until it holds or the wait is over.
bool Eventually(const std::function<bool()>& condition, milliseconds wait = kWait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The state letter of a process ('T' when stopped), from /proc/PID/stat.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class ControlE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { device_.worker.ClearEvents(); }

  // The reply to `op` at the device, with `args`.
  json Call(const std::string& op, json args = json::object(), Device* device = nullptr) {
    Device& d = device != nullptr ? *device : device_;
    args["ip"] = d.ip;
    if (!args.contains("port")) args["port"] = d.port;
    if (args.contains("ref") && args["ref"].is_string()) {
      args["ref"] = kLd + args["ref"].get<std::string>();
    }
    return control_.Call(op, std::move(args), milliseconds(40000));
  }
  // The result of a request that must be answered with `ok` true.
  json Result(const std::string& op, json args) {
    const json reply = Call(op, args);
    EXPECT_TRUE(reply.value("ok", false)) << op << " " << args.dump() << ": " << reply.dump();
    return reply.value("result", json());
  }
  json Event(const std::string& name) {
    auto event = device_.worker.WaitEvent(name, kWait);
    if (!event) throw std::runtime_error("no event " + name);
    return *event;
  }
  std::vector<json> ControlEvents() { return Named(device_.worker.Events(), "control_"); }
  std::vector<json> Connections(Device& device, bool connected) {
    std::vector<json> out;
    for (const json& e : device.worker.Events()) {
      if (e.at("event") == "connection" && e.at("connected") == connected) out.push_back(e);
    }
    return out;
  }
  // The peers of the device's connections that it reported open and not yet closed. Told by
  // peer, so that the close of a connection reported before the events were last cleared does
  // not stand in for a close still to come.
  std::set<std::string> OpenPeers(Device& device) {
    std::set<std::string> open;
    for (const json& e : device.worker.Events()) {
      if (e.at("event") != "connection") continue;
      if (e.at("connected") == true) {
        open.insert(e.at("peer").get<std::string>());
      } else {
        open.erase(e.at("peer").get<std::string>());
      }
    }
    return open;
  }
  // Waits a moment and checks that the device reported no control.
  void ExpectNoControlEvent(const std::string& why) {
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(ControlEvents().empty()) << why << ": " << json(ControlEvents()).dump();
  }

  Device device_{"127.0.0.1"};
  IedWorker control_{kControlProgram};
};

json OperateResult(const std::string& ref, const std::string& model) {
  return json{
      {"ref", kLd + ref},      {"model", model}, {"selected", false},    {"operated", false},
      {"terminated", nullptr}, {"add_cause", 0}, {"add_cause_text", ""}, {"ok", false}};
}
json TypedResult(const std::string& ref, const std::string& model) {
  json r = OperateResult(ref, model);
  r["canceled"] = false;
  r["expires_ms"] = 0;
  return r;
}

TEST_F(ControlE2eTest, OperateAndTypedOperateInEveryModel) {
  struct Case {
    const char* ref;
    int model;
    const char* value;  // as operate sends it; the typed kind is bool
  };
  const Case cases[] = {
      {"GGIO1.SPCSO0", 0, "true"}, {"GGIO1.SPCSO1", 1, "true"}, {"GGIO1.SPCSO2", 2, "true"},
      {"GGIO1.SPCSO3", 3, "true"}, {"GGIO1.SPCSO4", 4, "true"}, {"XCBR1.Pos", 4, "false"},
      {"XCBR2.Pos", 1, "true"},
  };
  const char* long_names[] = {"status-only", "direct-with-normal-security",
                              "sbo-with-normal-security", "direct-with-enhanced-security",
                              "sbo-with-enhanced-security"};
  const char* short_names[] = {"status-only", "direct-normal", "sbo-normal", "direct-enhanced",
                               "sbo-enhanced"};
  for (const Case& c : cases) {
    for (const bool typed : {false, true}) {
      SCOPED_TRACE(std::string(c.ref) + (typed ? " typed" : " operate"));
      device_.worker.ClearEvents();
      json args{{"ref", c.ref}};
      // A status-only object is answered without a value.
      if (c.model != 0) {
        args["value"] = json::parse(c.value);
        if (typed) args["kind"] = "bool";
      }
      const json result = Result(typed ? "typed_operate" : "operate", args);
      json expected = typed ? TypedResult(c.ref, short_names[c.model])
                            : OperateResult(c.ref, long_names[c.model]);
      if (c.model == 0) {
        expected["error"] = "The device marks this object as status-only; it cannot be operated";
        EXPECT_EQ(result, expected);
        ExpectNoControlEvent("status-only");
        continue;
      }
      expected["selected"] = c.model == 2 || c.model == 4;
      expected["operated"] = true;
      if (c.model >= 3) expected["terminated"] = true;
      expected["ok"] = true;
      EXPECT_EQ(result, expected);
      const json applied = Event("control_applied");
      EXPECT_EQ(applied.at("ref"), kLd + std::string(c.ref));
      EXPECT_EQ(applied.at("ctl_value"), json::parse(c.value));
      EXPECT_EQ(Event("control_requested").at("peer"), applied.at("peer"));
    }
  }
}

TEST_F(ControlE2eTest, RefusalsCarryTheirCauses) {
  device_.worker.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO1"}, {"blocked", true}});
  device_.worker.Ok("block", {{"ref", "T1CTRL/GGIO1.SPCSO4"}, {"blocked", true}});
  device_.worker.Ok("control_checks",
                    {{"ref", "T1CTRL/GGIO2.IntSet"}, {"interlock_blocked", true}});
  device_.worker.Ok("control_checks", {{"ref", "T1CTRL/GGIO2.IscSet"}, {"synchro_blocked", true}});
  struct Case {
    const char* op;
    json args;
    json changes;  // over the initial result of the op's kind
  };
  const std::string denied = " refused by the device: access-denied";
  const Case cases[] = {
      {"operate",
       {{"ref", "GGIO1.SPCSO1"}, {"value", true}},
       {{"client_error", 21}, {"add_cause_text", "unknown"}, {"error", "Operate" + denied}}},
      {"typed_operate",
       {{"ref", "GGIO1.SPCSO4"}, {"value", true}, {"kind", "bool"}},
       {{"client_error", 21}, {"add_cause_text", "unknown"}, {"error", "Select" + denied}}},
      // The interlock switch refuses only a command that asks for the check: operate asks by
      // default, the typed operations do not.
      {"operate",
       {{"ref", "GGIO2.IntSet"}, {"value", 4}},
       {{"client_error", 21},
        {"add_cause", 10},
        {"add_cause_text", "blocked by interlocking"},
        {"error", "Operate" + denied + " (blocked by interlocking)"}}},
      {"typed_operate",
       {{"ref", "GGIO2.IntSet"}, {"value", 4}, {"kind", "int"}, {"interlock_check", true}},
       {{"client_error", 21},
        {"add_cause", 10},
        {"add_cause_text", "blocked by interlocking"},
        {"error", "Operate" + denied + " (blocked by interlocking)"}}},
      {"typed_operate",
       {{"ref", "GGIO2.IntSet"}, {"value", 4}, {"kind", "int"}},
       {{"operated", true}, {"ok", true}}},
      // A failed synchro-check refuses the operate after the select.
      {"typed_operate",
       {{"ref", "GGIO2.IscSet"}, {"value", 3}, {"kind", "int"}, {"synchro_check", true}},
       {{"selected", true},
        {"client_error", 21},
        {"add_cause", 11},
        {"add_cause_text", "blocked by synchrocheck"},
        {"error", "Operate" + denied + " (blocked by synchrocheck)"}}},
      {"operate",
       {{"ref", "GGIO2.IscSet"}, {"value", 3}, {"synchro_check", true}},
       {{"selected", true},
        {"client_error", 21},
        {"add_cause", 11},
        {"add_cause_text", "blocked by synchrocheck"},
        {"error", "Operate" + denied + " (blocked by synchrocheck)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    const json result = Result(c.op, c.args);
    const std::string ref = c.args.at("ref");
    const std::string model = result.value("model", "");
    json expected =
        std::string(c.op) == "operate" ? OperateResult(ref, model) : TypedResult(ref, model);
    expected.update(c.changes);
    EXPECT_EQ(result, expected);
  }
}

TEST_F(ControlE2eTest, TerminationWaitsAndValues) {
  // No wait (0 or less): a termination that had not arrived yet is not waited for.
  for (const char* op : {"operate", "typed_operate"}) {
    for (const json& ms : {json(0), json(-5)}) {
      const json result = Result(
          op, {{"ref", "GGIO1.SPCSO3"}, {"value", true}, {"kind", "bool"}, {"termination_ms", ms}});
      EXPECT_EQ(result.at("operated"), true);
      if (result.at("terminated") == false) {
        EXPECT_EQ(result.at("add_cause_text"), std::string(op) == "operate" ? "" : "unknown");
        EXPECT_EQ(result.at("error"),
                  std::string("No command termination arrived in time; check the ") +
                      (std::string(op) == "operate" ? "position" : "value") + " on the device");
      }
    }
  }
  // operate's values: a number for a Boolean control, a Boolean or a fraction for an integer one.
  struct Value {
    const char* ref;
    json value;
    json sent;
  };
  const Value values[] = {
      {"GGIO1.SPCSO1", 2, true},
      {"GGIO1.SPCSO1", 0, false},
      {"GGIO2.IntSet", 1.9, 1},
      {"GGIO2.IntSet", true, 1},
  };
  // The device's events of the operates above may still be on their way when the events are
  // cleared: each round takes the request of its own object.
  for (const Value& v : values) {
    device_.worker.ClearEvents();
    EXPECT_EQ(Result("operate", {{"ref", v.ref}, {"value", v.value}}).at("ok"), true) << v.value;
    const auto requested = device_.worker.WaitEvent("control_requested", kWait, [&](const json& e) {
      return e.at("ref") == kLd + std::string(v.ref);
    });
    ASSERT_TRUE(requested) << v.value;
    EXPECT_EQ(requested->at("value"), v.sent) << v.value;
  }
}

// Every argument a command uses is read before anything reaches the device.
TEST_F(ControlE2eTest, MistypedArgumentsSendNothing) {
  struct Case {
    const char* op;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"operate",
       {{"ref", "GGIO1.SPCSO3"}, {"value", true}, {"termination_ms", "5"}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {"operate",
       {{"ref", "GGIO1.SPCSO1"}, {"value", true}, {"interlock_check", 1}},
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"operate",
       {{"ref", "GGIO1.SPCSO1"}, {"value", true}, {"or_ident", nullptr}},
       "[json.exception.type_error.302] type must be string, but is null"},
      {"operate",
       {{"ref", "GGIO1.SPCSO2"}},
       "[json.exception.out_of_range.403] key 'value' not found"},
      {"operate",
       {{"ref", "GGIO1.SPCSO1"}, {"value", "on"}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {"operate",
       {{"ref", "GGIO2.IntSet"}, {"value", 2147483648LL}},
       "The number is too large for this control"},
      {"operate",
       {{"ref", "GGIO2.ApcSet"}, {"value", 1}},
       "This control expects a value type Trevalinor cannot send yet (only on/off and integer "
       "steps)"},
      {"operate",
       {{"ref", "GGIO9.Nothing"}, {"value", true}},
       "T1CTRL/GGIO9.Nothing is not a controllable object on this device"},
      {"typed_operate",
       {{"ref", "GGIO1.SPCSO4"}, {"value", true}, {"kind", "bool"}, {"termination_ms", nullptr}},
       "[json.exception.type_error.302] type must be number, but is null"},
      {"typed_operate",
       {{"ref", "GGIO1.SPCSO2"}, {"value", true}},
       "[json.exception.out_of_range.403] key 'kind' not found"},
      {"typed_operate",
       {{"ref", "GGIO1.SPCSO2"}, {"value", true}, {"kind", "Bool"}},
       "Value kind must be bool, int, enum, float or step"},
      {"typed_operate",
       {{"ref", "GGIO2.IntSet"}, {"value", 2.5}, {"kind", "int"}},
       "This command needs a whole number"},
      {"typed_operate",
       {{"ref", "GGIO2.TapChg"}, {"value", "up"}, {"kind", "step"}},
       "A step command is higher, lower or stop"},
      {"typed_operate",
       {{"ref", "GGIO1.SPCSO2"}, {"value", true}, {"kind", "bool"}, {"require_select", "yes"}},
       "[json.exception.type_error.302] type must be boolean, but is string"},
      {"typed_select",
       {{"ref", "GGIO1.SPCSO4"}, {"value", 1}, {"kind", "bool"}},
       "This control does not take on/off values"},
      {"typed_select",
       {{"ref", "GGIO1.SPCSO4"}, {"value", true}, {"kind", "bool"}, {"test", 0}},
       "[json.exception.type_error.302] type must be boolean, but is number"},
  };
  for (const Case& c : cases) {
    const json reply = Call(c.op, c.args);
    EXPECT_EQ(reply.value("ok", true), false) << c.args.dump();
    EXPECT_EQ(reply.value("error", ""), c.error) << c.args.dump();
  }
  ExpectNoControlEvent("mistyped arguments");
  EXPECT_TRUE(Named(device_.worker.Events(), "control_selection").empty());
}

TEST_F(ControlE2eTest, TypedSelectionsAreRememberedUntilTheirTimeOut) {
  // A direct object: nothing is sent, and no sboTimeout reads 30 s.
  json result = Result("typed_select", {{"ref", "GGIO1.SPCSO1"}});
  json expected = TypedResult("GGIO1.SPCSO1", "direct-normal");
  expected["sbo_timeout_ms"] = 30000;
  expected["ok"] = true;
  EXPECT_EQ(result, expected);
  ExpectNoControlEvent("direct select");

  // Selected for the device's 5 s: the operate uses the selection, and consumes it.
  result = Result("typed_select", {{"ref", "GGIO1.SPCSO2"}});
  expected = TypedResult("GGIO1.SPCSO2", "sbo-normal");
  expected.update(
      {{"sbo_timeout_ms", 5000}, {"selected", true}, {"expires_ms", 5000}, {"ok", true}});
  EXPECT_EQ(result, expected);
  EXPECT_EQ(Event("control_selection").at("state"), "selected");
  result = Result(
      "typed_operate",
      {{"ref", "GGIO1.SPCSO2"}, {"kind", "bool"}, {"value", true}, {"require_select", true}});
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("selected"), true);
  EXPECT_EQ(result.at("expires_ms"), 0);
  ASSERT_TRUE(device_.worker.WaitEvent("control_selection", kWait,
                                       [](const json& e) { return e.at("state") == "operated"; }));
  EXPECT_EQ(Named(device_.worker.Events(), "control_selection").size(), 2u) << "one select";
  result = Result(
      "typed_operate",
      {{"ref", "GGIO1.SPCSO2"}, {"kind", "bool"}, {"value", true}, {"require_select", true}});
  EXPECT_EQ(result.at("error_code"), "not_selected");
  EXPECT_EQ(result.at("error"), "Press Select first.");
  EXPECT_EQ(result.at("ok"), false);

  // The 300 ms object: once its time is out the selection is expired.
  EXPECT_EQ(Result("typed_select", {{"ref", "GGIO1.SPCSO5"}}).at("expires_ms"), 300);
  std::this_thread::sleep_for(milliseconds(700));
  result = Result(
      "typed_operate",
      {{"ref", "GGIO1.SPCSO5"}, {"kind", "bool"}, {"value", true}, {"require_select", true}});
  EXPECT_EQ(result.at("error_code"), "select_expired");
  EXPECT_EQ(result.at("error"), "Select expired after 0 s. Press Select again.");
  // Without require_select a request selects and operates at once.
  result = Result("typed_operate", {{"ref", "GGIO1.SPCSO5"}, {"kind", "bool"}, {"value", true}});
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("selected"), true);

  // Cancel: accepted and forgotten; a second cancel finds nothing.
  Result("typed_select", {{"ref", "GGIO1.SPCSO4"}, {"kind", "bool"}, {"value", true}});
  result = Result("typed_cancel", {{"ref", "GGIO1.SPCSO4"}, {"kind", 7}});
  expected = TypedResult("GGIO1.SPCSO4", "sbo-enhanced");
  expected.update({{"canceled", true}, {"ok", true}});
  EXPECT_EQ(result, expected);
  EXPECT_TRUE(device_.worker.WaitEvent("control_selection", kWait,
                                       [](const json& e) { return e.at("state") == "canceled"; }));
  result = Result("typed_cancel", {{"ref", "GGIO1.SPCSO4"}});
  EXPECT_EQ(result.at("model"), "unknown");
  EXPECT_EQ(result.at("canceled"), false);
  EXPECT_EQ(result.at("ok"), true);
}

TEST_F(ControlE2eTest, TypedKindsOnTheExtendedControls) {
  device_.worker.Ok("update", {{"ref", "T1CTRL/GGIO2.TapChg.valWTr.posVal"}, {"value", 3}});
  struct Case {
    const char* ref;
    const char* kind;
    json value;
    json applied;  // the status the device writes
  };
  const Case cases[] = {
      {"GGIO2.IntSet", "int", 7, 7},          {"GGIO2.IntSet", "int", true, 1},
      {"GGIO2.EncSet", "enum", 2.0, 2},       {"GGIO2.ApcSet", "float", 2.5, 2.5},
      {"GGIO2.ApcSet", "float", 4, 4.0},      {"GGIO2.TapChg", "step", "higher", 4},
      {"GGIO2.TapChg", "step", "lower", 3},   {"GGIO2.IscSet", "int", 5, 5},
      {"GGIO1.SPCSO1", "bool", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + c.value.dump());
    device_.worker.ClearEvents();
    const json result =
        Result("typed_operate", {{"ref", c.ref}, {"kind", c.kind}, {"value", c.value}});
    EXPECT_EQ(result.at("ok"), true) << result.dump();
    const json applied = Event("control_applied");
    EXPECT_EQ(applied.at("value"), c.applied);
    // The originator the typed operations send by default.
    if (applied.contains("or_ident")) {
      EXPECT_EQ(applied.at("or_ident"), "Trevalinor");
      EXPECT_EQ(applied.at("or_cat"), 3);
    }
  }
  // A value the ctlVal cannot hold is refused by the client, never cut.
  device_.worker.ClearEvents();
  const json reply =
      Call("typed_operate", {{"ref", "GGIO2.EncSet"}, {"kind", "enum"}, {"value", 300}});
  EXPECT_EQ(reply.at("ok"), false);
  ExpectNoControlEvent("an enumeration beyond its type");
}

TEST_F(ControlE2eTest, ConnectionsByLocalAddressAndReconnects) {
  const json args{{"ref", "GGIO1.SPCSO1"}, {"value", true}, {"kind", "bool"}};
  for (const char* op : {"operate", "typed_operate"}) {
    device_.worker.ClearEvents();
    json local = args;
    local["local"] = "127.0.0.1";
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Result(op, args).at("ok"), true);
      EXPECT_EQ(Result(op, local).at("ok"), true);
    }
    // Two connections, each used twice.
    EXPECT_TRUE(Eventually([&] { return Connections(device_, true).size() == 2; })) << op;
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(Connections(device_, true).size(), 2u) << op;
  }
  // close_all closes the four; the next command connects afresh.
  EXPECT_EQ(Result("close_all", {}), true);
  EXPECT_TRUE(Eventually([&] { return Connections(device_, false).size() >= 4; }));

  // The device goes away and comes back on its port: both caches reconnect, and the selection
  // made on the old connection is gone.
  Result("typed_select", {{"ref", "GGIO1.SPCSO2"}});
  device_.worker.Ok("stop");
  device_.worker.Wait();
  Device again("127.0.0.1", device_.port);
  for (const char* op : {"operate", "typed_operate"}) {
    json a = args;
    a["port"] = again.port;
    EXPECT_EQ(Call(op, a, &again).at("result").at("ok"), true) << op;
  }
  const json result = Call("typed_operate",
                           {{"ref", "GGIO1.SPCSO2"},
                            {"kind", "bool"},
                            {"value", true},
                            {"require_select", true},
                            {"port", again.port}},
                           &again);
  EXPECT_EQ(result.at("result").at("error_code"), "not_selected");
}

TEST_F(ControlE2eTest, CanvasEndpointsRunInParallelAndInOrder) {
  Device second("127.0.0.2");
  auto send = [&](Device& d, const std::string& id, const std::string& ref, json value,
                  int keep_ms) {
    json request{{"version", 1},   {"id", id},          {"op", "canvas_operate"},
                 {"ip", d.ip},     {"port", d.port},    {"ref", kLd + ref},
                 {"value", value}, {"keep_ms", keep_ms}};
    ASSERT_TRUE(control_.Send(framechannel::EncodeFrame(request)));
  };
  send(device_, "a1", "GGIO1.SPCSO1", true, 0);
  send(device_, "a2", "GGIO1.SPCSO1", false, 0);
  send(second, "b1", "GGIO1.SPCSO3", true, 0);
  send(device_, "a3", "GGIO1.SPCSO4", true, 0);
  for (const char* id : {"a1", "a2", "b1", "a3"}) {
    EXPECT_EQ(control_.WaitReply(id, kWait),
              json({{"id", id}, {"ok", true}, {"result", {{"ok", true}}}}));
  }
  std::vector<std::string> order;
  for (const json& f : control_.Frames()) {
    const std::string id = f.at("id");
    if (id[0] == 'a') order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3"}));
  std::vector<json> applied;
  EXPECT_TRUE(Eventually([&] {
    applied.clear();
    for (const json& e : Named(device_.worker.Events(), "control_applied")) {
      applied.push_back(e.at("ctl_value"));
    }
    return applied.size() >= 3;
  }));
  EXPECT_EQ(applied, (std::vector<json>{true, false, true}));
  // keep_ms 0: every command its own connection, closed after it. The device may tell a close
  // well after the answer on a busy machine: every one is waited for before the events are
  // cleared.
  EXPECT_TRUE(Eventually([&] { return Connections(device_, true).size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return OpenPeers(device_).empty(); }));

  // Kept: the second command reuses the connection; the kept one closes at its deadline.
  device_.worker.ClearEvents();
  send(device_, "k1", "GGIO1.SPCSO1", true, 60000);
  control_.WaitReply("k1", kWait);
  send(device_, "k2", "XCBR1.Pos", true, 300);
  EXPECT_EQ(control_.WaitReply("k2", kWait).at("result"), json({{"ok", true}}));
  EXPECT_TRUE(Eventually([&] { return Connections(device_, true).size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return OpenPeers(device_).empty(); }));
  EXPECT_EQ(Connections(device_, true).size(), 1u);

  // Commands that do not succeed on the device, and one that is not carried out.
  device_.worker.ClearEvents();
  send(device_, "i1", "GGIO2.IntSet", true, 0);
  send(device_, "n1", "GGIO9.Nothing", true, 0);
  send(device_, "s1", "GGIO1.SPCSO0", true, 0);
  for (const char* id : {"i1", "n1", "s1"}) {
    EXPECT_EQ(control_.WaitReply(id, kWait).at("result"), json({{"ok", false}})) << id;
  }
  json no_ref{{"version", 1},     {"id", "r1"},           {"op", "canvas_operate"},
              {"ip", device_.ip}, {"port", device_.port}, {"value", true}};
  ASSERT_TRUE(control_.Send(framechannel::EncodeFrame(no_ref)));
  EXPECT_EQ(control_.WaitReply("r1", kWait),
            json({{"error", "[json.exception.out_of_range.403] key 'ref' not found"},
                  {"id", "r1"},
                  {"ok", false}}));
  ExpectNoControlEvent("an integer control, no object, status-only");
  // Even without a ref the endpoint connected first; the connection is closed again.
  EXPECT_TRUE(Eventually(
      [&] { return Connections(device_, true).size() >= 4 && OpenPeers(device_).empty(); }));
}

TEST(ControlProgramTest, StopAnswersQueuedCanvasCommandsFirst) {
  Device device("127.0.0.1");
  IedWorker control(kControlProgram);
  std::string bytes;
  for (int k = 1; k <= 3; ++k) {
    bytes += framechannel::EncodeFrame(json{{"version", 1},
                                            {"id", "c" + std::to_string(k)},
                                            {"op", "canvas_operate"},
                                            {"ip", device.ip},
                                            {"port", device.port},
                                            {"ref", "T1CTRL/GGIO1.SPCSO3"},
                                            {"value", k % 2 == 1}});
  }
  bytes += framechannel::EncodeFrame(json{{"version", 1}, {"id", "s"}, {"op", "stop"}});
  ASSERT_TRUE(control.Send(bytes));
  EXPECT_EQ(control.Wait(), 0);
  std::vector<json> frames = control.Frames();
  ASSERT_EQ(frames.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(
        frames[k],
        json({{"id", "c" + std::to_string(k + 1)}, {"ok", true}, {"result", {{"ok", true}}}}));
  }
  EXPECT_EQ(frames[3], json({{"id", "s"}, {"ok", true}}));
  EXPECT_EQ(control.Errors(), "");
}

TEST(ControlProgramTest, AnOutputThatCannotBeReservedEndsTheWorker) {
  const std::string errors = ::testing::TempDir() + "control_output_errors.txt";
  const std::string command = "exec " + kControlProgram + " </dev/null >&- 2>" + errors;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(errors);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Unable to reserve the frame output\n");
}

TEST(ControlProgramTest, EndsAsItsInputSays) {
  struct Case {
    std::string frame;  // "" for none: the input just ends
    int status;
    const char* errors;
  };
  const Case cases[] = {
      {"", 0, ""},
      {framechannel::EncodeFrame(json::array({1, 2})), 1,
       "[json.exception.type_error.306] cannot use value() with array\n"},
      {framechannel::EncodeFrame(json{{"version", 1}, {"id", 5}, {"op", "hello"}}), 1,
       "[json.exception.type_error.302] type must be string, but is number\n"},
      {std::string("\0\0\0\0", 4), 1, "Invalid frame length\n"},
  };
  for (const Case& c : cases) {
    IedWorker control(kControlProgram);
    EXPECT_EQ(control.Call("hello").at("ok"), true);
    if (!c.frame.empty()) {
      ASSERT_TRUE(control.Send(c.frame));
    }
    control.CloseInput();
    EXPECT_EQ(control.Wait(), c.status) << c.errors;
    EXPECT_EQ(control.Errors(), c.errors);
    EXPECT_EQ(control.Frames().size(), 1u) << "no reply to the fatal frame";
  }
}

// The worker in process with short budgets: what its callers have given up on never reaches
// the device.
class Replies {
 public:
  framechannel::FrameSink sink() {
    return [this](const json& frame) {
      std::lock_guard lock(mutex_);
      replies_[frame.at("id").get<std::string>()] = frame;
      changed_.notify_all();
    };
  }
  json Wait(const std::string& id, milliseconds wait = kWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return replies_.count(id) != 0; })) {
      throw std::runtime_error("no reply to " + id);
    }
    return replies_.at(id);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> replies_;
};

TEST(ControlBudgetTest, NoCommandWriteAfterTheCallerGaveUp) {
  Device device("127.0.0.1");
  Replies replies;
  tavrin_control::WorkerOptions options;
  options.command_budget = std::chrono::milliseconds(0);
  options.canvas_budget = std::chrono::milliseconds(1500);
  tavrin_control::Worker worker(replies.sink(), options);
  auto request = [&](const std::string& id, const std::string& op, const std::string& ref,
                     json extra = json::object()) {
    json r{{"version", 1},        {"id", id},         {"op", op},      {"ip", device.ip},
           {"port", device.port}, {"ref", kLd + ref}, {"value", true}, {"kind", "bool"}};
    r.update(extra);
    worker.Handle(r);
  };

  // A step refused as timed out: client error 20, nothing sent.
  struct Case {
    const char* op;
    const char* ref;
    const char* step;
  };
  const Case cases[] = {{"operate", "GGIO1.SPCSO1", "Operate"},
                        {"operate", "GGIO1.SPCSO2", "Select"},
                        {"typed_operate", "GGIO1.SPCSO4", "Select"},
                        {"typed_select", "GGIO1.SPCSO2", "Select"}};
  for (const Case& c : cases) {
    request(c.op, c.op, c.ref);
    const json result = replies.Wait(c.op).at("result");
    EXPECT_EQ(result.at("client_error"), 20) << c.ref;
    EXPECT_EQ(result.at("error"), std::string(c.step) + " refused by the device: timeout");
    EXPECT_EQ(result.at("operated"), false);
    EXPECT_EQ(result.at("ok"), false);
  }

  // A canvas command that waited in its queue past its caller's time is answered false and
  // never applied: the device is held while the endpoint's kept connection waits on it.
  request("keep", "canvas_operate", "GGIO1.SPCSO1", {{"value", false}, {"keep_ms", 60000}});
  EXPECT_EQ(replies.Wait("keep").at("result"), json({{"ok", true}}));
  ASSERT_TRUE(device.worker.WaitEvent("control_applied", kWait));
  device.worker.ClearEvents();
  ASSERT_EQ(::kill(device.worker.pid(), SIGSTOP), 0);
  ASSERT_TRUE(Eventually([&] { return ProcessState(device.worker.pid()) == 'T'; }));
  request("held", "canvas_operate", "GGIO1.SPCSO1", {{"keep_ms", 60000}});
  request("stale", "canvas_operate", "GGIO1.SPCSO3", {{"keep_ms", 60000}});
  const json stale = replies.Wait("stale", milliseconds(30000));
  ASSERT_EQ(::kill(device.worker.pid(), SIGCONT), 0);
  EXPECT_EQ(stale.at("result"), json({{"ok", false}}));
  replies.Wait("held", milliseconds(30000));
  // What the device still had queued it answers now; nothing of the stale command is there.
  std::this_thread::sleep_for(milliseconds(500));
  for (const json& e : Named(device.worker.Events(), "control_")) {
    EXPECT_NE(e.at("ref"), std::string(kLd) + "GGIO1.SPCSO3") << e.dump();
  }
}

}  // namespace
}  // namespace control_test
