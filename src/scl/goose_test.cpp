// GOOSE control blocks: refusal notes, block objects and GC/PA lines; the publisher catalogue,
// subscriptions with member positions, LGOS supervision and stored subscriptions.
#include "pyjson/value.h"
#include "scl/blocks.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::CompileFirst;
using testing::GgioDevice;
using testing::Scl;

constexpr std::string_view kTypes =
    "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
    "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='Ind1' type='SPS'/></LNodeType>"
    "<DOType id='SPS' cdc='SPS'><DA name='stVal' fc='ST' bType='BOOLEAN'/></DOType>";

constexpr std::string_view kDataset =
    "<DataSet name='DS'><FCDA lnClass='GGIO' lnInst='1' doName='Ind1' daName='stVal'/></DataSet>";

std::string Gse(std::string_view cb, std::string_view app_id = "1001",
                std::string_view times = "<MinTime>4</MinTime>") {
  return "<GSE ldInst='CTRL' cbName='" + std::string(cb) +
         "'><Address><P type='MAC-Address'>01-0C-CD-01-00-10</P><P type='APPID'>" +
         std::string(app_id) + "</P></Address>" + std::string(times) + "</GSE>";
}

CompiledIED WithBlocks(std::string_view ln0, std::string_view gses) {
  const std::string comm = "<SubNetwork name='N'><ConnectedAP iedName='P1' apName='AP1'>" +
                           std::string(gses) + "</ConnectedAP></SubNetwork>";
  return CompileFirst(Scl(GgioDevice("", ln0), kTypes, comm)).ied;
}

TEST(Goose, RefusalNotes) {
  const std::string prefix = "GOOSE block P1/CTRL/";
  struct Case {
    std::string block;
    std::string gse;
    std::string note;  // "" when the block is compiled
  };
  const std::string long_id(130, 'g');
  const Case cases[] = {
      {"<GSEControl name='G' datSet='DS'/>", Gse("G"), ""},
      {"<GSEControl name='G' type='GSSE' datSet='DS'/>", Gse("G"),
       "G is GSSE; only GOOSE is published"},
      {"<GSEControl name='G' type='' datSet='DS'/>", Gse("G"), "G is ; only GOOSE is published"},
      {"<GSEControl name='G' datSet='DS' xmlns:v='http://www.trevalinor.local/scl/private' "
       "v:Function=' DISABLED '/>",
       Gse("G"),
       "G is switched off in the file (vendor Function=Disabled), so it is not sent, like on the "
       "real device"},
      {"<GSEControl name='G' datSet='Gap'/>", Gse("G"),
       "G uses dataset Gap, which could not be used (see the dataset note), so it is not "
       "published"},
      {"<GSEControl name='G'/>", Gse("G"),
       "G has no dataset in this logical device, so it is not published"},
      {"<GSEControl name='G' datSet='DS'/>", "",
       "G has no network address (GSE) in the SCD Communication section, so it is not published"},
      {"<GSEControl name='G' datSet='DS' appID='" + long_id + "'/>", Gse("G"),
       "G has a goID the native engine cannot represent; not published"},
      {"<GSEControl name='G' datSet='DS' appID='a b'/>", Gse("G"),
       "G has a goID the native engine cannot represent; not published"},
      {"<GSEControl name='G' datSet='DS' appID='a(1'/>", Gse("G"),
       "G has a goID the native engine cannot represent; not published"},
      {"<GSEControl name='G' datSet='DS' confRev='x'/>", Gse("G"),
       "G has an unreadable confRev; not published"},
      // The block name is written into its model line, so it must be a plain name.
      {"<GSEControl name='G);' datSet='DS'/>", Gse("G);"),
       "G); has a name the native engine cannot represent; not published"},
  };
  for (const Case& c : cases) {
    const CompiledIED ied = WithBlocks(
        std::string(kDataset) + "<DataSet name='Gap'><FCDA lnClass='GGIO'/></DataSet>" + c.block,
        c.gse);
    std::vector<std::string> notes;
    for (const std::string& w : ied.warnings) {
      if (w.starts_with(prefix)) notes.push_back(w.substr(prefix.size()));
    }
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty()) << c.block;
      EXPECT_EQ(ied.goose.size(), 1u) << c.block;
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{c.note}) << c.block;
      EXPECT_TRUE(ied.goose.empty()) << c.block;
      EXPECT_EQ(ied.cfg.find("GC("), std::string::npos);
    }
  }
  // A block whose GSE entry was refused has only the address warning.
  const CompiledIED refused =
      WithBlocks(std::string(kDataset) + "<GSEControl name='G' datSet='DS'/>", Gse("G", ""));
  EXPECT_EQ(refused.warnings,
            std::vector<std::string>{
                "GOOSE address P1/CTRL/G has no APPID, so its block is not published"});
}

TEST(Goose, BlockObjectAndLines) {
  const CompiledIED ied = WithBlocks(
      std::string(kDataset) +
          "<GSEControl name='Refused' type='GSSE'/>"
          "<GSEControl name='GCB01' appID='P1_TRIP' datSet='DS' confRev=' 7 ' fixedOffs='True'/>"
          "<GSEControl name='G2' datSet='DS' confRev='1_0' fixedOffs='true'/>",
      Gse("GCB01", "FFFF") + Gse("GCB01", "1001") + Gse("G2", "2", ""));
  ASSERT_EQ(ied.goose.size(), 2u);
  EXPECT_EQ(pyjson::Compact(pyjson::Value(ied.goose[0])),
            "{\"mac\":\"01-0C-CD-01-00-10\",\"app_id\":4097,\"vlan_id\":0,\"vlan_priority\":4,"
            "\"min_time\":4,\"max_time\":null,\"name\":\"GCB01\",\"ld_inst\":\"CTRL\","
            "\"gocb_ref\":\"P1CTRL/LLN0$GO$GCB01\",\"go_id\":\"P1_TRIP\",\"dataset\":\"DS\","
            "\"dataset_ref\":\"P1CTRL/LLN0$DS\",\"conf_rev\":7,\"fixed_offs\":false,"
            "\"members\":[\"GGIO1$ST$Ind1$stVal\"]}");
  EXPECT_EQ(ied.goose[1]->Find("go_id")->AsString(), "P1CTRL/LLN0$GO$G2");
  const std::string lines = ied.cfg.substr(ied.cfg.find("GC("));
  EXPECT_TRUE(
      lines.starts_with("GC(GCB01 P1_TRIP DS 7 0 4 -1){\nPA(4 0 4097 010ccd010010);\n}\n"
                        "GC(G2 P1CTRL/LLN0$GO$G2 DS 10 1 -1 -1){\nPA(4 0 2 010ccd010010);\n}\n}\n"))
      << lines;
}

TEST(Goose, UsableGoID) {
  EXPECT_TRUE(UsableGoID(std::string(129, 'a')));
  EXPECT_FALSE(UsableGoID(std::string(130, 'a')));
  EXPECT_TRUE(UsableGoID("\xC3\xA9" + std::string(128, 'a')));  // characters, not bytes
  EXPECT_FALSE(UsableGoID(""));
  EXPECT_FALSE(UsableGoID("a\tb"));
  EXPECT_FALSE(
      UsableGoID("a\xC2\xA0"
                 "b"));  // no-break space
  EXPECT_FALSE(UsableGoID("a{b"));
}

// ---- Publishers and subscriptions ---------------------------------------------------------------

struct TwoIEDs {
  Document doc;
  Catalogue catalogue;
  Subscriptions subs;
};

TwoIEDs Load() {
  TwoIEDs t{ParseDocument(
                testing::ReadFile(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/two_ieds.scd")),
            {},
            {}};
  t.catalogue = PublisherCatalogue(*t.doc.root);
  const Element* p2 = t.doc.root->FindAll("IED")[1];
  t.subs = GooseSubscriptions(*t.doc.root, *p2, t.catalogue);
  return t;
}

TEST(Subscriptions, TwoIEDFixture) {
  const TwoIEDs t = Load();
  ASSERT_EQ(t.catalogue.entries().size(), 1u);
  ASSERT_EQ(t.subs.subscribes.size(), 1u);
  EXPECT_EQ(
      pyjson::Compact(pyjson::Value(t.subs.subscribes[0])),
      "{\"mac\":\"01-0C-CD-01-00-10\",\"app_id\":4097,\"vlan_id\":0,\"vlan_priority\":4,"
      "\"min_time\":4,\"max_time\":null,\"name\":\"GCB01\",\"ld_inst\":\"CTRL\","
      "\"gocb_ref\":\"P1CTRL/LLN0$GO$GCB01\",\"go_id\":\"P1_TRIP\",\"dataset\":\"DS_TRIP\","
      "\"dataset_ref\":\"P1CTRL/LLN0$DS_TRIP\",\"conf_rev\":3,\"fixed_offs\":false,"
      "\"publisher\":\"P1\",\"lgos\":\"P2PROT/LGOS1\",\"member_count\":2,\"inputs\":["
      "{\"int_addr\":\"In1\",\"desc\":\"\",\"match\":\"named\",\"ld\":\"P2PROT\",\"member\":0,"
      "\"member_path\":\"\",\"source\":\"P1/CTRL/XCBR1.Pos.stVal\"},"
      "{\"int_addr\":\"\",\"desc\":\"by data\",\"match\":\"data\",\"ld\":\"P2PROT\","
      "\"member\":1,\"member_path\":\"\",\"source\":\"P1/CTRL/XCBR1.Pos.q\"}]}");
  EXPECT_EQ(t.subs.diagnostics,
            (std::vector<std::string>{
                "Input from P1/CTRL matches no GOOSE block; add srcCBName to the ExtRef",
                "Input Pos expects GOOSE block P1/CTRL/NOPE, which is not a publishable GOOSE "
                "block in this SCD"}));
}

// Elements of one small document: ExtRefs and FCDAs by attribute text.
const Element& First(const Document& doc, std::string_view tag, size_t i = 0) {
  std::vector<const Element*> found;
  IterTag(*doc.root, tag, [&](const Element& e) { found.push_back(&e); });
  return *found.at(i);
}

TEST(Subscriptions, MatchingAndMemberPaths) {
  struct Case {
    std::string ext_da;
    std::string fcda_da;
    bool matches;
    std::string path;
  };
  const Case cases[] = {
      {"stVal", "", true, "stVal"}, {"stVal", "stVal", true, ""}, {"", "q", true, ""},
      {"stVal", "q", false, ""},    {"mag.f", "mag", true, "f"},  {"magx", "mag", false, ""},
  };
  for (const Case& c : cases) {
    const Document doc = ParseDocument(
        "<SCL><ExtRef ldInst='L' lnClass='XCBR' lnInst='1' doName='Pos' daName='" + c.ext_da +
        "'/><FCDA ldInst='L' lnClass='XCBR' lnInst='1' doName='Pos' fc='MX' daName='" + c.fcda_da +
        "'/></SCL>");
    const Element& ext = First(doc, "ExtRef");
    const Element& fcda = First(doc, "FCDA");
    EXPECT_EQ(Matches(ext, fcda), c.matches) << c.ext_da << "/" << c.fcda_da;
    const auto [position, path] = Member(ext, {&fcda});
    EXPECT_EQ(position.has_value(), c.matches);
    EXPECT_EQ(path, c.path) << c.ext_da << "/" << c.fcda_da;
  }
  const Document other = ParseDocument(
      "<SCL><ExtRef lnClass='XCBR' doName='Pos'/><FCDA lnClass='XCBR' doName='Pos2'/></SCL>");
  EXPECT_FALSE(Matches(First(other, "ExtRef"), First(other, "FCDA")));
}

TEST(Subscriptions, MmsReferencesAndLgos) {
  EXPECT_EQ(GocbMMSRef("P2CTRL/LLN0.GCB01"), "P2CTRL/LLN0$GO$GCB01");
  for (std::string_view bad :
       {"P2CTRL/LLN0$GO$GCB01", "P2CTRL/LLN0.GO.GCB01", "/LLN0.GCB01", "P2CTRL/LLN0.", "P2CTRL"}) {
    EXPECT_EQ(GocbMMSRef(bad), "") << bad;
  }
  const Document doc = ParseDocument(
      "<SCL><IED name='S'><AccessPoint name='A'><Server><LDevice inst='L'>"
      "<LN lnClass='LGOS' inst='1'><DOI name='GoCBRef'><DAI name='setSrcRef'/>"
      "<DAI name='setSrcRef'><Val> P2CTRL/LLN0$GO$GCB01 </Val></DAI></DOI></LN>"
      "<LN lnClass='LGOS' inst='2'><DOI name='GoCBRef'><DAI "
      "name='setSrcRef'><Val>P2CTRL/LLN0.G2</Val>"
      "</DAI></DOI></LN>"
      "<LN lnClass='LGOS' inst='3'><DOI name='GoCBRef'><DAI name='setSrcRef'><Val> "
      "</Val></DAI></DOI></LN>"
      "</LDevice></Server></AccessPoint></IED></SCL>");
  const auto map = LgosTargets(*doc.root, *doc.root->Find("IED"));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("P2CTRL/LLN0$GO$GCB01"), "SL/LGOS1");
  EXPECT_EQ(map.at("P2CTRL/LLN0.G2"), "SL/LGOS2");
  EXPECT_EQ(map.at("P2CTRL/LLN0$GO$G2"), "SL/LGOS2");
}

TEST(Subscriptions, CatalogueTakesTheLaterDatasetOfAName) {
  // Two DataSets named DS: the compiled block's members and the catalogue's FCDAs both come
  // from the later one, so member positions point into the list the publisher sends.
  const std::string comm = "<SubNetwork name='N'><ConnectedAP iedName='P1' apName='AP1'>" +
                           Gse("G") + "</ConnectedAP></SubNetwork>";
  const std::string ln0 =
      "<DataSet name='DS'><FCDA lnClass='GGIO' lnInst='1' doName='Ind1' daName='q'/></DataSet>"
      "<DataSet name='DS'><FCDA lnClass='GGIO' lnInst='1' doName='Ind1' daName='stVal'/></DataSet>"
      "<GSEControl name='G' datSet='DS'/>";
  const std::string source = Scl(GgioDevice("", ln0), kTypes, comm);
  const CompiledIED ied = CompileFirst(source).ied;
  EXPECT_EQ(pyjson::Compact(*ied.goose[0]->Find("members")), "[\"GGIO1$ST$Ind1$stVal\"]");
  const Document doc = ParseDocument(source);
  const Catalogue cat = PublisherCatalogue(*doc.root);
  ASSERT_EQ(cat.entries().size(), 1u);
  ASSERT_EQ(cat.entries()[0].fcdas.size(), 1u);
  EXPECT_EQ(cat.entries()[0].fcdas[0]->GetOr("daName", ""), "stVal");
}

TEST(Subscriptions, AmbiguousDataInputs) {
  // P1 publishes two blocks on datasets that both carry Ind1; P2's data inputs cannot choose.
  const std::string comm = "<SubNetwork name='N'><ConnectedAP iedName='P1' apName='AP1'>" +
                           Gse("G1") + Gse("G2") + "</ConnectedAP></SubNetwork>";
  const std::string ln0 = std::string(kDataset) +
                          "<DataSet name='DS2'><FCDA lnClass='GGIO' lnInst='1' doName='Ind1'/>"
                          "<FCDA lnClass='GGIO' lnInst='1' doName='Ind1' daName='stVal'/></DataSet>"
                          "<GSEControl name='G1' datSet='DS'/><GSEControl name='G2' datSet='DS2'/>";
  std::string source = Scl(GgioDevice("", ln0), kTypes, comm);
  const std::string p2 =
      "<IED name='P2'><AccessPoint name='A'><Server><LDevice inst='L'><LN0 lnClass='LLN0'><Inputs>"
      "<ExtRef iedName='P1' ldInst='' lnClass='GGIO' lnInst='1' doName='Ind1' serviceType='GOOSE'/>"
      "<ExtRef iedName='P1' lnClass='GGIO' lnInst='1' doName='Ind1' serviceType='GOOSE'/>"
      "<ExtRef iedName='P1' lnClass='GGIO' lnInst='1' doName='Ind1'/>"
      "<ExtRef iedName='P1' srcLDInst='CTRL' srcCBName='G2' lnClass='GGIO' lnInst='1' "
      "doName='Ind1' daName='stVal'/>"
      "<ExtRef iedName='' srcCBName='G2'/><ExtRef iedName='P1' serviceType='SMV' srcCBName='X'/>"
      "</Inputs></LN0></LDevice></Server></AccessPoint></IED>";
  source.insert(source.find("<DataTypeTemplates>"), p2);
  const Document doc = ParseDocument(source);
  const Subscriptions subs =
      GooseSubscriptions(*doc.root, *doc.root->FindAll("IED")[1], PublisherCatalogue(*doc.root));
  EXPECT_EQ(subs.diagnostics, std::vector<std::string>{"Input from P1/ matches more than one "
                                                       "GOOSE block; add srcCBName to the ExtRef"});
  ASSERT_EQ(subs.subscribes.size(), 1u);
  // The named input matches both members of DS2 and takes the first.
  EXPECT_EQ(pyjson::Compact(
                *subs.subscribes[0]->Find("inputs")->AsList()->at(0).AsObject()->Find("member")),
            "0");
  EXPECT_EQ(subs.subscribes[0]
                ->Find("inputs")
                ->AsList()
                ->at(0)
                .AsObject()
                ->Find("member_path")
                ->AsString(),
            "stVal");
}

TEST(Subscriptions, StoredSubscriptionMembers) {
  const std::string source =
      testing::ReadFile(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/two_ieds.scd");
  auto ied = pyjson::NewObject();
  ied->Set("name", "P2").Set("source", source);
  auto stale = pyjson::NewObject();
  stale->Set("gocb_ref", "P1CTRL/LLN0$GO$GCB01").Set("inputs", pyjson::NewList());
  const pyjson::ObjectPtr fresh = SubscriptionMembers(*ied, stale);
  ASSERT_NE(fresh, stale);
  EXPECT_EQ(fresh->Find("member_count")->AsInt(), 2);

  auto complete = pyjson::NewObject();
  complete->Set("member_count", 1).Set("inputs", pyjson::NewList());
  auto broken = pyjson::NewObject();  // never parsed: the subscription is complete
  EXPECT_EQ(SubscriptionMembers(*broken, complete), complete);

  auto gone = pyjson::NewObject();
  gone->Set("gocb_ref", "P9X/LLN0$GO$G");
  EXPECT_EQ(SubscriptionMembers(*ied, gone), gone);
  auto other = pyjson::NewObject();
  other->Set("name", "NOPE").Set("source", source);
  EXPECT_EQ(SubscriptionMembers(*other, gone), gone);

  EXPECT_EQ(testing::ErrorOf([&] { SubscriptionMembers(*broken, gone); }), "'source'");
  auto nameless = pyjson::NewObject();
  nameless->Set("source", source);
  EXPECT_EQ(testing::ErrorOf([&] { SubscriptionMembers(*nameless, gone); }), "'name'");
  EXPECT_EQ(testing::ErrorOf([&] { SubscriptionMembers(*ied, pyjson::NewObject()); }),
            "'gocb_ref'");
}

}  // namespace
}  // namespace scl
