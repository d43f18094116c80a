#include "project/contract/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "pyjson/value.h"

namespace project::contract {
namespace {

using pyjson::Decode;

struct Outcome {
  bool ok;
  std::string text;  // the normalised value as JSON, or "type: msg" of the one detail
};

Outcome Check(const Validator& rule, const Value& v) {
  Collector c;
  Value out;
  bool ok = rule(c, Loc(), v, out);
  if (ok) {
    EXPECT_TRUE(c.empty());
    return {true, pyjson::Compact(out)};
  }
  EXPECT_EQ(c.details()->size(), 1u);
  const auto& d = *c.details()->at(0).AsObject();
  return {false, d.Find("type")->AsString() + ": " + d.Find("msg")->AsString()};
}

struct Case {
  const char* input;  // JSON
  bool ok;
  const char* want;
};

void RunTable(const Validator& rule, std::initializer_list<Case> cases) {
  for (const Case& tc : cases) {
    Outcome got = Check(rule, Decode(tc.input));
    EXPECT_EQ(got.ok, tc.ok) << tc.input;
    EXPECT_EQ(got.text, tc.want) << tc.input;
  }
}

TEST(IntegerRule, TextsFloatsAndRanges) {
  RunTable(
      Integer(),
      {
          {R"(" 42 ")", true, "42"},
          {R"("4_2")", true, "42"},
          {R"("42.000")", true, "42"},
          {R"("+12")", true, "12"},
          {R"("-007")", true, "-7"},
          {R"("42.")", false,
           "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
          {R"("4.2")", false,
           "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
          {R"("1e3")", false,
           "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
          {R"("1__0")", false,
           "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
          {R"("_1")", false,
           "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
          {R"("0x1F")", false,
           "int_parsing: Input should be a valid integer, unable to parse string as an integer"},
          {"42.5", false,
           "int_from_float: Input should be a valid integer, got a number with a fractional part"},
          {"true", true, "1"},
          {"12.0", true, "12"},
          {"1e19", false,
           "int_parsing_size: Unable to parse input string as an integer, exceeded maximum size"},
          {"-9223372036854775808.0", false,
           "int_parsing_size: Unable to parse input string as an integer, exceeded maximum size"},
          {"null", false, "int_type: Input should be a valid integer"},
          {"[]", false, "int_type: Input should be a valid integer"},
          {"123456789012345678901234567890", true, "123456789012345678901234567890"},
          {R"("123456789012345678901234567890")", true, "123456789012345678901234567890"},
      });
  EXPECT_EQ(Check(Integer(), Value(std::string(4301, '1'))).text,
            "int_parsing_size: Unable to parse input string as an integer, exceeded maximum size");
  EXPECT_TRUE(Check(Integer(), Value(std::string(4300, '1'))).ok);
  RunTable(
      Integer(std::pair<int64_t, int64_t>{100, 60000}),
      {
          {"99", false, "greater_than_equal: Input should be greater than or equal to 100"},
          {"60001", false, "less_than_equal: Input should be less than or equal to 60000"},
          {R"("60001")", false, "less_than_equal: Input should be less than or equal to 60000"},
          {"100", true, "100"},
      });
  RunTable(Integer(std::pair<int64_t, int64_t>{-64, 64}),
           {
               {"-65", false, "greater_than_equal: Input should be greater than or equal to -64"},
               {"99999999999999999999999", false,
                "less_than_equal: Input should be less than or equal to 64"},
           });
}

TEST(BoundedRule, TextsAndLimits) {
  RunTable(
      Bounded(1000000),
      {
          {R"("1e3")", true, "1000.0"},
          {R"(" 2.5 ")", true, "2.5"},
          {R"("1_0.5")", true, "10.5"},
          {R"(" 1_0")", false,
           "float_parsing: Input should be a valid number, unable to parse string as a number"},
          {R"("1.2.3")", false,
           "float_parsing: Input should be a valid number, unable to parse string as a number"},
          {R"(".")", false,
           "float_parsing: Input should be a valid number, unable to parse string as a number"},
          {R"("e5")", false,
           "float_parsing: Input should be a valid number, unable to parse string as a number"},
          {R"("0x10")", false,
           "float_parsing: Input should be a valid number, unable to parse string as a number"},
          {R"(".5")", true, "0.5"},
          {R"("1.")", true, "1.0"},
          {R"("inf")", false, "finite_number: Input should be a finite number"},
          {R"("-Infinity")", false, "finite_number: Input should be a finite number"},
          {R"("nan")", false, "finite_number: Input should be a finite number"},
          {R"("1e400")", false, "finite_number: Input should be a finite number"},
          {"7", true, "7.0"},
          {"false", true, "0.0"},
          {"null", false, "float_type: Input should be a valid number"},
          {"{}", false, "float_type: Input should be a valid number"},
      });
  EXPECT_EQ(
      Check(Bounded(1000000), Value::FromBigInt(pyjson::BigInt("1" + std::string(400, '0')))).text,
      "float_type: Input should be a valid number");
  RunTable(Bounded(50),
           {
               {"-50", true, "-50.0"},
               {"50", true, "50.0"},
               {"50.5", false, "less_than_equal: Input should be less than or equal to 50"},
               {"-51", false, "greater_than_equal: Input should be greater than or equal to -50"},
           });
  RunTable(Bounded(1000000000),
           {
               {"1000000000.5", false,
                "less_than_equal: Input should be less than or equal to 1000000000"},
           });
}

TEST(BooleanRule, WordsAndNumbers) {
  RunTable(
      Boolean(),
      {
          {R"("Yes")", true, "true"},
          {R"("OFF")", true, "false"},
          {R"("0")", true, "false"},
          {R"(" yes")", false,
           "bool_parsing: Input should be a valid boolean, unable to interpret input"},
          {R"("2")", false,
           "bool_parsing: Input should be a valid boolean, unable to interpret input"},
          {"2", false, "bool_parsing: Input should be a valid boolean, unable to interpret input"},
          {"99999999999999999999", false, "bool_type: Input should be a valid boolean"},
          {"1.0", true, "true"},
          {"0.5", false, "bool_type: Input should be a valid boolean"},
          {"null", false, "bool_type: Input should be a valid boolean"},
          {"1", true, "true"},
      });
}

TEST(TextRule, LengthsAndPatterns) {
  RunTable(Text(1, 12),
           {
               {R"("")", false, "string_too_short: String should have at least 1 character"},
               {R"("abcdefghijklm")", false,
                "string_too_long: String should have at most 12 characters"},
               {R"("äöüäöüäöüäöü")", true,
                R"("\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc")"},
               {"5", false, "string_type: Input should be a valid string"},
               {"null", false, "string_type: Input should be a valid string"},
           });
  RunTable(Text(2, 0),
           {{R"("a")", false, "string_too_short: String should have at least 2 characters"}});
  Validator id = Text(0, 0, "^[A-Za-z0-9_-]{1,64}$");
  RunTable(id, {
                   {R"("node_1-a")", true, R"("node_1-a")"},
                   {R"("node\n")", false,
                    "string_pattern_mismatch: String should match pattern '^[A-Za-z0-9_-]{1,64}$'"},
                   {R"("a b")", false,
                    "string_pattern_mismatch: String should match pattern '^[A-Za-z0-9_-]{1,64}$'"},
               });
}

TEST(LiteralRules, MessagesAndKinds) {
  RunTable(Literal({"a", "b", "c"}),
           {
               {R"("b")", true, R"("b")"},
               {R"("B")", false, "literal_error: Input should be 'a', 'b' or 'c'"},
               {"null", false, "literal_error: Input should be 'a', 'b' or 'c'"},
           });
  RunTable(Literal({"equipment"}),
           {{R"("wire")", false, "literal_error: Input should be 'equipment'"}});
  const std::string kinds =
      "literal_error: Input should be 'CB', 'DS', 'ES', 'CT', 'VT', 'SOURCE', 'RELAY', "
      "'TRIP_RELAY', 'PUSH_BUTTON', 'JUNCTION', 'INFEED' or 'MEASUREMENT_LIST'";
  RunTable(KindChoice(), {
                             {R"("IED")", true, R"("IED")"},
                             {R"("TAP_TRANSFORMER")", true, R"("TAP_TRANSFORMER")"},
                             {R"("CB")", true, R"("CB")"},
                             {R"("ied")", false, kinds.c_str()},
                             {R"("BREAKER")", false, kinds.c_str()},
                         });
}

TEST(HealthyRule, BooleansAndNumbers) {
  RunTable(HealthyValue(),
           {
               {"true", true, "true"},
               {"0.5", true, "0.5"},
               {"3", true, "3"},
               {"1000000001", false,
                "less_than_equal: Input should be less than or equal to 1000000000"},
               {"-1000000001", false,
                "greater_than_equal: Input should be greater than or equal to -1000000000"},
               {"-1e10", false,
                "greater_than_equal: Input should be greater than or equal to -1000000000"},
               {R"("ok")", false, "healthy_type: Input should be true, false or a number"},
           });
}

TEST(ModelRule, OrderOfDetailsAndKeys) {
  Validator m = Model("Thing", true,
                      {{"a", Integer(), true, {}},
                       {"b", Text(0, 0), false, Defaulted(Value("x"))},
                       {"c", ListOf(2, Integer()), false, Defaulted(Value(pyjson::NewList()))}});
  Collector c;
  Value out;
  ASSERT_FALSE(m(c, Loc(), Decode(R"({"zz": 1, "b": "y", "yy": 2})"), out));
  EXPECT_EQ(
      pyjson::Compact(Value(c.details())),
      R"([{"type":"missing","loc":["a"],"msg":"Field required","url":"https://docs.trevalinor.app/errors/missing"},)"
      R"({"type":"extra_forbidden","loc":["zz"],"msg":"Extra inputs are not permitted","url":"https://docs.trevalinor.app/errors/extra_forbidden"},)"
      R"({"type":"extra_forbidden","loc":["yy"],"msg":"Extra inputs are not permitted","url":"https://docs.trevalinor.app/errors/extra_forbidden"}])");
  EXPECT_EQ(Check(m, Decode(R"({"c": [], "a": "3"})")).text, R"({"a":3,"b":"x","c":[]})");
  EXPECT_EQ(Check(m, Decode("[]")).text,
            "model_type: Input should be a valid dictionary or instance of Thing");
  // A fresh default list on each call.
  Value a = Decode(R"({"a": 1})");
  Value out1, out2;
  Collector c2;
  ASSERT_TRUE(m(c2, Loc(), a, out1));
  ASSERT_TRUE(m(c2, Loc(), a, out2));
  EXPECT_NE(out1.AsObject()->Find("c")->AsList(), out2.AsObject()->Find("c")->AsList());
}

TEST(ListRule, TooLongChecksNoItem) {
  Validator l = ListOf(50, Integer());
  pyjson::List items(51, Value("junk"));
  Outcome got = Check(l, Value(pyjson::NewList(items)));
  EXPECT_EQ(got.text, "too_long: List should have at most 50 items after validation, not 51");
  EXPECT_EQ(Check(l, Decode("{}")).text, "list_type: Input should be a valid list");
  Collector c;
  Value out;
  Loc root;
  Loc at = root.With(std::string_view("edges"));
  EXPECT_FALSE(l(c, at, Decode(R"([1, "x", 2, null])"), out));
  ASSERT_EQ(c.details()->size(), 2u);
  EXPECT_EQ(pyjson::Compact(*c.details()->at(0).AsObject()->Find("loc")), R"(["edges",1])");
  EXPECT_EQ(pyjson::Compact(*c.details()->at(1).AsObject()->Find("loc")), R"(["edges",3])");
}

TEST(StateMappingRule, TagsAndVariants) {
  Validator signal = Model("SignalBinding", true, {{"ied_id", Text(0, 0), true, {}}});
  Validator rule = StateMapping(signal);
  RunTable(rule, {
                     {R"({"mode": 5})", false,
                      "union_tag_invalid: Input tag '5' found using 'mode' does not match any of "
                      "the expected tags: 'direct', 'single_to_dbpos', 'contacts_to_dbpos'"},
                     {R"({"mode": "x"})", false,
                      "union_tag_invalid: Input tag 'x' found using 'mode' does not match any of "
                      "the expected tags: 'direct', 'single_to_dbpos', 'contacts_to_dbpos'"},
                     {R"({})", false,
                      "union_tag_not_found: Unable to extract tag using discriminator 'mode'"},
                     {"[]", false,
                      "model_attributes_type: Input should be a valid dictionary or object to "
                      "extract fields from"},
                     {R"({"source": {"ied_id": "a"}, "mode": "direct"})", true,
                      R"({"mode":"direct","source":{"ied_id":"a"}})"},
                 });
  Collector c;
  Value out;
  EXPECT_FALSE(rule(c, Loc(), Decode(R"({"mode": "direct", "open": 1})"), out));
  ASSERT_EQ(c.details()->size(), 2u);
  EXPECT_EQ(pyjson::Compact(*c.details()->at(0).AsObject()->Find("loc")), R"(["direct","source"])");
  EXPECT_EQ(pyjson::Compact(*c.details()->at(1).AsObject()->Find("loc")), R"(["direct","open"])");
  EXPECT_EQ(c.details()->at(1).AsObject()->Find("type")->AsString(), "extra_forbidden");
}

}  // namespace
}  // namespace project::contract
