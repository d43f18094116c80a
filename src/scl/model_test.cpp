// Model text encodings, the template builder (lines, signals, values, triggers, errors) and
// the SPC/DPC controls and companions.
#include "scl/model.h"

#include "pyjson/value.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::CompileFirst;
using testing::ErrorOf;
using testing::GgioDevice;
using testing::Scl;

constexpr std::string_view kPrefix = "MODEL(P1){\nLD(CTRL){\nLN(LLN0){\n}\nLN(GGIO1){\n";
constexpr std::string_view kSuffix = "}\n}\n}\n";

// A document whose GGIO1 has the given DO children (type GGIO_T) and the extra types.
std::string Doc(std::string_view dos, std::string_view types, std::string_view dois = "") {
  return Scl(GgioDevice(dois),
             "<LNodeType id='LLN0_T' lnClass='LLN0'/><LNodeType id='GGIO_T' "
             "lnClass='GGIO'>" +
                 std::string(dos) + "</LNodeType>" + std::string(types));
}

// The lines of GGIO1's block.
std::string GgioLines(const std::string& cfg) {
  EXPECT_TRUE(cfg.starts_with(kPrefix)) << cfg;
  EXPECT_TRUE(cfg.ends_with(kSuffix)) << cfg;
  return cfg.substr(kPrefix.size(), cfg.size() - kPrefix.size() - kSuffix.size());
}

std::string Repeat(std::string_view part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

const pyjson::Object* SignalOf(const CompiledIED& ied, std::string_view ref) {
  for (const auto& s : ied.signals) {
    if (s->Find("ref")->AsString() == ref) return s.get();
  }
  return nullptr;
}

// One attribute "v" of the given bType in data object GGIO1.Ind1, with the type's and the
// instance's Val (empty: none).
std::string OneAttribute(std::string_view btype, std::string_view type_val,
                         std::string_view dai_val, std::string_view extra = "") {
  std::string da =
      "<DA name='v' fc='ST' bType='" + std::string(btype) + "'" + std::string(extra) + ">";
  if (!type_val.empty()) da += "<Val>" + std::string(type_val) + "</Val>";
  da += "</DA>";
  std::string doi;
  if (!dai_val.empty())
    doi = "<DOI name='Ind1'><DAI name='v'><Val>" + std::string(dai_val) + "</Val></DAI></DOI>";
  return Doc("<DO name='Ind1' type='T'/>",
             "<DOType id='T' cdc='X'>" + da +
                 "</DOType>"
                 "<EnumType id='E'><EnumVal ord='3'>three</EnumVal><EnumVal "
                 "ord='-1'>minus</EnumVal></EnumType>",
             doi);
}

TEST(ModelText, FieldEncodings) {
  EXPECT_EQ(FunctionalConstraintIndex("ST"), 0);
  EXPECT_EQ(FunctionalConstraintIndex("GO"), 18);
  EXPECT_EQ(FunctionalConstraintIndex("ZZ"), -1);
  EXPECT_EQ(AttributeTypeNumber("ObjRef"), 19);
  EXPECT_EQ(AttributeTypeNumber("EntryID"), 15);
  EXPECT_EQ(AttributeTypeNumber("Tcmd"), 25);
  EXPECT_EQ(AttributeTypeNumber("Struct"), 27);
  EXPECT_EQ(AttributeTypeNumber("VisString"), -1);
  struct Case {
    std::string_view btype;
    pyjson::Value value;
    std::string suffix;
  };
  const Case cases[] = {
      {"FLOAT64", 0.1, "=0.1"},
      {"FLOAT64", 1e20, "=1e+20"},
      {"FLOAT32", 2.0, "=2.0"},
      {"FLOAT32", 1e-05, "=1e-05"},
      {"Enum", int64_t{4}, "=4"},
      {"Dbpos", int64_t{2}, ""},
      {"Quality", int64_t{0}, ""},
      {"Octet64", std::string("x"), ""},
      {"BOOLEAN", true, "=1"},
      {"BOOLEAN", false, "=0"},
      {"VisString255", std::string("Bay 1"), "=\"Bay 1\""},
      {"INT64", pyjson::Value::FromBigInt(pyjson::BigInt("-123456789012345678901234")),
       "=-123456789012345678901234"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigInitial(c.btype, c.value), c.suffix) << c.btype;
}

TEST(Builder, ModelLinesOfObjectsArraysAndStructures) {
  const std::string doc =
      Doc("<DO name='Ind1' type='WITH_SUB'/><DO name='X' count='2' type='SPS'/><DO name='A' "
          "type='MV'/>",
          "<DOType id='SPS' cdc='SPS'><DA name='stVal' fc='ST' bType='BOOLEAN'/>"
          "<DA name='q' fc='ST' bType='Quality'/></DOType>"
          "<DOType id='WITH_SUB' cdc='SPS'><SDO name='SubA' type='SPS'/></DOType>"
          "<DOType id='MV' cdc='MV'><DA name='mag' fc='MX' bType='Struct' type='AV'/></DOType>"
          "<DAType id='AV'><BDA name='f' bType='FLOAT32'/></DAType>");
  const CompiledIED ied = CompileFirst(doc).ied;
  EXPECT_EQ(GgioLines(ied.cfg),
            "DO(Ind1 0){\nDO(SubA 0){\nDA(stVal 0 0 0 1 0)=0;\nDA(q 0 23 0 2 0);\n}\n}\n"
            "DO(X 2){\n[0]{\nDA(stVal 0 0 0 1 0)=0;\nDA(q 0 23 0 2 0);\n}\n"
            "[1]{\nDA(stVal 0 0 0 1 0)=0;\nDA(q 0 23 0 2 0);\n}\n}\n"
            "DO(A 0){\nDA(mag 0 27 1 5 0){\nDA(f 0 10 1 5 0)=0;\n}\n}\n");
  EXPECT_NE(SignalOf(ied, "P1CTRL/GGIO1.Ind1.SubA.stVal"), nullptr);
  EXPECT_NE(SignalOf(ied, "P1CTRL/GGIO1.X(1).stVal"), nullptr);
  const pyjson::Object* f = SignalOf(ied, "P1CTRL/GGIO1.A.mag.f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Find("fc")->AsString(), "MX");
  // stVal twice plus once per array element, q of ST three times, mag once: 7 defaulted.
  EXPECT_EQ(ied.notes.default_triggers, 7);
  EXPECT_EQ(ied.signals.size(), 7u);
  EXPECT_EQ(pyjson::Dumps(pyjson::Value(ied.signals.front())),
            "{\"ref\": \"P1CTRL/GGIO1.Ind1.SubA.stVal\", \"fc\": \"ST\", \"kind\": \"BOOLEAN\", "
            "\"value\": false, \"description\": \"\", \"enums\": {}, \"writable\": true, "
            "\"quality\": 0, \"timestamp\": 0, \"quality_ref\": "
            "\"P1CTRL/GGIO1.Ind1.SubA.q\", \"timestamp_ref\": null}");
}

TEST(Builder, LogicalDeviceNamesAndLNodeLines) {
  const std::string doc =
      Scl("<LDevice inst='PROT' ldName='Prot_A'><LN0 lnClass='LLN0' inst='' lnType='L'/></LDevice>",
          "<LNodeType id='L' lnClass='LLN0'/>");
  EXPECT_EQ(CompileFirst(doc).ied.cfg, "MODEL(P1){\nLD(PROT Prot_A){\nLN(LLN0){\n}\n}\n}\n");
}

TEST(Builder, InitialValues) {
  struct Case {
    std::string_view btype;
    std::string_view type_val;
    std::string_view dai_val;
    std::string expected;  // the signal's value as compact JSON, or the error text
    std::string extra = "";
  };
  const Case cases[] = {
      {"FLOAT32", "", "", "0"},
      {"FLOAT32", " 1 ", "", "1.0"},
      {"FLOAT64", "", "2.5", "2.5"},
      {"FLOAT32", "1", "x", "at P1CTRL/GGIO1.Ind1.v: could not convert string to float: 'x'"},
      {"FLOAT32", "inf", "", "at P1CTRL/GGIO1.Ind1.v: Non-finite initial measurement"},
      {"BOOLEAN", "TRUE", "", "true"},
      {"BOOLEAN", "0", "", "false"},
      {"BOOLEAN", "", "", "false"},
      {"BOOLEAN", "yes", "", "at P1CTRL/GGIO1.Ind1.v: Invalid BOOLEAN initial value 'yes'"},
      {"Dbpos", "on", "", "2"},
      {"Dbpos", "3", "", "3"},
      {"Dbpos", "open", "",
       "at P1CTRL/GGIO1.Ind1.v: Unsupported Dbpos initial value 'open'; the standard names are "
       "intermediate-state, off, on, bad-state"},
      {"Tcmd", "higher", "", "2"},
      {"Enum", "three", "", "3", " type='E'"},
      {"Enum", "7", "", "7", " type='E'"},
      {"Enum", "", "", "-1", " type='E'"},
      {"Enum", "seven", "", "at P1CTRL/GGIO1.Ind1.v: Unsupported Enum initial value 'seven'",
       " type='E'"},
      {"Enum", "", "",
       "at P1CTRL/GGIO1.Ind1.v: bType is Enum but the attribute names no EnumType (type "
       "attribute missing)"},
      {"INT8", "1000", "", "1000"},
      {"INT32", "1_000", "", "1000"},
      {"INT64", "99999999999999999999", "", "99999999999999999999"},
      {"INT32", "1.5", "", "at P1CTRL/GGIO1.Ind1.v: Unsupported INT32 initial value '1.5'"},
      {"VisString255", "  Bay 1 ", "", "\"Bay 1\""},
      {"VisString255", "", "", "\"\""},
      {"Timestamp", "1970-01-01T00:00:01Z", "", "1000"},
      {"Timestamp", "5", "", "5"},
      // The instance's Val wins; an instance without Val falls back to the type's.
      {"INT32", "1", "2", "2"},
  };
  for (const Case& c : cases) {
    const std::string doc = OneAttribute(c.btype, c.type_val, c.dai_val, c.extra);
    std::string got;
    try {
      const CompiledIED ied = CompileFirst(doc).ied;
      got = pyjson::Compact(*SignalOf(ied, "P1CTRL/GGIO1.Ind1.v")->Find("value"));
    } catch (const apperr::Error& e) {
      got = e.message();
      if (got.starts_with("IED P1 ")) got = got.substr(7);
    }
    EXPECT_EQ(got, c.expected) << c.btype << " " << c.type_val << " " << c.dai_val;
  }
  const std::string no_val_in_dai =
      Doc("<DO name='Ind1' type='T'/>",
          "<DOType id='T'><DA name='v' fc='ST' bType='INT32'><Val>4</Val></DA></DOType>",
          "<DOI name='Ind1'><DAI name='v' desc='from instance'/></DOI>");
  const CompiledIED ied = CompileFirst(no_val_in_dai).ied;
  EXPECT_EQ(SignalOf(ied, "P1CTRL/GGIO1.Ind1.v")->Find("value")->AsInt(), 4);
  EXPECT_EQ(SignalOf(ied, "P1CTRL/GGIO1.Ind1.v")->Find("description")->AsString(), "from instance");
}

TEST(Builder, TextValuesCannotBreakModelLines) {
  // A double quote, line breaks and other control characters (here from character
  // references) would end the quoted value or the line; they are replaced, and noted.
  const std::string doc = OneAttribute("VisString255", "a&#13;&#10;b&#10;c\"d&#9;e", "");
  const CompiledIED ied = CompileFirst(doc).ied;
  EXPECT_EQ(SignalOf(ied, "P1CTRL/GGIO1.Ind1.v")->Find("value")->AsString(), "a b c'd e");
  EXPECT_NE(ied.cfg.find("DA(v 0 20 0 0 0)=\"a b c'd e\";\n"), std::string::npos);
  EXPECT_EQ(ied.notes.simulated_texts, std::vector<std::string>{"P1CTRL/GGIO1.Ind1.v"});
  EXPECT_EQ(SimulatedText("plain \xC3\xA9 text"), std::nullopt);
  EXPECT_EQ(SimulatedText("x\xE2\x80\xA8y"), "x y");
}

TEST(Builder, TriggerOptions) {
  struct Case {
    std::string attrs;
    std::string bits;
    int64_t defaulted;
  };
  const Case cases[] = {
      {"", "1", 1},
      {" dchg='false'", "0", 0},
      {" dupd='true'", "4", 0},
      {" dchg='true' qchg='true'", "3", 0},
  };
  for (const Case& c : cases) {
    const std::string doc =
        Doc("<DO name='Ind1' type='T'/>",
            "<DOType id='T'><DA name='stVal' fc='ST' bType='INT32'" + c.attrs + "/></DOType>");
    const CompiledIED ied = CompileFirst(doc).ied;
    EXPECT_EQ(GgioLines(ied.cfg), "DO(Ind1 0){\nDA(stVal 0 3 0 " + c.bits + " 0)=0;\n}\n")
        << c.attrs;
    EXPECT_EQ(ied.notes.default_triggers, c.defaulted) << c.attrs;
  }
}

TEST(Builder, Errors) {
  struct Case {
    std::string dos;
    std::string types;
    std::string error;
  };
  const std::string sps = "<DOType id='SPS'><DA name='stVal' fc='ST' bType='BOOLEAN'/></DOType>";
  const Case cases[] = {
      {"<DO name='X' count='-1' type='SPS'/>", sps,
       "IED P1 at P1CTRL/GGIO1.X: Array element count must be between 0 and 256"},
      {"<DO name='X' count='257' type='SPS'/>", sps,
       "IED P1 at P1CTRL/GGIO1.X: Array element count must be between 0 and 256"},
      {"<DO name='X' count='99999999999999999999' type='SPS'/>", sps,
       "IED P1 at P1CTRL/GGIO1.X: Array element count must be between 0 and 256"},
      {"<DO name='X' count='x' type='SPS'/>", sps,
       "IED P1 at P1CTRL/GGIO1.X: invalid literal for int() with base 10: 'x'"},
      {"<DO name='X' count='256' type='SPS'/>", sps, "<no error>"},
      {"<DO name='X' count=' 2 ' type='SPS'/>", sps, "<no error>"},
      {"<DO name='Ind1' type='SPS_1'/>", sps,
       "IED P1 at P1CTRL/GGIO1.Ind1: Unresolved DOType SPS_1 (not in DataTypeTemplates)"},
      {"<DO name='Ind1'/>", sps,
       "IED P1 at P1CTRL/GGIO1.Ind1: Unresolved DOType: the type attribute is missing"},
      {"<DO name='1x' type='SPS'/>", sps, "IED P1 at P1CTRL/GGIO1: Invalid data object: '1x'"},
      {"<DO name='Pos' type='T'/>",
       "<DOType id='T'><DA name='stVal' fc='ZZ' bType='Dbpos'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Pos.stVal: Unknown functional constraint ZZ"},
      {"<DO name='Pos' type='T'/>", "<DOType id='T'><DA name='stVal' bType='Dbpos'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Pos.stVal: the attribute has no functional constraint (fc)"},
      {"<DO name='Pos' type='T'/>", "<DOType id='T'><DA name='stVal' fc='ST'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Pos.stVal: the attribute has no bType"},
      {"<DO name='Pos' type='T'/>",
       "<DOType id='T'><DA name='stVal' fc='ST' bType='INT9'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Pos: Unsupported basic type INT9 at P1CTRL/GGIO1.Pos.stVal"},
      {"<DO name='Ind1' type='T'/>",
       "<DOType id='T'><DA name='v' fc='ST' count='1' bType='INT8'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Ind1: Array attribute P1CTRL/GGIO1.Ind1.v needs array-attribute "
       "support"},
      {"<DO name='Ind1' type='T'/>",
       "<DOType id='T'><DA name='v' fc='ST' bType='Struct' type='S'/></DOType>"
       "<DAType id='S'><BDA name='s' bType='Struct' type='S'/></DAType>",
       "IED P1 at P1CTRL/GGIO1.Ind1.v" + Repeat(".s", 31) +
           ": SCL attribute nesting exceeds 32 levels"},
      {"<DO name='Ind1' type='T'/>", "<DOType id='T'><SDO name='s' type='T'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Ind1" + Repeat(".s", 32) + ": SCL type nesting exceeds 32 levels"},
      {"<DO name='Ind1' type='T'/>",
       "<DOType id='T'><DA name='v' fc='ST' bType='Enum' type='E'/></DOType>"
       "<EnumType id='E'><EnumVal>x</EnumVal></EnumType>",
       "IED P1 at P1CTRL/GGIO1.Ind1.v: EnumType E value 'x' has no ord"},
      {"<DO name='Ind1' type='T'/>",
       "<DOType id='T'><DA name='v' fc='ST' bType='Enum' type='E'/></DOType>"
       "<EnumType id='E'><EnumVal ord='one'>x</EnumVal></EnumType>",
       "IED P1 at P1CTRL/GGIO1.Ind1.v: invalid literal for int() with base 10: 'one'"},
      {"<DO name='Ind1' type='T'/>",
       "<DOType id='T'><DA name='v' fc='ST' bType='INT8'/><DA name='v' fc='MX' "
       "bType='INT8'/></DOType>",
       "IED P1 at P1CTRL/GGIO1.Ind1: Ambiguous duplicate data reference P1CTRL/GGIO1.Ind1.v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { CompileFirst(Doc(c.dos, c.types)); }), c.error) << c.dos << c.types;
  }
  EXPECT_EQ(ErrorOf([] { DeclaredTypes(*ParseDocument("<SCL/>").root); }),
            "Missing DataTypeTemplates");
  EXPECT_EQ(ErrorOf([] {
              DeclaredTypes(*ParseDocument("<SCL><DataTypeTemplates><DOType id='A'/><DOType "
                                           "id='A'/></DataTypeTemplates></SCL>")
                                 .root);
            }),
            "Duplicate type declaration A");
  EXPECT_EQ(ErrorOf([] {
              DeclaredTypes(*ParseDocument("<SCL><DataTypeTemplates><DOType/><DOType id=''/>"
                                           "<DOType/></DataTypeTemplates></SCL>")
                                 .root);
            }),
            "Duplicate type declaration None");
}

TEST(Builder, KindOfLiteralErrors) {
  const std::string doc = Doc("<DO name='X' count='x' type='T'/>", "<DOType id='T'/>");
  EXPECT_EQ(testing::KindOf([&] { CompileFirst(doc); }), 1);
}

TEST(Builder, SpcDpcControlsAndNotes) {
  const std::string types =
      "<DOType id='SPC' cdc='SPC'><DA name='stVal' fc='ST' bType='BOOLEAN'/>"
      "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'/>"
      "<DA name='Oper' fc='CO' bType='Struct' type='OperB'/></DOType>"
      "<DOType id='SPC_SBO' cdc='SPC'><DA name='stVal' fc='ST' bType='BOOLEAN'/>"
      "<DA name='ctlModel' fc='CF' bType='Enum' "
      "type='CtlModel'><Val>sbo-with-normal-security</Val></DA>"
      "<DA name='sboTimeout' fc='CF' bType='INT32U'><Val>30000</Val></DA>"
      "<DA name='Oper' fc='CO' bType='Struct' type='OperB'/></DOType>"
      "<DOType id='DPC_INT' cdc='DPC'><DA name='stVal' fc='ST' bType='INT32'/>"
      "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'><Val>1</Val></DA></DOType>"
      "<DOType id='DPC_BAD' cdc='DPC'><DA name='stVal' fc='ST' bType='Dbpos'/>"
      "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'><Val>1</Val></DA>"
      "<DA name='Oper' fc='CO' bType='Struct' type='OperI'/></DOType>"
      "<DOType id='SPC_NOST' cdc='SPC'>"
      "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'><Val>1</Val></DA></DOType>"
      "<DAType id='OperB'><BDA name='ctlVal' bType='BOOLEAN'/></DAType>"
      "<DAType id='OperI'><BDA name='ctlVal' bType='INT32'/></DAType>"
      "<EnumType id='CtlModel'><EnumVal ord='0'>status-only</EnumVal>"
      "<EnumVal ord='1'>direct-with-normal-security</EnumVal>"
      "<EnumVal ord='2'>sbo-with-normal-security</EnumVal></EnumType>";
  const std::string doc = Doc(
      "<DO name='StatusOnly' type='SPC'/><DO name='Direct' type='SPC'/><DO name='Sbo' "
      "type='SPC_SBO'/>"
      "<DO name='Pos' type='DPC_INT'/><DO name='Bad' type='DPC_BAD'/><DO name='Reset' "
      "type='SPC_NOST'/>",
      types,
      "<DOI name='Direct'><DAI name='ctlModel'><Val>direct-with-normal-security</Val></DAI></DOI>");
  const CompiledIED ied = CompileFirst(doc).ied;
  ASSERT_EQ(ied.controls.size(), 2u);
  EXPECT_EQ(pyjson::Dumps(pyjson::Value(ied.controls[0])),
            "{\"ref\": \"P1CTRL/GGIO1.Direct\", \"status\": \"P1CTRL/GGIO1.Direct.stVal\", "
            "\"cdc\": \"SPC\", \"ctl_val_kind\": \"BOOLEAN\", \"model\": 1, \"sbo_timeout_ms\": 0, "
            "\"delay_ms\": 0, \"blocked\": false}");
  EXPECT_EQ(ied.controls[1]->Find("sbo_timeout_ms")->AsInt(), 30000);
  EXPECT_EQ(ied.controls[1]->Find("model")->AsInt(), 2);
  EXPECT_EQ(ied.notes.undefined_types,
            std::vector<std::string>{"P1CTRL/GGIO1.Pos (DPC: stVal is INT32)"});
  EXPECT_EQ(ied.notes.without_status, std::vector<std::string>{"P1CTRL/GGIO1.Reset"});
  EXPECT_EQ(ied.warnings,
            std::vector<std::string>{"Control P1CTRL/GGIO1.Bad is not exposed: expected a "
                                     "consistent SPC/DPC Boolean control model"});
}

TEST(Builder, CompanionsShareTheFunctionalConstraint) {
  const std::string doc =
      Doc("<DO name='Pos' type='T'/>",
          "<DOType id='T'><DA name='stVal' fc='ST' bType='Dbpos'/><DA name='q' fc='MX' "
          "bType='Quality'/>"
          "<DA name='t' fc='ST' bType='Timestamp'/><SDO name='Sub' type='S'/></DOType>"
          "<DOType id='S'><DA name='v' fc='ST' bType='INT8'/><DA name='q' fc='ST' "
          "bType='Quality'/></DOType>");
  const CompiledIED ied = CompileFirst(doc).ied;
  const pyjson::Object* st = SignalOf(ied, "P1CTRL/GGIO1.Pos.stVal");
  EXPECT_TRUE(st->Find("quality_ref")->IsNull());
  EXPECT_EQ(st->Find("timestamp_ref")->AsString(), "P1CTRL/GGIO1.Pos.t");
  // The nearest ancestor wins; a quality signal is its own companion.
  const pyjson::Object* sub = SignalOf(ied, "P1CTRL/GGIO1.Pos.Sub.v");
  EXPECT_EQ(sub->Find("quality_ref")->AsString(), "P1CTRL/GGIO1.Pos.Sub.q");
  EXPECT_EQ(sub->Find("timestamp_ref")->AsString(), "P1CTRL/GGIO1.Pos.t");
  EXPECT_EQ(SignalOf(ied, "P1CTRL/GGIO1.Pos.Sub.q")->Find("quality_ref")->AsString(),
            "P1CTRL/GGIO1.Pos.Sub.q");
}

}  // namespace
}  // namespace scl
