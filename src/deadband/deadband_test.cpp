#include "deadband/deadband.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deadband/bands.h"

namespace deadband {
namespace {

// An IED with these (reference, JSON value) signals; a reference beginning with a dot belongs to
// the data object LD0/MMXU1.W, and the value "-" leaves the signal without one.
pyjson::ObjectPtr IED(const std::vector<std::pair<std::string, std::string>>& signals) {
  pyjson::ListPtr list = pyjson::NewList();
  for (const auto& [ref, value] : signals) {
    pyjson::ObjectPtr s = pyjson::NewObject();
    s->Set("ref", ref.starts_with(".") ? "LD0/MMXU1.W" + ref : ref);
    if (value != "-") s->Set("value", pyjson::Decode(value));
    list->push_back(pyjson::Value(s));
  }
  pyjson::ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", "x").Set("signals", list);
  return ied;
}

const std::vector<std::pair<std::string, std::string>> kRange = {{".rangeC.min.f", "0"},
                                                                 {".rangeC.max.f", "1000.0"}};

std::vector<std::pair<std::string, std::string>> With(
    std::vector<std::pair<std::string, std::string>> more) {
  more.insert(more.end(), kRange.begin(), kRange.end());
  return more;
}

TEST(DeadbandTable, OnePointPerMeasuredValue) {
  const std::vector<std::string> both = {"LD0/MMXU1.W.db", "LD0/MMXU1.W.zeroDb"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> signals;
    std::vector<std::string> writable;
    bool enabled;
    std::string want;
  };
  const Case cases[] = {
      {"band of one percent", With({{".mag.f", "1.5"}, {".db", "1000"}, {".zeroDb", "0"}}), both,
       true,
       R"({"enabled":true,"points":[{"ref":"LD0/MMXU1.W.mag.f","object":"LD0/MMXU1.W","db":1000,)"
       R"("zero_db":0,"db_writable":true,"zero_db_writable":true,"range_min":0.0,)"
       R"("range_max":1000.0,"band":10.0,"zero_band":0.0,"applies":true,"note":"Reported when )"
       R"(the value moves more than 10 (db 1000 = 1 % of the range 0 to 1000)."}],"applied":1,)"
       R"("without_range":0})"},
      {"whole range with a zero band, switch off, only db writable",
       With({{".mag.i", "-"}, {".db", "100000"}, {".zeroDb", "500"}}),
       {"LD0/MMXU1.W.db"},
       false,
       R"({"enabled":false,"points":[{"ref":"LD0/MMXU1.W.mag.i","object":"LD0/MMXU1.W",)"
       R"("db":100000,"zero_db":500,"db_writable":true,"zero_db_writable":false,)"
       R"("range_min":0.0,"range_max":1000.0,"band":1000.0,"zero_band":5.0,"applies":false,)"
       R"("note":"Reported when the value moves more than 1000 (db 100000 = 100 % of the range 0 )"
       R"(to 1000). Values within 5 of zero are reported as 0. This band is the whole range, so )"
       R"(the reported value (mag) almost never changes; instMag always has the live value."}],)"
       R"("applied":0,"without_range":0})"},
      {"null db and no zeroDb signal: nothing writable, nothing applied",
       With({{".cVal.mag.f", "2"}, {".db", "null"}}),
       {},
       true,
       R"({"enabled":true,"points":[{"ref":"LD0/MMXU1.W.cVal.mag.f","object":"LD0/MMXU1.W",)"
       R"("db":null,"zero_db":null,"db_writable":false,"zero_db_writable":false,)"
       R"("range_min":0.0,"range_max":1000.0,"band":0.0,"zero_band":0.0,"applies":false,)"
       R"("note":"db is 0: every change is reported."}],"applied":0,"without_range":0})"},
      {"empty range",
       {{".mag.f", "1"}, {".db", "10"}, {".rangeC.min.i", "5"}, {".rangeC.max.f", "5"}},
       both,
       true,
       R"({"enabled":true,"points":[{"ref":"LD0/MMXU1.W.mag.f","object":"LD0/MMXU1.W","db":10,)"
       R"("zero_db":null,"db_writable":true,"zero_db_writable":true,"applies":false,"note":)"
       R"("No measuring range (rangeC) in the SCD, so no deadband: every change is reported."}],)"
       R"("applied":0,"without_range":1})"},
      {"measured values without a db signal are not listed",
       {{".mag.f", "1"}, {"LD0/MMXU1.V.instCVal.mag.f", "1"}, {"LD0/MMXU1.V.cVal.db", "1"}},
       both,
       true,
       R"({"enabled":true,"points":[],"applied":0,"without_range":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pyjson::Compact(Points(*IED(c.signals), c.writable, c.enabled)), c.want);
  }
}

// The .f end of the range wins over the .i end even when it holds no number; the note's numbers
// are rounded to six digits and never written with an exponent.
TEST(DeadbandTable, RangeEndsAndNumbers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> signals;
    std::string note;  // empty: no range
  };
  const Case cases[] = {
      {{{".rangeC.min.f", "0"}, {".rangeC.max.i", "7"}, {".db", "333"}},
       "Reported when the value moves more than 0.02331 (db 333 = 0.333 % of the range 0 to 7)."},
      {{{".rangeC.min.f", "0"}, {".rangeC.max.f", "0.001"}, {".db", "10"}},
       "Reported when the value moves more than 0.0000001 (db 10 = 0.01 % of the range 0 to "
       "0.001)."},
      {{{".rangeC.min.i", "-12345678"}, {".rangeC.max.f", "true"}, {".db", "1234.56789"}},
       "Reported when the value moves more than 152416 (db 1234.57 = 1.23457 % of the range "
       "-12345700 to 1)."},
      {{{".rangeC.min.f", "\"0\""}, {".rangeC.min.i", "0"}, {".rangeC.max.f", "9"}, {".db", "1"}},
       ""},
  };
  for (const Case& c : cases) {
    auto signals = c.signals;
    signals.push_back({".mag.f", "1"});
    pyjson::ObjectPtr table = Points(*IED(signals), {}, true);
    const pyjson::Object& point = *table->Find("points")->AsList()->at(0).AsObject();
    SCOPED_TRACE(point.Find("note")->AsString());
    EXPECT_EQ(point.Has("band"), !c.note.empty());
    if (!c.note.empty()) {
      EXPECT_EQ(point.Find("note")->AsString(), c.note);
    }
  }
}

TEST(DeadbandTable, SortedByReferenceAndCounted) {
  pyjson::ObjectPtr ied = IED({{"LD0/MMXU1.B.mag.f", "1"},
                               {"LD0/MMXU1.B.db", "10"},
                               {"LD0/MMXU1.A.mag.f", "1"},
                               {"LD0/MMXU1.A.db", "10"},
                               {"LD0/MMXU1.A.rangeC.min.f", "0"},
                               {"LD0/MMXU1.A.rangeC.max.f", "1"},
                               {"LD0/MMXU1.A.mag.f", "2"},
                               {"LD0/MMXU1.A.db", "\"x\""}});
  pyjson::ObjectPtr table = Points(*ied, {}, true);
  const pyjson::List& points = *table->Find("points")->AsList();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].AsObject()->Find("ref")->AsString(), "LD0/MMXU1.A.mag.f");
  EXPECT_EQ(pyjson::Compact(*points[0].AsObject()->Find("db")), "\"x\"");  // the later signal
  EXPECT_EQ(points[1].AsObject()->Find("ref")->AsString(), "LD0/MMXU1.B.mag.f");
  EXPECT_EQ(table->Find("applied")->AsInt(), 0);  // A's db is no number, B has no range
  EXPECT_EQ(table->Find("without_range")->AsInt(), 1);
}

TEST(DeadbandRules, SuffixesAndCompanions) {
  EXPECT_EQ(SuffixOf("a.W.cVal.mag.f")->instantaneous, ".instCVal.mag.f");
  EXPECT_EQ(ObjectOf("a.W.cVal.mag.f", *SuffixOf("a.W.cVal.mag.f")), "a.W");
  EXPECT_EQ(ObjectOf("a.W.instCVal.mag.f", *SuffixOf("a.W.instCVal.mag.f")), "a.W.instCVal");
  EXPECT_EQ(SuffixOf("a.W.mag.i")->instantaneous, ".instMag.i");
  EXPECT_EQ(SuffixOf("a.W.mag"), nullptr);
}

}  // namespace
}  // namespace deadband
