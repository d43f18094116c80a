// The points CSV: header rules, row checks, the shared value rules and the round trip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snmp/snmpfile/detail.h"
#include "snmp/snmpfile/snmpfile.h"

namespace snmp::snmpfile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The constant in csv.cpp is in an unnamed namespace and out of reach here. This copy pins the
// exact wording, so a change of the message has to be made in both.
constexpr const char* kHeaderError =
    "the first line of the CSV must be the header \"oid,name,type,value,hex,behaviour,rate,"
    "writable\" (label may follow)";

std::shared_ptr<mib::Library> Builtins() {
  // Built on the first call and then shared by the tests that use it, so no test should load
  // modules into it.
  static auto lib = mib::Standard().library;
  return lib;
}

// A library with one INTEGER object 1.3.6.1.4.1.99.1 that has the label x(3).
std::shared_ptr<mib::Library> Small() {
  auto lib = mib::NewLibrary();
  lib->Load(
      "t.mib",
      "T DEFINITIONS ::= BEGIN\n"
      "e OBJECT-TYPE SYNTAX INTEGER { x(3), y(4) } MAX-ACCESS read-write ::= { enterprises 99 1 }\n"
      "raw OBJECT-TYPE SYNTAX OCTET STRING ::= { enterprises 99 2 }\n"
      "END",
      false);
  return lib;
}

// Returns "" when nothing was thrown, so comparing the result with a message also fails if the
// import succeeds. The problems are written only when an error was caught.
std::string ErrorOf(std::string_view text, std::vector<Problem>* problems = nullptr) {
  try {
    ParseCSV(text, nullptr);
  } catch (const ImportError& e) {
    if (problems) *problems = e.problems();
    return e.what();
  }
  return "";
}

TEST(SnmpfileCsv, HeaderRules) {
  // In turn: no record at all, a byte order mark with nothing after it, an empty name after the
  // last comma, no value column, neither oid nor name, an unknown name, a quote that never closes
  // and a quote inside a bare field.
  for (const char* bad : {"", "\xEF\xBB\xBF", "oid,value,", "oid,name", "value,label",
                          "oid,value,colour", "\"oid,value\n", "o\"id,value\n"}) {
    EXPECT_EQ(ErrorOf(bad), kHeaderError) << bad;
  }
  // Spaces and capitals around names; a column named twice reads the later one.
  Import r = ParseCSV(" OID , Value ,value\n1.3.6.1.9,a,b\n", nullptr);
  ASSERT_EQ(r.points.size(), 1u);
  // The value column is first stored at position 1 and then overwritten with 2, so the cell "b" is
  // read.
  EXPECT_EQ(r.points[0].value, "b");
  // A header alone gives nothing and no error.
  r = ParseCSV("oid,value\n", nullptr);
  // No rows were counted, so the error for a file without usable rows does not apply.
  EXPECT_THAT(r.points, IsEmpty());
  EXPECT_THAT(r.problems, IsEmpty());
}

// An empty problem means the row must give exactly the point in want; otherwise the row must be
// refused with exactly that text.
struct RowCase {
  const char* what;
  std::string row;  // after the header "oid,name,type,value,hex,behaviour,rate,writable,label"
  std::string problem;
  model::Point want;  // compared when there is no problem
};

TEST(SnmpfileCsv, RowsAndTheirProblems) {
  auto lib = Builtins();
  auto small = Small();
  // In want the label is the second member although it is the last column, as the "lab" case
  // shows. Many rows stop before the last column, which also exercises the rule that missing cells
  // read as empty. Messages quote some cells as written, such as " maybe ", but behaviour after
  // lower-casing, so "Ramp" is reported as "ramp".
  const std::vector<RowCase> cases = {
      {"leading dot dropped",
       ".1.3.6.1.2.1.1.5.0,,octets,box,,,,,",
       "",
       {"1.3.6.1.2.1.1.5.0", "", "octets", "box", false, "fixed", 0, false}},
      {"two leading dots",
       "..1.3.6.1,,octets,x",
       "oid \".1.3.6.1\" is not a dotted number such as 1.3.6.1.2.1.1.5.0",
       {}},
      {"single arc",
       "1,,octets,x",
       "oid \"1\" is not a dotted number such as 1.3.6.1.2.1.1.5.0",
       {}},
      {"name when oid blank",
       " ,SNMPv2-MIB::sysName.0,,box",
       "",
       {"1.3.6.1.2.1.1.5.0", "", "octets", "box", false, "fixed", 0, false}},
      {"unknown name",
       ",noSuchThing.0,,x",
       "noSuchThing.0: unknown name \u2014 import the MIB that defines it, or fill in the oid "
       "column",
       {}},
      {"neither", " , ,octets,x", "the row has neither an oid nor a name", {}},
      {"type from the MIB",
       "1.3.6.1.2.1.1.3.0,,,42",
       "",
       {"1.3.6.1.2.1.1.3.0", "", "timeticks", "42", false, "uptime", 0, false}},
      {"hex flag from the MIB",
       "1.3.6.1.2.1.2.2.1.6.1,,,00:1a:2b:3c:4d:5e",
       "",
       {"1.3.6.1.2.1.2.2.1.6.1", "", "octets", "00 1a 2b 3c 4d 5e", true, "fixed", 0, false}},
      {"unknown type",
       "1.3.6.1.9,,float,1",
       "type \"float\" is unknown; use one of integer, octets, oid, ipaddress, counter32, gauge32, "
       "timeticks, counter64, opaque, null",
       {}},
      {"hex by hand",
       "1.3.6.1.9,,OCTETS,00:1A-ff,YES",
       "",
       {"1.3.6.1.9", "", "octets", "00 1a ff", true, "fixed", 0, false}},
      {"hex odd",
       "1.3.6.1.9,,octets,0:1,yes",
       "hex value \"0:1\" is not hex pairs such as \"00 1a ff\"",
       {}},
      {"bad hex cell",
       "1.3.6.1.9,,octets,x, maybe ",
       "hex \" maybe \" is not true/false, yes/no or 1/0",
       {}},
      {"octets kept exactly",
       "1.3.6.1.9,,octets,  two  ",
       "",
       {"1.3.6.1.9", "", "octets", "  two  ", false, "fixed", 0, false}},
      {"gauge canonical",
       "1.3.6.1.9,,gauge32,+007",
       "",
       {"1.3.6.1.9", "", "gauge32", "7", false, "fixed", 0, false}},
      {"gauge too large",
       "1.3.6.1.9,,gauge32,4294967296",
       "gauge32 \"4294967296\" is not a whole number from 0 to 4294967295",
       {}},
      {"counter64 bound",
       "1.3.6.1.9,,counter64,18446744073709551616",
       "counter64 \"18446744073709551616\" is not a whole number from 0 to 18446744073709551615",
       {}},
      {"integer bound",
       "1.3.6.1.9,,integer,-2147483649",
       "integer \"-2147483649\" is not a number from -2147483648 to 2147483647 or a named value of "
       "this object",
       {}},
      {"ip leading zero",
       "1.3.6.1.9,,ipaddress,10.0.0.01",
       "ipaddress \"10.0.0.01\" is not a dotted quad such as 10.0.0.1",
       {}},
      {"ip",
       "1.3.6.1.9,,ipaddress,10.0.0.1",
       "",
       {"1.3.6.1.9", "", "ipaddress", "10.0.0.1", false, "fixed", 0, false}},
      {"oid by name",
       "1.3.6.1.9,,oid,sysDescr.0",
       "",
       {"1.3.6.1.9", "", "oid", "1.3.6.1.2.1.1.1.0", false, "fixed", 0, false}},
      {"oid value bad",
       "1.3.6.1.9,,oid,nowhere",
       "oid value \"nowhere\" is not a dotted number such as 1.3.6.1.4.1.99999 or a known name",
       {}},
      {"null with value",
       "1.3.6.1.9,,null,x",
       "a null point has no value; leave the value empty",
       {}},
      {"opaque",
       "1.3.6.1.9,,opaque,9F 78",
       "",
       {"1.3.6.1.9", "", "opaque", "9f 78", false, "fixed", 0, false}},
      {"uptime default only there",
       "1.3.6.1.2.1.1.3.0,,integer,5",
       "",
       {"1.3.6.1.2.1.1.3.0", "", "integer", "5", false, "fixed", 0, false}},
      {"uptime needs timeticks",
       "1.3.6.1.9,,gauge32,5,,uptime",
       "behaviour \"uptime\" needs type timeticks",
       {}},
      {"counter needs number",
       "1.3.6.1.9,,octets,5,,counter",
       "behaviour \"counter\" needs a number type (integer, counter32, gauge32, timeticks or "
       "counter64)",
       {}},
      {"unknown behaviour",
       "1.3.6.1.9,,octets,5,,Ramp",
       "behaviour \"ramp\" is unknown; use fixed, uptime or counter",
       {}},
      {"rate blanks and counter",
       "1.3.6.1.9,,counter32,5,,COUNTER, 12 ,Yes, lab ",
       "",
       {"1.3.6.1.9", "lab", "counter32", "5", false, "counter", 12, true}},
      {"negative rate passes",
       "1.3.6.1.9,,counter32,5,,counter,-5",
       "",
       {"1.3.6.1.9", "", "counter32", "5", false, "counter", -5, false}},
      {"rate text", "1.3.6.1.9,,counter32,5,,counter,abc", "rate \"abc\" is not a number", {}},
      {"rate nan", "1.3.6.1.9,,counter32,5,,counter,NaN", "rate \"NaN\" is not a number", {}},
      {"writable bad",
       "1.3.6.1.9,,octets,5,,,,sure",
       "writable \"sure\" is not true/false, yes/no or 1/0",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text =
        "oid,name,type,value,hex,behaviour,rate,writable,label\n" + c.row + "\n";
    if (c.problem.empty()) {
      Import r = ParseCSV(text, lib.get());
      EXPECT_THAT(r.problems, IsEmpty());
      ASSERT_EQ(r.points.size(), 1u);
      EXPECT_EQ(r.points[0], c.want);
    } else {
      // With its only row refused the import has no points and throws, so the row's problem is
      // reached through the exception and not through a returned Import.
      try {
        ParseCSV(text, lib.get());
        // This failure does not end the test, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const ImportError& e) {
        EXPECT_STREQ(e.what(), "none of the 1 CSV rows could be used; see the listed problems");
        // ElementsAre also checks that there is just one problem, as ParseRow stops at the first.
        EXPECT_THAT(e.problems(), ElementsAre(Problem{2, c.problem}));
      }
    }
  }
  // A label of the object's enumeration; the type comes from the MIB.
  Import r = ParseCSV("oid,value\n1.3.6.1.4.1.99.1,x\n", small.get());
  // Stops the test here if there is no point, since the next lines index into the vector.
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.points[0].type, "integer");
  // The cell holds the label x, which the object's enumeration x(3) turns into the number 3.
  EXPECT_EQ(r.points[0].value, "3");
}

TEST(SnmpfileCsv, RecordsLinesAndRepeats) {
  std::vector<Problem> problems;
  // Quoted fields over lines, CR LF ends, empty lines; problems at the line a record begins.
  const std::string text =
      "oid,value,label\r\n"
      "\r\n"
      "1.3.6.1.9,\"a, \"\"b\"\"\r\nc\",one\r\n"
      "1.3.6.1.8,x\"y\n"
      "1.3.6.1.7,\"ok\"junk,z\n"
      "1.3.6.1.9,second,two\n"
      "1.3.6.1.6,\"open\nstill open";
  Import r = ParseCSV(text, nullptr);
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.points[0].value, "second");
  EXPECT_EQ(r.points[0].label, "two");
  EXPECT_THAT(
      r.problems,
      ElementsAre(Problem{5, "the CSV is not well formed here: bare \" in non-quoted-field"},
                  Problem{6,
                          "the CSV is not well formed here: extraneous or missing \" in "
                          "quoted-field"},
                  Problem{7, "1.3.6.1.9 appears more than once; the later value is kept"},
                  Problem{8,
                          "the CSV is not well formed here: extraneous or missing \" in "
                          "quoted-field"}));
  // The first row's value as it was, before the repeat replaced it.
  r = ParseCSV("oid,value\n1.3.6.1.9,\"a, \"\"b\"\"\r\nc\"\n", nullptr);
  // The doubled quotes become single ones, and the CR LF inside the quotes is read as a LF.
  EXPECT_EQ(r.points[0].value, "a, \"b\"\nc");

  // All three rows fail on the OID: "1" is a single arc, and "x" and "2.x" are not numeric.
  EXPECT_EQ(ErrorOf("oid,value\n1,a\nx,b\n2.x,c\n", &problems),
            "none of the 3 CSV rows could be used; see the listed problems");
  EXPECT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[2].line, 4);
}

TEST(SnmpfileCsv, WriteReadsBackTheSamePoints) {
  auto lib = Builtins();
  // The values cover each reason for quoting: a leading blank, a comma, a line break, a quote and
  // the lone \. field. The rates lie on both sides of the plain form's bounds: 125000 and 0.0001
  // stay plain, while 1000000, 0.00001 and -2.5e-7 take an exponent. Each behaviour is filled in,
  // because an empty one would read back as fixed and differ.
  const std::vector<model::Point> points = {
      {"1.3.6.1.2.1.1.1.0", "descr", "octets", " leading blank", false, "fixed", 0, true},
      {"1.3.6.1.2.1.1.3.0", "", "timeticks", "0", false, "uptime", 0, false},
      {"1.3.6.1.2.1.2.2.1.10.1", "", "counter32", "5", false, "counter", 1000000, false},
      {"1.3.6.1.4.1.99999.1", "a,b", "octets", "line\nbreak \"q\"", false, "fixed", 1.5, false},
      {"1.3.6.1.4.1.99999.2", "", "octets", "\\.", false, "fixed", 0.00001, false},
      {"1.3.6.1.4.1.99999.3", "", "octets", "00 1a", true, "fixed", 125000, false},
      {"1.3.6.1.4.1.99999.4", "", "null", "", false, "fixed", -2.5e-7, false},
      {"1.3.6.1.4.1.99999.5", "", "octets", "=1+1", false, "fixed", 0.0001, false},
  };
  const std::string text = WriteCSV(points, lib.get());
  // The whole text is compared, so column order, quoting and number forms are all fixed. OIDs
  // under 99999 have no object of their own and are named from enterprises, the nearest node
  // known. A rate of 0 appears as an empty cell.
  EXPECT_EQ(
      text,
      "oid,name,type,value,hex,behaviour,rate,writable,label\n"
      "1.3.6.1.2.1.1.1.0,SNMPv2-MIB::sysDescr.0,octets,\" leading blank\",false,fixed,,true,descr\n"
      "1.3.6.1.2.1.1.3.0,SNMPv2-MIB::sysUpTime.0,timeticks,0,false,uptime,,false,\n"
      "1.3.6.1.2.1.2.2.1.10.1,IF-MIB::ifInOctets.1,counter32,5,false,counter,1e+06,false,\n"
      "1.3.6.1.4.1.99999.1,SNMPv2-SMI::enterprises.99999.1,octets,\"line\nbreak "
      "\"\"q\"\"\",false,fixed,1.5,false,\"a,b\"\n"
      "1.3.6.1.4.1.99999.2,SNMPv2-SMI::enterprises.99999.2,octets,\"\\.\",false,fixed,1e-05,false,"
      "\n"
      "1.3.6.1.4.1.99999.3,SNMPv2-SMI::enterprises.99999.3,octets,00 1a,true,fixed,125000,false,\n"
      "1.3.6.1.4.1.99999.4,SNMPv2-SMI::enterprises.99999.4,null,,false,fixed,-2.5e-07,false,\n"
      "1.3.6.1.4.1.99999.5,SNMPv2-SMI::enterprises.99999.5,octets,=1+1,false,fixed,0.0001,false,"
      "\n");
  Import back = ParseCSV(text, lib.get());
  EXPECT_THAT(back.problems, IsEmpty());
  // Compares the order as well as the contents; the import keeps points in the order of their
  // rows. The name column plays no part in reading back, since each row has an OID.
  EXPECT_EQ(back.points, points);
  // Writing the points that were read must give the same text again, so repeated export and import
  // does not drift.
  EXPECT_EQ(WriteCSV(back.points, lib.get()), text);

  // An OID the library does not know has no name; an empty behaviour is written as fixed.
  EXPECT_EQ(WriteCSV({{"9.9", "", "octets", "v", false, "", 0, false}}, nullptr),
            "oid,name,type,value,hex,behaviour,rate,writable,label\n"
            "9.9,,octets,v,false,fixed,,false,\n");
}

TEST(SnmpfileValues, SharedParsers) {
  using detail::NormalizeHex;
  EXPECT_EQ(NormalizeHex("00:1A-ff"), "00 1a ff");
  // Separators alone count as a blank text, which gives an empty value and not a refusal.
  EXPECT_EQ(NormalizeHex(" \t:-"), "");
  EXPECT_EQ(NormalizeHex("001aFF"), "00 1a ff");
  // A separator may not split a pair: "0:1" is refused although it has two digits. "001" below
  // fails because one digit is left without a partner.
  EXPECT_FALSE(NormalizeHex("0:1"));
  EXPECT_FALSE(NormalizeHex("001"));
  EXPECT_FALSE(NormalizeHex("0g"));
  // The lowest value 32 bits can hold is accepted; 2147483648 below is one above the highest.
  EXPECT_EQ(detail::ParseInteger("-2147483648"), "-2147483648");
  EXPECT_EQ(detail::ParseInteger("+-0"), "0");
  EXPECT_FALSE(detail::ParseInteger("2147483648"));
  EXPECT_FALSE(detail::ParseInteger("1.0"));
  // The largest 64-bit value, 2 to the 64th less 1, must come through without losing a digit.
  EXPECT_EQ(detail::ParseUnsigned("18446744073709551615", 64), "18446744073709551615");
  // A minus sign is refused for unsigned types even when the number is zero.
  EXPECT_FALSE(detail::ParseUnsigned("-0", 32));
  EXPECT_FALSE(detail::ParseIPv4("1.2.3"));
  EXPECT_FALSE(detail::ParseIPv4("1.2.3.256"));
  EXPECT_FALSE(detail::ParseIPv4("1.2.3.4."));
  EXPECT_EQ(detail::ParseRate("1.5e3"), 1500.0);
  // Rates must be finite. 1e999 is refused as well because it is beyond the range of a double, and
  // RateText relies on a finite rate when the points are written.
  EXPECT_FALSE(detail::ParseRate("inf"));
  EXPECT_FALSE(detail::ParseRate("1e999"));
  // ParseBool ignores case and outer blanks itself, so ParseRow can pass its cells as they are. Of
  // the digits it takes only 1 and 0, hence the refusal of "2".
  EXPECT_EQ(detail::ParseBool(" TRUE "), true);
  EXPECT_FALSE(detail::ParseBool("2"));
}

}  // namespace
}  // namespace snmp::snmpfile
