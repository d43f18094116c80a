// The built-in modules as the program carries them: every module of the standard set compiles
// with its expected node count, no missing import and no problem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snmp/mib/mib.h"

namespace snmp::mib {
namespace {

using ::testing::IsEmpty;

// Checks the built-in modules against a fixed table of names and node counts, then checks the size
// of the compiled index by walking it from the roots. Both tests read the library from Standard
// and are skipped when the build carries no module texts.
struct Row {
  const char* name;
  int nodes;
};
// Rows stand in the byte order of the names, the order in which Modules() lists them, since the
// test compares by position. So "RFC-1212" comes before "RFC1155-SMI", as '-' is below '1'.
constexpr Row kTable[] = {
    {"BRIDGE-MIB", 82},
    {"ENTITY-MIB", 69},
    {"ENTITY-SENSOR-MIB", 17},
    {"HOST-RESOURCES-MIB", 104},
    {"HOST-RESOURCES-TYPES", 55},
    {"IANA-ADDRESS-FAMILY-NUMBERS-MIB", 1},
    {"IANA-ENTITY-MIB", 1},
    {"IANAifType-MIB", 1},
    {"IF-MIB", 91},
    {"INET-ADDRESS-MIB", 1},
    {"IP-MIB", 293},
    {"NTPv4-MIB", 72},
    {"RFC-1212", 0},
    {"RFC-1215", 0},
    {"RFC1155-SMI", 6},
    {"RFC1213-MIB", 201},
    {"SNMP-FRAMEWORK-MIB", 15},
    {"SNMP-NOTIFICATION-MIB", 29},
    {"SNMP-PROXY-MIB", 18},
    {"SNMP-TARGET-MIB", 32},
    {"SNMP-USER-BASED-SM-MIB", 36},
    {"SNMPv2-CONF", 0},
    {"SNMPv2-MIB", 70},
    {"SNMPv2-SMI", 16},
    {"SNMPv2-TC", 0},
    {"SYSAPPL-MIB", 84},
    {"TCP-MIB", 51},
    {"UDP-MIB", 31},
    {"UPS-MIB", 148},
    {"UUID-TC-MIB", 1},
};

bool HaveBuiltins() { return !BuiltinNames().empty(); }

TEST(MibBuiltin, EveryModuleOfTheTableCompilesCleanly) {
  if (!HaveBuiltins()) GTEST_SKIP() << "built without the module texts";
  StandardLibrary std_lib = Standard();
  // The message is evaluated only on failure, so the error is read only when there is one.
  ASSERT_FALSE(std_lib.error) << *std_lib.error;
  const auto modules = std_lib.library->Modules();
  // An ASSERT, because the loop below indexes kTable by the module count and must not run past its
  // end.
  ASSERT_EQ(modules.size(), std::size(kTable));
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(kTable[i].name);
    EXPECT_EQ(modules[i].name, kTable[i].name);
    EXPECT_EQ(modules[i].file, std::string(kTable[i].name) + ".txt");
    EXPECT_TRUE(modules[i].builtin);
    EXPECT_EQ(modules[i].nodes, kTable[i].nodes);
    EXPECT_THAT(modules[i].missing, IsEmpty());
    EXPECT_THAT(modules[i].problems, IsEmpty());
  }
  EXPECT_EQ(BuiltinNames().size(), std::size(kTable));
}

TEST(MibBuiltin, IndexHoldsOneNodePerDistinctOID) {
  if (!HaveBuiltins()) GTEST_SKIP() << "built without the module texts";
  size_t defs = 0;
  StandardLibrary std_lib = Standard();
  for (const auto& info : std_lib.library->Modules()) defs += info.nodes;
  // The sum of the nodes column in kTable; changing a row there changes this number too.
  EXPECT_EQ(defs, 1525u);
  // The index is the library's; count its nodes through a walk from the roots.
  size_t count = 0;
  std::vector<Node> stack = std_lib.library->Roots();
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the element; the pushes below may also reallocate
    // the stack.
    Node n = std::move(stack.back());
    stack.pop_back();
    ++count;
    for (auto& c : std_lib.library->Children(n.oid)) stack.push_back(std::move(c));
  }
  EXPECT_EQ(count, 1362u);
}

}  // namespace
}  // namespace snmp::mib
