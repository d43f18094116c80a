#include "tools/control/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperr/error.h"
#include "fakelive/fake_live.h"

namespace tools::control {
namespace {

using nlohmann::json;

// What a call gives: the compact result, or the error's kind and text ("text" for TextError).
template <typename Fn>
std::string Outcome(Fn&& fn) {
  try {
    return fn();
  } catch (const TextError& e) {
    return "text: " + e.Text();
  } catch (const apperr::Error& e) {
    return "kind" + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
  }
}

Value J(const std::string& text) { return pyjson::Decode(text); }

TEST(ControlOptions, Table) {
  const std::string defaults =
      R"({"or_cat":3,"interlock_check":true,"synchro_check":false,"test":false})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", defaults},
      {"false", defaults},
      {"0", defaults},
      {R"("")", defaults},
      {"[]", defaults},
      {"{}", defaults},
      {R"("x")", "text: AttributeError: object has no attribute 'get'"},
      {"7", "text: AttributeError: object has no attribute 'get'"},
      {"[1]", "text: AttributeError: object has no attribute 'get'"},
      {R"({"originator":"bay"})",
       R"({"or_cat":1,"interlock_check":true,"synchro_check":false,"test":false})"},
      {R"({"originator":"maintenance","test":true,"synchro_check":true,"interlock_check":false})",
       R"({"or_cat":7,"interlock_check":false,"synchro_check":true,"test":true})"},
      {R"({"originator":"Remote"})",
       "kind1: Originator must be bay, station, remote or maintenance control"},
      {R"({"originator":null})",
       "kind1: Originator must be bay, station, remote or maintenance control"},
      {R"({"originator":3})",
       "kind1: Originator must be bay, station, remote or maintenance control"},
      {R"({"originator":{}})", "text: TypeError: unhashable type: 'dict'"},
      {R"({"originator":[]})", "text: TypeError: unhashable type: 'list'"},
      {R"({"interlock_check":1})", "kind1: interlock check is on or off"},
      {R"({"synchro_check":"yes"})", "kind1: synchro check is on or off"},
      {R"({"test":null})", "kind1: test is on or off"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(Value(Options(J(in)))); }), want) << in;
  }
}

TEST(ControlValue, Table) {
  for (const char* ok : {"true", "false", "-5", "2", "2147483647", "-2147483648"}) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(CheckValue(J(ok))); }), ok);
  }
  for (const char* bad : {"2147483648", "-2147483649", "1.0", R"("1")", "null", "[]"}) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(CheckValue(J(bad))); }),
              "kind1: A control value is on/off (true/false) or a whole number step")
        << bad;
  }
}

TEST(ControlSummary, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok":true,"selected":false,"model":"direct-with-normal-security"})",
       "The device operated it (direct-with-normal-security)."},
      {R"({"ok":true,"selected":true,"model":"sbo-with-enhanced-security"})",
       "The device selected and operated it (sbo-with-enhanced-security)."},
      {R"({"ok":1})", "The device operated it (None)."},
      {R"({"ok":"yes","model":4})", "The device operated it (4)."},
      {R"({"ok":false})", "The device refused the command."},
      {R"({"ok":false,"error":""})", "The device refused the command."},
      {R"({"ok":false,"error":"Blocked by interlocking"})", "Blocked by interlocking"},
      {R"({"ok":false,"error":5})", "5"},
      {R"({})", "The device refused the command."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Summary(*J(in).AsObject()), want) << in;
}

TEST(ControlCapability, Table) {
  EXPECT_TRUE(HasCapability(J(R"({"capabilities":["a","control_operate"]})"), "control_operate"));
  for (const char* no : {"null", "[]", R"({"capabilities":"control_operate"})",
                         R"({"capabilities":[["control_operate"]]})", R"({})"}) {
    EXPECT_FALSE(HasCapability(J(no), "control_operate")) << no;
  }
}

// The fake worker standing in for tavrin_control.
json Script(json ops, json caps = {"control_operate", "typed_commands"}) {
  return {{"capabilities", std::move(caps)}, {"ops", std::move(ops)}};
}

TEST(ControlClient, StartsChecksAndSends) {
  fakelive::Folder f;
  {
    Client missing(f.Dir() + "/tavrin_control");
    EXPECT_EQ(Outcome([&] {
                return pyjson::Compact(
                    Value(missing.Operate("127.0.0.1", Value(102), "X", Value(true), Value())));
              }),
              "kind3: The control program (tavrin_control) is not built yet; rebuild the native "
              "programs");
  }
  f.Script(Script({}, {"typed_commands"}));
  Client client(f.Program());
  EXPECT_EQ(Outcome([&] {
              return pyjson::Compact(
                  Value(client.Operate("127.0.0.1", Value(102), "X", Value(true), Value())));
            }),
            "kind3: The control program is outdated; rebuild the native programs");

  f.Script(Script({{"operate", {{"result", {{"ok", true}, {"model", "direct"}}}}},
                   {"typed_operate", {{"result", 5}}}}));
  // Option errors come before anything is started; value errors after the worker is there.
  EXPECT_EQ(Outcome([&] {
              return pyjson::Compact(Value(
                  client.Operate("127.0.0.1", Value(102), "X", Value(true), J(R"({"test":2})"))));
            }),
            "kind1: test is on or off");
  EXPECT_EQ(Outcome([&] {
              return pyjson::Compact(
                  Value(client.Operate("127.0.0.1", Value(102), "X", Value(1.0), Value())));
            }),
            "kind1: A control value is on/off (true/false) or a whole number step");
  EXPECT_EQ(pyjson::Compact(Value(client.Operate("127.0.0.1", Value(1102), "LD/X.Pos", Value(true),
                                                 J(R"({"originator":"bay","local":""})")))),
            R"({"model":"direct","ok":true})");
  client.Operate("127.0.0.1", Value("p"), "LD/X.Pos", Value(-5), J(R"({"local":"127.0.0.2"})"));
  client.Operate("127.0.0.1", Value(102), "LD/X.Pos", Value(2), J(R"({"local":null})"));
  // A result that is not an object becomes an empty one.
  Object typed;
  typed.Set("ip", "127.0.0.1");
  EXPECT_EQ(pyjson::Compact(Value(client.Typed("typed_operate", typed))), "{}");
  // A typed command with a local address needs typed_local.
  typed.Set("local", "127.0.0.2");
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(Value(client.Typed("typed_operate", typed))); }),
            "kind3: The control program is outdated; rebuild the native programs");
  client.Close();

  std::vector<std::string> operates;
  int hellos = 0;
  for (const json& r : f.Requests()) {
    json copy = r;
    copy.erase("id");
    if (r["op"] == "operate") operates.push_back(copy.dump());
    hellos += r["op"] == "hello";
  }
  // The worker's keys arrive sorted (the fake reads them into an ordered map).
  ASSERT_EQ(operates.size(), 3u);
  EXPECT_EQ(
      operates[0],
      R"({"interlock_check":true,"ip":"127.0.0.1","op":"operate","or_cat":1,"or_ident":"Trevalinor","port":1102,"ref":"LD/X.Pos","synchro_check":false,"test":false,"value":true,"version":1})");
  EXPECT_NE(operates[1].find(R"("local":"127.0.0.2")"), std::string::npos);
  EXPECT_NE(operates[1].find(R"("port":"p")"), std::string::npos);
  EXPECT_EQ(operates[2].find("local"), std::string::npos);
  // One hello for the outdated worker, one for the kept one, one per typed command.
  EXPECT_EQ(hellos, 4);
  EXPECT_EQ(f.Count("stop"), 2);
}

TEST(ControlClientE2E, AWorkerThatNeverAnswersIsKilledAndReplaced) {
  fakelive::Folder f;
  f.Script(Script({{"operate", {{"delay_ms", 120000}}}}));
  Client client(f.Program());
  EXPECT_EQ(Outcome([&] {
              return pyjson::Compact(
                  Value(client.Operate("127.0.0.1", Value(102), "X", Value(true), Value())));
            }),
            "kind3: Native operate request timed out");
  const pid_t first = f.Pid();
  f.Script(Script({{"operate", {{"result", {{"ok", true}}}}}}));
  EXPECT_EQ(
      pyjson::Compact(Value(client.Operate("127.0.0.1", Value(102), "X", Value(true), Value()))),
      R"({"ok":true})");
  EXPECT_NE(f.Pid(), first);
  EXPECT_EQ(f.Count("hello"), 2);
}

}  // namespace
}  // namespace tools::control
