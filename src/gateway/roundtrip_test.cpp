// A point list of a real station file through the whole exchange: propose from its IEDs, add
// own points, validate, export as CSV, import, validate again: the same list comes back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/pointcsv.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "gateway/test_station.h"

namespace gateway {
namespace {

using gateway::testing::StationIEDs;

void RoundTrip(std::string_view protocol, const List& ieds) {
  Proposal proposal = Propose(ieds, protocol);
  ASSERT_GT(proposal.points->size(), 10u);
  ListPtr list = proposal.points;
  auto own = [&](const char* kind, const char* description) {
    ObjectPtr p = NewOwnPoint(protocol, kind, Value(list));
    p->Set("description", description);
    list->emplace_back(p);
    return p;
  };
  own("command_setpoint", "Set point, \"limit\"")->Set("value", 12.5).Set("format", "float");
  if (protocol != "modbus") own("command_step", "Tap\nchanger")->Set("value", "higher");
  own("float", "Big scale")->Set("scale", 1234567.0).Set("value", -3.25);
  ObjectPtr status = own("double", "Spare status");
  own("command_double", "Spare command")->Set("target", status->Find("id")->AsString());

  const CheckedPoints first = ValidatePoints(protocol, Value(list), ieds);
  ASSERT_EQ(first.problems, std::vector<std::string>{});
  ASSERT_EQ(first.points->size(), list->size());

  const std::string csv = ExportCSV(*first.points, ieds);
  const ImportedPoints imported = ImportCSV(csv, ieds);
  ASSERT_EQ(imported.problems, std::vector<std::string>{});
  const CheckedPoints second = ValidatePoints(protocol, Value(imported.points), ieds);
  ASSERT_EQ(second.problems, std::vector<std::string>{});

  // The export sorts by kind and address; compare the lists in that order.
  auto sorted = [](const List& points) {
    std::vector<std::string> out;
    for (const Value& p : points) out.push_back(pyjson::Compact(p));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted(*second.points), sorted(*first.points));
}

TEST(PointListRoundTrip, StationFile) {
  const List ieds = StationIEDs();
  ASSERT_EQ(ieds.size(), 2u);
  for (const char* protocol : {"iec104", "modbus", "dnp3"}) {
    SCOPED_TRACE(protocol);
    RoundTrip(protocol, ieds);
  }
}

}  // namespace
}  // namespace gateway
