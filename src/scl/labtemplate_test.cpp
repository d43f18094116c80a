// The lab IED template: its bytes, its name check, a clean import and a valid schema verdict.
#include "scl/labtemplate.h"

#include <algorithm>

#include "scl/import.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::ErrorOf;
using testing::FakeValidator;
using testing::KindOf;
using testing::XmllintValidator;

TEST(LabTemplate, Bytes) {
  const std::string doc = MakeTemplate("SelfTest");
  EXPECT_EQ(doc, MakeTemplate("SelfTest"));
  EXPECT_TRUE(
      doc.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<SCL xmlns=\""
                      "http://www.iec.ch/61850/2003/SCL\" version=\"2007\" "
                      "revision=\"B\" release=\"4\"><Header id=\"SelfTest\" "
                      "version=\"1\" revision=\"0\" /><IED name=\"SelfTest\""));
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 1);
  EXPECT_TRUE(doc.ends_with("</EnumType></DataTypeTemplates></SCL>"));
  for (const char* part : {
           "<Authentication none=\"true\" />",
           "<LN0 lnClass=\"LLN0\" inst=\"\" lnType=\"TavrinLLN0\"><DataSet name=\"Events\">",
           "<LN lnClass=\"LPHD\" inst=\"1\" lnType=\"TavrinLPHD\" />",
           "<LN lnClass=\"XSWI\" inst=\"2\" lnType=\"TavrinSwitch\"><DOI name=\"Pos\"><DAI "
           "name=\"stVal\"><Val>1</Val></DAI></DOI></LN>",
           "<FCDA ldInst=\"CTRL\" lnClass=\"GGIO\" lnInst=\"1\" doName=\"AnIn1\" daName=\"mag.f\" "
           "fc=\"MX\" />",
           "rptID=\"SelfTest_BR\" datSet=\"Events\" confRev=\"1\" buffered=\"true\"",
           "<DA name=\"mag\" bType=\"Struct\" fc=\"MX\" type=\"TavrinMagnitude\" dchg=\"true\" />",
           "<DA name=\"ctlModel\" bType=\"Enum\" fc=\"CF\" type=\"TavrinControlModel\"><Val>3</Val>"
           "</DA>",
           "<BDA name=\"f\" bType=\"FLOAT32\"><Val>0</Val></BDA>",
           "<EnumVal ord=\"4\">sbo-enhanced</EnumVal></EnumType>",
       }) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }
}

TEST(LabTemplate, RefusedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid IED name: ''"},
      {"1A", "Invalid IED name: '1A'"},
      {"A B", "Invalid IED name: 'A B'"},
      {"A-B", "Invalid IED name: 'A-B'"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { MakeTemplate(name); }), message);
    EXPECT_EQ(KindOf([&] { MakeTemplate(name); }), 0);
  }
}

TEST(LabTemplate, ImportsCleanly) {
  const Importer importer(std::make_shared<FakeValidator>());
  const auto ieds = importer.Import(MakeTemplate("SelfTest"), "SelfTest.cid", {true, {}});
  ASSERT_EQ(ieds.size(), 1u);
  const pyjson::Object& ied = *ieds[0];
  EXPECT_TRUE(ied.Find("cfg")->AsString().starts_with("MODEL(SelfTest){\nLD(CTRL){\n"));
  EXPECT_TRUE(ied.Find("warnings")->AsList()->empty()) << pyjson::Dumps(*ied.Find("warnings"));
  bool found = false;
  for (const pyjson::Value& s : *ied.Find("signals")->AsList()) {
    found |= s.AsObject()->Find("ref")->AsString() == "SelfTestCTRL/GGIO1.AnIn1.mag.f";
  }
  EXPECT_TRUE(found);
  const std::string& cfg = ied.Find("cfg")->AsString();
  EXPECT_NE(cfg.find("RC(EventsRCB SelfTest_RP 0 "), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("RC(Buffered SelfTest_BR 1 "), std::string::npos) << cfg;
  EXPECT_EQ(ied.Find("controls")->AsList()->size(), 4u);  // three positions and SPCSO1
}

TEST(LabTemplate, SchemaValid) {
  if (!XmllintValidator::Available()) GTEST_SKIP() << "xmllint or the schemas are missing";
  XmllintValidator xmllint;
  const pyjson::ObjectPtr verdict = Validate(MakeTemplate("Lab_1"), &xmllint);
  EXPECT_EQ(pyjson::Dumps(verdict), R"({"status": "valid", "schema": "SCL2007B4", "errors": []})");
}

}  // namespace
}  // namespace scl
