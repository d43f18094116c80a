/*
 * Checks the link map and the live overlay laid over it against one set of declarations. Map()
 * decodes the declarations and the project list and builds the map; the link map tests read its
 * lists, and the overlay tests pass the same map through WithLive with watch entries. Each test
 * builds its own values, so none depends on another having run. Most results are compared as
 * compact JSON text, which fixes key order as well as content, so one changed fixture row can move
 * the expected text of several tests.
 */
#include "acquisition/goosedom/linkmap.h"

#include <gtest/gtest.h>

namespace acquisition::goosedom {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
// Object keys come out in the order the object holds them, so a result with the right content but
// reordered keys fails the comparison.
std::string C(const Value& v) { return pyjson::Compact(v); }

// Project IEDs P1, S1 and S2 (S2 in none of the files); X1 and Y1 declared outside the project.
// P1 publishes eight sendable blocks sharing APPID 1 (cb1 and cb2 also share a MAC) and cb9
// without a dataset; X1's gx uses APPID 0. R1 is only named by S1's remote inputs.
constexpr const char* kDeclarations = R"({
 "ieds": {"P1": {"desc": "Feeder", "manufacturer": "M"}, "S1": {"desc": "Bay"},
          "X1": {"desc": "Outside"}, "Y1": {}, "Y2": null},
 "blocks": [
  [["P1","LD0","cb1"], {"publisher":"P1","ld_inst":"LD0","name":"cb1","gocb_ref":"P1LD0/LLN0$GO$cb1",
    "dataset_ref":"P1LD0/LLN0$DS1","app_id":1,"mac":"01-0C-CD-01-00-01","status":"sendable",
    "fcdas":[{"ldInst":"LD0","lnClass":"GGIO","lnInst":"1","doName":"Ind1","daName":"stVal","fc":"ST"},
             {"ldInst":"LD1","prefix":"Q","lnClass":"XCBR","lnInst":"2","doName":"Pos","fc":"ST"}, 7]}],
  [["P1","LD0","cb2"], {"publisher":"P1","name":"cb2","app_id":1,"mac":"01-0C-CD-01-00-01","status":"sendable"}],
  [["P1","LD0","cb3"], {"publisher":"P1","name":"cb3","app_id":1,"mac":"01-0C-CD-01-00-03","status":"sendable"}],
  [["P1","LD0","cb9"], {"publisher":"P1","name":"cb9","app_id":1,"mac":"","status":"no_dataset"}],
  [["P1","LD0","cb4"], {"publisher":"P1","name":"cb4","app_id":1,"mac":"","status":"sendable"}],
  [["P1","LD0","cb5"], {"publisher":"P1","name":"cb5","app_id":1,"mac":"","status":"sendable"}],
  [["P1","LD0","cb6"], {"publisher":"P1","name":"cb6","app_id":1,"mac":"","status":"sendable"}],
  [["P1","LD0","cb7"], {"publisher":"P1","name":"cb7","app_id":1,"mac":"","status":"sendable"}],
  [["P1","LD0","cb8"], {"publisher":"P1","name":"cb8","app_id":1,"mac":"","status":"sendable"}],
  [["X1","LD0","gx"], {"publisher":"X1","name":"gx","app_id":0,"mac":"","status":"sendable"}],
  [["Y2","LD0","gy"], {"publisher":"Y2","name":"gy","app_id":0,"status":"sendable"}],
  [["P1","LD0","none"], null]
 ],
 "subscriptions": {
  "S1": [{"publisher":"P1","name":"cb9","gocb_ref":"P1LD0/LLN0$GO$cb9","status":"no_dataset",
          "inputs":[{"match":"named","int_addr":"a"},{"match":"data","desc":"d"}]},
         {"publisher":"P1","name":"cb1","gocb_ref":"P1LD0/LLN0$GO$cb1","status":"sendable",
          "inputs":[{"match":"named","int_addr":"x","desc":"X","source":"s"},{"match":"named"}, 3]},
         {"publisher":"X1","name":"gx","gocb_ref":"X1LD0/LLN0$GO$gx","status":"sendable","inputs":[]}],
  "S2": [{"publisher":"P1","name":"cb2","gocb_ref":"P1LD0/LLN0$GO$cb2","status":"sendable",
          "inputs":[{"match":"named"}]}],
  "Y1": [{"publisher":"P1","name":"cb3","gocb_ref":"P1LD0/LLN0$GO$cb3","status":"sendable"}],
  "Y2": [{"publisher":"Y1","name":"gz","gocb_ref":"Y1LD0/LLN0$GO$gz","status":"sendable"}]
 },
 "problems": {"S1": ["input 3 is unresolved", "input 4 is unresolved"], "Y2": ["not shown"]},
 "remote": {
  "S1": [{"publisher":"R1","ld_inst":"LD0","cb_name":"rcb","int_addr":"r1","hint":null},
         {"publisher":"R1","hint":{"index":1}},
         {"publisher":"R1","ld_inst":"LD0","cb_name":"rcb","int_addr":"r2",
          "hint":{"mac":"01-0C-CD-01-00-99"}},
         {"publisher":"R1","ld_inst":"LD0","cb_name":"rcb","int_addr":"r3",
          "hint":{"mac":"01-0C-CD-01-00-77"}}],
  "Y2": [{"publisher":"R2","ld_inst":"LD0","cb_name":"q"}]
 }
})";

// S2 is listed twice and the later entry wins: its row shows i3 and "real", not "old" and "off".
// S1 has no role and is reported as "simulated", and the trailing 5 is there to be passed over as
// a non-object.
constexpr const char* kProject =
    R"([{"id":"i1","name":"P1","role":"simulated"},{"id":"i2","name":"S1"},
        {"id":"old","name":"S2","role":"off"},{"id":"i3","name":"S2","role":"real"}, 5])";

// The decoded project list is a temporary that lives until the end of the full expression, which
// is long enough for BuildLinkMap to read it by reference.
ObjectPtr Map() {
  return BuildLinkMap(DeclarationsFromJSON(J(kDeclarations)), *J(kProject).AsList());
}

// The reference points into a list held by the object, so the caller keeps the map in a local
// variable while using it. The key must exist and hold a list, since neither step is checked.
const List& L(const ObjectPtr& o, const char* key) { return *o->Find(key)->GetList(); }
// Strings keep their JSON quotes, so a missing block name shows as null and can't be mistaken for
// a block called "null".
std::string S(const Value& row, const char* key) { return C(*row.AsObject()->Find(key)); }

// With no IED in the project no link has an end inside it, so every list is empty although the
// declarations are full. The four keys stay present.
TEST(GooseLinkMap, NoProjectIEDsGiveAnEmptyMap) {
  EXPECT_EQ(C(BuildLinkMap(DeclarationsFromJSON(J(kDeclarations)), List{})),
            R"({"ieds":[],"blocks":[],"links":[],"diagnostics":[]})");
}

TEST(GooseLinkMap, LinksInOrderWithStableIDs) {
  ObjectPtr map = Map();
  // Publisher, then block name (none first), then subscriber; Y2's subscription to Y1 and
  // Y2's remote inputs stay out (both ends outside the project).
  std::string order;
  // Joins five fields of each link into one text, so a single comparison covers the order, the
  // number of links and their classification.
  for (const Value& l : L(map, "links")) {
    order += S(l, "publisher") + S(l, "block") + S(l, "subscriber") + S(l, "status") +
             S(l, "match") + " ";
  }
  // A link is "named" here when all its usable inputs are: cb1 has two named inputs and a 3 that
  // is passed over. One "data" input turns cb9's link into "data", and cb3 and gx, which have no
  // inputs, are "data" as well.
  EXPECT_EQ(order,
            R"("P1""cb1""S1""declared""named" "P1""cb2""S2""declared""named" )"
            R"("P1""cb3""Y1""declared""data" "P1""cb9""S1""no_dataset""data" )"
            R"("R1"null"S1""remote""vendor_hint" "R1""rcb""S1""remote""named" )"
            R"("X1""gx""S1""declared""data" )");
  const List& links = L(map, "links");
  // Expected ids from python3: hashlib.sha256("|".join(parts).encode()).hexdigest()[:16].
  EXPECT_EQ(S(links[0], "id"), R"("d7f76f7e5e4d1032")");  // goose|P1LD0/LLN0$GO$cb1|S1
  EXPECT_EQ(S(links[3], "id"), R"("e534d500eeca2d06")");  // goose|P1LD0/LLN0$GO$cb9|S1
  // A remote id is made of subscriber, publisher, logical device and block name, with None as the
  // text of a missing part. The MAC isn't among the parts, so inputs with different MAC hints
  // still fall under one id.
  EXPECT_EQ(S(links[4], "id"), R"("68a2ecaee6a9815c")");  // remote|S1|R1|None|None
  EXPECT_EQ(S(links[5], "id"), R"("cc6d0939af329589")");  // remote|S1|R1|LD0|rcb
  // A null part is hashed as the text None, here "goose|None|S1"; it isn't dropped from the join.
  EXPECT_EQ(LinkID({Value("goose"), Value(), Value("S1")}), "c702ba4be165d272");

  // The second input has no texts of its own and shows three nulls, and the 3 in the fixture
  // leaves no entry. A declared link has no "mac" key, unlike the remote one below.
  EXPECT_EQ(C(links[0]),
            R"({"id":"d7f76f7e5e4d1032","gocb_ref":"P1LD0/LLN0$GO$cb1","publisher":"P1",)"
            R"("subscriber":"S1","block":"cb1","status":"declared","remote":false,"match":"named",)"
            R"("inputs":[{"int_addr":"x","desc":"X","source":"s"},)"
            R"({"int_addr":null,"desc":null,"source":null}]})");
  // Three inputs of one block form one link; its MAC is the first set one.
  EXPECT_EQ(C(links[5]),
            R"({"id":"cc6d0939af329589","publisher":"R1","subscriber":"S1","block":"rcb",)"
            R"("status":"remote","remote":true,"mac":"01-0C-CD-01-00-99",)"
            R"("gocb_ref":"R1LD0/LLN0$GO$rcb","match":"named","inputs":[)"
            R"({"int_addr":"r1","desc":null,"source":null},{"int_addr":"r2","desc":null,"source":null},)"
            R"({"int_addr":"r3","desc":null,"source":null}]})");
  // The second remote input names no logical device or block, so no control block reference can be
  // put together. Its hint holds just an index, which leaves the MAC null too.
  EXPECT_EQ(S(links[4], "gocb_ref"), "null");
  EXPECT_EQ(S(links[4], "mac"), "null");
}

TEST(GooseLinkMap, RowsAndBlocks) {
  ObjectPtr map = Map();
  std::string rows;
  for (const Value& r : L(map, "ieds")) rows += C(r) + "\n";
  // Rows are sorted by name and cover the project's IEDs plus the far ends of their links. S2 is
  // in the project but in no declaration, so it is both in_project and remote. Y2 has no row: its
  // one declared link goes to Y1, and both lie outside the project.
  EXPECT_EQ(rows,
            R"({"name":"P1","ied_id":"i1","role":"simulated","in_project":true,"remote":false,"desc":"Feeder","manufacturer":"M"}
{"name":"R1","ied_id":null,"role":null,"in_project":false,"remote":true,"desc":"","manufacturer":""}
{"name":"S1","ied_id":"i2","role":"simulated","in_project":true,"remote":false,"desc":"Bay","manufacturer":""}
{"name":"S2","ied_id":"i3","role":"real","in_project":true,"remote":true,"desc":"","manufacturer":""}
{"name":"X1","ied_id":null,"role":null,"in_project":false,"remote":false,"desc":"Outside","manufacturer":""}
{"name":"Y1","ied_id":null,"role":null,"in_project":false,"remote":false,"desc":"","manufacturer":""}
)");
  // Sorted blocks of involved publishers only (Y2's block is left out); the keyless entry
  // gives an empty view.
  std::string names;
  for (const Value& b : L(map, "blocks")) names += S(b, "name") + " ";
  // Order follows the block's key, not its place in the fixture, so cb9 moves behind cb8. The null
  // block is placed by its key P1/LD0/none, after cb9 and before X1's gx.
  EXPECT_EQ(names, R"("cb1" "cb2" "cb3" "cb4" "cb5" "cb6" "cb7" "cb8" "cb9" null "gx" )");
  const Value& cb1 = L(map, "blocks")[0];
  // The 7 among the FCDAs gives no member. The second FCDA has no daName, so its text ends at Pos.
  EXPECT_EQ(S(cb1, "members"), R"(["LD0/GGIO1.Ind1.stVal [ST]","LD1/QXCBR2.Pos [ST]"])");
  // The logical device comes from the FCDA, not from the block: cb1 lies in LD0, yet its second
  // member becomes P1 + LD1.
  EXPECT_EQ(S(cb1, "member_refs"), R"(["P1LD0/GGIO1.Ind1.stVal","P1LD1/QXCBR2.Pos"])");
  EXPECT_EQ(C(L(map, "blocks")[9]),
            R"({"publisher":null,"ld_inst":null,"name":null,"gocb_ref":null,"go_id":null,)"
            R"("dataset":null,"dataset_ref":null,"conf_rev":null,"app_id":null,"mac":null,)"
            R"("status":null,"label":null,"members":[],"member_refs":[]})");
}

TEST(GooseLinkMap, MemberRefTakesThePublisherWithoutADatasetDevice) {
  auto fcda = J(R"({"ldInst":"LD0","lnClass":"GGIO","lnInst":"1","doName":"Ind1","fc":"ST"})");
  auto block = J(R"({"publisher":"IED1","ld_inst":"LD0","dataset_ref":"IED1LD0/LLN0$DS1"})");
  EXPECT_EQ(MemberRef(*block.AsObject(), *fcda.AsObject()), "IED1LD0/GGIO1.Ind1");
  // An empty dataset reference must give the same result as a full one, with the device name built
  // from publisher and ld_inst: IED1 + LD0.
  auto bare = J(R"({"publisher":"IED1","ld_inst":"LD0","dataset_ref":""})");
  EXPECT_EQ(MemberRef(*bare.AsObject(), *fcda.AsObject()), "IED1LD0/GGIO1.Ind1");
  auto no_ld = J(R"({"lnClass":"LLN0"})");
  // Without an ldInst the reference falls back to the block's own device, IED1LD0. The missing
  // data object leaves the dot at the end.
  EXPECT_EQ(MemberRef(*block.AsObject(), *no_ld.AsObject()), "IED1LD0/LLN0.");
  // MemberText gets no block to fall back on, so the part before the slash stays empty, as do the
  // brackets for the missing constraint.
  EXPECT_EQ(MemberText(*no_ld.AsObject()), "/LLN0. []");
}

TEST(GooseLinkMap, Diagnostics) {
  ObjectPtr map = Map();
  std::string out;
  // The message is added as plain text, while the other fields keep their JSON form so that null
  // can be told from a string.
  for (const Value& d : L(map, "diagnostics")) {
    const Object& o = *d.AsObject();
    out += C(*o.Find("level")) + " " + C(*o.Find("code")) + " " + C(*o.Find("ied")) + " " +
           C(*o.Find("gocb_ref")) + " " + TextOf(*o.Find("message")) + "\n";
  }
  // The link findings come first, then the address findings. Y2's problem, its remote input and
  // its APPID 0 block gy are left out because Y2 has no link to the project. Eight sendable blocks
  // share APPID 1, so six are named and "2 more" follows; cb9 has the same APPID but isn't
  // sendable and doesn't count. The empty MACs of cb4 to cb8 form no shared group.
  EXPECT_EQ(out, R"("problem" "unresolved_input" "S1" null input 3 is unresolved
"problem" "unresolved_input" "S1" null input 4 is unresolved
"warning" "no_dataset" "S1" "P1LD0/LLN0$GO$cb9" S1 expects GOOSE cb9 from P1, but that block has no dataset, so it is never sent.
"info" "remote_publisher" "S1" null S1 expects GOOSE from R1, which is in none of this project's files.
"info" "remote_publisher" "S1" "R1LD0/LLN0$GO$rcb" S1 expects GOOSE rcb from R1 (MAC 01-0C-CD-01-00-99 from the vendor input address), which is in none of this project's files.
"hint" "app_id_zero" null null 1 GOOSE block(s) use APPID 0000: X1/gx. Trevalinor tells them apart by their control block reference.
"warning" "duplicate_app_id" null null P1/cb1, P1/cb2, P1/cb3, P1/cb4, P1/cb5, P1/cb6 and 2 more share APPID 0001.
"hint" "shared_mac" null null P1/cb1, P1/cb2 share multicast MAC 01-0C-CD-01-00-01.
)");
  // Index 6 is the duplicate APPID finding: two unresolved inputs, one missing dataset, two remote
  // publishers and the APPID 0 hint come before it.
  const Object& dup = *L(map, "diagnostics")[6].AsObject();
  EXPECT_EQ(TextOf(*dup.Find("hint")),
            "Receivers still separate them by control block reference, but a filter on the "
            "APPID lets both through. Give each its own APPID.");
}

TEST(GooseLinkMap, AddressGroupsOrderByValueText) {
  std::vector<ObjectPtr> views;
  // Block c writes its APPID as 9.0 and must still join a's group. Block e has the APPID of b and
  // d but isn't sendable, so it is missing from their message.
  for (const char* b :
       {R"({"publisher":"A","name":"a","app_id":9,"status":"sendable"})",
        R"({"publisher":"A","name":"b","app_id":10,"status":"sendable"})",
        R"({"publisher":"A","name":"c","app_id":9.0,"status":"sendable"})",
        R"({"publisher":"A","name":"d","app_id":10,"status":"sendable"})",
        R"({"publisher":"A","name":"e","app_id":10,"status":"no_address"})",
        R"({"publisher":"A","name":"f","app_id":false,"status":"sendable"})"}) {
    // The vector takes the object itself, which has to outlive the decoded value it came from.
    views.push_back(J(b).AsObject());
  }
  std::string out;
  for (const ObjectPtr& d : AddressDiagnostics(views)) out += TextOf(*d->Find("message")) + "\n";
  // 10 sorts before 9 (text order); false equals 0, so it is an APPID 0 and never grouped.
  EXPECT_EQ(out,
            "1 GOOSE block(s) use APPID 0000: A/f. Trevalinor tells them apart by their control "
            "block reference.\nA/b, A/d share APPID 000A.\nA/a, A/c share APPID 0009.\n");
}

TEST(GooseLinkOverlay, Stopped) {
  ObjectPtr live = WithLive(*Map(), List{}, false);
  // The overlay adds its two keys after the four of the map, and the order is part of the check.
  EXPECT_EQ(live->Keys(), (std::vector<std::string>{"ieds", "blocks", "links", "diagnostics",
                                                    "running", "summary"}));
  std::string states;
  for (const Value& l : L(live, "links")) states += S(l, "live") + " ";
  // The three nulls are the cb9 link, which has no dataset, and the two remote links. The other
  // links report "stopped" even though there are no watch entries.
  EXPECT_EQ(states,
            R"({"state":"stopped"} {"state":"stopped"} {"state":"stopped"} null null null )"
            R"({"state":"stopped"} )");
  // P1 has four links but sends_to is 3, since S1 appears in two of them. S1 lists R1 in
  // gets_from, yet R1's own sends_to stays 0 because remote links don't add to it. While stopped,
  // no link counts as not heard.
  EXPECT_EQ(C(*live->Find("summary")),
            R"({"P1":{"sends_to":3,"gets_from":[],"not_sent":0,"remote":0,"not_heard":0,"problems":0},)"
            R"("S1":{"sends_to":0,"gets_from":["P1","R1","X1"],"not_sent":1,"remote":2,"not_heard":0,"problems":0},)"
            R"("S2":{"sends_to":0,"gets_from":["P1"],"not_sent":0,"remote":0,"not_heard":0,"problems":0},)"
            R"("Y1":{"sends_to":0,"gets_from":["P1"],"not_sent":0,"remote":0,"not_heard":0,"problems":0},)"
            R"("R1":{"sends_to":0,"gets_from":[],"not_sent":0,"remote":0,"not_heard":0,"problems":0},)"
            R"("X1":{"sends_to":1,"gets_from":[],"not_sent":0,"remote":0,"not_heard":0,"problems":0}})");
}

TEST(GooseLinkOverlay, Running) {
  ObjectPtr map = Map();
  std::string before = C(map);
  // cb1 has two entries to show that the later one wins. Its null counters must be dropped while
  // the empty problem text and the zero frame count stay. The "extra" key must not reach the link,
  // and the 3 must be passed over.
  Value watches = J(R"([
    {"gocb_ref":"P1LD0/LLN0$GO$cb1","state":"receiving","frames":9},
    {"gocb_ref":"P1LD0/LLN0$GO$cb1","state":"waiting","problem":"","st_num":null,"sq_num":null,"frames":0},
    {"gocb_ref":"P1LD0/LLN0$GO$cb3","state":"problem","problem":"bad","st_num":4,"sq_num":2,
     "observed_at":"t","frames":3,"extra":1},
    {"gocb_ref":"P1LD0/LLN0$GO$cb2","state":"stopped"},
    {"gocb_ref":"X1LD0/LLN0$GO$gx","state":"timeout"}, 3])");
  ObjectPtr live = WithLive(*map, *watches.AsList(), true);
  // WithLive has to put the live state into copies of the links; writing into the map it was given
  // would change this text.
  EXPECT_EQ(C(map), before);
  std::string states;
  for (const Value& l : L(live, "links")) states += S(l, "live") + " ";
  // cb2's watch says "stopped" while the listener runs, and its link shows null instead of that
  // state.
  EXPECT_EQ(states,
            R"({"state":"waiting","problem":"","frames":0} null )"
            R"({"state":"problem","problem":"bad","st_num":4,"sq_num":2,"observed_at":"t","frames":3} )"
            R"(null null null {"state":"timeout"} )");
  const Object& sum = *live->Find("summary")->AsObject();
  // X1 is declared but outside the project: its silence counts as remote, not as unheard.
  EXPECT_EQ(C(*sum.Find("S1")),
            R"({"sends_to":0,"gets_from":["P1","R1","X1"],"not_sent":1,"remote":3,"not_heard":1,"problems":0})");
  EXPECT_EQ(C(*sum.Find("Y1")),
            R"({"sends_to":0,"gets_from":["P1"],"not_sent":0,"remote":0,"not_heard":0,"problems":1})");
  // S expects a row as a Value, so the overlaid map is wrapped in one first.
  EXPECT_EQ(S(Value(live), "running"), "true");
}

}  // namespace
}  // namespace acquisition::goosedom
