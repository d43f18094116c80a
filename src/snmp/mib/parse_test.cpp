// The MIB reader: tokens, module headers, definitions and the problems it records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snmp/mib/detail.h"

namespace snmp::mib::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// One module whose body starts on line 2.
Module One(const std::string& body) {
  auto mods = ParseModules("t.mib", "M DEFINITIONS ::= BEGIN\n" + body + "\nEND\n", false);
  EXPECT_EQ(mods.size(), 1u);
  // EXPECT_EQ lets the test run on after a failure, so the empty list needs its own answer:
  // front() on an empty vector is undefined.
  return mods.empty() ? Module{} : std::move(mods.front());
}

// Keeps the order of m.defs, which the cases compare as well as the names.
std::vector<std::string> Names(const Module& m) {
  std::vector<std::string> out;
  for (const auto& d : m.defs) out.push_back(d->name);
  return out;
}

// Lexes one text that packs the edge cases together and compares kind, text and starting line of
// each token.
TEST(MibLex, TokenKindsTextsAndLines) {
  const std::string text =
      "ab-c--note\n"
      "-5 7 ::= .. \"say \"\"hi\"\"\n"
      "there\" '0A'H 'x\n"
      "y'b -- closed -- word - _ \xEF\xBB\xBF{";
  const Tokens t = Lex(text);
  struct Want {
    TokenKind kind;
    std::string text;
    int line;
  };
  const std::vector<Want> want = {
      {kWord, "ab-c", 1},    {kNumber, "-5", 2},      {kNumber, "7", 2},
      {kSymbol, "::=", 2},   {kSymbol, "..", 2},      {kQuoted, "say \"hi\"\nthere", 2},
      {kBinHex, "'0A'H", 3}, {kBinHex, "'x\ny'b", 3}, {kWord, "word", 4},
      {kSymbol, "-", 4},     {kSymbol, "_", 4},       {kSymbol, "{", 4},
  };
  // Must stop the test on a mismatch, because the loop indexes t.list by the size of want.
  ASSERT_EQ(t.list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.list[i].kind, want[i].kind);
    EXPECT_EQ(t.list[i].text, want[i].text);
    EXPECT_EQ(t.list[i].line, want[i].line);
  }
  // Unclosed strings end with the text; a lone single quote is skipped by itself.
  const Tokens open = Lex("a ' b \"rest");
  // The three tokens are "a", "b" and "rest"; the quote between "a" and "b" leaves none.
  ASSERT_EQ(open.list.size(), 3u);
  EXPECT_EQ(open.list[1].text, "b");
  EXPECT_EQ(open.list[2].text, "rest");
}

// One body for One(), the exact problem texts in the order they are recorded, and the names of the
// definitions that survive.
struct ProblemCase {
  const char* what;
  std::string body;
  std::vector<std::string> problems;
  std::vector<std::string> defs;
};

// Most bodies put a broken construct first and a good definition on the next line, so the
// surviving names show where reading resumed after the problem.
TEST(MibParse, ProblemsAndRecovery) {
  const std::vector<ProblemCase> cases = {
      {"unknown construct",
       "foo BAR-BAZ 1\nx OBJECT IDENTIFIER ::= { iso 3 }",
       {"line 2: \"foo BAR-BAZ\" is not a construct this reader knows; skipped"},
       {"x"}},
      {"unexpected token",
       "42 \"q\"\nx OBJECT IDENTIFIER ::= { iso 3 }",
       {"line 2: unexpected \"42\"; skipped to the next definition"},
       {"x"}},
      {"imports without semicolon",
       "IMPORTS a, b FROM B\nx OBJECT IDENTIFIER ::= { a 3 }",
       {"line 3: IMPORTS has no closing \";\""},
       {"x"}},
      {"macro value cut off",
       "a OBJECT-TYPE SYNTAX INTEGER MAX-ACCESS read-only\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 2: a OBJECT-TYPE has no \"::=\" value; skipped"},
       {"b"}},
      {"trap without enterprise",
       "t TRAP-TYPE DESCRIPTION \"d\" ::= 3\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 2: TRAP-TYPE t needs an ENTERPRISE and a trap number"},
       {"b"}},
      {"trap without number",
       "t TRAP-TYPE ENTERPRISE iso ::= x\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 2: TRAP-TYPE t needs an ENTERPRISE and a trap number"},
       {"b"}},
      {"no OID value",
       "a OBJECT IDENTIFIER ::= 5\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 2: expected an OID value \"{ parent number }\" but found \"5\""},
       {"b"}},
      {"second bare word",
       "a OBJECT IDENTIFIER ::= { iso org 3 }\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 2: cannot read OID value part \"org\""},
       {"b"}},
      {"negative arc",
       "a OBJECT IDENTIFIER ::=\n{ iso\n-1 }",
       {"line 3: OID arc \"-1\" is not a number from 0 to 4294967295"},
       {}},
      {"arc too large",
       "a OBJECT IDENTIFIER ::= { iso 4294967296 }\nb OBJECT IDENTIFIER ::= { iso 4294967295 }",
       {"line 2: OID arc \"4294967296\" is not a number from 0 to 4294967295"},
       {"b"}},
      {"no type",
       "T ::= 5\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 2: expected a type but found \"5\"", "line 2: type T has no readable syntax"},
       {"b"}},
      {"convention without syntax",
       "T ::= TEXTUAL-CONVENTION\n STATUS current DESCRIPTION \"x\"",
       {"line 2: textual convention T has no SYNTAX; skipped"},
       {}},
      {"named numbers not closed",
       "a OBJECT-TYPE SYNTAX INTEGER { up(1), down(2)\nb OBJECT IDENTIFIER ::= { iso 5 }",
       {"line 3: named numbers are not closed with \"}\"",
        "line 2: a OBJECT-TYPE has no \"::=\" value; skipped"},
       {"b"}},
      {"name list not closed",
       "r OBJECT-TYPE SYNTAX E INDEX { a, b\nc OBJECT-TYPE SYNTAX INTEGER ::= { r 1 }",
       {"line 3: list is not closed with \"}\"",
        "line 2: r OBJECT-TYPE has no \"::=\" value; skipped"},
       {"c"}},
      {"defined twice",
       "a OBJECT IDENTIFIER ::= { iso 5 }\nb OBJECT IDENTIFIER ::= { iso 6 }\na OBJECT IDENTIFIER "
       "::= { iso 7 }",
       {"line 4: a is defined twice; the later definition is used"},
       {"b", "a"}},
      {"compliance clauses",
       "c MODULE-COMPLIANCE STATUS current MODULE MANDATORY-GROUPS { g }\n"
       " OBJECT ifAdminStatus MIN-ACCESS read-only DESCRIPTION \"d\"\n ::= { iso 9 }",
       {},
       {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Module m = One(c.body);
    // Compares the whole list, so an extra problem fails the case as well as a lost one, and an
    // empty list demands silence.
    EXPECT_EQ(m.problems, c.problems);
    EXPECT_EQ(Names(m), c.defs);
  }
  EXPECT_EQ(One("a OBJECT IDENTIFIER ::= { iso 7 }").defs.size(), 1u);
}

// Covers where a module starts and ends: several in one text, words between DEFINITIONS and "::=",
// and ends that are missing, quoted or in comments.
TEST(MibParse, ModuleHeadersAndEnds) {
  // Two modules in one text, each with its own problems; the second has no END.
  auto mods =
      ParseModules("two.mib",
                   "A DEFINITIONS ::= BEGIN 42 END\n"
                   "B DEFINITIONS IMPLICIT TAGS ::= BEGIN\nx OBJECT IDENTIFIER ::= { iso 1 }\n",
                   true);
  // The checks below index mods[0] and mods[1], so a wrong count has to end the test here.
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].name, "A");
  EXPECT_THAT(mods[0].problems,
              ElementsAre("line 1: unexpected \"42\"; skipped to the next definition"));
  // The words IMPLICIT TAGS before "::=" don't stop the header from being recognised.
  EXPECT_EQ(mods[1].name, "B");
  EXPECT_TRUE(mods[1].builtin);
  EXPECT_EQ(mods[1].file, "two.mib");
  EXPECT_THAT(mods[1].problems, ElementsAre("line 3: module B has no END"));

  // "::=" more than six tokens after DEFINITIONS is no header, and leaves no problem.
  EXPECT_THAT(ParseModules("f", "A DEFINITIONS a b c d e f ::= BEGIN END", false), IsEmpty());
  // Here "::=" is the sixth token after DEFINITIONS and is accepted; the extra "f" in the check
  // above makes it the seventh.
  EXPECT_THAT(ParseModules("f", "A DEFINITIONS a b c d e ::= BEGIN END", false).size(), 1u);
  // The first "::=" decides and must be followed by BEGIN.
  EXPECT_THAT(ParseModules("f", "A DEFINITIONS ::= x ::= BEGIN END", false), IsEmpty());
  // "::=" and BEGIN alone don't start a module; DEFINITIONS is needed as well.
  EXPECT_THAT(ParseModules("f", "no header here ::= BEGIN END", false), IsEmpty());

  // A quoted END does not end the module; "--" in a quoted string opens no comment; a comment
  // closed on its line leaves the next word.
  Module m =
      One("a OBJECT-TYPE SYNTAX INTEGER DESCRIPTION \"END -- not a comment\" ::= { iso 2 }\n"
          "-- gone -- b OBJECT IDENTIFIER ::= { iso 3 } -- c OBJECT IDENTIFIER ::= { iso 4 }");
  EXPECT_THAT(m.problems, IsEmpty());
  // There is no "c", because its comment is not closed on the line and so takes the rest of it.
  EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.defs[0]->descr, "END -- not a comment");
}

// Reads a version 1 style module whose imports, exports and macro body must be passed over without
// turning into definitions or problems.
TEST(MibParse, MacrosImportsAndV1) {
  // The OID in braces after RFC1155-SMI has to be skipped for the next import group to be read.
  // The macro body nests BEGIN and END, so the END after "inner" closes just the inner pair and
  // the one after "x ::= y" closes the macro. Stopping at the first would leave "x ::= y" to be
  // read as a type.
  auto mods = ParseModules("r.mib",
                           "R DEFINITIONS ::= BEGIN\n"
                           "IMPORTS enterprises, Counter FROM RFC1155-SMI { iso 1 }\n"
                           "  DisplayString FROM RFC1213-MIB\n"
                           "  TRAP-TYPE FROM RFC-1215;\n"
                           "EXPORTS everything;\n"
                           "OBJECT-TYPE MACRO ::= BEGIN TYPE NOTATION ::= \"SYNTAX\" type(T)\n"
                           "  VALUE NOTATION ::= value(VALUE ObjectName) BEGIN inner END\n"
                           "  x ::= y END\n"
                           "t TRAP-TYPE ENTERPRISE enterprises VARIABLES { a, b } ::= 3\n"
                           "END",
                           false);
  ASSERT_EQ(mods.size(), 1u);
  const Module& m = mods[0];
  EXPECT_THAT(m.problems, IsEmpty());
  // The resolver gives a module with this flag rank 0 and others rank 1, so it loses when both
  // define the same OID or name.
  EXPECT_TRUE(m.v1);
  EXPECT_EQ(m.imports.at("Counter"), "RFC1155-SMI");
  EXPECT_EQ(m.imports.at("DisplayString"), "RFC1213-MIB");
  // Holds each source module once, in the order of the IMPORTS clause; the resolver checks this
  // list for modules that aren't loaded.
  EXPECT_THAT(m.from, ElementsAre("RFC1155-SMI", "RFC1213-MIB", "RFC-1215"));
  ASSERT_EQ(Names(m), std::vector<std::string>{"t"});
  const Def& t = *m.defs[0];
  EXPECT_EQ(t.kind, "notification");
  EXPECT_EQ(t.value.base, "enterprises");
  // A trap is placed below its enterprise with a 0 before its number, so trap 3 of enterprises
  // becomes 1.3.6.1.4.1.0.3.
  EXPECT_THAT(t.value.arcs, ElementsAre("0", "3"));
  EXPECT_THAT(t.objects, ElementsAre("a", "b"));
}

// Reads the object clauses and type forms in one module, then checks what is kept of each.
TEST(MibParse, ObjectClausesAndTypes) {
  // One character over the limit of 300, so the description must be cut to 297 characters and
  // three dots.
  const std::string long_text(301, 'x');
  const Module m = One(
      "Counter ::= [APPLICATION 1] IMPLICIT INTEGER (0..4294967295)\n"
      "Row ::= SEQUENCE { a INTEGER, b OCTET STRING }\n"
      "Name ::= TEXTUAL-CONVENTION DISPLAY-HINT \"255a\" STATUS current\n"
      "  DESCRIPTION \"n\" SYNTAX OCTET STRING (SIZE (0..255))\n"
      "Ref ::= OTHER-MIB.Thing\n"
      "tbl OBJECT-TYPE SYNTAX SEQUENCE OF Row ACCESS not-accessible ::= { iso 1 }\n"
      "row OBJECT-TYPE SYNTAX Row MAX-ACCESS not-accessible\n"
      "  INDEX { a, IMPLIED b } ::= { tbl 1 }\n"
      "st OBJECT-TYPE SYNTAX INTEGER { up(1), down(2), testing(3), bad(x) } UNITS \"s\"\n"
      "  DESCRIPTION \"  first\n\t text  \" DESCRIPTION \"second\" DEFVAL { up } ::= { iso 2 }\n"
      "bits OBJECT-TYPE SYNTAX BITS { a(0), b(7) } DESCRIPTION \"" +
      long_text +
      "\" ::= { iso 3 }\n"
      "mod MODULE-IDENTITY LAST-UPDATED \"x\" DESCRIPTION \"mine\"\n"
      "  REVISION \"y\" DESCRIPTION \"revision's\" ::= { iso 4 }\n"
      "aug OBJECT-TYPE SYNTAX Row AUGMENTS { row } ::= { tbl 2 }\n"
      "num OBJECT IDENTIFIER ::= { iso(1) org(3) 6 }");
  EXPECT_THAT(m.problems, IsEmpty());
  // The tag, the word IMPLICIT and the range are read past; just the underlying type name is kept.
  EXPECT_EQ(m.types.at("Counter").syntax.name, "INTEGER");
  EXPECT_EQ(m.types.at("Row").syntax.name, "SEQUENCE");
  EXPECT_EQ(m.types.at("Name").syntax.name, "OCTET STRING");
  EXPECT_EQ(m.types.at("Name").hint, "255a");
  // The module before the dot is dropped, so the resolver later looks for plain "Thing".
  EXPECT_EQ(m.types.at("Ref").syntax.name, "Thing");

  const Def& tbl = *m.by_name.at("tbl");
  EXPECT_TRUE(tbl.table);
  // For SEQUENCE OF the syntax holds the row type's name, and the table flag alone marks the
  // object as a table.
  EXPECT_EQ(tbl.syntax.name, "Row");
  EXPECT_EQ(tbl.access, "not-accessible");
  // IMPLIED is a modifier and must not show up as an index of its own.
  EXPECT_THAT(m.by_name.at("row")->indexes, ElementsAre("a", "b"));
  const Def& st = *m.by_name.at("st");
  // "bad(x)" has no number and is left out without a problem, while the labels before it stay.
  EXPECT_THAT(st.syntax.enums, ElementsAre(Pair(1, "up"), Pair(2, "down"), Pair(3, "testing")));
  EXPECT_EQ(st.units, "s");
  // The first DESCRIPTION wins over the second, and its runs of white space are collapsed and
  // trimmed.
  EXPECT_EQ(st.descr, "first text");
  EXPECT_THAT(m.by_name.at("bits")->syntax.enums, ElementsAre(Pair(0, "a"), Pair(7, "b")));
  EXPECT_EQ(m.by_name.at("bits")->descr, std::string(297, 'x') + "...");
  // The text that belongs to REVISION must not replace the module's own description.
  EXPECT_EQ(m.by_name.at("mod")->descr, "mine");
  EXPECT_EQ(m.by_name.at("mod")->kind, "node");
  EXPECT_EQ(m.by_name.at("aug")->augments, "row");
  const Def& num = *m.by_name.at("num");
  // A first part with its number, iso(1), is taken as the arc 1 and not as a parent name. The base
  // stays empty and the value is the absolute OID 1.3.6.
  EXPECT_EQ(num.value.base, "");
  EXPECT_THAT(num.value.arcs, ElementsAre("1", "3", "6"));
}

// The limit is 300 characters, counted in code points and not in bytes.
TEST(MibParse, CollapseCountsCodePoints) {
  EXPECT_EQ(Collapse(std::string(300, 'y')), std::string(300, 'y'));
  // 300 two-byte letters are 300 characters: kept whole.
  std::string e;
  // Each letter takes two bytes, so this text has 600; a limit on bytes would cut it.
  for (int i = 0; i < 300; ++i) e += "\xC3\xA9";
  EXPECT_EQ(Collapse(e), e);
  std::string cut;
  for (int i = 0; i < 297; ++i) cut += "\xC3\xA9";
  // With 301 letters the text is over the limit: 297 are kept, and the dots bring it back to 300
  // without splitting a letter.
  EXPECT_EQ(Collapse(e + "\xC3\xA9"), cut + "...");
  // Unicode white space (no-break space, ideographic space) joins runs too.
  EXPECT_EQ(Collapse("\xC2\xA0 a\xE3\x80\x80\n b \t"), "a b");
}

}  // namespace
}  // namespace snmp::mib::detail
