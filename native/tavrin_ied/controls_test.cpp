/*
 * Pins the results of the helpers that judge and describe control actions, calling them directly
 * without a server. One table drives CheckTypedValue through accepted and refused values of each
 * kind; two smaller tests cover the originator text and the names of the selection reasons. The
 * builders at the top make the MMS values and rules that the table rows combine.
 */
#include "tavrin_ied/controls.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tavrin_ied {
namespace {

using nlohmann::json;

// A two-bit step command. The table expects 0 for stop, 1 for lower, 2 for higher and a refusal
// for 3.
mms::Value Tcmd(uint32_t code) {
  mms::Value v = mms::Value::BitString(2);
  v.SetBitsBe(code);
  return v;
}

// The float sits behind an integer member, so a check that looked at the first member alone would
// miss it.
mms::Value Analogue(float f) {
  return mms::Value::Structure({mms::Value::Integer(0, 32), mms::Value::Float(f)});
}

TypedRule Rule(ValueKind kind) {
  TypedRule rule;
  rule.kind = kind;
  return rule;
}

// Both limits belong to the range: with 0 to 10 the table accepts 10 and refuses 11.
TypedRule Ranged(ValueKind kind, double min, double max) {
  TypedRule rule = Rule(kind);
  rule.range_on = true;
  rule.min = min;
  rule.max = max;
  return rule;
}

TEST(TypedValueCheckTest, Table) {
  TypedRule labelled = Rule(ValueKind::kEnum);
  labelled.labels = {1, 2};
  // From a status of 5, one lower command must reach 5 - 2.5 = 2.5.
  TypedRule coarse = Rule(ValueKind::kStep);
  coarse.step = 2.5;
  struct Case {
    const char* name;
    TypedRule rule;
    std::optional<mms::Value> value;
    double current;
    int cause;  // 0: accepted
    const char* action;
    double status;
    json wire;
  };
  // A step that leaves the range is refused with cause 7 (5 + 1 = 6 against a maximum of 5), while
  // a set value outside its range gets 26, the same cause as a wrong type.
  const Case cases[] = {
      {"no value", Rule(ValueKind::kInt), std::nullopt, 0, 26, "", 0, nullptr},
      {"step higher", Rule(ValueKind::kStep), Tcmd(2), 5, 0, "higher", 6, "higher"},
      {"step lower", coarse, Tcmd(1), 5, 0, "lower", 2.5, "lower"},
      {"step stop keeps the status", Rule(ValueKind::kStep), Tcmd(0), 5, 0, "stop", 5, "stop"},
      {"step reserved", Rule(ValueKind::kStep), Tcmd(3), 5, 26, "", 0, nullptr},
      {"step beyond max", Ranged(ValueKind::kStep, 0, 5), Tcmd(2), 5, 7, "", 0, nullptr},
      {"step below min", Ranged(ValueKind::kStep, 0, 5), Tcmd(1), 0, 7, "", 0, nullptr},
      {"step to the limit", Ranged(ValueKind::kStep, 0, 5), Tcmd(2), 4, 0, "higher", 5, "higher"},
      {"step takes only a step command", Rule(ValueKind::kStep), mms::Value::Integer(1, 8), 0, 26,
       "", 0, nullptr},
      {"int", Rule(ValueKind::kInt), mms::Value::Integer(-7, 32), 0, 0, "set", -7, -7},
      {"int refuses a float", Rule(ValueKind::kInt), mms::Value::Float(1), 0, 26, "", 0, nullptr},
      {"int refuses unsigned", Rule(ValueKind::kInt), mms::Value::Unsigned(1, 8), 0, 26, "", 0,
       nullptr},
      {"int in range", Ranged(ValueKind::kInt, 0, 10), mms::Value::Integer(10, 32), 0, 0, "set", 10,
       10},
      {"int beyond range", Ranged(ValueKind::kInt, 0, 10), mms::Value::Integer(11, 32), 0, 26, "",
       0, nullptr},
      {"float refuses an integer", Rule(ValueKind::kFloat), mms::Value::Integer(1, 32), 0, 26, "",
       0, nullptr},
      {"float at max", Ranged(ValueKind::kFloat, 0, 10), mms::Value::Float(10), 0, 0, "set", 10,
       10.0},
      {"float beyond max", Ranged(ValueKind::kFloat, 0, 10), mms::Value::Float(10.5), 0, 26, "", 0,
       nullptr},
      {"float not finite", Rule(ValueKind::kFloat),
       mms::Value::Double(std::numeric_limits<double>::infinity()), 0, 26, "", 0, nullptr},
      {"analogue value takes its f", Rule(ValueKind::kFloat), Analogue(2.5f), 0, 0, "set", 2.5,
       2.5},
      {"structure without a float", Rule(ValueKind::kFloat),
       mms::Value::Structure({mms::Value::Integer(1, 32)}), 0, 26, "", 0, nullptr},
      {"enum without labels", Rule(ValueKind::kEnum), mms::Value::Integer(1, 8), 0, 26, "", 0,
       nullptr},
      {"enum label", labelled, mms::Value::Integer(2, 8), 0, 0, "set", 2, 2},
      {"enum unknown label", labelled, mms::Value::Integer(3, 8), 0, 26, "", 0, nullptr},
      {"a text", Rule(ValueKind::kInt), mms::Value::VisibleString("1"), 0, 26, "", 0, nullptr},
  };
  for (const Case& c : cases) {
    // An empty optional becomes nullptr, which tells CheckTypedValue that there is no value.
    const ValueCheck check = CheckTypedValue(c.rule, c.value ? &*c.value : nullptr, c.current);
    EXPECT_EQ(check.accepted, c.cause == 0) << c.name;
    EXPECT_EQ(check.add_cause, c.cause) << c.name;
    // The action, status and wire columns of a refused row are never compared.
    if (!check.accepted) continue;
    EXPECT_EQ(check.action, c.action) << c.name;
    EXPECT_EQ(check.new_status, c.status) << c.name;
    EXPECT_EQ(check.wire, c.wire) << c.name;
    // The JSON library treats 10 and 10.0 as equal, so the kind of number needs a check of its
    // own.
    EXPECT_EQ(check.wire.is_number_float(), c.wire.is_number_float()) << c.name;
  }
}

// One octet outside printable ASCII turns the whole text to hex: 01 41 gives 0141, although 41
// alone is a letter. Space and tilde are the two ends of the printable range, and 7f lies just
// past it.
TEST(OriginatorTest, IdentText) {
  EXPECT_EQ(OriginatorIdentText({0x41, 0x42}), "AB");
  EXPECT_EQ(OriginatorIdentText({0x01, 0x41}), "0141");
  EXPECT_EQ(OriginatorIdentText({0x7f, 0xff}), "7fff");
  EXPECT_EQ(OriginatorIdentText({' ', '~'}), " ~");
  EXPECT_EQ(OriginatorIdentText({}), "");
}

TEST(SelectionStateTest, ReasonCodes) {
  const char* const expected[] = {"selected", "canceled",     "timed_out", "operated",
                                  "failed",   "disconnected", "unknown"};
  // The index is the reason code; 6 is the first code past the six named ones and, like -1 below,
  // must yield "unknown".
  for (int reason = 0; reason <= 6; ++reason) {
    EXPECT_STREQ(SelectionState(reason), expected[reason]) << reason;
  }
  EXPECT_STREQ(SelectionState(-1), "unknown");
}

}  // namespace
}  // namespace tavrin_ied
