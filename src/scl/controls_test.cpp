// Typed controls (INC, ENC, APC, BAC, BSC, ISC): shapes, limits, steps, labels, notes and the
// skip predicate of the typed-control walk.
#include "pyjson/value.h"
#include "scl/model.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::GgioDevice;
using testing::Scl;

constexpr std::string_view kTypes =
    "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
    "<EnumType id='CtlModel'><EnumVal ord='0'>status-only</EnumVal>"
    "<EnumVal ord='1'>direct-with-normal-security</EnumVal></EnumType>"
    "<EnumType id='Labels'><EnumVal ord='1'>one</EnumVal><EnumVal ord='2'>two</EnumVal></EnumType>"
    "<EnumType id='NoLabels'/>"
    "<DAType id='OperI32'><BDA name='ctlVal' bType='INT32'/></DAType>"
    "<DAType id='OperI8'><BDA name='ctlVal' bType='INT8'/></DAType>"
    "<DAType id='OperEnum'><BDA name='ctlVal' bType='Enum' type='NoLabels'/></DAType>"
    "<DAType id='OperF'><BDA name='ctlVal' bType='Struct' type='AV'/></DAType>"
    "<DAType id='OperTcmd'><BDA name='ctlVal' bType='Tcmd'/></DAType>"
    "<DAType id='AV'><BDA name='f' bType='FLOAT32'/></DAType>"
    "<DAType id='VWT'><BDA name='posVal' bType='INT8'/><BDA name='transInd' "
    "bType='BOOLEAN'/></DAType>"
    "<DAType id='VWT16'><BDA name='posVal' bType='INT16'/></DAType>";

std::string Model(std::string_view val) {
  return "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'><Val>" + std::string(val) +
         "</Val></DA>";
}
std::string Int(std::string_view name, std::string_view btype, std::string_view val,
                std::string_view fc = "CF") {
  return "<DA name='" + std::string(name) + "' fc='" + std::string(fc) + "' bType='" +
         std::string(btype) + "'><Val>" + std::string(val) + "</Val></DA>";
}
const std::string kIncBody =
    "<DA name='stVal' fc='ST' bType='INT32'/>"
    "<DA name='Oper' fc='CO' bType='Struct' type='OperI32'/>";
const std::string kIscBody =
    "<DA name='valWTr' fc='ST' bType='Struct' type='VWT'/>"
    "<DA name='Oper' fc='CO' bType='Struct' type='OperI8'/>";

struct Walked {
  std::vector<std::string> controls;  // compact JSON of each typed control
  ImportNotes notes;
};

// Runs the typed-control walk (with the skip predicate) over GGIO1 with DO "C" of the type.
Walked Walk(const std::string& dos, const std::string& types) {
  const Document doc = ParseDocument(
      Scl(GgioDevice(), std::string(kTypes) + "<LNodeType id='GGIO_T' lnClass='GGIO'>" + dos +
                            "</LNodeType>" + types));
  const TypeTable table = DocumentTypes(*doc.root);
  TypedHolders holders(table);
  Builder builder(table, nullptr);
  builder.SetSkip(&holders);
  WalkObjects(builder, *doc.root->Find("IED/AccessPoint/Server"), "P1");
  Walked w;
  for (const auto& c : builder.typed_controls())
    w.controls.push_back(pyjson::Compact(pyjson::Value(c)));
  w.notes = builder.notes();
  return w;
}

std::string One(const std::string& type_body, std::string_view cdc = "INC") {
  const Walked w = Walk("<DO name='C' type='T'/>",
                        "<DOType id='T' cdc='" + std::string(cdc) + "'>" + type_body + "</DOType>");
  return w.controls.size() == 1 ? w.controls[0] : "<" + std::to_string(w.controls.size()) + ">";
}

TEST(TypedControls, FullObject) {
  EXPECT_EQ(One(kIncBody + Model("1") + Int("minVal", "INT32", "-5") + Int("maxVal", "INT32", "5") +
                Int("stepSize", "INT32", "2") + Int("sboTimeout", "INT32U", "100")),
            "{\"ref\":\"P1CTRL/GGIO1.C\",\"status\":\"P1CTRL/GGIO1.C.stVal\",\"cdc\":\"INC\","
            "\"ctl_val_kind\":\"INT32\",\"ctl_val_ref\":\"P1CTRL/GGIO1.C.Oper.ctlVal\","
            "\"value_kind\":\"int\",\"model\":1,\"sbo_timeout_ms\":100,\"min\":-5,\"max\":5,"
            "\"step\":2,\"labels\":{},\"trans_ind\":null}");
}

TEST(TypedControls, ShapesLimitsStepsLabels) {
  struct Case {
    std::string name;
    std::string cdc;
    std::string body;
    std::string expect;  // a fragment of the compact object, or "<0>" for none
  };
  const std::string apc =
      "<DA name='mxVal' fc='MX' bType='Struct' type='AV'/>"
      "<DA name='Oper' fc='CO' bType='Struct' type='OperF'/>";
  const Case cases[] = {
      {"status-only model", "INC", kIncBody + Model("status-only"), "<0>"},
      {"no ctlModel", "INC", kIncBody, "<0>"},
      {"cdc compared exactly", "inc", kIncBody + Model("1"), "<0>"},
      {"no sboTimeout", "INC", kIncBody + Model("1"), "\"sbo_timeout_ms\":0"},
      {"step 0 is none", "INC", kIncBody + Model("1") + Int("stepSize", "INT32", "0"),
       "\"step\":null"},
      {"step 5", "INC", kIncBody + Model("1") + Int("stepSize", "INT32", "5"), "\"step\":5,"},
      {"ISC defaults", "ISC", kIscBody + Model("1"),
       "\"min\":-64,\"max\":63,\"step\":1,\"labels\":{},\"trans_ind\":\"P1CTRL/"
       "GGIO1.C.valWTr.transInd\""},
      {"BSC equal limits", "BSC",
       "<DA name='valWTr' fc='ST' bType='Struct' type='VWT'/><DA name='Oper' fc='CO' "
       "bType='Struct' type='OperTcmd'/>" +
           Model("1") + Int("minVal", "INT8", "5") + Int("maxVal", "INT8", "5"),
       "\"value_kind\":\"step\",\"model\":1,\"sbo_timeout_ms\":0,\"min\":-64,\"max\":63,\"step\":"
       "1"},
      {"APC equal limits", "APC",
       apc + Model("1") +
           "<DA name='minVal' fc='CF' bType='Struct' type='AV'/>"
           "<DA name='maxVal' fc='CF' bType='Struct' type='AV'/>",
       "\"min\":null,\"max\":null,\"step\":null"},
      {"ENC labels from stVal", "ENC",
       "<DA name='stVal' fc='ST' bType='Enum' type='Labels'/><DA name='Oper' fc='CO' "
       "bType='Struct' type='OperEnum'/>" +
           Model("1"),
       "\"labels\":{\"one\":1,\"two\":2}"},
  };
  for (const Case& c : cases) {
    const std::string got = One(c.body, c.cdc);
    if (c.expect == "<0>") {
      EXPECT_EQ(got, "<0>") << c.name;
    } else {
      EXPECT_NE(got.find(c.expect), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(TypedControls, Notes) {
  const Walked no_status = Walk("<DO name='C' type='T'/>",
                                "<DOType id='T' cdc='INC'><DA name='Oper' fc='CO' bType='Struct' "
                                "type='OperI32'/>" +
                                    Model("1") + "</DOType>");
  EXPECT_TRUE(no_status.controls.empty());
  EXPECT_EQ(no_status.notes.without_status, std::vector<std::string>{"P1CTRL/GGIO1.C"});
  EXPECT_TRUE(no_status.notes.undefined_types.empty());

  const Walked bac = Walk("<DO name='C' type='T'/>",
                          "<DOType id='T' cdc='BAC'><DA name='mxVal' fc='MX' bType='Struct' "
                          "type='AV'/><DA name='Oper' fc='CO' bType='Struct' type='OperI8'/>" +
                              Model("1") + "</DOType>");
  EXPECT_EQ(bac.notes.undefined_types,
            std::vector<std::string>{"P1CTRL/GGIO1.C (BAC: Oper.ctlVal is INT8)"});

  const Walked missing = Walk("<DO name='C' type='T'/>",
                              "<DOType id='T' cdc='ISC'><DA name='valWTr' fc='ST' bType='Struct' "
                              "type='VWT16'/>" +
                                  Model("1") + "</DOType>");
  EXPECT_EQ(missing.notes.undefined_types,
            std::vector<std::string>{"P1CTRL/GGIO1.C (ISC: Oper.ctlVal is missing)"});
  const Walked wrong =
      Walk("<DO name='C' type='T'/>",
           "<DOType id='T' cdc='BSC'><DA name='valWTr' fc='ST' bType='Struct' "
           "type='VWT16'/><DA name='Oper' fc='CO' bType='Struct' type='OperTcmd'/>" +
               Model("1") + "</DOType>");
  EXPECT_EQ(wrong.notes.undefined_types,
            std::vector<std::string>{"P1CTRL/GGIO1.C (BSC: valWTr.posVal is INT16)"});
}

TEST(TypedControls, WalkSkipsAndFindsNestedAndArrays) {
  const std::string isc = "<DOType id='ISC_T' cdc='ISC'>" + kIscBody + Model("1") + "</DOType>";
  // A plain SPS is skipped (its broken attribute is never built); the holder of an ISC sub-object
  // and an array of three are built.
  const Walked w = Walk(
      "<DO name='Plain' type='SPS_BAD'/><DO name='Holder' type='H'/><DO name='Arr' count='3' "
      "type='ISC_T'/>",
      isc +
          "<DOType id='SPS_BAD' cdc='SPS'><DA name='v' fc='ZZ' bType='INT8'/></DOType>"
          "<DOType id='H' cdc='WYE'><SDO name='Sub' type='ISC_T'/></DOType>");
  ASSERT_EQ(w.controls.size(), 4u);
  EXPECT_NE(w.controls[0].find("\"ref\":\"P1CTRL/GGIO1.Holder.Sub\""), std::string::npos);
  EXPECT_NE(w.controls[3].find("\"ref\":\"P1CTRL/GGIO1.Arr(2)\""), std::string::npos);
  // A DO whose type is missing is not skipped: the walk reports it.
  EXPECT_EQ(testing::ErrorOf([] { Walk("<DO name='Lost' type='NOPE'/>", ""); }),
            "at P1CTRL/GGIO1.Lost: Unresolved DOType NOPE (not in DataTypeTemplates)");
}

TEST(TypedControls, ImportKeepsOnlyTheNotes) {
  const std::string doc = Scl(
      GgioDevice(), std::string(kTypes) +
                        "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='C' type='T'/></LNodeType>"
                        "<DOType id='T' cdc='BAC'><DA name='mxVal' fc='MX' bType='Struct' "
                        "type='AV'/><DA name='Oper' fc='CO' bType='Struct' type='OperI8'/>" +
                        Model("1") + "</DOType>");
  const CompiledIED ied = testing::CompileFirst(doc).ied;
  EXPECT_EQ(ied.notes.undefined_types,
            std::vector<std::string>{"P1CTRL/GGIO1.C (BAC: Oper.ctlVal is INT8)"});
}

}  // namespace
}  // namespace scl
