#include "gateway/service/phases.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "gateway/service/test_fakes.h"

namespace gateway::service {
namespace {

using testing::Obj;

TEST(GatewayPhases, PhaseOf) {
  struct Case {
    const char* protocol;
    const char* wire;  // null: no wire object
    const char* phase;
    bool problem;
  };
  const Case cases[] = {
      {"iec104", nullptr, "execute", false},
      {"dnp3", R"({"function":"select"})", "select", false},
      {"dnp3", R"({"function":"direct_no_ack"})", "execute", false},
      {"dnp3", R"({})", "", true},
      {"dnp3", R"({"function":"pulse"})", "", true},
      {"iec104", R"({"cot":6,"select":true})", "select", false},
      {"iec104", R"({"cot":6,"select":0})", "execute", false},
      {"iec104", R"({"cot":8,"select":true})", "cancel", false},
      {"iec104", R"({"cot":7})", "", true},
      {"iec104", R"({"cot":6.0})", "", true},
      {"modbus", R"({"function":16})", "execute", false},
  };
  for (const auto& c : cases) {
    auto wire = c.wire ? Obj(c.wire) : nullptr;
    Phase p = PhaseOf(c.protocol, wire.get());
    EXPECT_EQ(p.phase, c.phase) << c.protocol << " " << (c.wire ? c.wire : "-");
    EXPECT_EQ(!p.problem.empty(), c.problem) << c.protocol << " " << (c.wire ? c.wire : "-");
  }
  EXPECT_EQ(PhaseOf("iec104", Obj(R"({"cot":10})").get()).problem,
            "the cause of transmission must be 6 (activation) or 8 (deactivation)");
}

TEST(GatewayPhases, CommandValueAndStep) {
  struct Case {
    const char* kind;
    Value value;
    const char* cdc;
    double scale;
    const char* want;  // compact value, "-" for none
    const char* text;
  };
  const Case cases[] = {
      {"command_step", int64_t{1}, "", 1, R"("lower")", "lower"},
      {"command_step", int64_t{2}, "", 1, R"("higher")", "raise"},
      {"command_step", true, "", 1, R"("higher")", "raise"},
      {"command_step", int64_t{0}, "", 1, "-", "invalid step"},
      {"command_step", int64_t{3}, "", 1, "-", "invalid step"},
      {"command_step", 2.0, "", 1, "-", "invalid step"},
      {"command_setpoint", 12.5, "APC", 0.1, "125.0", "set point 12.5"},
      {"command_setpoint", 12.5, "INC", 0.1, "125", "set point 12.5"},
      {"command_setpoint", 2.5, "INC", 1, "3", "set point 2.5"},
      {"command_setpoint", -2.5, "INC", 0, "-3", "set point -2.5"},
      {"command_setpoint", int64_t{3000000000}, "INC", 1, "-", "set point 3e+09"},
      {"command_setpoint", true, "", 1, "-", "invalid set point"},
      {"command_setpoint", "5", "", 1, "-", "invalid set point"},
      {"command_single", "0", "", 1, "true", "ON / close"},
      {"command_double", 0.0, "", 1, "false", "OFF / open"},
  };
  for (const auto& c : cases) {
    auto r = CommandValue(c.kind, c.value, c.cdc, c.scale);
    EXPECT_EQ(r.value ? pyjson::Compact(*r.value) : "-", c.want)
        << c.kind << pyjson::Compact(c.value);
    EXPECT_EQ(r.text, c.text) << c.kind << pyjson::Compact(c.value);
    EXPECT_EQ(r.problem.empty(), r.value.has_value());
  }
  EXPECT_EQ(CommandValue("command_setpoint", int64_t{3000000000}, "INC", 1).problem,
            "the set point is outside the whole-number range of the INC control");
  EXPECT_EQ(StepOf("higher"), "higher");
  EXPECT_EQ(StepOf("up"), "");
}

TEST(GatewayPhases, CommandInputAndFallback) {
  EXPECT_TRUE(CommandInput("command_single", false));
  EXPECT_FALSE(CommandInput("command_single", int64_t{1}));
  EXPECT_TRUE(CommandInput("command_step", "lower"));
  EXPECT_FALSE(CommandInput("command_step", "up"));
  EXPECT_TRUE(CommandInput("command_setpoint", int64_t{5}));
  EXPECT_FALSE(CommandInput("command_setpoint", std::nan("")));
  EXPECT_FALSE(CommandInput("command_setpoint", "5"));

  apperr::Error na = apperr::Coded("not_available", "no");
  apperr::Error wrapped =
      apperr::Error(apperr::Kind::kUnavailable, "outer").WithCause(std::make_exception_ptr(na));
  EXPECT_TRUE(SelectFallback("command_double", na));
  EXPECT_TRUE(SelectFallback("command_single", wrapped));
  EXPECT_FALSE(SelectFallback("command_step", na));
  EXPECT_FALSE(SelectFallback("command_single", apperr::Coded("other", "no")));
}

TEST(GatewayPhases, SelectionsExpire) {
  base::FakeClock clock;
  Selections s(clock);
  s.Put("a", 0);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(s.Has("a"));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(s.Has("a"));
  EXPECT_FALSE(s.Take("a"));
  s.Put("b", 10'000);
  EXPECT_TRUE(s.Take("b"));
  EXPECT_FALSE(s.Has("b"));
}

}  // namespace
}  // namespace gateway::service
