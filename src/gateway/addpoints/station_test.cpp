// The add-points model over the IEDs of a real station file as the import makes them: their
// signals sit in a compact table that becomes a list of objects once read as a list, and then
// stays so in the project. The proposal, the smart proposal and the candidates read the table
// in place, as does the save's check: they answer as over the made lists, and leave the IED
// objects as they found them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/addpoints/index.h"
#include "gateway/addpoints/smart.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "gateway/test_station.h"
#include "scl/cache.h"

namespace gateway::addpoints {
namespace {

using gateway::testing::StationIEDs;

bool Unmade(const List& ieds) {
  for (const Value& ied : ieds) {
    const pyjson::LazyListPtr& lazy = ied.AsObject()->Find("signals")->LazyListOf();
    if (!lazy || lazy->Pending() == nullptr) return false;
  }
  return true;
}

std::string Compact(const std::vector<IEDSummary>& summary) {
  std::string out;
  for (const IEDSummary& s : summary) out += pyjson::Compact(Value(s.JSON()));
  return out;
}

TEST(AddPointsStation, ReadsTheImportedSignalsInPlace) {
  SetTypedControls([](const Object& ied) { return scl::CachedExtendedControls(ied); });
  const List ieds = StationIEDs();
  const List made = StationIEDs();
  for (const Value& ied : made) ied.AsObject()->Find("signals")->AsList();
  ASSERT_TRUE(Unmade(ieds));
  ASSERT_FALSE(Unmade(made));

  for (const char* protocol : {"iec104", "modbus"}) {
    SCOPED_TRACE(protocol);
    const Proposal plain = Propose(ieds, protocol);
    ASSERT_GT(plain.points->size(), 10u);
    EXPECT_EQ(pyjson::Compact(Value(plain.points)),
              pyjson::Compact(Value(Propose(made, protocol).points)));
    EXPECT_EQ(plain.offered, plain.points->size());

    const Value none(pyjson::NewList());
    const SmartResult replace = Smart(ieds, protocol, false, std::nullopt, none);
    const SmartResult replace_made = Smart(made, protocol, false, std::nullopt, none);
    EXPECT_EQ(pyjson::Compact(Value(replace.points)), pyjson::Compact(Value(replace_made.points)));
    EXPECT_EQ(replace.notes, replace_made.notes);
    EXPECT_EQ(Compact(replace.summary), Compact(replace_made.summary));

    // Half the list is there already: the other half comes with the same names and addresses.
    const size_t half = replace.points->size() / 2;
    const Value current(pyjson::NewList(
        List(replace.points->begin(), replace.points->begin() + static_cast<long>(half))));
    const SmartResult added = Smart(ieds, protocol, true, std::nullopt, current);
    const SmartResult added_made = Smart(made, protocol, true, std::nullopt, current);
    EXPECT_EQ(pyjson::Compact(Value(added.points)), pyjson::Compact(Value(added_made.points)));
    EXPECT_EQ(added.notes, added_made.notes);
    EXPECT_EQ(Compact(added.summary), Compact(added_made.summary));

    // The save's check, with a point of a reference the IED lacks and one of the wrong type.
    ListPtr saved = pyjson::NewList(*replace.points);
    saved->push_back(pyjson::Decode(R"({"id":"x","kind":"single","ied":"id-IED1",
        "ref":"IED1LD0/NONE1.Ind.stVal","address":60000})"));
    ObjectPtr wrong = CopyObject(*(*replace.points)[0].AsObject());
    wrong->Set("kind", "float").Set("address", 60002).Set("id", "y");
    saved->push_back(Value(wrong));
    const CheckedPoints checked = ValidatePoints(protocol, Value(saved), ieds);
    const CheckedPoints checked_made = ValidatePoints(protocol, Value(saved), made);
    EXPECT_EQ(checked.problems, checked_made.problems);
    EXPECT_EQ(checked.problems.size(), 2u);
    EXPECT_EQ(pyjson::Compact(Value(checked.points)), pyjson::Compact(Value(checked_made.points)));
  }

  const Index index(ieds), index_made(made);
  for (const char* kind : {"single", "double", "float", "integer", "command_double"}) {
    SCOPED_TRACE(kind);
    for (const char* id : {"id-IED1", "id-IED3"}) {
      const Candidates got = CandidatesOf(*index.ByID(id), kind, "", {});
      const Candidates want = CandidatesOf(*index_made.ByID(id), kind, "", {});
      ASSERT_EQ(got.list.size(), want.list.size());
      for (size_t i = 0; i < got.list.size(); ++i) {
        EXPECT_EQ(pyjson::Compact(Value(got.list[i].JSON())),
                  pyjson::Compact(Value(want.list[i].JSON())));
      }
    }
  }
  EXPECT_TRUE(Unmade(ieds));
  SetTypedControls(nullptr);
}

}  // namespace
}  // namespace gateway::addpoints
