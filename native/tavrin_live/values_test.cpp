// The JSON form of MMS values, leaf by leaf and flattened by path.
#include "tavrin_live/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin_live {
namespace {

using mms::TypeSpec;
using mms::Value;
using nlohmann::json;

TEST(LiveValues, LeavesByType) {
  Value quality = Value::BitString(13);
  quality.SetBit(0, true);
  Value wide = Value::BitString(40);
  wide.SetBit(39, true);
  // 1 s and half a second as a 24-bit fraction (8388608 / 16777 = 500 whole).
  const Value utc = Value::UtcTimeRaw({0, 0, 0, 1, 0x80, 0, 0, 0x0A});
  struct Case {
    const char* what;
    Value value;
    std::string json_text;
  };
  const Case cases[] = {
      {"boolean", Value::Boolean(true), "true"},
      {"13-bit quality, first bit", quality, R"({"be":4096,"bits":13,"le":1})"},
      {"bits past 32 wrap", wide, R"({"be":1,"bits":40,"le":128})"},
      {"integer -1", Value::Integer(-1, 8), "-1"},
      {"unsigned 255", Value::Unsigned(255, 8), "255"},
      {"unsigned keeps 32 bits", Value::Unsigned(0x1'0000'0005ULL, 64), "5"},
      {"float widened", Value::Float(1.5f), "1.5"},
      {"double", Value::Double(-2.25), "-2.25"},
      {"NaN", Value::Float(std::numeric_limits<float>::quiet_NaN()), "null"},
      {"infinity", Value::Double(std::numeric_limits<double>::infinity()), "null"},
      {"octets", Value::OctetString({0x0A, 0xFF}), R"({"octets":"0aff"})"},
      {"no octets", Value::OctetString({}), R"({"octets":""})"},
      {"visible string", Value::VisibleString("Pos"), R"("Pos")"},
      {"MMS string", Value::MmsString("Schütz"), R"("Schütz")"},
      {"binary time with date", Value::BinaryTime(true, 1000, 1), "441849601000"},
      {"binary time of the day", Value::BinaryTime(false, 1000), "1000"},
      {"UTC time and fraction", utc, "1500"},
      {"access error", Value::AccessError(mms::DataAccessError::kObjectNonExistent),
       R"({"access_error":10})"},
      {"generalized time", Value::GeneralizedTime(0), R"({"unsupported_mms_type":9})"},
      {"BCD", Value::Bcd(12), R"({"unsupported_mms_type":11})"},
      {"object identifier", Value::Oid({1, 0, 9506}), R"({"unsupported_mms_type":12})"},
      {"structure as a leaf", Value::Structure({}), R"({"unsupported_mms_type":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueToJson(c.value).dump(), c.json_text) << c.what;
  }
}

TEST(LiveValues, FlattenNamesPartsByTypeOrPosition) {
  // TotW {mag {f}, q, t} and an array of two.
  const Value tot_w = Value::Structure(
      {Value::Structure({Value::Float(2.5f)}), Value::BitString(13), Value::UtcTime(1000)});
  const TypeSpec spec = TypeSpec::Structure(
      {TypeSpec::Structure({TypeSpec::Basic(mms::Type::kFloat, 32, "f")}, "mag"),
       TypeSpec::Basic(mms::Type::kBitString, 13, "q"), TypeSpec::Basic(mms::Type::kUtcTime)});
  json by_position = json::object();
  FlattenValue(tot_w, nullptr, "LD0/MMXU1.TotW", by_position);
  EXPECT_EQ(by_position, json::parse(R"({"LD0/MMXU1.TotW#0#0": 2.5,
      "LD0/MMXU1.TotW#1": {"be": 0, "bits": 13, "le": 0}, "LD0/MMXU1.TotW#2": 1000})"));
  json by_name = json::object();
  FlattenValue(tot_w, &spec, "LD0/MMXU1.TotW", by_name);
  // A component without a name keeps its position.
  EXPECT_EQ(by_name, json::parse(R"({"LD0/MMXU1.TotW.mag.f": 2.5,
      "LD0/MMXU1.TotW.q": {"be": 0, "bits": 13, "le": 0}, "LD0/MMXU1.TotW#2": 1000})"));

  const Value array = Value::Array({Value::Integer(1), Value::Structure({Value::Integer(2)})});
  const TypeSpec array_spec =
      TypeSpec::Array(2, TypeSpec::Structure({TypeSpec::Basic(mms::Type::kInteger, 32, "x")}));
  json arrays = json::object();
  FlattenValue(array, &array_spec, "A", arrays);
  EXPECT_EQ(arrays, json::parse(R"j({"A(0)": 1, "A(1).x": 2})j"));

  json empty = json::object();
  FlattenValue(Value::Structure({}), nullptr, "E", empty);
  EXPECT_EQ(empty, json::object());
}

// A value past a limit is refused (false), never passed off as a smaller one; one just within
// is flattened whole. Every depth the decoder lets through is within.
TEST(LiveValues, FlattenRefusesWhatPassesItsLimits) {
  ASSERT_GE(kFlattenMaxDepth, mms::kMaxNesting);
  Value deep = Value::Integer(7);
  for (int i = 0; i <= kFlattenMaxDepth; ++i) deep = Value::Structure({deep});
  json target = json::object();
  EXPECT_FALSE(FlattenValue(deep, nullptr, "D", target)) << "the leaf lies one level past";
  EXPECT_EQ(target, json::object());
  EXPECT_TRUE(FlattenValue(deep.element(0), nullptr, "D", target));
  EXPECT_EQ(target.size(), 1u);
  ReplyBudget budget;
  EXPECT_EQ(FlattenWithin(deep, nullptr, "D", budget), std::nullopt);
  EXPECT_EQ(budget.left, kReplyBudget);

  struct Row {
    size_t count;
    bool whole;
  };
  for (const Row& row : {Row{kFlattenMaxEntries, true}, Row{kFlattenMaxEntries + 1, false}}) {
    SCOPED_TRACE(row.count);
    std::vector<Value> many(row.count, Value::Boolean(false));
    json full = json::object();
    EXPECT_EQ(FlattenValue(Value::Array(std::move(many)), nullptr, "M", full), row.whole);
    EXPECT_EQ(full.size(), kFlattenMaxEntries);
  }
}

}  // namespace
}  // namespace tavrin_live
