#include "typedcmd/typedcmd.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "pycompat/pycompat.h"

namespace typedcmd {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }

std::string Outcome(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const apperr::Error& e) {
    return "!" + std::to_string(static_cast<int>(e.kind())) + " " + e.message();
  }
}

TEST(TypedcmdTest, Options) {
  struct Case {
    std::string options, want;
  };
  const std::string range = "!1 Originator category must be between 0 and 8 (3 is remote control)";
  const Case cases[] = {
      {"null", "0 0 0 0 "},
      {"{}", "0 0 0 0 "},
      {"[]", "!1 Command options must be an object"},
      {R"({"test": true, "synchro_check": true, "orcat": 3, "orident": "me", "x": 1})",
       "1 0 1 3 me"},
      {R"({"orcat": 3.0})", "!1 Originator category must be a whole number from 0 to 8"},
      {R"({"orcat": true})", "!1 Originator category must be a whole number from 0 to 8"},
      {R"({"orcat": 9})", range},
      {R"({"orcat": -1})", range},
      {R"({"orcat": 123456789012345678901234567890})", range},
      {R"({"test": null})", "!1 Command option test is true or false"},
      {R"({"interlock_check": 1})", "!1 Command option interlock_check is true or false"},
      {R"({"orident": 5})", "!1 Originator name must be text"},
      {R"({"orident": ")" + std::string(64, 'a') + "\"}", "0 0 0 0 " + std::string(64, 'a')},
      {R"({"orident": ")" + std::string(65, 'a') + "\"}",
       "!1 Originator name is at most 64 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] {
                const Options o = ParseOptions(J(c.options));
                return std::to_string(o.test) + " " + std::to_string(o.interlock_check) + " " +
                       std::to_string(o.synchro_check) + " " + std::to_string(o.or_cat) + " " +
                       o.or_ident;
              }),
              c.want)
        << c.options;
  }
  std::string two_byte;
  for (int i = 0; i < 33; ++i) two_byte += "\xc3\xa9";
  Options o;
  o.or_ident = two_byte;
  EXPECT_EQ(Outcome([&] { Check(o); return std::string("ok"); }),
            "!1 Originator name is at most 64 characters");

  auto request = pyjson::NewObject();
  request->Set("test", "old").Set("op", "typed_operate");
  Fields(Options{}, *request);
  EXPECT_EQ(pyjson::Compact(request),
            R"({"test":false,"op":"typed_operate","or_ident":"Trevalinor","or_cat":0,"interlock_check":false,"synchro_check":false})");
}

TEST(TypedcmdTest, WireValues) {
  const Control position = FromExtended(*J(R"({"ref": "LD/ATCC1.TapChg", "cdc": "ISC",
      "value_kind": "int", "min": 1, "max": 9, "model": 4.9, "sbo_timeout_ms": 30000})").AsObject());
  EXPECT_EQ(position.model, 4);
  EXPECT_EQ(position.sbo_ms, 30000);
  const Control setpoint = FromExtended(
      *J(R"({"ref": "LD/X.SP", "value_kind": "float", "min": 0, "max": 10.0})").AsObject());
  const Control half = FromExtended(*J(R"({"ref": "LD/X.H", "value_kind": "float", "min": 0.5,
      "max": 100000})").AsObject());
  const Control one_bound = FromExtended(*J(R"({"ref": "R", "value_kind": "int", "min": 0})").AsObject());
  const Control labels = FromExtended(
      *J(R"({"ref": "LD/E.Mode", "value_kind": "enum", "labels": {"off": 0, "on": 1}})").AsObject());
  const Control no_labels = FromExtended(*J(R"({"ref": "LD/E.Mode", "value_kind": "enum"})").AsObject());
  const Control step = FromExtended(*J(R"({"ref": "S", "value_kind": "step"})").AsObject());
  const Control standard = FromStandard(*J(R"({"ref": "LD/CSWI1.Pos", "cdc": "DPC",
      "value_kind": "float", "model": "x"})").AsObject());
  const Control odd = FromExtended(*J(R"({"ref": "LD/Z.Q", "value_kind": "?"})").AsObject());
  EXPECT_EQ(standard.value_kind, "bool");
  EXPECT_EQ(standard.model, 0);

  struct Case {
    const Control* control;
    Value value;
    Value current;
    std::string want;
  };
  const std::string whole = "!1 This command needs a whole number";
  const Case cases[] = {
      {&position, "higher", 4, "int 5"},
      {&position, "higher", 4.9, "int 5"},
      {&position, "lower", 4, "int 3"},
      {&position, "higher", nullptr, "!1 The present position is unknown; type the position to go to"},
      {&position, 2.5, nullptr, whole},
      {&position, 3.0, nullptr, "int 3"},
      {&position, "3", nullptr, whole},
      {&position, true, nullptr, whole},
      {&position, 1e300, nullptr, whole},
      {&position, 10, nullptr, "!1 The value must be between 1 and 9"},
      {&position, "higher", 9, "!1 The value must be between 1 and 9"},
      {&one_bound, -5, nullptr, "int -5"},
      {&setpoint, true, nullptr, "!1 This command needs a number"},
      {&setpoint, std::numeric_limits<double>::infinity(), nullptr, "!1 This command needs a number"},
      {&setpoint, 12, nullptr, "!1 The value must be between 0 and 10"},
      {&setpoint, 7, nullptr, "float 7.0"},
      {&half, 0.25, nullptr, "!1 The value must be between 0.5 and 100000"},
      {&labels, "on", nullptr, "enum 1"},
      {&labels, 1, nullptr, "enum 1"},
      {&labels, 1.0, nullptr, "enum 1"},
      {&labels, "maybe", nullptr, "!1 Pick one of the listed values for LD/E.Mode"},
      {&labels, 2, nullptr, "!1 Pick one of the listed values for LD/E.Mode"},
      {&no_labels, "on", nullptr, "!1 Pick one of the listed values for LD/E.Mode"},
      {&step, "higher", nullptr, "step 'higher'"},
      {&step, "Higher", nullptr, "!1 This command moves one step: send higher, lower or stop"},
      {&standard, true, nullptr, "bool True"},
      {&standard, 1, nullptr, "!1 Control value must be boolean"},
      {&odd, 1, nullptr, "!1 LD/Z.Q cannot be commanded by Trevalinor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] {
                const WireValue w = Wire(c.value, c.current, *c.control);
                return w.kind + " " + pycompat::ReprValue(w.value);
              }),
              c.want)
        << c.control->ref << " " << pyjson::Compact(c.value);
  }
}

TEST(TypedcmdTest, RepliesAndExpiry) {
  EXPECT_FALSE(typedcmd::Outcome(*J(R"({"ok": true})").AsObject()));
  for (const char* reply : {R"({"ok": false})", R"({"ok": false, "error": ""})", "{}"}) {
    const auto e = typedcmd::Outcome(*J(reply).AsObject());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), "conflict");
    EXPECT_EQ(e->message(), "The device refused the command");
  }
  EXPECT_EQ(typedcmd::Outcome(*J(R"({"ok": 1, "error": "Blocked"})").AsObject())->message(),
            "Blocked");
  EXPECT_EQ(SelectExpired(30000).message(), "Select expired after 30 s. Press Select again.");
  EXPECT_EQ(SelectExpired(2500).message(), "Select expired after 3 s. Press Select again.");
  EXPECT_EQ(SelectExpired(1).message(), "Select expired after 1 s. Press Select again.");
  EXPECT_EQ(SelectExpired(1).code(), "conflict");
  EXPECT_EQ(PlainNumber(Value(0.0)), "0");
  EXPECT_EQ(PlainNumber(Value(1e20)), "100000000000000000000");
  EXPECT_EQ(PlainNumber(Value(0.0001)), "0.0001");
}

}  // namespace
}  // namespace typedcmd
