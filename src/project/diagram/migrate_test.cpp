#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "project/diagram/diagram.h"
#include "project/test_util.h"

namespace project {
namespace {

using pyjson::Compact;
using pyjson::Decode;

const List& IEDs() {
  static const ListPtr ieds = Decode(R"([{"id": "i1", "name": "Bay1",
      "signals": [{"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN"},
                  {"ref": "LD0/XSWI1.Pos.stVal", "kind": "Dbpos"},
                  {"ref": "LD0/GGIO1.Cnt.stVal", "kind": "INT32"},
                  {"ref": "LD0/MMXU1.A.phsA", "kind": "FLOAT32"}],
      "controls": [{"ref": "LD0/CSWI1.Pos", "cdc": "SPC"}, {"ref": "LD0/CSWI1.Pos", "cdc": "DPC"},
                   {"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC"}]}])")
                                  .AsList();
  return *ieds;
}

Value Fixture(const std::string& name) {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/src/project/diagram/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Decode(text.str());
}

// Each band of stored formats runs its own steps: the fixtures hold the stored diagram, the
// migrated one and the notes for the upgrade notice.
TEST(MigrateDiagram, FormatBands) {
  for (const char* file :
       {"migrate_format_12_15.json", "migrate_format_10_11.json", "migrate_format_9.json",
        "migrate_format_7_8.json", "migrate_format_4_6.json", "migrate_format_1_3.json"}) {
    const Value cases = Fixture(file);
    for (const Value& c : *cases.AsList()) {
      const Object& o = *c.AsObject();
      const Value& stored = *o.Find("stored");
      const std::string stored_text = Compact(stored);
      const int64_t format = o.Find("format")->AsInt();
      MigratedDiagram m = MigrateDiagram(stored, IEDs(), format);
      SCOPED_TRACE(std::string(file) + " format " + std::to_string(format));
      const Value* want = o.Find("migrated");
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(Compact(m.diagram), Compact(*want));
      auto notes = pyjson::NewList();
      for (const std::string& n : m.notes) notes->push_back(Value(n));
      EXPECT_EQ(Compact(Value(notes)), Compact(*o.Find("notes")));
      EXPECT_EQ(Compact(stored), stored_text);
    }
  }
}

TEST(MigrateDiagram, StoredShapesThatFail) {
  struct Case {
    const char* diagram;
    int64_t format;
    const char* want;
  } cases[] = {
      {R"({"nodes": 5})", 15, "pyval: 'int' object is not iterable"},
      {R"([])", 15, "pyval: 'list' object has no attribute 'get'"},
      {R"({"nodes": "ab"})", 15, "pyval: 'str' object has no attribute 'get'"},
      {R"({"nodes": [{"data": 1}]})", 15, "pyval: 'int' object has no attribute 'get'"},
      {R"({"nodes": [{"data": {"control_binding": [1]}}]})", 15,
       "pyval: pop expected at most 1 argument, got 2"},
      {R"({"nodes": [{"data": {"control_binding": "x"}}]})", 15,
       "pyval: 'str' object has no attribute 'pop'"},
      {R"({"nodes": [{"id": [1], "data": {"kind": "LOAD"}}]})", 11,
       "pyval: unhashable type: 'list'"},
      {R"({"nodes": [{"id": "a", "data": {"kind": {"k": 1}}}]})", 11,
       "pyval: unhashable type: 'dict'"},
      {R"({"nodes": [{"id": "a", "data": {"kind": "CB"}}], "edges": [1]})", 11,
       "pyval: 'int' object has no attribute 'get'"},
      {R"({"nodes": [{"id": "a", "data": {"kind": "RELAY", "state_mapping": [1]}}]})", 8,
       "pyval: 'list' object has no attribute 'get'"},
      {R"({"nodes": [{"id": "a", "data": {"kind": "CB", "ied_id": {}, "status_ref": "x"}}]})", 3,
       "pyval: unhashable type: 'dict'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::Outcome(
                  [&] { return MigrateDiagram(Decode(c.diagram), IEDs(), c.format).diagram; }),
              c.want)
        << c.diagram;
  }
}

}  // namespace
}  // namespace project
