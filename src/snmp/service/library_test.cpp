/*
 * Runs the MIB store against a real folder below the test directory and checks both the compiled
 * modules and the files left behind. What must outlast a restart is tested by opening another
 * Library over the same folder. Each Folder is declared before the Library that uses it, so the
 * directory is deleted after the library is gone.
 */
#include "snmp/service/library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apperr/error.h"

namespace snmp::service {
namespace {

namespace fs = std::filesystem;

// Two modules in one file, so that removing one can show that the other goes with it.
constexpr const char* kTwoModules = R"(
TEST-ONE-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises FROM SNMPv2-SMI;
testOne OBJECT IDENTIFIER ::= { enterprises 99901 }
END
TEST-TWO-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises FROM SNMPv2-SMI;
testTwo OBJECT IDENTIFIER ::= { enterprises 99902 }
END
)";

// The process id and the test name keep parallel runs apart, and clearing at the start drops what
// a broken run left. The directory itself is not made here, so the store has to cope with a
// missing one.
struct Folder {
  fs::path dir;
  Folder() {
    dir = fs::path(::testing::TempDir()) /
          ("mibstore_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  ~Folder() { fs::remove_all(dir); }
  // A missing file reads as an empty text.
  std::string Read(const char* name) const {
    std::ifstream f(dir / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Asks the compiled library, not the folder, and so triggers the load on first use.
  bool Has(const std::string& module, Library& lib) const {
    for (const auto& m : lib.Modules()) {
      if (m.name == module) return true;
    }
    return false;
  }
};

TEST(SnmpServiceLibraryTest, CleanNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "C:" and \\server\share are all volume and leave no name, so they end as imported.mib. In the
  // first case the blank and the bracket after "mib" form one run and give a single underscore.
  for (const Case& c :
       {Case{R"(C:\Users\me\MIBs\ups mib (v2).txt)", "ups_mib_v2_.txt"},
        Case{"removed.json", "imported.mib"}, Case{"..", "imported.mib"}, Case{"", "imported.mib"},
        Case{"C:", "imported.mib"}, Case{"dir/sub/", "sub"},
        Case{R"(\\server\share)", "imported.mib"}, Case{R"(\\server\share\a.mib)", "a.mib"},
        Case{"C:x.mib", "x.mib"}, Case{"naïve—mib", "na_ve_mib"}}) {
    EXPECT_EQ(CleanMIBName(c.in), c.out) << c.in;
  }
}

TEST(SnmpServiceLibraryTest, Duration) {
  EXPECT_EQ(Duration(0), "0:00:00.00");
  // 123456 ticks are 1234.56 seconds: 20 minutes and 34.56 seconds.
  EXPECT_EQ(Duration(123456), "0:20:34.56");
  EXPECT_EQ(Duration(8640000), "1 day, 0:00:00.00");
  EXPECT_EQ(Duration(4294967295u), "497 days, 2:27:52.95");
}

TEST(SnmpServiceLibraryTest, ImportRemoveRestore) {
  Folder f;
  std::vector<std::string> logged;
  {
    // The inner scope ends this library before the next one opens, which then has nothing but the
    // folder to go by.
    Library lib(f.dir.string(), [&](const std::string& l) { logged.push_back(l); });
    EXPECT_TRUE(f.Has("IF-MIB", lib));
    EXPECT_EQ(lib.Import(R"(C:\x\two (a).mib)", kTwoModules),
              (std::vector<std::string>{"TEST-ONE-MIB", "TEST-TWO-MIB"}));
    EXPECT_EQ(f.Read("two_a_.mib"), kTwoModules);
    // The OID lies below testTwo, so the known part is named and the remaining arc is appended.
    EXPECT_EQ(lib.Name("1.3.6.1.4.1.99902.7"), "TEST-TWO-MIB::testTwo.7");

    // Sizes: exactly 5 MiB is taken (and then fails to compile), one byte more is refused.
    std::string big(kMaxMIBFile + 1, ' ');
    try {
      lib.Import("big.mib", big);
      ADD_FAILURE();
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_EQ(e.message(), "The MIB file is larger than 5 MB");
    }
    big.pop_back();
    try {
      lib.Import("big.mib", big);
      ADD_FAILURE();
    } catch (const apperr::Error& e) {
      EXPECT_NE(e.message(), "The MIB file is larger than 5 MB");
    }
    // Neither refused import may leave a file.
    EXPECT_FALSE(fs::exists(f.dir / "big.mib"));

    lib.Remove("IF-MIB");
    EXPECT_EQ(f.Read("removed.json"), R"(["IF-MIB"])");
    EXPECT_FALSE(f.Has("IF-MIB", lib));
    try {
      lib.Remove("NO-SUCH-MIB");
      ADD_FAILURE();
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.message(), "There is no MIB module NO-SUCH-MIB");
    }
  }
  // Over a restart: the removal and the import stay.
  Library again(f.dir.string(), nullptr);
  EXPECT_FALSE(f.Has("IF-MIB", again));
  EXPECT_TRUE(f.Has("TEST-ONE-MIB", again));
  // Removing one module of a file deletes the file and both modules.
  again.Remove("TEST-ONE-MIB");
  EXPECT_FALSE(fs::exists(f.dir / "two_a_.mib"));
  EXPECT_FALSE(f.Has("TEST-TWO-MIB", again));
  again.Restore();
  // Restoring writes an empty list; the file itself stays.
  EXPECT_EQ(f.Read("removed.json"), "[]");
  EXPECT_TRUE(f.Has("IF-MIB", again));
  EXPECT_TRUE(logged.empty());

  // A file that does not compile at load time is logged and left out.
  std::ofstream(f.dir / "broken.mib") << "nothing here";
  Library third(f.dir.string(), [&](const std::string& l) { logged.push_back(l); });
  // The load happens here and not in the constructor, so the line about the broken file is logged
  // by this call.
  EXPECT_TRUE(f.Has("IF-MIB", third));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("MIB file broken.mib: ", 0), 0u) << logged[0];
}

// The folder keeps at most kMaxMIBFiles imported files: one more is refused before it is read,
// and a file imported again under its name takes no more room.
TEST(SnmpServiceLibraryTest, TheFolderHasABudget) {
  Folder f;
  fs::create_directories(f.dir);
  // Makes 999 files, one short of the limit. They would not compile, but the budget counts files
  // and not modules.
  for (size_t i = 0; i + 1 < kMaxMIBFiles; ++i) {
    std::ofstream(f.dir / ("old" + std::to_string(i) + ".mib")) << "x";
  }
  Library lib(f.dir.string(), nullptr);
  EXPECT_EQ(lib.Import("last.mib", kTwoModules).size(), 2u);
  // The file's own earlier copy is not counted, so 999 others plus this one still fit.
  EXPECT_EQ(lib.Import("last.mib", kTwoModules).size(), 2u);
  try {
    lib.Import("more.mib", kTwoModules);
    ADD_FAILURE() << "the folder took one file too many";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    // The files come to little more than a kilobyte, which the message shows as 0.1 MB.
    EXPECT_EQ(e.message().rfind("The MIB folder holds 1000 imported files of 0.1 MB; at most 1000 "
                                "files of 200 MB are kept",
                                0),
              0u)
        << e.message();
  }
  EXPECT_FALSE(fs::exists(f.dir / "more.mib"));
}

TEST(SnmpServiceLibraryTest, ImportedReplacesBuiltin) {
  Folder f;
  Library lib(f.dir.string(), nullptr);
  // Uses the name of a built-in module with other content, so a lookup shows which of the two is
  // in force.
  const char* own = R"(
IF-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises FROM SNMPv2-SMI;
ownThing OBJECT IDENTIFIER ::= { enterprises 99903 }
END
)";
  // Under its own name this file would overwrite the list of removed modules.
  lib.Import("removed.json", own);
  EXPECT_TRUE(fs::exists(f.dir / "imported.mib"));
  EXPECT_EQ(lib.Name("1.3.6.1.4.1.99903"), "IF-MIB::ownThing");
  // Deletes the imported file and does not mark the name as removed, so the built-in IF-MIB
  // answers again.
  lib.Remove("IF-MIB");
  EXPECT_FALSE(fs::exists(f.dir / "imported.mib"));
  EXPECT_EQ(lib.Name("1.3.6.1.2.1.2.2.1.8.1"), "IF-MIB::ifOperStatus.1");
}

TEST(SnmpServiceLibraryTest, Decorate) {
  Folder f;
  Library lib(f.dir.string(), nullptr);
  auto list = pyjson::Decode(R"([
    {"oid":"1.3.6.1.2.1.2.2.1.8.1","type":"integer","value":"2","hex":false},
    {"oid":"1.3.6.1.2.1.1.3.0","type":"timeticks","value":"8640000","hex":false},
    {"oid":"1.3.6.1.2.1.2.2.1.7.1","type":"integer","value":"1","hex":false},
    {"oid":"1.3.6.1.2.1.2.2.1.7.1","type":"integer","value":"1","writable":"kept"},
    {"oid":"1.3.6.1.2.1.17.1.2.0","type":"integer","value":"8"},
    {"oid":".9.9","type":"integer","value":"1"},
    5])")
                  .AsList();
  pyjson::ListPtr out = lib.Decorate(*list);
  // Seven items go in; the bare number 5 is no object and is dropped.
  ASSERT_EQ(out->size(), 6u);
  // Compares compact JSON, so the type counts too: a text shows its quotes, a flag has none.
  auto field = [&](size_t i, const char* key) {
    return pyjson::Compact(*out->at(i).AsObject()->Find(key));
  };
  EXPECT_EQ(field(0, "name"), R"("IF-MIB::ifOperStatus.1")");
  EXPECT_EQ(field(0, "meaning"), R"("down")");
  EXPECT_EQ(field(0, "writable"), "false");
  EXPECT_EQ(field(1, "meaning"), R"("1 day, 0:00:00.00")");
  EXPECT_EQ(field(2, "writable"), "true");
  EXPECT_EQ(field(3, "writable"), R"("kept")");
  // This object has no label for 8, so its units stand in.
  EXPECT_EQ(field(4, "meaning"), R"("ports")");
  // No module knows this OID, so its name is the number without the leading dot.
  EXPECT_EQ(field(5, "name"), R"("9.9")");
  EXPECT_EQ(field(5, "meaning"), R"("")");
  EXPECT_EQ(field(5, "writable"), "false");
  // Keys are appended in order after the value's own.
  EXPECT_EQ(
      out->at(0).AsObject()->Keys(),
      (std::vector<std::string>{"oid", "type", "value", "hex", "name", "meaning", "writable"}));
}

}  // namespace
}  // namespace snmp::service
