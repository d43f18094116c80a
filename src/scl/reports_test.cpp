// Datasets and report control blocks: model lines, instances, report IDs, warnings, errors and
// the enrichment that links them to signals.
#include "pyjson/value.h"
#include "scl/blocks.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::CompileFirst;
using testing::ErrorOf;
using testing::GgioDevice;
using testing::Scl;

constexpr std::string_view kTypes =
    "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
    "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='Ind1' type='SPS'/><DO name='Ind' count='2' "
    "type='SPS'/><DO name='Pos' type='SPS'/><DO name='Pos2' type='SPS'/></LNodeType>"
    "<DOType id='SPS' cdc='SPS'><DA name='stVal' fc='ST' bType='BOOLEAN'/>"
    "<DA name='q' fc='ST' bType='Quality'/></DOType>";

constexpr std::string_view kDataset =
    "<DataSet name='DS'><FCDA ldInst='CTRL' lnClass='GGIO' lnInst='1' doName='Ind1' "
    "daName='stVal' fc='ST'/></DataSet>";

// Compiles an IED whose LLN0 holds the given content.
CompiledIED WithLLN0(std::string_view content) {
  return CompileFirst(Scl(GgioDevice("", content), kTypes)).ied;
}

// The RC lines of the model text.
std::vector<std::string> RCLines(const std::string& cfg) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = cfg.find("\nRC(", pos)) != std::string::npos) {
    const size_t end = cfg.find('\n', pos + 1);
    out.push_back(cfg.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  return out;
}

TEST(Reports, InstancesAndReportIDs) {
  struct Case {
    std::string block;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"<ReportControl name='R' datSet='DS'/>", {"RC(R01 R01 0 DS 1 0 0 0 1000);"}},
      {"<ReportControl name='R' rptID='' datSet='DS'/>", {"RC(R01 R01 0 DS 1 0 0 0 1000);"}},
      {"<ReportControl name='R' rptID='X/Y' buffered='true' confRev='99999999999999999999' "
       "bufTime='7' intgPd='2000'><RptEnabled max=' 2 '/></ReportControl>",
       {"RC(R01 X/Y 1 - 4611686018427387904 0 0 7 2000);",
        "RC(R02 X/Y 1 - 4611686018427387904 0 0 7 2000);"}},
      {"<ReportControl name='R' indexed='false'><RptEnabled max='5'/></ReportControl>",
       {"RC(R R 0 - 1 0 0 0 1000);"}},
      {"<ReportControl name='R' buffered='1'><TrgOps dchg='true' gi='true'/><OptFields "
       "seqNum='true' "
       "timeStamp='true' reasonCode='true' dataSet='true' dataRef='true' bufOvfl='true' "
       "entryID='true' configRef='true'/></ReportControl>",
       {"RC(R01 R01 0 - 1 17 255 0 1000);"}},
      {"<ReportControl name='R'><TrgOps dchg='True'/></ReportControl>",
       {"RC(R01 R01 0 - 1 0 0 0 1000);"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RCLines(WithLLN0(std::string(kDataset) + c.block).cfg), c.lines) << c.block;
  }
  const CompiledIED all =
      WithLLN0("<ReportControl name='R'><RptEnabled max='64'/></ReportControl>");
  ASSERT_EQ(all.reports.size(), 64u);
  EXPECT_EQ(all.reports[63]->Find("name")->AsString(), "R64");
}

TEST(Reports, Errors) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::string at = "IED P1 at P1CTRL/LLN0: ";
  const Case cases[] = {
      {"<ReportControl name='R'><RptEnabled max='0'/></ReportControl>",
       at + "Invalid report client count for R"},
      {"<ReportControl name='R'><RptEnabled max='65'/></ReportControl>",
       at + "Invalid report client count for R"},
      {"<ReportControl name='R'><RptEnabled max='-1'/></ReportControl>",
       at + "Invalid report client count for R"},
      {"<ReportControl name='R'><RptEnabled max='x'/></ReportControl>",
       at + "invalid literal for int() with base 10: 'x'"},
      {"<ReportControl name='R' rptID='a b'/>", at + "Unsupported report ID syntax: a b"},
      {"<ReportControl name='R' rptID='x(1)'/>", at + "Unsupported report ID syntax: x(1)"},
      {"<ReportControl name='R' datSet='Nope'/>",
       at + "Report R refers to unresolved dataset Nope"},
      {"<ReportControl name='R-1'/>", at + "Invalid report control: 'R-1'"},
      {"<ReportControl name='R' datSet='a.b'/>", at + "Invalid report dataset: 'a.b'"},
      {"<DataSet name='1'/>", at + "Invalid dataset: '1'"},
      {"<DataSet name='D'><FCDA ldInst='' lnClass='GGIO' doName='Ind1'/></DataSet>",
       at + "Invalid dataset logical device: ''"},
      {"<DataSet name='D'><FCDA lnClass='G-G' doName='Ind1'/></DataSet>",
       at + "Invalid dataset logical node: 'G-G'"},
      {"<DataSet name='D'><FCDA lnClass='GGIO' doName='Ind1' daName='a..b'/></DataSet>",
       at + "Invalid dataset member: ''"},
      {"<DataSet name='D'><FCDA lnClass='GGIO' doName='Ind1' fc='S T'/></DataSet>",
       at + "Invalid dataset member: 'S T'"},
      {"<DataSet name='D'><FCDA lnClass='GGIO' doName='Ind' ix='-1'/></DataSet>",
       at + "Dataset array index must be non-negative"},
      {"<DataSet name='D'><FCDA lnClass='GGIO' doName='Ind' ix='x'/></DataSet>",
       at + "invalid literal for int() with base 10: 'x'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { WithLLN0(c.content); }), c.error) << c.content;
  }
  EXPECT_EQ(testing::KindOf([] { WithLLN0("<ReportControl name='R' confRev='x'/>"); }), 1);
}

TEST(Reports, WarningsForUnusableBlocks) {
  const CompiledIED ied = WithLLN0(
      "<DataSet name='Gap'><FCDA lnClass='GGIO' lnInst='1' fc='MX'/></DataSet>"
      "<DataSet name='Gap2'><FCDA lnClass='GGIO' doName=''/></DataSet>"
      "<ReportControl name=''/><ReportControl/><ReportControl name='  '/>"
      "<ReportControl name='OnGap' datSet='Gap'/>");
  EXPECT_EQ(ied.warnings,
            (std::vector<std::string>{
                "Dataset CTRL/LLN0.Gap has a member without doName (CTRL/GGIO1 [MX], meaning all "
                "data of that logical node). Trevalinor does not guess its members, so this "
                "dataset and the report and GOOSE blocks that use it are not published; the rest "
                "of the IED is imported.",
                "Dataset CTRL/LLN0.Gap2 has a member without doName (CTRL/GGIO [ST], meaning all "
                "data of that logical node). Trevalinor does not guess its members, so this "
                "dataset and the report and GOOSE blocks that use it are not published; the rest "
                "of the IED is imported.",
                "3 report block(s) in CTRL/LLN0 have no name in the file and were skipped. Ask "
                "the IED engineer to fix the CID.",
                "Report block CTRL/LLN0.OnGap uses dataset Gap, which could not be used (see the "
                "dataset note), so it is not published."}));
  EXPECT_TRUE(ied.datasets.empty());
  EXPECT_TRUE(ied.reports.empty());
  EXPECT_EQ(ied.cfg.find("DS("), std::string::npos);
}

TEST(Reports, Enrichment) {
  const CompiledIED ied = WithLLN0(
      "<DataSet name='DS'>"
      "<FCDA ldInst='CTRL' lnClass='GGIO' lnInst='1' doName='Pos' fc='ST'/>"
      "<FCDA lnClass='GGIO' lnInst='1' doName='Ind' ix='1' daName='stVal'/>"
      "<FCDA ldInst='OTHER' lnClass='GGIO' lnInst='1' doName='Ind1'/>"
      "<FCDA lnClass='GGIO' lnInst='1' doName='Ind1' fc='MX'/></DataSet>"
      "<DataSet name='DS'><FCDA lnClass='GGIO' lnInst='1' doName='Pos2'/></DataSet>"
      "<ReportControl name='R' datSet='DS' buffered='true'/><ReportControl name='U' "
      "indexed='false'/>");
  ASSERT_EQ(ied.datasets.size(), 2u);
  EXPECT_EQ(pyjson::Compact(pyjson::Value(ied.datasets[0])),
            "{\"name\":\"DS\",\"members\":[\"GGIO1$ST$Pos\",\"GGIO1$ST$Ind 1 stVal\","
            "\"OTHER/GGIO1$ST$Ind1\",\"GGIO1$MX$Ind1\"],\"ref\":\"P1CTRL/LLN0$DS\","
            "\"signal_refs\":[\"P1CTRL/GGIO1.Ind(1).stVal\",\"P1CTRL/GGIO1.Pos.q\","
            "\"P1CTRL/GGIO1.Pos.stVal\"],\"unresolved\":[{\"ref\":\"<unresolved LD>/GGIO1.Ind1\","
            "\"fc\":\"ST\"},{\"ref\":\"P1CTRL/GGIO1.Ind1\",\"fc\":\"MX\"}],\"fcda_refs\":["
            "\"P1CTRL/GGIO1.Pos\",\"P1CTRL/GGIO1.Ind(1).stVal\",\"<unresolved LD>/GGIO1.Ind1\","
            "\"P1CTRL/GGIO1.Ind1\"]}");
  ASSERT_EQ(ied.reports.size(), 2u);
  // Report linking finds the later dataset of a repeated name.
  EXPECT_EQ(pyjson::Compact(pyjson::Value(ied.reports[0])),
            "{\"name\":\"R01\",\"dataset\":\"DS\",\"buffered\":true,\"conf_rev\":1,"
            "\"ref\":\"P1CTRL/LLN0.BR.R01\",\"dataset_ref\":\"P1CTRL/LLN0$DS\",\"signal_count\":2,"
            "\"unresolved\":[]}");
  EXPECT_EQ(pyjson::Compact(pyjson::Value(ied.reports[1])),
            "{\"name\":\"U\",\"dataset\":\"-\",\"buffered\":false,\"conf_rev\":1,"
            "\"ref\":\"P1CTRL/LLN0.RP.U\",\"dataset_ref\":null,\"signal_count\":0,"
            "\"unresolved\":[]}");
}

TEST(Reports, MembersInAnotherDevice) {
  const std::string doc =
      Scl(GgioDevice("",
                     "<DataSet name='DS'><FCDA ldInst='PROT' lnClass='GGIO' lnInst='1' "
                     "doName='Ind1' daName='stVal'/></DataSet>") +
              "<LDevice inst='PROT' ldName='Prot_A'><LN lnClass='GGIO' inst='1' "
              "lnType='GGIO_T'/></LDevice>",
          kTypes);
  const CompiledIED ied = CompileFirst(doc).ied;
  EXPECT_NE(ied.cfg.find("DE(PROT/GGIO1$ST$Ind1$stVal);"), std::string::npos);
  EXPECT_EQ(pyjson::Compact(*ied.datasets[0]->Find("signal_refs")),
            "[\"Prot_A/GGIO1.Ind1.stVal\"]");
}

}  // namespace
}  // namespace scl
