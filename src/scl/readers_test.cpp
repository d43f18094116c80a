// The readers of whole SCL texts: GOOSE declarations across texts, substation topology and the
// signal flow of one file.
#include "scl/readers.h"

#include "scl/test_util.h"

namespace scl {
namespace {

using testing::ErrorOf;
using testing::ReadFile;

const std::string kTestdata = std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/";
const std::string kShared = std::string(TRV_SHARED_DIR) + "/fixtures/scl/";

std::string Json(const pyjson::Value& v) { return pyjson::Dumps(v); }
const pyjson::Value& At(const pyjson::ObjectPtr& o, std::string_view key) { return *o->Find(key); }

// ---- GOOSE declarations
// ---------------------------------------------------------------------------

constexpr std::string_view kRoot =
    "<SCL xmlns='http://www.iec.ch/61850/2003/SCL' "
    "xmlns:v='http://www.trevalinor.local/scl/private'>";

std::string Gse(std::string_view cb) {
  return "<GSE ldInst='CTRL' cbName='" + std::string(cb) +
         "'><Address><P type='MAC-Address'>01-0C-CD-01-00-01</P><P type='APPID'>0A01</P>"
         "<P type='VLAN-ID'>00F</P></Address></GSE>";
}

// P1 publishes one block of every status; P2 subscribes to P1 and to IEDs no text holds.
std::string Declarations(std::string_view p1_desc = "first") {
  std::string s(kRoot);
  s += "<Communication><SubNetwork name='N'><ConnectedAP iedName='P1' apName='AP1'>" + Gse("G1") +
       Gse("G5") + Gse("G7") + "</ConnectedAP></SubNetwork></Communication>";
  s += "<IED name='P1' desc='" + std::string(p1_desc) +
       "' manufacturer='M'><AccessPoint name='AP1'><Server><LDevice inst='CTRL'>"
       "<LN0 lnClass='LLN0' inst='' lnType='L'>"
       "<DataSet name='DS'><FCDA ldInst='CTRL' lnClass='XCBR' lnInst='1' doName='Pos' "
       "daName='stVal' fc='ST'/></DataSet>"
       "<DataSet name='DS2'><FCDA ldInst='CTRL' lnClass='GGIO' lnInst='1' doName='Ind' fc='ST'/>"
       "</DataSet>"
       "<DataSet name='Gap'><FCDA ldInst='CTRL' lnClass='XSWI' lnInst='1' fc='ST'/></DataSet>"
       "<GSEControl name='G1' datSet='DS' appID='P1G1' confRev='2' v:Label='Trip'/>"
       "<GSEControl name='G2' type='GSSE' datSet='DS'/>"
       "<GSEControl name='G3' datSet='DS' v:Function='disabled'/>"
       "<GSEControl name='G4' datSet='Nope'/>"
       "<GSEControl name='G5' datSet='Gap'/>"
       "<GSEControl name='G6' datSet='DS2'/>"
       "<GSEControl name='G7' datSet='DS' confRev='x'/>"
       "</LN0></LDevice></Server></AccessPoint></IED>";
  s += "<IED name='P2'><AccessPoint name='AP1'><Server><LDevice inst='PROT'>"
       "<LN0 lnClass='LLN0' inst='' lnType='L'><Inputs>"
       "<ExtRef iedName='P1' ldInst='CTRL' lnClass='GGIO' lnInst='1' doName='Ind' "
       "daName='stVal' intAddr='a'/>"
       "<ExtRef iedName='X9' ldInst='CTRL' lnClass='XCBR' lnInst='1' doName='Pos' "
       "serviceType='GOOSE' intAddr='b'/>"
       "<ExtRef iedName='X9' ldInst='CTRL' srcLDInst='GO' srcCBName='GX' doName='Pos' "
       "intAddr='c'/>"
       "<ExtRef iedName='X9' ldInst='CTRL' doName='Pos' intAddr='CTRL|X9|3|01:0c:cd:01:00:09|"
       "BOOLEAN'/>"
       "<ExtRef iedName='X9' ldInst='CTRL' doName='Pos' intAddr='plain'/>"
       "<ExtRef iedName='X8' ldInst='CTRL' doName='Pos' serviceType='Report'/>"
       "</Inputs></LN0></LDevice></Server></AccessPoint></IED>";
  return s + "<DataTypeTemplates/></SCL>";
}

TEST(GooseSources, EmptyList) {
  EXPECT_EQ(Json(ReadGooseSources({})),
            R"({"ieds": {}, "blocks": [], "subscriptions": {}, "problems": {}, "remote": {}})");
}

TEST(GooseSources, BlockInventory) {
  const std::string text = Declarations();
  const pyjson::ObjectPtr d = ReadGooseSources({{text, {"P1"}}});
  const pyjson::List& blocks = *At(d, "blocks").AsList();
  ASSERT_EQ(blocks.size(), 7u);
  struct Want {
    std::string status;
    std::string conf_rev;
    size_t fcdas;
  };
  const Want want[] = {{"sendable", "2", 1},         {"not_goose", "0", 1},
                       {"disabled_in_file", "0", 1}, {"no_dataset", "0", 0},
                       {"not_sendable", "0", 1},     {"no_address", "0", 1},
                       {"not_sendable", "null", 1}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    const pyjson::List& pair = *blocks[i].AsList();
    const pyjson::ObjectPtr& block = pair[1].AsObject();
    EXPECT_EQ(Json(pair[0]), "[\"P1\", \"CTRL\", \"G" + std::to_string(i + 1) + "\"]");
    EXPECT_EQ(At(block, "status").AsString(), want[i].status) << i;
    EXPECT_EQ(Json(At(block, "conf_rev")), want[i].conf_rev) << i;
    EXPECT_EQ(At(block, "fcdas").AsList()->size(), want[i].fcdas) << i;
  }
  EXPECT_EQ(Json(blocks[0].AsList()->at(1)),
            R"({"publisher": "P1", "ld_inst": "CTRL", "name": "G1", )"
            R"("gocb_ref": "P1CTRL/LLN0$GO$G1", "go_id": "P1G1", "dataset": "DS", )"
            R"("dataset_ref": "P1CTRL/LLN0$DS", "conf_rev": 2, "app_id": 2561, )"
            R"("mac": "01-0C-CD-01-00-01", "vlan_id": 15, "status": "sendable", "label": "Trip", )"
            R"("vendor": {"http://www.trevalinor.local/scl/private": {"Label": "Trip"}}, )"
            R"("fcdas": [{"ldInst": "CTRL", "lnClass": "XCBR", "lnInst": "1", "doName": "Pos", )"
            R"("daName": "stVal", "fc": "ST"}]})");
  const pyjson::ObjectPtr& g4 = blocks[3].AsList()->at(1).AsObject();
  EXPECT_EQ(At(g4, "dataset_ref").AsString(), "P1CTRL/LLN0$Nope");
  EXPECT_EQ(At(g4, "go_id").AsString(), "P1CTRL/LLN0$GO$G4");
  EXPECT_EQ(Json(At(g4, "app_id")) + Json(At(g4, "mac")) + Json(At(g4, "vlan_id")), "null\"\"null");
}

TEST(GooseSources, SubscriptionsProblemsAndRemoteInputs) {
  const std::string text = Declarations();
  const pyjson::ObjectPtr d = ReadGooseSources({{text, {"P1"}}});
  EXPECT_EQ(Json(At(d, "ieds")),
            R"({"P1": {"desc": "first", "manufacturer": "M", "type": "", "loaded": true}, )"
            R"("P2": {"desc": "", "manufacturer": "", "type": "", "loaded": false}})");
  // The input by data finds the block that has no address.
  const pyjson::List& subs = *At(At(d, "subscriptions").AsObject(), "P2").AsList();
  ASSERT_EQ(subs.size(), 1u);
  const pyjson::ObjectPtr& sub = subs[0].AsObject();
  EXPECT_EQ(At(sub, "name").AsString(), "G6");
  EXPECT_EQ(At(sub, "status").AsString(), "no_address");
  EXPECT_FALSE(sub->Has("fcdas"));
  const std::vector<std::string> keys = sub->Keys();
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"vendor", "lgos", "member_count", "inputs"}));
  EXPECT_EQ(At(sub, "member_count").AsInt(), 1);
  // The inputs from X9 are remote inputs and not problems; the report input is neither.
  EXPECT_EQ(Json(At(At(d, "problems").AsObject(), "P2")), "[]");
  const pyjson::List& remote = *At(At(d, "remote").AsObject(), "P2").AsList();
  ASSERT_EQ(remote.size(), 3u);
  EXPECT_EQ(Json(remote[0]), R"({"publisher": "X9", "ld_inst": "CTRL", "cb_name": "", )"
                             R"("int_addr": "b", "desc": "", "source": "X9/CTRL/XCBR1.Pos", )"
                             R"("hint": null})");
  EXPECT_EQ(At(remote[1].AsObject(), "ld_inst").AsString(), "GO");
  EXPECT_EQ(Json(At(remote[2].AsObject(), "hint")),
            R"({"ld_inst": "CTRL", "publisher": "X9", "index": "3", "mac": "01-0C-CD-01-00-09", )"
            R"("value_type": "BOOLEAN", "vendor": "packed intAddr"})");
  EXPECT_EQ(Json(At(At(d, "remote").AsObject(), "P1")), "[]");

  // Without the remote filter the X9 inputs would have been problems: X9 declared in a second
  // text turns them into diagnostics against the combined inventory.
  const std::string x9 = std::string(kRoot) + "<IED name='X9'/></SCL>";
  const pyjson::ObjectPtr both = ReadGooseSources({{text, {}}, {x9, {}}});
  EXPECT_EQ(Json(At(At(both, "problems").AsObject(), "P2")),
            R"(["Input from X9/CTRL matches no GOOSE block; add srcCBName to the ExtRef", )"
            R"("Input c expects GOOSE block X9/GO/GX, which is not a publishable GOOSE block in )"
            R"(this SCD"])");
  EXPECT_EQ(Json(At(At(both, "remote").AsObject(), "P2")), "[]");
}

TEST(GooseSources, OwnersAcrossTexts) {
  const std::string first = Declarations("first");
  const std::string second = Declarations("second");
  struct Case {
    std::vector<std::string> loaded_first, loaded_second;
    std::string owner_desc;
    bool loaded;
  };
  const Case cases[] = {
      {{}, {"P1"}, "second", true},
      {{}, {}, "first", false},
      {{"P1"}, {"P1"}, "first", true},
  };
  for (const Case& c : cases) {
    const pyjson::ObjectPtr d =
        ReadGooseSources({{first, c.loaded_first}, {second, c.loaded_second}});
    const pyjson::ObjectPtr& p1 = At(At(d, "ieds").AsObject(), "P1").AsObject();
    EXPECT_EQ(At(p1, "desc").AsString(), c.owner_desc);
    EXPECT_EQ(At(p1, "loaded").AsBool(), c.loaded);
    EXPECT_EQ(At(d, "blocks").AsList()->size(), 7u);  // only the owner's blocks
  }
  EXPECT_EQ(ErrorOf([] {
              ReadGooseSources({{"<SCL><IED name='A'/><IED name='A'/></SCL>", {}}});
            }),
            "Duplicate IED name in SCL");
}

TEST(GooseSources, PackedInputHint) {
  const std::string long_name = "P" + std::string(64, 'x');
  struct Case {
    std::string text;
    bool hint;
  };
  const Case cases[] = {
      {"CTRL|P9|3|01:0c:cd:01:00:09|BOOLEAN", true},
      {"CTRL|P9|3|01-0C-cd:01-00:09|BOOLEAN|more|fields", true},
      {"||||", false},
      {"CTRL|P9\n|3|01:0c:cd:01:00:09\n|BOOLEAN", true},
      {"CTRL|9P|3|01:0c:cd:01:00:09|BOOLEAN", false},
      {"CTRL|" + long_name + "|3|01:0c:cd:01:00:09|BOOLEAN", false},
      {"CTRL|P" + std::string(63, 'x') + "|3|01:0c:cd:01:00:09|BOOLEAN", true},
      {"CTRL|P9|3|01-0C-CD-01-00-09", false},
      {"CTRL|P9|3|01.0C.CD.01.00.09|BOOLEAN", false},
      {"CTRL|P9|3|01:0c:cd:01:00|BOOLEAN", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PackedInputHint(c.text) != nullptr, c.hint) << c.text;
  EXPECT_EQ(At(PackedInputHint("a|P9|b|01:0c:cd:01:00:0a|c"), "mac").AsString(),
            "01-0C-CD-01-00-0A");
}

TEST(GooseSources, SharedFixtures) {
  const std::string goose = ReadFile(kShared + "MessageBindingGOOSE2007B4.scd");
  if (goose.empty()) GTEST_SKIP() << "shared fixtures absent";
  const pyjson::ObjectPtr d = ReadGooseSources({{goose, {"IED3", "IED4"}}});
  // Every declared IED has its entry in all four maps, in byte order.
  for (const char* key : {"ieds", "subscriptions", "problems", "remote"}) {
    EXPECT_EQ(At(d, key).AsObject()->Keys(),
              (std::vector<std::string>{"IED1", "IED2", "IED3", "IED4"}))
        << key;
  }
  size_t sendable = 0;
  for (const pyjson::Value& b : *At(d, "blocks").AsList()) {
    sendable += At(b.AsList()->at(1).AsObject(), "status").AsString() == "sendable";
  }
  EXPECT_GT(sendable, 0u);
}

// ---- Substation topology
// --------------------------------------------------------------------------

TEST(Substation, Topology) {
  const std::string text =
      "<SCL xmlns='http://www.iec.ch/61850/2003/SCL' "
      "xmlns:s='https://transpower.co.nz/SCL/SSD/SLD/v0'><Substation name='S'>"
      "<PowerTransformer name='TR0' type='PTR'/>"
      "<VoltageLevel name='V0'><Bay name='B0'>"
      "<ConnectivityNode name='N1'>"
      "<s:Section bus='true'><s:Vertex s:y='120'/></s:Section>"
      "<s:Section bus='true'><s:Vertex s:y='80'/><s:Vertex s:y='x'/></s:Section>"
      "<s:Section bus='True'><s:Vertex s:y='10'/></s:Section></ConnectivityNode>"
      "<ConnectivityNode name='N2' pathName='custom/N2'/>"
      "<ConductingEquipment name='Q1' type='CBR' s:x='1.5' s:y='2'>"
      "<Terminal connectivityNode='S/V1/B0/N3'/>"
      "<Terminal cNodeName='grounded'/>"
      "<Terminal connectivityNode='X/grounded' cNodeName='N1'/>"
      "<Terminal substationName='S' voltageLevelName='V0' cNodeName='N1'/>"
      "<Terminal connectivityNode='S/V0/B0/NOPE'/>"
      "<Terminal substationName='S' voltageLevelName='V0' bayName='B0' cNodeName='N1'/>"
      "<LNode iedName='P1' ldInst='CTRL' lnClass='XCBR' lnInst='1'/></ConductingEquipment>"
      "<PowerTransformer name='TR1'/><GeneralEquipment name='G1' type='AXN'/></Bay>"
      "<Bay name='B1'><ConductingEquipment name='Q2' s:x='1'/></Bay></VoltageLevel>"
      "<VoltageLevel name='V1'><Bay name='B0'><ConnectivityNode name='N3'/>"
      "<ConnectivityNode name='N2b' pathName='custom/N2'/></Bay></VoltageLevel></Substation>"
      "<IED name='P1'><AccessPoint name='AP'><Server><LDevice inst='LD0'/>"
      "<LDevice inst='PROT' ldName='Prot_A'/></Server></AccessPoint></IED></SCL>";
  const Topology t = ReadSubstation(text);
  EXPECT_EQ(t.substations, std::vector<std::string>{"S"});
  ASSERT_EQ(t.other.size(), 3u);
  EXPECT_EQ(t.other[0].path + "," + t.other[0].element + "," + t.other[0].type,
            "S/TR0,PowerTransformer,PTR");
  EXPECT_EQ(t.other[1].path, "S/V0/B0/TR1");
  EXPECT_EQ(t.other[2].path + "," + t.other[2].element, "S/V0/B0/G1,GeneralEquipment");

  EXPECT_EQ(t.node_order, (std::vector<std::string>{"S/V0/B0/N1", "custom/N2", "S/V1/B0/N3"}));
  EXPECT_EQ(t.nodes.at("S/V0/B0/N1").bus_y, 80.0);
  EXPECT_FALSE(t.nodes.at("S/V1/B0/N3").bus_y);
  const ConnectivityNode& n2 = t.nodes.at("custom/N2");
  EXPECT_EQ(n2.name + " " + std::to_string(n2.level) + " " + std::to_string(n2.bay), "N2b 1 0");

  ASSERT_EQ(t.equipment.size(), 2u);
  const Equipment& q1 = t.equipment[0];
  EXPECT_EQ(q1.path, "S/V0/B0/Q1");
  EXPECT_EQ(q1.type, "CBR");
  EXPECT_EQ(q1.esld, std::make_pair(1.5, 2.0));
  EXPECT_EQ(q1.terminals,
            (std::vector<std::string>{"S/V1/B0/N3", "grounded", "grounded", "", "", "S/V0/B0/N1"}));
  ASSERT_EQ(q1.lnodes.size(), 1u);
  EXPECT_EQ(
      q1.lnodes[0].ied_name + q1.lnodes[0].ld_inst + q1.lnodes[0].ln_class + q1.lnodes[0].ln_inst,
      "P1CTRLXCBR1");
  const Equipment& q2 = t.equipment[1];
  EXPECT_EQ(q2.level * 10 + q2.bay, 1);
  EXPECT_EQ(q2.bay_name, "B1");
  EXPECT_FALSE(q2.esld);
  EXPECT_EQ(t.diagnostics,
            (std::vector<std::string>{
                "S/V0/B0/Q1: terminal points to connectivity node (missing) which is not "
                "declared; no wire is drawn for it",
                "S/V0/B0/Q1: terminal points to connectivity node S/V0/B0/NOPE which is not "
                "declared; no wire is drawn for it"}));
  EXPECT_EQ(t.domain_order, (std::vector<DomainKey>{{"P1", "LD0"}, {"P1", "PROT"}}));
  EXPECT_EQ(t.domains.at({"P1", "LD0"}), "P1LD0");
  EXPECT_EQ(t.domains.at({"P1", "PROT"}), "Prot_A");
}

TEST(Substation, Fixtures) {
  const Topology none = ReadSubstation(ReadFile(kTestdata + "two_ieds.scd"));
  EXPECT_TRUE(none.substations.empty() && none.equipment.empty() && none.nodes.empty() &&
              none.other.empty());
  EXPECT_EQ(none.domain_order,
            (std::vector<DomainKey>{{"P1", "CTRL"}, {"P1", "MU"}, {"P2", "PROT"}}));
  EXPECT_EQ(ErrorOf([] { ReadSubstation("<Other/>"); }), "Expected an SCL root element");

  const std::string xy = ReadFile(kShared + "valid2007B4withSubstationXY.scd");
  if (xy.empty()) GTEST_SKIP() << "shared fixtures absent";
  const Topology t = ReadSubstation(xy);
  EXPECT_EQ(t.substations, std::vector<std::string>{"AA1"});
  EXPECT_FALSE(t.equipment.empty());
  EXPECT_EQ(t.other.at(0).path, "AA1/TA1");
  // Nodes declared with their pathName; every kept terminal names a node or the ground.
  EXPECT_TRUE(t.nodes.count("AA1/J1/BusBar A/L1"));
  for (const Equipment& eq : t.equipment) {
    for (const std::string& term : eq.terminals) {
      EXPECT_TRUE(term.empty() || term == "grounded" || t.nodes.count(term)) << term;
    }
  }
}

// ---- Signal flow
// ----------------------------------------------------------------------------------

TEST(Flow, TwoIEDs) {
  const Flow flow = ReadFlow(ReadFile(kTestdata + "two_ieds.scd"));
  ASSERT_EQ(flow.ieds.size(), 2u);
  EXPECT_EQ(Json(flow.ieds[0]), R"({"name": "P1", "desc": "", "manufacturer": ""})");
  ASSERT_EQ(flow.gocbs.size(), 1u);
  EXPECT_EQ(flow.gocbs[0]->Keys().back(), "members");
  EXPECT_EQ(At(flow.gocbs[0], "publisher").AsString(), "P1");
  EXPECT_EQ(Json(At(flow.gocbs[0], "members")),
            R"(["CTRL/XCBR1.Pos.stVal [ST]", "CTRL/XCBR1.Pos.q [ST]"])");
  ASSERT_EQ(flow.reports.size(), 2u);
  EXPECT_EQ(Json(flow.reports[0]),
            R"({"publisher": "P1", "name": "brcbEvt", "ref": "P1CTRL/LLN0.BR.brcbEvt", )"
            R"("buffered": true, "dataset": "DS_EVT", "dataset_found": true, "members": )"
            R"(["CTRL/XCBR1.Pos [ST]", "CTRL/GGIO1.Ind.stVal [ST]", "CTRL/GGIO1.Missing [ST]"], )"
            R"("clients": []})");
  EXPECT_EQ(Json(flow.reports[1]),
            R"({"publisher": "P1", "name": "urcbAll", "ref": "P1CTRL/LLN0.RP.urcbAll", )"
            R"("buffered": false, "dataset": "", "dataset_found": false, "members": [], )"
            R"("clients": []})");
  EXPECT_TRUE(flow.subscriptions.at("P1").subscriptions.empty());
  EXPECT_TRUE(flow.subscriptions.at("P1").problems.empty());
  EXPECT_EQ(flow.subscriptions.at("P2").subscriptions.size(), 1u);
  EXPECT_FALSE(flow.subscriptions.at("P2").problems.empty());
}

TEST(Flow, OutsideSourcesAndReports) {
  const std::string text =
      "<SCL xmlns='http://www.iec.ch/61850/2003/SCL'>"
      "<IED name='A'><AccessPoint name='AP'><Server><LDevice inst='LD'>"
      "<LN0 lnClass='LLN0' inst='' lnType='L'>"
      "<DataSet name='DS'><FCDA ldInst='LD' lnClass='GGIO' lnInst='1'/></DataSet>"
      "<ReportControl name=' RCB1' datSet='DS' buffered='True'>"
      "<RptEnabled><ClientLN iedName='C' ldInst='L' lnClass='ITCI' lnInst='1'/></RptEnabled>"
      "<RptEnabled><ClientLN iedName='D'/></RptEnabled></ReportControl>"
      "<ReportControl name='  '/><Inputs>"
      "<ExtRef iedName='P9' ldInst='CTRL' lnClass='XCBR' lnInst='1' doName='Pos' daName='stVal'/>"
      "<ExtRef iedName='P8' ldInst='CTRL' doName='Pos'/>"
      "<ExtRef iedName='P9' doName='X'/>"
      "<ExtRef iedName='P9' doName='Y' serviceType='GOOSE'/>"
      "<ExtRef iedName='P9' doName='Z' srcCBName='G'/>"
      "<ExtRef iedName='B' doName='Z'/>"
      "</Inputs></LN0>"
      "<LN lnClass='GGIO' inst='1' lnType='G'><Inputs><ExtRef iedName='P9'/></Inputs></LN>"
      "</LDevice></Server></AccessPoint></IED><IED name='B'/></SCL>";
  const Flow flow = ReadFlow(text);
  EXPECT_EQ(flow.subscriptions.at("A").problems,
            (std::vector<std::string>{
                "Input from P9/ matches no GOOSE block; add srcCBName to the ExtRef",
                "Input Z expects GOOSE block P9//G, which is not a publishable GOOSE block in "
                "this SCD",
                "3 input(s) take data from IED P9, which is not in this file, so their source "
                "cannot be resolved (first: P9/CTRL/XCBR1.Pos.stVal)",
                "1 input(s) take data from IED P8, which is not in this file, so their source "
                "cannot be resolved (first: P8/CTRL/.Pos)"}));
  ASSERT_EQ(flow.reports.size(), 1u);
  EXPECT_EQ(Json(flow.reports[0]),
            R"({"publisher": "A", "name": " RCB1", "ref": "ALD/LLN0.RP. RCB1", )"
            R"("buffered": false, "dataset": "DS", "dataset_found": true, )"
            R"("members": ["LD/GGIO1. []"], "clients": [{"iedName": "C", "ldInst": "L", )"
            R"("prefix": "", "lnClass": "ITCI", "lnInst": "1"}]})");
  // The IED without a server is listed with its (empty) subscriptions.
  EXPECT_EQ(flow.ieds.size(), 2u);
  EXPECT_TRUE(flow.subscriptions.at("B").problems.empty());
}

TEST(Flow, MemberText) {
  struct Case {
    std::string attrs;
    std::string text;
  };
  const Case cases[] = {
      {"ldInst='CTRL' lnClass='XCBR' lnInst='1' doName='Pos' daName='stVal' fc='ST'",
       "CTRL/XCBR1.Pos.stVal [ST]"},
      {"ldInst='CTRL' prefix='Q' lnClass='XCBR' lnInst='1' doName='Pos' fc='ST'",
       "CTRL/QXCBR1.Pos [ST]"},
      {"ldInst='CTRL' lnClass='XCBR' lnInst='1' daName='q' fc='ST'", "CTRL/XCBR1.q [ST]"},
      {"ldInst='CTRL' lnClass='XCBR' lnInst='1' fc='ST'", "CTRL/XCBR1. [ST]"},
  };
  for (const Case& c : cases) {
    const Document doc = xmldoc::Parse("<FCDA " + c.attrs + "/>", false);
    EXPECT_EQ(MemberText(*doc.root), c.text);
  }
}

}  // namespace
}  // namespace scl
