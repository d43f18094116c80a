// The MIB library: naming and resolving OIDs, ranks, types, rows and columns, and the
// independence of libraries that share the built-in set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "snmp/mib/mib.h"

namespace snmp::mib {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

std::vector<std::string> NamesOf(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

const ModuleInfo* Info(const std::vector<ModuleInfo>& all, const std::string& name) {
  for (const auto& m : all) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

class MibBuiltinLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BuiltinNames().empty()) GTEST_SKIP() << "built without the module texts";
    lib_ = Standard().library;
  }
  std::shared_ptr<Library> lib_;
};

TEST(MibOid, TextFunctions) {
  EXPECT_LT(CompareOID("1.3.6.1.2", "1.3.6.1.10"), 0);
  EXPECT_LT(CompareOID("1.3", "1.3.6"), 0);
  EXPECT_GT(CompareOID(".1.3.6", "1.3"), 0);
  EXPECT_EQ(CompareOID(".1.3.6", "1.3.6"), 0);
  EXPECT_LT(CompareOID("1.3.a", "1.3.b"), 0);  // non-numeric arcs in byte order
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"1.3", true},
                                         {".1.3.6.1", true},
                                         {"1.4294967295", true},
                                         {"1", false},
                                         {"1..3", false},
                                         {"1.3.", false},
                                         {"1.12345678901", false},
                                         {"1.4294967296", false},
                                         {"1.-3", false},
                                         {"", false}}) {
    EXPECT_EQ(ValidOID(c.text), c.valid) << c.text;
  }
}

TEST(MibLibrary, EmptyLibraryKnowsTheWellKnownRoots) {
  auto lib = NewLibrary();
  EXPECT_THAT(NamesOf(lib->Roots()), ElementsAre("ccitt", "iso", "joint-iso-ccitt"));
  EXPECT_EQ(lib->Resolve("enterprises"), "1.3.6.1.4.1");
  EXPECT_EQ(lib->Name("1.3.6.1.4.1.9"), "enterprises.9");
  EXPECT_EQ(lib->Name(".9.9"), "9.9");
  EXPECT_THAT(lib->Modules(), IsEmpty());
  EXPECT_FALSE(lib->Lookup("1.x.3").node);
  EXPECT_THAT(lib->Children("1.3.6.1.2.1.1"), IsEmpty());
  EXPECT_EQ(lib->EnumText("1.3.6", 1), "");
}

TEST(MibLibrary, LoadErrorsAndReplacement) {
  auto lib = NewLibrary();
  try {
    lib->Load("bad \"one\"\\\n.mib", "nothing here", false);
    FAIL() << "no error";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(),
                 "\"bad \\\"one\\\"\\\\\\n.mib\" holds no MIB module (expected \"NAME DEFINITIONS "
                 "::= BEGIN\")");
  }
  EXPECT_THAT(lib->Modules(), IsEmpty());

  const std::string text =
      "\xEF\xBB\xBF"
      "A DEFINITIONS ::= BEGIN\n"
      "IMPORTS x FROM GONE-MIB y FROM GONE-MIB Foo FROM OTHER;\n"
      "a OBJECT IDENTIFIER ::= { enterprises 7 }\n"
      "b OBJECT IDENTIFIER ::= { x 1 }\n"  // parent from a missing module: no problem
      "c OBJECT IDENTIFIER ::= { b 2 }\n"  // chain ending there: no problem either
      "d OBJECT IDENTIFIER ::= { nowhere 1 }\n"
      "e OBJECT-TYPE SYNTAX Foo ::= { a 1 }\n"  // type from a missing module: no problem
      "f OBJECT-TYPE SYNTAX Bar ::= { a 2 }\n"
      "END\n"
      "B DEFINITIONS ::= BEGIN b2 OBJECT IDENTIFIER ::= { a 9 } END\n";
  EXPECT_THAT(lib->Load("a.mib", text, false), ElementsAre("A", "B"));
  const auto mods = lib->Modules();
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].nodes, 3);
  EXPECT_THAT(mods[0].missing, ElementsAre("GONE-MIB", "OTHER"));
  EXPECT_THAT(mods[0].problems,
              ElementsAre("line 6: cannot place d: \"nowhere\" is not defined in any loaded MIB",
                          "line 8: type Bar of f is not defined in any loaded MIB"));
  EXPECT_EQ(lib->Resolve("B::b2"), "1.3.6.1.4.1.7.9");  // "a" reached through module A
  EXPECT_EQ(lib->Name("1.3.6.1.4.1.7.1.0"), "A::e.0");

  // A module loaded again under the same name replaces the earlier one.
  lib->Load("a2.mib", "A DEFINITIONS ::= BEGIN z OBJECT IDENTIFIER ::= { iso 99 } END", false);
  EXPECT_FALSE(lib->Resolve("a"));
  EXPECT_EQ(lib->Resolve("A::z"), "1.99");
  EXPECT_EQ(lib->Modules()[0].file, "a2.mib");
  EXPECT_TRUE(lib->Remove("A"));
  EXPECT_FALSE(lib->Remove("A"));
  EXPECT_THAT(lib->Modules().size(), 1u);
}

// A file adds at most kMaxFileModules modules and the library keeps at most kMaxImportedModules
// imported ones; a refused file changes nothing. Built-in texts have no such cap.
TEST(MibLibrary, ModuleCaps) {
  auto modules = [](size_t from, size_t n) {
    std::string text;
    for (size_t i = from; i < from + n; ++i)
      text += "M" + std::to_string(i) + " DEFINITIONS ::= BEGIN END\n";
    return text;
  };
  Library lib;
  EXPECT_EQ(lib.Load("full.mib", modules(0, kMaxFileModules), false).size(), kMaxFileModules);
  try {
    lib.Load("over.mib", modules(1000000, kMaxFileModules + 1), false);
    ADD_FAILURE() << "a file of one module too many was read";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(),
                 "\"over.mib\" holds more than 100 MIB modules; a file may define at most 100 "
                 "(split it into several files)");
  }
  EXPECT_EQ(lib.Modules().size(), kMaxFileModules);
  for (size_t f = 1; f < kMaxImportedModules / kMaxFileModules; ++f) {
    lib.Load("f" + std::to_string(f), modules(f * kMaxFileModules, kMaxFileModules), false);
  }
  EXPECT_EQ(lib.Modules().size(), kMaxImportedModules);
  // Loading modules again replaces them; one new module is one too many.
  EXPECT_EQ(lib.Load("again.mib", modules(0, kMaxFileModules), false).size(), kMaxFileModules);
  try {
    lib.Load("one.mib", modules(5000000, 1), false);
    ADD_FAILURE() << "the library took one module too many";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(),
                 "\"one.mib\" would take the imported MIB modules to 1001; at most 1000 are kept "
                 "(remove modules you no longer need first)");
  }
  EXPECT_EQ(lib.Modules().size(), kMaxImportedModules);
  Library builtin;
  EXPECT_EQ(builtin.Load("b", modules(0, 2 * kMaxFileModules), true).size(), 2 * kMaxFileModules);
}

TEST(MibLibrary, ShortenedTexts) {
  EXPECT_EQ(Shortened("abc", 3), "abc");
  EXPECT_EQ(Shortened("abcd", 3), "abc\u2026");
  // A character is never cut in two.
  EXPECT_EQ(Shortened("ab\u00e9", 3), "ab\u2026");
  EXPECT_EQ(Shortened("\u00e9\u00e9", 3), "\u00e9\u2026");
}

TEST(MibLibrary, RanksAndCyclesAndDepth) {
  auto lib = NewLibrary();
  // A chain of parents written child first: working out n70 needs 71 names, so the cut at 64
  // leaves the deep end unplaced; a cycle of parents places neither.
  std::string chain = "C DEFINITIONS ::= BEGIN\n";
  for (int i = 70; i >= 1; --i) {
    chain +=
        "n" + std::to_string(i) + " OBJECT IDENTIFIER ::= { n" + std::to_string(i - 1) + " 1 }\n";
  }
  chain += "n0 OBJECT IDENTIFIER ::= { iso 1 }\n";
  chain += "p OBJECT IDENTIFIER ::= { q 1 }\nq OBJECT IDENTIFIER ::= { p 1 }\nEND\n";
  lib->Load("c.mib", chain, false);
  EXPECT_EQ(lib->Resolve("n5"), "1.1.1.1.1.1.1");
  EXPECT_FALSE(lib->Resolve("n6"));
  EXPECT_FALSE(lib->Resolve("n70"));
  EXPECT_FALSE(lib->Resolve("p"));
  const auto mods = lib->Modules();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].nodes, 6);
  EXPECT_THAT(mods[0].problems,
              Contains("line 73: cannot place p: \"q\" is not defined in any loaded MIB"));

  // A chain written parent first resolves link by link up to 128 arcs; the next one is refused,
  // and so is everything below it and a single definition of 129 numbers.
  std::string long_chain = "L DEFINITIONS ::= BEGIN\nl0 OBJECT IDENTIFIER ::= { iso 1 }\n";
  for (int i = 1; i <= 130; ++i) {
    long_chain +=
        "l" + std::to_string(i) + " OBJECT IDENTIFIER ::= { l" + std::to_string(i - 1) + " 1 }\n";
  }
  long_chain += "wide OBJECT IDENTIFIER ::= {";
  for (int i = 0; i < 129; ++i) long_chain += " 1";
  long_chain += " }\nEND\n";
  lib->Load("l.mib", long_chain, false);
  const std::string deepest = lib->Resolve("l126").value_or("");
  EXPECT_EQ(std::count(deepest.begin(), deepest.end(), '.'), 127) << deepest;
  EXPECT_FALSE(lib->Resolve("l127"));
  EXPECT_FALSE(lib->Resolve("wide"));
  const std::vector<ModuleInfo> loaded = lib->Modules();
  const ModuleInfo* l = Info(loaded, "L");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->nodes, 127);
  EXPECT_THAT(l->problems,
              ElementsAre("line 129: cannot place l127: its OID would have more than 128 arcs",
                          "line 130: cannot place l128: its OID would have more than 128 arcs",
                          "line 131: cannot place l129: its OID would have more than 128 arcs",
                          "line 132: cannot place l130: its OID would have more than 128 arcs",
                          "line 133: cannot place wide: its OID would have more than 128 arcs"));
  // A device's OID far past the deepest node still names that node, however long it is.
  std::string below = deepest;
  for (int i = 0; i < 50000; ++i) below += ".7";
  EXPECT_EQ(lib->Name(below), "L::l126" + below.substr(deepest.size()));
  EXPECT_EQ(lib->Name(deepest + ".9"), "L::l126.9");

  // Equal ranks: the module first in name order keeps a name; an object replaces a plain node.
  lib->Load("z.mib",
            "Z DEFINITIONS ::= BEGIN same OBJECT IDENTIFIER ::= { iso 50 }\n"
            "obj OBJECT-TYPE SYNTAX INTEGER ::= { iso 51 } END",
            false);
  lib->Load("y.mib",
            "Y DEFINITIONS ::= BEGIN same OBJECT IDENTIFIER ::= { iso 60 }\n"
            "node OBJECT IDENTIFIER ::= { iso 51 } END",
            false);
  EXPECT_EQ(lib->Resolve("same"), "1.60");
  EXPECT_EQ(lib->Resolve("Z::same"), "1.50");
  EXPECT_EQ(lib->Name("1.51"), "Z::obj");
  // An SMIv1 module ranks below: its name and OID lose to the SMIv2 definitions.
  lib->Load(
      "v.mib",
      "V DEFINITIONS ::= BEGIN IMPORTS Counter FROM RFC1155-SMI;\n"
      "obj OBJECT-TYPE SYNTAX Counter ::= { iso 70 } same OBJECT IDENTIFIER ::= { iso 50 } END",
      false);
  EXPECT_EQ(lib->Resolve("obj"), "1.51");
  EXPECT_EQ(lib->Name("1.50"), "Z::same");
  EXPECT_EQ(lib->Lookup("1.70").node->syntax, "counter32");
}

TEST_F(MibBuiltinLibrary, NamesAndResolves) {
  EXPECT_EQ(lib_->Name(".1.3.6.1.2.1.1.1.0"), "SNMPv2-MIB::sysDescr.0");
  EXPECT_EQ(lib_->Name("1.3.6.1.2.1.2.2.1.2.1"), "IF-MIB::ifDescr.1");
  EXPECT_EQ(lib_->Name("1"), "iso");
  for (const char* text :
       {"IF-MIB::ifDescr.1", "ifDescr.1", "  ifDescr.1\t", ".ifDescr.1",
        "\xC2\xA0ifDescr.1\xE3\x80\x80", "NOT-LOADED-MIB::ifDescr.1",
        "interfaces.ifTable.ifEntry.ifDescr.1",
        "iso.org.dod.internet.mgmt.mib-2.interfaces.ifTable.ifEntry.ifDescr.1"}) {
    EXPECT_EQ(lib_->Resolve(text), "1.3.6.1.2.1.2.2.1.2.1") << text;
  }
  EXPECT_EQ(lib_->Resolve("sysDescr.0"), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(lib_->Resolve("1.3.6.1"), "1.3.6.1");
  EXPECT_FALSE(lib_->Resolve("SNMPv2-TC::DisplayString"));
  EXPECT_FALSE(lib_->Resolve("IF-MIB::sysDescr"));
  EXPECT_FALSE(lib_->Resolve("ifDescr.x"));
  EXPECT_FALSE(lib_->Resolve(""));
  EXPECT_EQ(lib_->Resolve("ifDescr.\"abc\""), "1.3.6.1.2.1.2.2.1.2.3.97.98.99");
  EXPECT_EQ(lib_->Resolve("ifDescr.'abc'.5"), "1.3.6.1.2.1.2.2.1.2.97.98.99.5");
  EXPECT_FALSE(lib_->Resolve("ifDescr.\"abc"));
  EXPECT_FALSE(lib_->Resolve("ifDescr.\"abc\"x"));

  LookupResult r = lib_->Lookup("1.3.6.1.2.1.2.2.1.2.7");
  ASSERT_TRUE(r.node);
  EXPECT_EQ(r.node->name, "ifDescr");
  EXPECT_EQ(r.rest, "7");
  EXPECT_FALSE(lib_->Lookup("1.3.6.a").node);
}

TEST_F(MibBuiltinLibrary, TypesRowsAndColumns) {
  struct Want {
    const char* name;
    const char* kind;
    const char* syntax;
    bool hex;
  };
  for (const Want& w : std::vector<Want>{
           {"sysUpTime", "object", "timeticks", false},
           {"sysDescr", "object", "octets", false},             // DisplayString, hint "255a"
           {"ifPhysAddress", "column", "octets", true},         // PhysAddress, hint "1x:"
           {"hrSystemDate", "object", "octets", true},          // DateAndTime
           {"snmpEngineID", "object", "octets", true},          // plain OCTET STRING below
           {"usmUserSecurityName", "column", "octets", false},  // SnmpAdminString, "255t"
           {"ifTable", "table", "", false},
           {"ifEntry", "row", "", false},
           {"ifXEntry", "row", "", false},
           {"ifInOctets", "column", "counter32", false},
           {"ipAdEntAddr", "column", "ipaddress", false},
           {"system", "node", "", false},
           {"coldStart", "notification", "", false},
       }) {
    SCOPED_TRACE(w.name);
    auto oid = lib_->Resolve(w.name);
    ASSERT_TRUE(oid);
    auto r = lib_->Lookup(*oid);
    ASSERT_TRUE(r.node);
    EXPECT_EQ(r.node->kind, w.kind);
    EXPECT_EQ(r.node->syntax, w.syntax);
    EXPECT_EQ(r.node->hex, w.hex);
  }
  EXPECT_EQ(lib_->Resolve("sysUpTime"), "1.3.6.1.2.1.1.3");

  // ifType carries the named numbers of the IANAifType textual convention.
  const std::string if_type = *lib_->Resolve("ifType");
  EXPECT_EQ(lib_->EnumText(if_type + ".3", 6), "ethernetCsmacd");
  EXPECT_EQ(lib_->EnumText(if_type, 24), "softwareLoopback");
  EXPECT_EQ(lib_->EnumText(if_type, -7), "");
  EXPECT_EQ(lib_->EnumText(*lib_->Resolve("ifAdminStatus"), 2), "down");

  // A row with AUGMENTS has the indexes of the row it augments.
  auto x = lib_->Lookup(*lib_->Resolve("ifXEntry"));
  EXPECT_THAT(x.node->indexes, ElementsAre("ifIndex"));
  auto run = lib_->Lookup(*lib_->Resolve("hrSWRunPerfEntry"));
  EXPECT_THAT(run.node->indexes, ElementsAre("hrSWRunIndex"));

  EXPECT_THAT(NamesOf(lib_->Children("1.3.6.1.2.1.1")),
              ElementsAre("sysDescr", "sysObjectID", "sysUpTime", "sysContact", "sysName",
                          "sysLocation", "sysServices", "sysORLastChange", "sysORTable"));
  auto desc = lib_->Lookup("1.3.6.1.2.1.1.1").node;
  EXPECT_EQ(desc->access, "read-only");
  EXPECT_LE(desc->description.size(), 300u);
  EXPECT_FALSE(desc->description.empty());
  EXPECT_THAT(lib_->Lookup(*lib_->Resolve("linkDown")).node->objects,
              ElementsAre("ifIndex", "ifAdminStatus", "ifOperStatus"));
}

TEST_F(MibBuiltinLibrary, LibrariesAreIndependent) {
  auto other = Standard().library;
  ASSERT_TRUE(lib_->Remove("SNMPv2-TC"));
  // Every built-in module that imports from it lists it once as missing, with no problem.
  int importers = 0;
  for (const auto& m : lib_->Modules()) {
    EXPECT_THAT(m.problems, IsEmpty()) << m.name;
    if (!m.missing.empty()) {
      EXPECT_THAT(m.missing, ElementsAre("SNMPv2-TC")) << m.name;
      ++importers;
    }
  }
  EXPECT_EQ(importers, 20);
  // DisplayString and PhysAddress still resolve through RFC1213-MIB; RowStatus columns do not.
  auto descr = lib_->Lookup("1.3.6.1.2.1.1.1").node;
  EXPECT_EQ(descr->syntax, "octets");
  EXPECT_FALSE(descr->hex);
  EXPECT_TRUE(lib_->Lookup(*lib_->Resolve("ifPhysAddress")).node->hex);
  EXPECT_EQ(lib_->Lookup(*lib_->Resolve("snmpTargetAddrRowStatus")).node->syntax, "");
  EXPECT_EQ(other->Lookup(*other->Resolve("snmpTargetAddrRowStatus")).node->syntax, "integer");
  EXPECT_EQ(other->Modules().size(), 30u);
  EXPECT_EQ(Standard().library->Modules().size(), 30u);

  // Loading into one library leaves the other alone; replacing a built-in module and removing
  // it leaves neither.
  lib_->Load("mine.mib",
             "IF-MIB DEFINITIONS ::= BEGIN mine OBJECT IDENTIFIER ::= { enterprises 42 } END",
             false);
  EXPECT_EQ(lib_->Name("1.3.6.1.4.1.42"), "IF-MIB::mine");
  EXPECT_EQ(other->Name("1.3.6.1.4.1.42"), "SNMPv2-SMI::enterprises.42");
  EXPECT_EQ(lib_->Name("1.3.6.1.2.1.2.2.1.2.1"), "RFC1213-MIB::ifDescr.1");
  EXPECT_TRUE(lib_->Remove("IF-MIB"));
  EXPECT_EQ(Info(lib_->Modules(), "IF-MIB"), nullptr);
  EXPECT_EQ(other->Name("1.3.6.1.2.1.2.2.1.2.1"), "IF-MIB::ifDescr.1");
}

TEST_F(MibBuiltinLibrary, LookupsDuringReloadsAnswerFromOneIndex) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) {
      lib_->Load("x.mib", "X DEFINITIONS ::= BEGIN x OBJECT IDENTIFIER ::= { enterprises 5 } END",
                 false);
      lib_->Remove("X");
    }
    stop = true;
  });
  int rounds = 0;
  while (!stop || rounds == 0) {
    ASSERT_EQ(lib_->Name("1.3.6.1.2.1.1.1.0"), "SNMPv2-MIB::sysDescr.0");
    ++rounds;
  }
  writer.join();
}

}  // namespace
}  // namespace snmp::mib
