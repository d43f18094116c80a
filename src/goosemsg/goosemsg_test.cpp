#include "goosemsg/goosemsg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace goosemsg {
namespace {

pyjson::ObjectPtr IEDFrom(std::string_view json) { return pyjson::Decode(json).AsObject(); }

std::vector<std::string> LeafRefs(const Member& m) {
  std::vector<std::string> refs;
  for (const Leaf& l : m.leaves) refs.push_back(l.ref);
  return refs;
}

TEST(GooseCatalog, BuiltFromAnImportedIED) {
  const std::string path = std::string(TRV_SHARED_DIR) + "/fixtures/scl/valid2007B4.scd";
  const scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  auto ieds = importer.Import(scl::testing::ReadFile(path), "valid.scd",
                              scl::Selection{false, {pyjson::Value("IED1")}});
  ASSERT_EQ(ieds.size(), 1u);
  auto catalog = Build(*ieds[0]);
  EXPECT_EQ(catalog->name, "IED1");
  ASSERT_EQ(catalog->blocks.size(), 1u);
  const Block& gcb = *catalog->blocks[0];
  EXPECT_EQ(gcb.gocb_ref, "IED1CircuitBreaker_CB1/LLN0$GO$GCB");
  EXPECT_EQ(gcb.name, "GCB");
  EXPECT_EQ(gcb.dataset, "GooseDataSet1");
  EXPECT_EQ(gcb.go_id, "0001");
  EXPECT_EQ(pyjson::Compact(gcb.app_id), "16");
  EXPECT_EQ(pyjson::Compact(gcb.conf_rev), "1");
  ASSERT_EQ(gcb.members.size(), 5u);
  const std::vector<std::string> texts = {
      "XCBR1.Pos.stVal [ST]", "XCBR1.Pos.q [ST]", "CSWI1.Pos.stVal [ST]",
      "IED1Disconnectors/DCXSWI1.Pos.stVal [ST]", "IED1Disconnectors/DCXSWI1.Pos.q [ST]"};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(gcb.members[i].position, static_cast<int64_t>(i + 1));
    EXPECT_EQ(gcb.members[i].text, texts[i]);
    EXPECT_EQ(gcb.members[i].fc, "ST");
  }
  EXPECT_EQ(LeafRefs(gcb.members[0]),
            std::vector<std::string>{"IED1CircuitBreaker_CB1/XCBR1.Pos.stVal"});
  const Leaf* pos = gcb.FindLeaf("IED1CircuitBreaker_CB1/XCBR1.Pos.stVal");
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->kind, "Dbpos");
  EXPECT_TRUE(pos->Sendable());
  const Leaf* quality = gcb.FindLeaf("IED1CircuitBreaker_CB1/XCBR1.Pos.q");
  ASSERT_NE(quality, nullptr);
  EXPECT_FALSE(quality->Sendable());  // Quality has no value class
  EXPECT_EQ(catalog->BlocksOf("IED1Disconnectors/DCXSWI1.Pos.stVal"),
            std::vector<std::string>{gcb.gocb_ref});
  EXPECT_EQ(catalog->FindBlock(gcb.gocb_ref), &gcb);
}

// One IED with two blocks over the dataset LD0/LLN0$DS: three members covering GGIO1.Ind1 (not
// Ind10), a structured Pos with its leaves, and a member without FC.
constexpr std::string_view kIED = R"j({
  "id": "p1", "name": "P1",
  "signals": [
    {"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Ind10.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Ind1.q", "kind": "Quality", "fc": "ST", "writable": "true"},
    {"ref": "LD0/XSWI1.Pos", "kind": "Dbpos", "fc": "ST", "writable": true},
    {"ref": "LD0/XSWI1.Pos(1)",
                           "kind" : "Dbpos", "fc" : "ST", "writable" : true
},
    {"ref": "LD0/XSWI1.PosX", "kind": "Dbpos", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "CF", "writable": true},
    {"ref": "LD0/MMXU1.TotW.mag.f", "kind": "FLOAT32", "fc": "MX", "writable": true}],
  "datasets": [
    {"ref": "LD0/LLN0$DS", "fcda_refs": ["LD0/GGIO1.Ind1", "LD0/XSWI1.Pos", "LD0/MMXU1.TotW"]},
    {"ref": "LD0/LLN0$SHORT", "fcda_refs": ["LD0/GGIO1.Ind1", "LD0/XSWI1.Pos"]}],
  "goose": {
  "publishes" : [
    {
      "gocb_ref" : "LD0/LLN0$GO$A",
      "name" : "A",
      "dataset" : "DS",
      "dataset_ref" : "LD0/LLN0$DS",
      "members" : [ "GGIO1$ST$Ind1", "LD0/XSWI1$ST$Pos", "MMXU1.TotW" ]
    },
    {"gocb_ref" : "", "name" : "unnamed", "dataset_ref" : "LD0/LLN0$DS", "members" : []}, {
      "gocb_ref" : "LD0/LLN0$GO$B",
      "name" : "B",
      "dataset_ref" : "LD0/LLN0$SHORT",
      "members" : ["GGIO1$ST$Ind1"]
    },
    {
      "gocb_ref" : "LD0/LLN0$GO$A",
      "name" : "A again",
      "dataset_ref" : "LD0/LLN0$SHORT",
      "members" : [ "GGIO1$ST$Ind1", "XSWI1$ST$Pos" ]
    }
  ]
}
})j";

TEST(GooseCatalog, MembersLeavesAndBlocks) {
  auto catalog = Build(*IEDFrom(kIED));
  ASSERT_EQ(catalog->blocks.size(), 3u);  // the entry without a reference is left out
  const Block& a = *catalog->blocks[0];
  EXPECT_TRUE(a.app_id.IsNull());
  ASSERT_EQ(a.members.size(), 3u);
  // Ind1 covers Ind1.stVal and Ind1.q but not Ind10; the CF copy of stVal is in another FC.
  EXPECT_EQ(LeafRefs(a.members[0]),
            (std::vector<std::string>{"LD0/GGIO1.Ind1.q", "LD0/GGIO1.Ind1.stVal"}));
  EXPECT_EQ(LeafRefs(a.members[1]),
            (std::vector<std::string>{"LD0/XSWI1.Pos", "LD0/XSWI1.Pos(1)"}));
  EXPECT_EQ(a.members[1].text, "XSWI1.Pos [ST]");
  EXPECT_EQ(a.members[2].fc, "");  // no "$": no FC, no leaves
  EXPECT_EQ(a.members[2].text, "MMXU1.TotW");
  EXPECT_TRUE(a.members[2].leaves.empty());
  EXPECT_FALSE(a.FindLeaf("LD0/GGIO1.Ind1.q")->writable);  // the text "true" is not writable

  EXPECT_TRUE(catalog->blocks[1]->members.empty());  // 2 dataset references, 1 member entry
  // A later block with the same reference is the one found; both stay listed.
  EXPECT_EQ(catalog->FindBlock("LD0/LLN0$GO$A")->name, "A again");
  EXPECT_EQ(catalog->BlocksOf("LD0/GGIO1.Ind1.stVal"),
            (std::vector<std::string>{"LD0/LLN0$GO$A", "LD0/LLN0$GO$A"}));
  EXPECT_TRUE(catalog->BlocksOf("LD0/GGIO1.Ind10.stVal").empty());
}

TEST(GooseCatalog, ForCachesByIdentity) {
  auto ied = IEDFrom(kIED);
  auto first = For(ied);
  EXPECT_EQ(For(ied), first);
  auto copy = IEDFrom(kIED);
  auto rebuilt = For(copy);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(For(copy), rebuilt);
  // IEDs of other imports come and go under new ids; none is kept by the cache.
  auto once = IEDFrom(kIED);
  once->Set("id", "imported once");
  std::weak_ptr<const Catalog> gone_catalog = For(once);
  std::weak_ptr<pyjson::Object> gone = once;
  once.reset();
  for (int i = 0; i < 20; ++i) {
    auto other = IEDFrom(kIED);
    other->Set("id", "import-" + std::to_string(i));
    For(other);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(gone_catalog.expired());
}

TEST(GooseLink, ParseReadsTexts) {
  auto link = ParseLink(pyjson::Decode(R"({"ied_id": "p1", "gocb_ref": 5, "one": "x"})"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->ied_id, "p1");
  EXPECT_EQ(link->gocb_ref, "");
  EXPECT_EQ(link->mode, "");
  EXPECT_EQ(link->one, "x");
  EXPECT_FALSE(ParseLink(pyjson::Value()).has_value());
  EXPECT_FALSE(ParseLink(pyjson::Value("link")).has_value());
}

constexpr std::string_view kPublisher = R"j({
  "id": "p2", "name": "Feeder 2",
  "signals": [
    {"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Ind2.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Ind3.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": false},
    {"ref": "LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Cnt.stVal", "kind": "INT32", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Txt.stVal", "kind": "VisString255", "fc": "ST", "writable": true},
    {"ref": "LD0/GGIO1.Set.setVal", "kind": "BOOLEAN", "fc": "CF", "writable": true}],
  "datasets": [{"ref": "LD0/LLN0$DS", "fcda_refs": ["LD0/GGIO1.Ind1", "LD0/GGIO1.Ind2",
    "LD0/GGIO1.Ind3", "LD0/XCBR1.Pos", "LD0/GGIO1.Cnt", "LD0/GGIO1.Txt", "LD0/GGIO1.Set"]}],
  "goose": {"publishes": [{"gocb_ref": "LD0/LLN0$GO$G", "name": "G", "dataset_ref": "LD0/LLN0$DS",
    "members": ["GGIO1$ST$Ind1", "GGIO1$ST$Ind2", "GGIO1$ST$Ind3", "XCBR1$ST$Pos",
                "GGIO1$ST$Cnt", "GGIO1$ST$Txt", "GGIO1$CF$Set"]}]}
})j";

TEST(GooseLink, Check) {
  auto catalog = Build(*IEDFrom(kPublisher));
  const std::string g = "LD0/LLN0$GO$G";
  const std::string ind1 = "LD0/GGIO1.Ind1.stVal", ind2 = "LD0/GGIO1.Ind2.stVal";
  struct Case {
    std::string kind;
    Link link;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"CB",
       {"p2", "LD0/LLN0$GO$X", "one", ind1, "", ""},
       "Feeder 2 does not send the GOOSE message LD0/LLN0$GO$X. Choose one of the messages it "
       "sends, or import its file again"},
      {"CB", {"p2", g, "contacts", "", ind1, ind2}, ""},
      {"VT",
       {"p2", g, "contacts", "", ind1, ind2},
       "Only a breaker, disconnector or earth switch sends open and closed as two values. Choose "
       "one value instead"},
      {"DS",
       {"p2", g, "contacts", ind1, ind1, ind2},
       "Choose the open value and the closed value this switch sends"},
      {"ES",
       {"p2", g, "contacts", "", ind1, ""},
       "Choose the open value and the closed value this switch sends"},
      {"CB",
       {"p2", g, "contacts", "", ind1, ind1},
       "Open and closed must be two different values of the message"},
      {"CB",
       {"p2", g, "contacts", "", "LD0/XCBR1.Pos.stVal", ind1},
       "XCBR1.Pos.stVal is Dbpos; it must be an on/off (BOOLEAN) value. Choose another value"},
      {"CB",
       {"p2", g, "contacts", "", ind1, "LD0/GGIO1.Ind3.stVal"},
       "GGIO1.Ind3.stVal is read-only in the simulated IED, so it cannot be changed. Choose "
       "another value"},
      {"CB",
       {"p2", g, "contacts", "", ind1, "LD0/GGIO1.Ind9.stVal"},
       "GGIO1.Ind9.stVal is not part of the GOOSE message G. Choose a value from that message"},
      {"CB", {"p2", g, "one", "LD0/XCBR1.Pos.stVal", "", ""}, ""},
      {"CB", {"p2", g, "", ind1, "", ""}, ""},  // any mode but "contacts" is a one-value link
      {"CB", {"p2", g, "one", "", "", ""}, "Choose the one value this equipment sends"},
      {"VT", {"p2", g, "one", ind1, "", ind2}, "Choose the one value this equipment sends"},
      {"CB",
       {"p2", g, "one", "LD0/GGIO1.Cnt.stVal", "", ""},
       "GGIO1.Cnt.stVal is a number, but a switch sends a position (Dbpos) or one on/off value "
       "(BOOLEAN). Choose another value of the message"},
      {"VT", {"p2", g, "one", "LD0/GGIO1.Cnt.stVal", "", ""}, ""},
      {"VT",
       {"p2", g, "one", "LD0/GGIO1.Txt.stVal", "", ""},
       "GGIO1.Txt.stVal (VisString255) cannot be sent from the drawing. Choose an on/off value, a "
       "position or a number of the message"},
      {"VT",
       {"p2", g, "one", "LD0/GGIO1.Set.setVal", "", ""},
       "GGIO1.Set.setVal is read-only in the simulated IED, so it cannot be changed. Choose "
       "another value"},
      {"VT",
       {"p2", g, "one", "Cnt", "", ""},
       "Cnt is not part of the GOOSE message G. Choose a value from that message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.link.mode + " " + c.link.one + " " + c.link.open);
    try {
      c.link.Check(c.kind, *catalog);
      EXPECT_EQ(c.error, "");
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(e.kind(), apperr::Kind::kCoded);
      EXPECT_EQ(e.code(), "validation");
    }
  }
}

std::string Writes(const std::function<std::vector<Write>()>& plan) {
  try {
    std::string out;
    for (const Write& w : plan()) out += w.ref + "=" + pyjson::Compact(w.value) + " ";
    return out;
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    return "!" + e.message();
  }
}

TEST(GooseLink, PlansAndWireValues) {
  auto catalog = Build(*IEDFrom(kPublisher));
  const Block& g = *catalog->FindBlock("LD0/LLN0$GO$G");
  const std::string ind1 = "LD0/GGIO1.Ind1.stVal", ind2 = "LD0/GGIO1.Ind2.stVal";
  const Link contacts{"p2", g.gocb_ref, "contacts", "", ind1, ind2};
  const Link onoff{"p2", g.gocb_ref, "one", ind1, "", ""};
  const Link position{"p2", g.gocb_ref, "one", "LD0/XCBR1.Pos.stVal", "", ""};
  const Link number{"p2", g.gocb_ref, "one", "LD0/GGIO1.Cnt.stVal", "", ""};
  struct Case {
    const Link* link;
    std::string kind, action;
    pyjson::Value value;
    std::string want;
  };
  const Case cases[] = {
      {&contacts, "CB", "open", {}, ind1 + "=true " + ind2 + "=false "},
      {&contacts, "CB", "closed", {}, ind1 + "=false " + ind2 + "=true "},
      {&contacts, "CB", "on", {}, "!This switch sends Open or Closed."},
      {&onoff, "CB", "closed", {}, ind1 + "=true "},
      {&onoff, "CB", "on", {}, "!This switch sends Open or Closed."},
      {&onoff, "VT", "off", {}, ind1 + "=false "},
      {&onoff, "VT", "open", {}, "!GGIO1.Ind1.stVal is an on/off value: send On or Off."},
      {&position, "VT", "open", {}, "LD0/XCBR1.Pos.stVal=1 "},
      {&position, "CB", "closed", {}, "LD0/XCBR1.Pos.stVal=2 "},
      {&position, "CB", "on", {}, "!XCBR1.Pos.stVal is a position: send Open or Closed."},
      {&number, "VT", "value", 3.0000001, "LD0/GGIO1.Cnt.stVal=3 "},
      {&number, "VT", "value", 3.4,
       "!GGIO1.Cnt.stVal holds whole numbers only. Enter a whole number."},
      {&number, "VT", "value", 1e9, "LD0/GGIO1.Cnt.stVal=1000000000 "},
      {&number, "VT", "value", 1e30, "!GGIO1.Cnt.stVal is a number: enter a number."},
      {&number, "VT", "value", "5", "!GGIO1.Cnt.stVal is a number: enter a number."},
      {&number, "VT", "on", {}, "!GGIO1.Cnt.stVal is a number: type a number and press Send."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Writes([&] { return c.link->Plan(c.kind, g, c.action, c.value); }), c.want)
        << c.link->one << c.link->open << " " << c.action;
  }
  EXPECT_EQ(Writes([&] { return PlanValue(g, "LD0/GGIO1.Txt.stVal", 1); }),
            "!GGIO1.Txt.stVal (VisString255) cannot be sent from the drawing. Choose an on/off "
            "value, a position or a number of the message");
  EXPECT_EQ(Writes([&] { return PlanValue(g, "LD0/XCBR1.Pos.stVal", 2.0); }),
            "LD0/XCBR1.Pos.stVal=2 ");

  struct WireCase {
    std::string kind;
    pyjson::Value value;
    std::string want;
  };
  const WireCase wires[] = {
      {"Dbpos", 2.0, "2"},
      {"Dbpos", 4, "!X.v is a position: send 0 (intermediate), 1 (open), 2 (closed) or 3 (bad)."},
      {"Dbpos", -1, "!X.v is a position: send 0 (intermediate), 1 (open), 2 (closed) or 3 (bad)."},
      {"Dbpos", true,
       "!X.v is a position: send 0 (intermediate), 1 (open), 2 (closed) or 3 (bad)."},
      {"FLOAT32", 5, "5.0"},
      {"FLOAT32", true, "!X.v is a number: enter a number."},
      {"INT16", -2.5, "!X.v holds whole numbers only. Enter a whole number."},
      {"INT8U", 1e9, "1000000000"},
      {"BOOLEAN", 1, "!X.v is an on/off value: send ON or OFF (true or false)."},
      {"BOOLEAN", false, "false"},
      {"Quality", 1,
       "!X.v (Quality) cannot be changed from here. Choose an on/off value, a "
       "position or a number."},
  };
  for (const auto& w : wires) {
    const Leaf leaf{"LD0/X.v", w.kind, "ST", "", true};
    std::string got;
    try {
      got = pyjson::Compact(WireValue(leaf, w.value));
    } catch (const apperr::Error& e) {
      got = "!" + e.message();
    }
    EXPECT_EQ(got, w.want) << w.kind << " " << pyjson::Compact(w.value);
  }
}

TEST(GooseLink, Refusal) {
  struct Case {
    std::string ied;
    bool running;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name": "A", "role": "off"})", true,
       "A is skipped in this project's run. Set it to 'Simulate' to send its GOOSE."},
      {R"({"name": "A", "role": "real"})", true,
       "A is a real device. Trevalinor only watches its GOOSE and never sends for it."},
      {R"({"name": "A", "goose_publish": false})", true,
       "A does not send GOOSE: 'Send its GOOSE messages' is off in Devices. Switch it on, then "
       "Run again."},
      {R"({"name": "A", "role": 5})", true, ""},
      {R"({"name": "A"})", false, "A is not running. Run this IED first."},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(*IEDFrom(c.ied), c.running), c.want) << c.ied;
}

TEST(GooseCatalog, MessagesAndLeafRefs) {
  auto ied = IEDFrom(kPublisher);
  auto catalog = For(ied);
  const std::vector<Partner> partners = {
      {"LD0/LLN0$GO$G", "Feeder 2", "Bay 1", "G", "ok"},
      {"LD0/LLN0$GO$G", "Feeder 2", "Bay 1", "G", "ok"},
      {"LD0/LLN0$GO$G", "Feeder 2", "Bay 2", "G", "ok"},
      {"LD0/LLN0$GO$Z", "Zeta", "Feeder 2", "Z", "missing"},
      {"", "Alpha", "Feeder 2", "A", "ok"},
      {"", "Alpha", "Feeder 2", "A", "late"},
  };
  const ValueReader reader = [](const std::string& ref) -> std::optional<pyjson::Value> {
    if (ref == "LD0/GGIO1.Cnt.stVal") return pyjson::Value(42);
    return std::nullopt;
  };
  const auto view = Messages(*catalog, "simulated", partners, &reader, true, "");
  const auto& block = *view->Find("messages")->AsList()->at(0).AsObject();
  EXPECT_EQ(pyjson::Compact(*block.Find("subscribers")), R"(["Bay 1","Bay 2"])");
  EXPECT_EQ(pyjson::Compact(*block.Find("complete")), "true");
  const auto& members = *block.Find("members")->AsList();
  ASSERT_EQ(members.size(), 7u);
  EXPECT_EQ(
      pyjson::Compact(members[4].AsObject()->Find("refs")->AsList()->at(0)),
      R"({"ref":"LD0/GGIO1.Cnt.stVal","kind":"INT32","fc":"ST","value_type":"number","writable":true,"sendable":true,"description":"","value":42})");
  EXPECT_EQ(pyjson::Compact(*members[5].AsObject()->Find("refs")->AsList()->at(0).AsObject()->Find(
                "value_type")),
            "null");
  EXPECT_EQ(
      pyjson::Compact(*view->Find("receives")),
      R"([{"gocb_ref":null,"publisher":"Alpha","block":"A","status":"ok"},{"gocb_ref":"LD0/LLN0$GO$Z","publisher":"Zeta","block":"Z","status":"missing"}])");
  const auto stopped = Messages(*catalog, "simulated", {}, &reader, false, "A is not running.");
  EXPECT_EQ(pyjson::Compact(*stopped->Find("can_send")), "false");
  const auto& stopped_leaf = *stopped->Find("messages")
                                  ->AsList()
                                  ->at(0)
                                  .AsObject()
                                  ->Find("members")
                                  ->AsList()
                                  ->at(4)
                                  .AsObject()
                                  ->Find("refs")
                                  ->AsList()
                                  ->at(0)
                                  .AsObject();
  EXPECT_TRUE(stopped_leaf.Find("value")->IsNull());

  const auto refs = goosemsg::LeafRefs({ied, IEDFrom(R"({"id": "none"})")});
  EXPECT_EQ(
      pyjson::Compact(refs),
      R"({"ieds":{"p2":{"LD0/LLN0$GO$G":["LD0/GGIO1.Ind1.stVal","LD0/GGIO1.Ind2.stVal","LD0/GGIO1.Ind3.stVal","LD0/XCBR1.Pos.stVal","LD0/GGIO1.Cnt.stVal","LD0/GGIO1.Txt.stVal","LD0/GGIO1.Set.setVal"]}}})");
}

TEST(GoosePlacement, BesideTheExistingDrawing) {
  // IEDs a, b and c use GOOSE (b only subscribes); d has empty lists and e no goose object.
  const std::string ieds = R"([
    {"id":"a","name":"A","goose":{"publishes":[{}],"subscribes":[]}},
    {"id":"b","name":"B","goose":{"publishes":[],"subscribes":[{}]}},
    {"id":"c","name":"C","goose":{"publishes":[{}]}},
    {"id":"d","name":"D","goose":{"publishes":[],"subscribes":[]}},
    {"id":"e","name":"E"}])";
  struct Case {
    const char* what;
    std::string nodes;
    std::string want;  // "id x y" per placement
  };
  const Case cases[] = {
      {"empty drawing", "[]", "a 0 0|b 240 0|c 480 0|"},
      {"no IED symbols: a row above, spread over the drawing's width",
       R"([{"position":{"x":100,"y":400}},{"position":{"x":1100.0,"y":700}},
           {"position":{"x":600,"y":"9"}}])",
       "a 100 220|b 600 220|c 1100 220|"},
      {"narrow drawing keeps the 240 gap",
       R"([{"position":{"x":10,"y":10}},{"position":{"x":50,"y":0}}])",
       "a 20 -180|b 260 -180|c 500 -180|"},
      {"right of the drawn IEDs, halves snapped away from zero",
       R"([{"data":{"kind":"IED","ied_id":"x"},"position":{"x":330,"y":95}},
           {"data":{"kind":"IED","ied_id":"y"},"position":{"x":510,"y":130}},
           {"data":{"kind":"CB"},"position":{"x":2000,"y":-500}}])",
       "a 760 100|b 1000 100|c 1240 100|"},
      {"drawn IEDs are left out; an unplaced IED symbol still counts as drawn",
       R"([7,{"data":{"kind":"IED","ied_id":"a"}},
           {"data":{"kind":"IED","ied_id":"c"},"position":{"x":true,"y":0}},
           {"data":{"kind":"CB","ied_id":"b"},"position":{"x":-30,"y":-30}}])",
       "b -40 -220|"},
      {"an IED symbol without an id is not an IED node",
       R"([{"data":{"kind":"IED","ied_id":""},"position":{"x":2000,"y":-100}},
           {"data":{"kind":"IED","ied_id":"a"},"position":{"x":1000,"y":0}}])",
       "b 1240 0|c 1480 0|"},
      {"every GOOSE IED drawn",
       R"([{"data":{"kind":"IED","ied_id":"a"}},{"data":{"kind":"IED","ied_id":"b"}},
           {"data":{"kind":"IED","ied_id":"c"}}])",
       ""},
  };
  std::vector<pyjson::ObjectPtr> list;
  const pyjson::Value decoded = pyjson::Decode(ieds);
  for (const pyjson::Value& v : *decoded.AsList()) list.push_back(v.AsObject());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    const pyjson::Value nodes = pyjson::Decode(c.nodes);
    for (const Placement& p : Propose(*nodes.AsList(), list)) {
      got += p.ied_id + " " + fmt::format("{} {}", p.x, p.y) + "|";
      EXPECT_EQ(p.name, std::string(1, static_cast<char>(std::toupper(p.ied_id[0]))));
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace goosemsg
