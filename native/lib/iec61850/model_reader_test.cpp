/*
 * Checks the reader from model text to finished model or error. Accepted input comes from fixture
 * files or from strings built here, and is judged by a printed summary of the model, by lookups of
 * single references and by the warning list. Rejected input has to end in a ModelError whose line
 * and reason are compared. Nested and InNode put three opening lines ahead of the part under test,
 * so the expected line numbers depend on that prefix. The tests share no state, but the fixture
 * expectations also hold line numbers, so inserting a line in a fixture shifts them.
 */
#include "iec61850/model_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "iec61850/test_util.h"

namespace iec61850 {
namespace {

using testing::LoadFixture;
using testing::Summary;

TEST(ModelReader, ReadsTheWorkedExample) {
  auto model = LoadFixture("worked_example.cfg");
  EXPECT_EQ(Summary(*model),
            "MODEL P1\n"
            " LD P1CTRL inst=CTRL ldName=\n"
            "  LN GGIO1\n"
            "   DO Ind1\n"
            "    DA stVal BOOLEAN ST trg=1 = true\n");
  EXPECT_TRUE(model->warnings().empty());
  // The logical device has no ldName, so its name in references is the IED name followed by the
  // inst: P1 and CTRL give P1CTRL.
  DataAttribute* st_val = model->FindAttribute("P1CTRL/GGIO1.Ind1.stVal");
  ASSERT_NE(st_val, nullptr);
  // The initial text stays as written in the model, "1", while the summary above prints the
  // converted value, true.
  EXPECT_EQ(st_val->initial_text(), "1");
  EXPECT_EQ(st_val->Reference(), "P1CTRL/GGIO1.Ind1.stVal");
}

TEST(ModelReader, ReadsEveryLineKind) {
  auto model = LoadFixture("feeder.cfg");
  // In this raw string backslashes are plain characters, and the blank after "=" on the swRev and
  // orIdent lines is part of the expectation, so an editor that strips trailing blanks breaks the
  // test. Dataset members show how references resolve: MMXU1$MX$TotW covers the three MX leaves
  // mag.f, q and t but not db, which is CF; "Arr 1 stVal" picks element 1; and PROT/PTOC1 finds
  // the device by its inst although its name is Prot_A.
  EXPECT_EQ(Summary(*model), R"(MODEL F1
 LD F1CTRL inst=CTRL ldName=
  LN LLN0
   DO Mod
    DA stVal Enum ST trg=1 = 1
    DA q Quality ST trg=2 = 0000000000000
    DA t Timestamp ST trg=0 = 1970-01-01T00:00:00.000Z
    DA ctlModel Enum CF trg=1 = 1
   DO NamPlt
    DA vendor VisString255 DC trg=0 = Bay 1
    DA swRev VisString255 DC trg=0 = 
   DS Events (line 17)
    DE XCBR1$ST$Pos$stVal -> F1CTRL/XCBR1.Pos.stVal (1 attributes)
    DE XCBR1$ST$Pos$q -> F1CTRL/XCBR1.Pos.q (1 attributes)
    DE MMXU1$MX$TotW -> F1CTRL/MMXU1.TotW (3 attributes)
    DE PROT/PTOC1$ST$Op$general -> Prot_A/PTOC1.Op.general (1 attributes)
    DE GGIO1$ST$Arr 1 stVal -> F1CTRL/GGIO1.Arr(1).stVal (1 attributes)
    DE GGIO1$ST$Missing$stVal -> unresolved (0 attributes)
   DS Old (line 25)
    DE GGIO1$ST$Ind1$stVal -> F1CTRL/GGIO1.Ind1.stVal (1 attributes)
    DE GGIO1$ST$Ind1$q -> F1CTRL/GGIO1.Ind1.q (1 attributes)
   RC brcbEv01 rptID=Events buffered=true dataset=Events confRev=3 trgOps=19 optFlds=255 bufTime=50 intgPd=1000
   RC urcbEv01 rptID=F1CTRL/LLN0$Ev buffered=false dataset=Events confRev=1 trgOps=27 optFlds=1 bufTime=0 intgPd=5000
   RC urcbNone01 rptID=urcbNone01 buffered=false dataset=- confRev=1 trgOps=16 optFlds=0 bufTime=0 intgPd=1000
   GC 'gcb01' goID=F1_TRIP dataset=Old confRev=9223372036854775807 fixedOffs=true minTime=4 maxTime=- PA 4 0 4097 010ccd010010
   GC 'gcb 02' goID=F1_EV dataset=Events confRev=2 fixedOffs=false minTime=- maxTime=1000 PA 7 4095 65535 ffffffffffff
  LN XCBR1
   DO Pos
    DA stVal Dbpos/Tcmd ST trg=1 = 00
    DA q Quality ST trg=2 = 0000000000000
    DA t Timestamp ST trg=0 = 1970-01-01T00:00:00.000Z
    DA ctlModel Enum CF trg=1 = 4
    DA sboTimeout INT32U CF trg=1 = 30000
    DA Oper Struct CO trg=0
     DA ctlVal BOOLEAN CO trg=0 = false
     DA origin Struct CO trg=0
      DA orCat Enum CO trg=0 = 0
      DA orIdent Octet64 CO trg=0 = 
     DA ctlNum INT8U CO trg=0 = 0
     DA T Timestamp CO trg=0 = 1970-01-01T00:00:00.000Z
     DA Test BOOLEAN CO trg=0 = false
     DA Check Check CO trg=0 = 00
  LN MMXU1
   DO TotW
    DA mag Struct MX trg=5
     DA f FLOAT32 MX trg=5 = 1.5
    DA q Quality MX trg=2 = 0000000000000
    DA t Timestamp MX trg=0 = 1970-01-01T00:00:00.000Z
    DA db INT32U CF trg=1 = 100000
  LN GGIO1
   DO Ind1
    DA stVal BOOLEAN ST trg=1 = true
    DA q Quality ST trg=2 = 0000000000000
   DO Arr [2]
    [0]
     DA stVal BOOLEAN ST trg=1 = false
     DO Sub
      DA v INT32 ST trg=1 = -5
    [1]
     DA stVal BOOLEAN ST trg=1 = true
     DO Sub
      DA v INT32 ST trg=1 = 7
   DO Big
    DA i64 INT64 SP trg=0 = -9223372036854775808
    DA u32 INT32U SP trg=0 = 4294967295
    DA over INT8 SP trg=0 = 127
    DA huge INT64 SP trg=0 = 9223372036854775807
    DA dbl FLOAT64 SP trg=0 = 1e+20
    DA flt FLOAT32 SP trg=0 = 3.4028235e+38
    DA txt VisString32 SP trg=0 = a\u00e9 {x} ; (y)
    DA uni Unicode255 SP trg=0 = Zürich
  LN GGIO10
   DO Ind1
    DA stVal BOOLEAN ST trg=1 = false
 LD Prot_A inst=PROT ldName=Prot_A
  LN PTOC1
   DO Op
    DA general BOOLEAN ST trg=1 = false
    DA q Quality ST trg=2 = 0000000000000
)");
  EXPECT_EQ(
      model->warnings(),
      (std::vector<std::string>{
          "line 32: the confRev 99999999999999999999999 is outside the 64-bit range; "
          "9223372036854775807 is kept",
          "line 91: the initial value 1000 of F1CTRL/GGIO1.Big.over is outside the range of "
          "INT8; it holds 127",
          "line 92: the initial value 123456789012345678901234567890 of F1CTRL/GGIO1.Big.huge "
          "is outside the range of INT64; it holds 9223372036854775807",
          "line 94: the initial value 1e+39 of F1CTRL/GGIO1.Big.flt is outside the range of "
          "FLOAT32; it holds 3.4028234663852886e+38",
          "line 23: dataset member GGIO1$ST$Missing$stVal names nothing in F1CTRL",
      }));
  // The text keeps exactly what stood between the quotes.
  EXPECT_EQ(model->FindAttribute("F1CTRL/GGIO1.Big.txt")->initial_text(), "a\\u00e9 {x} ; (y)");
}

TEST(ModelReader, LaterDataSetOfOneNameHolds) {
  auto model = LoadFixture("feeder.cfg");
  const LogicalNode* lln0 = model->FindLogicalNode("F1CTRL/LLN0");
  // The two are Events and Old; a replaced dataset must not stay in the list as a third entry.
  ASSERT_EQ(lln0->data_sets().size(), 2u);
  const DataSet* old = lln0->FindDataSet("Old");
  // The line number tells which of the two definitions was kept, since both carry the same name.
  EXPECT_EQ(old->line(), 25u);
  EXPECT_EQ(old->members().size(), 2u);
  // The GOOSE block on "Old" refers to the later one, and only its members are memberships.
  EXPECT_EQ(lln0->gooses().front()->data_set, old);
  // Each count is exactly one, so a membership left behind by the replaced dataset, or one entered
  // twice, would show here.
  EXPECT_EQ(model->FindAttribute("F1CTRL/GGIO1.Ind1.q")->memberships().size(), 1u);
  EXPECT_EQ(model->FindAttribute("F1CTRL/GGIO1.Ind1.stVal")->memberships().size(), 1u);
}

TEST(ModelReader, AcceptsCrLfAndAMissingFinalLineFeed) {
  // The closing brace of the model is the last character, with no line feed after it. A "\r" that
  // was not dropped would make the other lines end in something other than "){" or "}".
  auto model = ReadModel("MODEL(P1){\r\nLD(CTRL){\r\nLN(GGIO1){\r\n}\r\n}\r\n}");
  EXPECT_NE(model->FindLogicalNode("P1CTRL/GGIO1"), nullptr);
}

TEST(ModelReader, PutsNoBoundOnSizes) {
  // The sizes lie far beyond usual names and strings: 100000 characters for a name and 1048576 for
  // a value.
  const std::string long_name(100000, 'n');
  const std::string long_text(1 << 20, 'x');
  // The same long name serves as IED name, inst and ldName. As an ldName is given, it alone is the
  // device name, which is why the references below start with one copy of it and not two.
  std::string text = "MODEL(" + long_name + "){\nLD(" + long_name + " " + long_name +
                     "){\nLN(GGIO1){\nDO(Ind 1000){\n";
  // Elements have to come in order from 0, match the declared count of 1000 and share one shape,
  // so each one holds the same single attribute.
  for (int k = 0; k < 1000; ++k) {
    text += "[" + std::to_string(k) + "]{\nDA(stVal 0 0 0 1 0)=1;\n}\n";
  }
  // The first brace closes the array, the last four close the second data object, the node, the
  // device and the model. The integers are the largest their types hold, so they have to be kept
  // without a range warning.
  text += "}\nDO(" + long_name + " 0){\nDA(t 0 20 5 0 0)=\"" + long_text +
          "\";\nDA(i 0 4 2 0 0)=9223372036854775807;\nDA(u 0 9 2 0 0)=4294967295;\n}\n}\n}\n}\n";
  auto model = ReadModel(text);
  EXPECT_TRUE(model->warnings().empty());
  const std::string base = long_name + "/GGIO1.";
  ASSERT_NE(model->FindAttribute(base + "Ind(999).stVal"), nullptr);
  EXPECT_EQ(model->FindAttribute(base + long_name + ".t")->value().text(), long_text);
  EXPECT_EQ(model->FindAttribute(base + long_name + ".i")->value().ToInt64(), INT64_MAX);
  EXPECT_EQ(model->FindAttribute(base + long_name + ".u")->value().ToUint64(), 4294967295u);
}

std::string Nested(int levels) {
  std::string text = "MODEL(M){\nLD(L){\nLN(N){\n";
  for (int i = 0; i < levels; ++i) text += "DO(D" + std::to_string(i) + " 0){\n";
  text += "DA(a 0 0 0 0 0);\n";
  for (int i = 0; i < levels + 3; ++i) text += "}\n";
  return text;
}

TEST(ModelReader, LimitsNestingBelowALogicalNode) {
  // 64 is the deepest nesting accepted. The leaf attribute inside the last data object opens no
  // block and does not count as a level.
  EXPECT_NO_THROW(ReadModel(Nested(64)));
  try {
    ReadModel(Nested(65));
    FAIL() << "65 levels were read";
  } catch (const ModelError& e) {
    // The error falls on the line that opens the block too many: 3 + 65 = 68, before any of the
    // closing braces is read.
    EXPECT_EQ(e.line(), 68u);
    EXPECT_STREQ(e.what(), "line 68: blocks nest deeper than 64 levels below a logical node");
  }
}

TEST(ModelReader, MissingFileIsAnError) {
  try {
    ReadModelFile(testing::FixturePath("no-such-file.cfg"));
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.line(), 0u);
    // Only a part of the message is compared, so the path or a system error text may stand around
    // it.
    EXPECT_NE(std::string(e.what()).find("cannot open the model file"), std::string::npos);
  }
}

// Only a regular file of at most 256 MiB is read, and nothing of any other is: a device would be
// read for ever, a named pipe would hold the start until a writer came.
TEST(ModelReader, OnlyRegularFilesOfASaneSizeAreRead) {
  // The process id in the directory name keeps test processes running at the same time from using
  // each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("model_reader_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir / "sparse.cfg").string();
  {
    // The stream is a temporary, so it is closed at the end of this statement and the file exists
    // with its one byte before it is resized.
    std::ofstream(sparse).put('\n');
  }
  // Extends the file to 314572800 bytes, above the limit of 268435456, without writing the
  // content; file systems with sparse files need hardly any space for it.
  std::filesystem::resize_file(sparse, size_t{300} << 20);
  const struct {
    std::string path, message;
  } cases[] = {
      {"/dev/zero", "the model file /dev/zero is not a regular file"},
      {dir.string(), "the model file " + dir.string() + " is not a regular file"},
      {fifo, "the model file " + fifo + " is not a regular file"},
      {sparse, "the model file " + sparse + " is larger than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    try {
      ReadModelFile(c.path);
      // A non-fatal failure, so the remaining cases still run and the directory is removed at the
      // end.
      ADD_FAILURE() << c.path << " was read";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.line(), 0u);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
  std::filesystem::remove_all(dir);
}

// The model block around `body`, whose first line is line 4.
std::string InNode(const std::string& body) {
  // A line feed is added after the body, so a body that ended with its own would produce an empty
  // line, which is an error. Device L has no ldName and is therefore named ML, as in the
  // references "ML/N" of the expected messages.
  return "MODEL(M){\nLD(L){\nLN(N){\n" + body + "\n}\n}\n}\n";
}

TEST(ModelReader, DiagnosesMalformedLines) {
  struct Case {
    std::string text;
    size_t line;
    // The beginning of the expected reason, not always all of it. It must not be empty, as an
    // empty one would match every error.
    std::string reason;
  };
  const Case cases[] = {
      {"", 1, "the model text is empty"},
      {"\n", 1, "empty line"},
      {"MODEL(A){\n\n}\n", 2, "empty line"},
      {" MODEL(A){\n", 1, "unknown line \" MODEL(A){\"; lines begin with MODEL("},
      {"MODEL(A)\n", 1, "a MODEL line ends with \"){\""},
      {"MODEL(){\n}\n", 1, "the IED name is empty"},
      {"LD(X){\n", 1, "LD line is not allowed outside the model block"},
      {"}\n", 1, "} without an open block"},
      {"MODEL(A){\n}\nMODEL(B){\n}\n", 3, "text after the end of the model block"},
      {"MODEL(A){\n}\n}\n", 3, "text after the end of the model block"},
      {"MODEL(A){\n}\nLD(X){\n", 3, "text after the end of the model block"},
      {"MODEL(A){\nLD(X){\nLN(N){\n}\n", 2, "this block is not closed before the end of the text"},
      {"MODEL(A){\nMODEL(B){\n", 2, "MODEL line is not allowed in the model block"},
      {"MODEL(A){\nLN(N){\n", 2, "LN line is not allowed in the model block"},
      {"MODEL(A){\nLD(a b c){\n", 2, "a LD line has the form LD(inst){ or LD(inst ldName){"},
      {"MODEL(A){\nLD(X){\n}\nLD(X Other){\n", 4, "a second logical device with the inst X"},
      {"MODEL(A){\nLD(X AX){\n}\nLD(Y AX){\n", 4, "a second logical device named AX"},
      {"MODEL(A){\nLD(X){\nLN(N){\n}\nLN(N){\n", 5, "a second logical node named N in AX"},
      {"MODEL(A){\nLD(X.Y){\n", 2,
       "the logical-device inst name \"X.Y\" holds a character that names cannot hold"},
      {InNode("DA(a 0 0 0 0 0);"), 4, "DA line is not allowed in a logical-node block"},
      {InNode("DO(X$Y 0){\n}"), 4,
       "the data-object name \"X$Y\" holds a character that names cannot hold"},
      {InNode("DO(X){\n}"), 4, "a DO line has the form DO(name count){"},
      {InNode("DO(X -1){\n}"), 4, "the data-object count -1 is outside 0 to 4294967295"},
      {InNode("DO(X 0){\n}\nDO(X 0){\n}"), 6, "a second data object named X in ML/N"},
      {InNode("DO(X 0){\nDA(a 0 0 0 0 0);\nDA(a 0 3 0 0 0);\n}"), 6,
       "a second element named a in ML/N.X"},
      {InNode("DO(X 0){\nDA(a 0 26 0 0 0);\n}"), 5, "attribute type 26 is not a basic type"},
      {InNode("DO(X 0){\nDA(a 0 33 0 0 0);\n}"), 5, "the attribute type 33 is outside 0 to 32"},
      {InNode("DO(X 0){\nDA(a 0 0 19 0 0);\n}"), 5,
       "the functional constraint 19 is outside 0 to 18"},
      {InNode("DO(X 0){\nDA(a 0 0 0 8 0);\n}"), 5, "the trigger options 8 is outside 0 to 7"},
      {InNode("DO(X 0){\nDA(a 1 0 0 0 0);\n}"), 5, "attribute arrays are not supported (count 1)"},
      {InNode("DO(X 0){\nDA(a 0 x 0 0 0);\n}"), 5,
       "the attribute type \"x\" is not a decimal integer"},
      {InNode("DO(X 0){\nDA(a 0 0 0 0);\n}"), 5, "a DA line has the form"},
      {InNode("DO(X 0){\nDA(a 0 0 0 0 0;\n}"), 5, "a DA line has no closing parenthesis"},
      {InNode("DO(X 0){\nDA(a 0 0 0 0 0)\n}"), 5, "a leaf DA line ends with \";\""},
      {InNode("DO(X 0){\nDA(a 0 0 0 0 0)1;\n}"), 5, "an initial value follows \"=\""},
      {InNode("DO(X 0){\nDA(s 0 27 0 0 0);\n}"), 5,
       "a structure attribute (type 27) opens a block with {"},
      {InNode("DO(X 0){\nDA(a 0 3 0 0 0){\n}\n}"), 5,
       "only a structure attribute (type 27) opens a block, not a INT32"},
      {InNode("DO(X 0){\nDA(a 0 0 0 0 0)=2;\n}"), 5, "a BOOLEAN initial value is 1 or 0"},
      {InNode("DO(X 0){\nDA(a 0 3 0 0 0)=1.5;\n}"), 5,
       "the initial value \"1.5\" is not a decimal integer"},
      {InNode("DO(X 0){\nDA(a 0 3 0 0 0)=;\n}"), 5,
       "the initial value \"\" is not a decimal integer"},
      {InNode("DO(X 0){\nDA(a 0 10 0 0 0)=1.5x;\n}"), 5,
       "the initial value \"1.5x\" is not a number"},
      {InNode("DO(X 0){\nDA(a 0 23 0 0 0)=0;\n}"), 5, "a Quality attribute takes no initial value"},
      {InNode("DO(X 0){\nDA(a 0 16 0 0 0)=abc;\n}"), 5,
       "a text initial value is written in double quotes"},
      {InNode("DO(X 0){\nDA(a 0 16 0 0 0)=\"ab\"c\";\n}"), 5, "characters after the closing quote"},
      {InNode("DO(X 0){\nDA(a 0 16 0 0 0)=\"ab;\n}"), 5,
       "the text initial value has no closing quote"},
      {InNode("DO(X 2){\n[0]{\n}\n}"), 7, "ML/N.X has count 2 but 1 elements"},
      {InNode("DO(X 2){\n[1]{\n}\n}"), 5, "array element [1] where [0] comes next"},
      {InNode("DO(X 1){\n[0]{\n}\n[1]{\n}\n}"), 7,
       "array element [1] of ML/N.X, which has 1 elements"},
      {InNode("DO(X 0){\n[0]{\n}\n}"), 5, "[k]{ line in ML/N.X, which is not an array (count 0)"},
      {InNode("DO(X 1){\nDA(a 0 0 0 0 0);\n}"), 5,
       "DA line is not allowed in an array data object, which holds [k]{ elements only"},
      {InNode("DO(X 2){\n[0]{\nDA(a 0 0 0 0 0);\n}\n[1]{\nDA(b 0 0 0 0 0);\n}\n}"), 10,
       "element [1] of ML/N.X differs in shape from element [0]"},
      {InNode("DE(N$ST$X);"), 4, "DE line is not allowed in a logical-node block"},
      {InNode("DS(D){\nDO(X 0){\n}\n}"), 5, "DO line is not allowed in a dataset block"},
      {InNode("DS(D){\nDE(N$XX$a);\n}"), 5, "unknown functional constraint \"XX\""},
      {InNode("DS(D){\nDE(N$ST);\n}"), 5,
       "a dataset member names a logical node, a constraint and data"},
      {InNode("DS(D){\nDE(N$ST$a x);\n}"), 5,
       "the dataset member index \"x\" is not a decimal integer"},
      {InNode("DS(D){\nDE(N$ST$a$$b);\n}"), 5, "the dataset member name is empty"},
      {InNode("RC(r id 1 - 1 0 0 0);"), 4, "a RC line has the form"},
      {InNode("RC(r id 2 - 1 0 0 0 0);"), 4, "the buffered flag 2 is outside 0 to 1"},
      {InNode("RC(r id 1 - 1 32 0 0 0);"), 4, "the trigger options 32 is outside 0 to 31"},
      {InNode("RC(r id 1 - 1 0 256 0 0);"), 4, "the optional fields 256 is outside 0 to 255"},
      {InNode("RC(r id 1 - 99999999999999999999 0 0 0 0);"), 4,
       "the confRev 99999999999999999999 is outside -9223372036854775808 to 9223372036854775807"},
      {InNode("RC(r id 1 Nope 1 0 0 0 0);"), 4,
       "report control block r names dataset Nope, which ML/N does not have"},
      {InNode("GC(g id Nope 1 0 -1 -1){\nPA(4 0 1 010ccd010001);\n}"), 4,
       "GOOSE control block g names dataset Nope, which ML/N does not have"},
      {InNode("DS(D){\n}\nGC(id D 1 0 -1 -1){\n}"), 6,
       "a GC line has the form GC(name goID dataset confRev fixedOffs minTime maxTime){"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -1 -1){\n}"), 7, "GOOSE control block g has no PA line"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -2 -1){\n}"), 6,
       "the minTime -2 is negative (-1 means none)"},
      {InNode("DS(D){\n}\nGC(g id D 1 2 -1 -1){\n}"), 6, "the fixedOffs flag 2 is outside 0 to 1"},
      {InNode(
           "DS(D){\n}\nGC(g id D 1 0 -1 -1){\nPA(4 0 1 010ccd010001);\nPA(4 0 1 010ccd010001);\n}"),
       8, "a GOOSE control block holds one PA line"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -1 -1){\nPA(8 0 1 010ccd010001);\n}"), 7,
       "the VLAN priority 8 is outside 0 to 7"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -1 -1){\nPA(4 4096 1 010ccd010001);\n}"), 7,
       "the VLAN id 4096 is outside 0 to 4095"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -1 -1){\nPA(4 0 65536 010ccd010001);\n}"), 7,
       "the APPID 65536 is outside 0 to 65535"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -1 -1){\nPA(4 0 1 010ccd01000g);\n}"), 7,
       "the MAC address \"010ccd01000g\" is not 12 hexadecimal digits"},
      {InNode("DS(D){\n}\nGC(g id D 1 0 -1 -1){\nPA(4 0 1 010ccd0100);\n}"), 7,
       "the MAC address \"010ccd0100\" is not 12 hexadecimal digits"},
      {InNode("PA(4 0 1 010ccd010001);"), 4, "PA line is not allowed in a logical-node block"},
  };
  for (const Case& c : cases) {
    // Adds the case's text to failure messages, since all cases fail from the same few lines.
    SCOPED_TRACE(c.text);
    try {
      ReadModel(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.line(), c.line);
      // Cuts the actual reason to the expected length, so long form descriptions can be given by
      // their start; a reason shorter than expected still fails.
      EXPECT_EQ(e.reason().substr(0, c.reason.size()), c.reason);
      // Uses the full reason from the error, which the table may hold only in part.
      EXPECT_EQ(std::string(e.what()), "line " + std::to_string(c.line) + ": " + e.reason());
    }
  }
}

TEST(ModelReader, LaterControlBlockOfOneNameHoldsWithAWarning) {
  auto model = ReadModel(InNode("DS(D){\n}\nRC(r a 1 D 1 0 0 0 0);\nRC(r b 0 - 1 0 0 0 0);"));
  const LogicalNode* ln = model->FindLogicalNode("ML/N");
  ASSERT_EQ(ln->reports().size(), 1u);
  EXPECT_EQ(ln->reports().front()->rpt_id, "b");
  EXPECT_EQ(model->warnings(),
            std::vector<std::string>{"line 7: a second report control block named r replaces the "
                                     "one of line 6"});
}

}  // namespace
}  // namespace iec61850
