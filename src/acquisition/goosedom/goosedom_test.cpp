/*
 * Pins down the GOOSE rules with small JSON inputs and exact expected texts. The helpers decode a
 * literal, run one function and print its result in compact form, so a single comparison covers
 * values, key order and item order together. Two fixtures are shared: kIeds feeds the watch list
 * test, and kSubscriber serves both input binding and the LGOS updates. Changing a fixture or the
 * wording of a problem text therefore means changing the expected strings as well.
 */
#include "acquisition/goosedom/goosedom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "acquisition/pyv/pyv.h"

namespace acquisition::goosedom {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
// The text must decode to an object, since AsObject is called without a look at the kind.
ObjectPtr JO(std::string_view text) { return J(text).AsObject(); }
// Keys print in the order they were set, so comparing this text also checks insertion order.
std::string C(const Value& v) { return pyjson::Compact(v); }

// Joins the writes as "ref=value;" in order, so a missing, extra or swapped write changes the
// text.
std::string Updates(const std::vector<Update>& updates) {
  std::string out;
  for (const Update& u : updates) out += u.Ref + "=" + C(u.Value) + ";";
  return out;
}

// Rows sharing a key are the point of the table: true, 1 and 1.0 all give "n1", and -0.0 meets
// false at "n0", while the text "1" stays apart as "s1". The 1e20 rows lie beyond int64_t and need
// the big integer path, once for each sign.
TEST(GooseValueRules, DictKeyTable) {
  struct Case {
    Value v;
    const char* key;
  } cases[] = {
      {Value(), "z"},
      {Value(true), "n1"},
      {Value(int64_t{1}), "n1"},
      {Value(1.0), "n1"},
      {Value(false), "n0"},
      {Value(-0.0), "n0"},
      {Value("1"), "s1"},
      {Value(0.5), "f0.5"},
      {Value(std::nan("")), "fnan"},
      {Value(std::numeric_limits<double>::infinity()), "finf"},
      {Value(1e20), "n100000000000000000000"},
      {Value(-1e20), "n-100000000000000000000"},
      {Value(-7.0), "n-7"},
      {Value::FromBigInt(pyjson::BigInt("123456789012345678901234567890")),
       "n123456789012345678901234567890"},
      {J("[1]"), "r[1]"},
      {J("{\"a\":1}"), "r{'a': 1}"},
  };
  // The value is printed on failure because several rows expect the same key.
  for (const Case& c : cases) EXPECT_EQ(DictKey(c.v), c.key) << C(c.v);
  // A whole float beyond 64 bits keys like the big integer of the same number.
  EXPECT_EQ(DictKey(Value(std::ldexp(1.0, 70))),
            DictKey(Value::FromBigInt(pyjson::BigInt(1) << 70)));
}

TEST(GooseValueRules, TextSetStrOrObjectsKeys) {
  EXPECT_EQ(TextOf(Value("a")), "a");
  EXPECT_EQ(TextOf(Value()), "None");
  EXPECT_EQ(TextOf(Value(int64_t{7})), "7");
  // One empty or zero sample of each kind; the float zero has its own row beside the integer one.
  for (const char* unset : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(IsSet(J(unset))) << unset;
  }
  // NaN counts as set although it equals nothing, and a list or object counts by having content,
  // even if that content is 0 or null.
  for (const char* set : {"NaN", "true", "-1", "\"x\"", "[0]", "{\"a\":null}"}) {
    EXPECT_TRUE(IsSet(J(set))) << set;
  }
  // A holder that is no object falls back to the default, whereas a null stored under the key
  // reads "None" further down.
  EXPECT_EQ(StrOr(Value("text"), "k", "d"), "d");
  EXPECT_EQ(StrOr(J("[1]"), "k", "d"), "d");
  EXPECT_EQ(StrOr(J("{\"k\":5}"), "k", "d"), "5");
  EXPECT_EQ(StrOr(J("{\"k\":null}"), "k", "d"), "None");
  EXPECT_EQ(StrOr(J("{}"), "k", "d"), "d");

  // The list mixes objects with a number and a null to show that these are skipped without leaving
  // a gap: the second result is the fourth item.
  ObjectPtr o = JO(R"({"x":[{"a":1},2,null,{"b":2}],"z":3})");
  auto objs = Objects(o.get(), "x");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(C(Value(objs[1])), R"({"b":2})");
  EXPECT_TRUE(Objects(o.get(), "y").empty());
  EXPECT_TRUE(Objects(o.get(), "z").empty());
  EXPECT_TRUE(Objects(nullptr, "x").empty());
  // Byte order puts "B" before "a"; an ordering that ignores case would give a, B, b.
  EXPECT_EQ(SortedKeys(JO(R"({"b":1,"B":2,"a":3})").get()),
            (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(SortedKeys(nullptr).empty());
}

TEST(GooseDeclarations, FromJSONAndSortedBlocks) {
  // Even an empty input must give four usable objects, since readers follow these pointers without
  // a null test.
  Declarations empty = DeclarationsFromJSON(J("{}"));
  for (const ObjectPtr& o : {empty.IEDs, empty.Subscriptions, empty.Problems, empty.Remote}) {
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Len(), 0u);
  }
  EXPECT_TRUE(empty.Blocks.empty());
  EXPECT_EQ(DeclarationsFromJSON(J("[1]")).Blocks.size(), 0u);

  // Of the five block items, the first has three parts and the second is a text, so both are
  // dropped. The other three show a key that is not a list, a key with parts that are not texts
  // together with a null block, and a regular entry.
  Value decl = J(R"({"ieds":{"P1":{"desc":"d"}},"subscriptions":[],"problems":{"S":["x"]},
    "blocks":[[["P1","LD0","cb1"],{"a":1},3],"text",["P1",{"b":1}],[["P1",2,null],null],
              [["P1","LD0","cb1"],{"c":1}]]})");
  Declarations d = DeclarationsFromJSON(decl);
  EXPECT_TRUE(d.IEDs->Has("P1"));
  EXPECT_EQ(d.Subscriptions->Len(), 0u);  // a list is not an object
  EXPECT_TRUE(d.Problems->Has("S"));
  ASSERT_EQ(d.Blocks.size(), 3u);
  EXPECT_TRUE(d.Blocks[0].Key.empty());
  EXPECT_EQ(C(Value(d.Blocks[0].Block)), R"({"b":1})");
  // Key parts are turned into text one by one, so 2 becomes "2" and null becomes "None".
  EXPECT_EQ(d.Blocks[1].Key, (std::vector<std::string>{"P1", "2", "None"}));
  EXPECT_EQ(d.Blocks[1].Block, nullptr);
  EXPECT_EQ(d.Blocks[2].Key, (std::vector<std::string>{"P1", "LD0", "cb1"}));

  // The tag numbers the entries in input order, so the sorted order can be read as a string of
  // digits.
  auto entry = [](std::vector<std::string> key, int tag) {
    return BlockEntry{std::move(key), pyv::O({"tag", tag})};
  };
  std::vector<BlockEntry> blocks{entry({"a"}, 1),
                                 entry({"A", "LD0", "cb2"}, 2),
                                 entry({"A", "LD0"}, 3),
                                 entry({"B"}, 4),
                                 entry({"A", "LD0", "cb1"}, 5),
                                 entry({"A"}, 6),
                                 entry({"A", "LD0", "cb1"}, 7)};
  std::vector<BlockEntry> sorted = SortedBlocks(blocks);
  std::string order;
  for (const BlockEntry& b : sorted) order += C(*b.Block->Find("tag"));
  // Tags 5 and 7 have equal keys and must stay in that order. Tag 6 with {"A"} precedes the longer
  // keys it begins, and lower-case "a", tag 1, comes last.
  EXPECT_EQ(order, "6357241");
  EXPECT_EQ(C(*blocks[0].Block->Find("tag")), "1");  // the input is untouched
}

// The subscriber SUB1 stands before its publisher P on purpose, so the publisher record must be
// replaced later in the pass. Roles cover missing, simulated, off, real and null, and the last two
// items are no IED at all or have a goose entry of the wrong type.
const char kIeds[] = R"([
  {"id":"s1","name":"SUB1","goose":{"subscribes":[
     {"gocb_ref":"P/LD0/LLN0$GO$cb1","publisher":"P","app_id":9,"mac":"sub-mac","lgos":"LD0/LGOS1",
      "inputs":[1,2,3]},
     {"gocb_ref":"X/LD0/LLN0$GO$out","publisher":"X","inputs":"many"},
     {"publisher":"Q"}]}},
  {"id":"p1","name":"P","role":"simulated","goose":{"publishes":[
     {"gocb_ref":"P/LD0/LLN0$GO$cb1","app_id":1,"mac":"01-0C-CD-01-00-01","go_id":"g",
      "dataset_ref":"P/LLN0$ds","conf_rev":2},"junk"]}},
  {"id":"s2","name":"SUB2","role":"simulated","goose":{"subscribes":[
     {"gocb_ref":"P/LD0/LLN0$GO$cb1"}]}},
  {"id":"off","name":"OFF","role":"off","goose":{"publishes":[{"gocb_ref":"O/cb"}]}},
  {"id":"r1","name":"R","role":"real","goose":{"publishes":[{"gocb_ref":"R/LD0/LLN0$GO$r"}],
     "subscribes":[{"gocb_ref":"R/never"}]}},
  {"id":"n1","name":"N","role":null,"goose":{"publishes":[{}],"subscribes":[{"gocb_ref":"N/x"}]}},
  "not an ied", {"id":"e","goose":"none"}
])";

TEST(GooseWatchList, EntriesPublishersSubscribers) {
  EXPECT_EQ(WatchList(List{})->Len(), 0u);
  Value ieds = J(kIeds);
  std::string before = C(ieds);
  ObjectPtr w = WatchList(*ieds.AsList());
  // Entries are built from values of the input, so writing into a shared object by mistake would
  // show up here.
  EXPECT_EQ(C(ieds), before);  // nothing of the input changes
  // "R/never" and "N/x" are absent because only simulated IEDs add subscriptions, and "O/cb"
  // because its IED is off. "None" comes third, from the subscription of SUB1 that has no
  // reference.
  EXPECT_EQ(w->Keys(), (std::vector<std::string>{"P/LD0/LLN0$GO$cb1", "X/LD0/LLN0$GO$out", "None",
                                                 "R/LD0/LLN0$GO$r"}));
  // Block values come from the subscription met first; the publisher record from the IED.
  EXPECT_EQ(C(*w->Find("P/LD0/LLN0$GO$cb1")),
            R"({"key":"P/LD0/LLN0$GO$cb1","gocb_ref":"P/LD0/LLN0$GO$cb1","app_id":9,)"
            R"("mac":"sub-mac","go_id":null,"dataset_ref":null,"conf_rev":null,)"
            R"("subscribers":[{"ied_id":"s1","name":"SUB1","lgos":"LD0/LGOS1","inputs":3},)"
            R"({"ied_id":"s2","name":"SUB2","lgos":null,"inputs":0}],)"
            R"("publisher":{"ied_id":"p1","name":"P","role":"simulated"}})");
  // No IED in the fixture publishes this block, so the name comes from the subscription and ied_id
  // stays null.
  EXPECT_EQ(C(*w->Find("X/LD0/LLN0$GO$out")->AsObject()->Find("publisher")),
            R"({"ied_id":null,"name":"X","role":"outside_project"})");
  // The inputs value is the text "many", which counts as 0 inputs and not as its length.
  EXPECT_EQ(C(*w->Find("X/LD0/LLN0$GO$out")->AsObject()->Find("subscribers")),
            R"([{"ied_id":"s1","name":"SUB1","lgos":null,"inputs":0}])");
  // Blocks without a reference share the key "None"; the null-role IED's block wins the
  // publisher record there and its subscriptions are not watched.
  EXPECT_EQ(C(*w->Find("None")),
            R"({"key":null,"gocb_ref":null,"app_id":null,"mac":null,"go_id":null,)"
            R"("dataset_ref":null,"conf_rev":null,)"
            R"("subscribers":[{"ied_id":"s1","name":"SUB1","lgos":null,"inputs":0}],)"
            R"("publisher":{"ied_id":"n1","name":"N","role":null}})");
  EXPECT_EQ(C(*w->Find("R/LD0/LLN0$GO$r")->AsObject()->Find("publisher")),
            R"({"ied_id":"r1","name":"R","role":"real"})");
}

TEST(GooseWatchList, WatchableEntries) {
  // Upper and lower case digits are mixed to show that both pass.
  const char* good = R"({"key":"k","gocb_ref":"g","app_id":1,"mac":"01-0c-CD-01-00-ff"})";
  EXPECT_TRUE(Watchable(*JO(good)));
  // Each entry breaks a single rule. The address with colons has the right length and fails on its
  // separators, the one ending in "0G" fails on a digit, and the one with seven groups fails on
  // length.
  for (const char* bad :
       {R"({"key":null,"gocb_ref":"g","app_id":1,"mac":"01-0C-CD-01-00-01"})",
        R"({"key":"k","gocb_ref":5,"app_id":1,"mac":"01-0C-CD-01-00-01"})",
        R"({"key":"k","gocb_ref":"g","app_id":null,"mac":"01-0C-CD-01-00-01"})",
        R"({"key":"k","gocb_ref":"g","app_id":1,"mac":""})",
        R"({"key":"k","gocb_ref":"g","app_id":1,"mac":"01:0C:CD:01:00:01"})",
        R"({"key":"k","gocb_ref":"g","app_id":1,"mac":"01-0C-CD-01-00-0G"})",
        R"({"key":"k","gocb_ref":"g","app_id":1,"mac":"01-0C-CD-01-00-01-02"})"}) {
    EXPECT_FALSE(Watchable(*JO(bad))) << bad;
  }
}

// Each signal serves one rule: Cfg is writable but has the constraint CF, Ro lacks the writable
// mark, and Dup exists under LD2 and LD3 so that its short address is ambiguous. "LD1/a b" exists
// only to prove that a blank is refused before any lookup.
const char kSubscriber[] = R"({"signals":[
  {"ref":"LD1/GGIO1.Ind1.stVal","fc":"ST","kind":"BOOLEAN","writable":true},
  {"ref":"LD1/GGIO1.AnIn1.mag.f","fc":"MX","kind":"FLOAT32","writable":true},
  {"ref":"LD1/GGIO1.Cfg.setVal","fc":"CF","kind":"INT32","writable":true},
  {"ref":"LD1/GGIO1.Ro.stVal","fc":"ST","kind":"INT32"},
  {"ref":"LD2/GGIO1.Dup.stVal","fc":"ST","kind":"INT32","writable":true},
  {"ref":"LD3/GGIO1.Dup.stVal","fc":"ST","kind":"INT32","writable":true},
  {"ref":"LD1/a b","fc":"ST","writable":true},
  {"ref":"LD1/LGOS1.St.stVal","kind":"BOOLEAN"},
  {"ref":"LD1/LGOS1.SimSt.stVal","kind":"BOOLEAN"},
  {"ref":"LD1/LGOS1.LastStNum.stVal","kind":"INT32"},
  {"ref":"LD1/LGOS1.ConfRevNum.stVal","kind":"INT32"}]})";

TEST(GooseInputBinding, BindTable) {
  ObjectPtr ied = JO(kSubscriber);
  // The first three inputs resolve in the three possible ways: by full reference, with the logical
  // device put in front, and by a unique ending. The next ten must each give one problem, and the
  // final 7 is no object and gives nothing.
  ObjectPtr sub = JO(R"({"gocb_ref":"P/LD0/LLN0$GO$cb1","dataset_ref":"PLD0/LLN0$ds","inputs":[
    {"desc":"trip","int_addr":"LD1/GGIO1.Ind1.stVal","member":0,"source":"P/LD0/PTRC1.Tr.general"},
    {"int_addr":"GGIO1.AnIn1.mag.f","ld":"LD1","member":1,"member_path":"mag.f","source":"P/LD0"},
    {"desc":"","int_addr":"GGIO1.Ind1.stVal","member":-1},
    {"desc":"nomember","int_addr":"LD1/GGIO1.Ind1.stVal","member":null},
    {"desc":"nokey","int_addr":"LD1/GGIO1.Ind1.stVal"},
    {"desc":"blank","int_addr":"LD1/a b","member":0},
    {"desc":"bar","int_addr":"X|Y","member":0},
    {"desc":"none","int_addr":"","member":0},
    {"desc":"twice","int_addr":"GGIO1.Dup.stVal","member":0},
    {"desc":"missing","int_addr":"GGIO9.X","member":0},
    {"desc":"cf","int_addr":"LD1/GGIO1.Cfg.setVal","member":0},
    {"desc":"ro","int_addr":"LD1/GGIO1.Ro.stVal","member":0},
    {"source":"P/LD0/X.Y","member":null},
    7]})");
  Binder binder;
  Binder::Bound b = binder.Bind(ied, *sub);
  std::string bindings;
  for (const ObjectPtr& x : b.bindings) bindings += C(Value(x)) + "\n";
  // The second source has only two parts and the third input has none, so both get an empty
  // source_ref. Their labels fall back to int_addr because desc is missing or empty.
  EXPECT_EQ(bindings,
            R"({"target":"LD1/GGIO1.Ind1.stVal","kind":"BOOLEAN","member":0,"path":"",)"
            R"("desc":"trip","source_ref":"PLD0/PTRC1.Tr.general"})"
            "\n"
            R"({"target":"LD1/GGIO1.AnIn1.mag.f","kind":"FLOAT32","member":1,"path":"mag.f",)"
            R"("desc":"GGIO1.AnIn1.mag.f","source_ref":""})"
            "\n"
            R"({"target":"LD1/GGIO1.Ind1.stVal","kind":"BOOLEAN","member":-1,"path":"",)"
            R"("desc":"GGIO1.Ind1.stVal","source_ref":""})"
            "\n");
  const std::string kP = "P/LD0/LLN0$GO$cb1";
  // Problems come in input order. The last input has neither desc nor int_addr, so its label is
  // its source.
  EXPECT_EQ(b.problems,
            (std::vector<std::string>{
                "Input nomember is not in the dataset of " + kP,
                "Input nokey is not in the dataset of " + kP,
                "Input blank is shown but not applied: its input address is not a data point "
                "of this IED",
                "Input bar is shown but not applied: its input address is not a data point of "
                "this IED",
                "Input none is shown but not applied: its input address is not a data point of "
                "this IED",
                "Input twice is shown but not applied: its input address matches more than one "
                "data point",
                "Input missing is shown but not applied: its input address is not a data point "
                "of this IED",
                "Input cf is shown but not applied: LD1/GGIO1.Cfg.setVal cannot be changed "
                "while running",
                "Input ro is shown but not applied: LD1/GGIO1.Ro.stVal cannot be changed while "
                "running",
                "Input P/LD0/X.Y is not in the dataset of " + kP}));
  // Without a dataset reference no source reference can be formed.
  Binder::Bound plain = binder.Bind(
      ied,
      *JO(R"({"inputs":[{"int_addr":"LD1/GGIO1.Ind1.stVal","member":0,"source":"P/L/X.Y"}]})"));
  // This second call passes the same IED object, so the binder answers from its cached table.
  ASSERT_EQ(plain.bindings.size(), 1u);
  EXPECT_EQ(C(*plain.bindings[0]->Find("source_ref")), R"("")");
}

TEST(GooseInputBinding, AcceptFrameAndMemberValue) {
  // A count of 0 switches the size check off, which is why four values pass in one row and fail in
  // the next, where 3 are expected. An empty problem text does not block a frame, and an empty
  // frame object reads "GOOSE is None".
  struct Case {
    const char* frame;
    int64_t count;
    const char* reason;
  } cases[] = {
      {R"({"state":"receiving","problem":"","values":[1,2,3]})", 3, ""},
      {R"({"state":"receiving","values":[1,2,3,4]})", 0, ""},
      {R"({"state":"receiving","values":[1,2,3,4]})", 3, "the dataset size differs from the SCD"},
      {R"({"state":"receiving","problem":"conf_rev","values":[]})", 0, "GOOSE is conf_rev"},
      {R"({"state":"timeout"})", 0, "GOOSE is timeout"},
      {R"({})", 0, "GOOSE is None"},
      {R"({"state":"receiving","values":{}})", 0, "the frame carried no dataset values"},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptFrame(*JO(c.frame), c.count), c.reason) << c.frame;

  List values = *J("[10,20,30]").AsList();
  // With three values the valid indexes run from -3 to 2, so -4 and 3 lie just outside. The text
  // "1", the float 1.0 and a number beyond 64 bits are no indexes, while true and false act as 1
  // and 0.
  struct MCase {
    const char* member;
    const char* value;
  } members[] = {{"0", "10"},
                 {"true", "20"},
                 {"false", "10"},
                 {"-1", "30"},
                 {"-3", "10"},
                 {"-4", "null"},
                 {"3", "null"},
                 {"\"1\"", "null"},
                 {"1.0", "null"},
                 {"null", "null"},
                 {"99999999999999999999", "null"}};
  for (const MCase& m : members)
    EXPECT_EQ(C(MemberValue(values, J(m.member))), m.value) << m.member;
}

TEST(GooseInputBinding, InputUpdatesConvertsAndReportsStructures) {
  // Builds the same keys that Bind writes; InputUpdates knows bindings only through these names.
  auto binding = [](const char* target, const char* kind, Value member, const char* path,
                    const char* desc, const char* source_ref) {
    return pyv::O({"target", target, "kind", kind, "member", member, "path", path, "desc", desc,
                   "source_ref", source_ref});
  };
  // The first three bindings lead to writes, the other four to one problem each. "s" and "nopath"
  // read the same nested member and differ only in the path, which shows that the path is
  // required.
  std::vector<ObjectPtr> bindings{
      binding("T/b", "BOOLEAN", 0, "", "b", ""),
      binding("T/f", "FLOAT32", 1, "", "f", ""),
      binding("T/s", "INT32", 2, "mag.i", "s", "P/X.mag.i"),
      binding("T/nopath", "INT32", 2, "", "nopath", "P/X.mag.i"),
      binding("T/bad", "BOOLEAN", 1, "", "bad", ""),
      binding("T/gone", "INT32", 9, "", "gone", ""),
      binding("T/txt", "INT32", Value("0"), "", "txt", ""),
  };
  // Member 1 is the number 5, which suits FLOAT32 but not BOOLEAN; member 2 is nested and needs
  // the publisher's value.
  List values = *J(R"([true,5,[[1],2]])").AsList();
  ObjectPtr publisher = JO(R"({"P/X.mag.i":42})");
  auto [updates, problems] = InputUpdates(bindings, values, publisher.get());
  // The 5 comes out as 5.0 because conversion follows the binding's kind, and the 42 is taken from
  // the publisher map, not from the frame.
  EXPECT_EQ(Updates(updates), "T/b=true;T/f=5.0;T/s=42;");
  EXPECT_EQ(
      problems,
      (std::vector<std::string>{
          "Input nopath: the member is a structure; its layout is known only when the "
          "publisher's file is loaded",
          "Input bad: expected true/false from the device",
          "Input gone: the device returned no value", "Input txt: the device returned no value"}));
  // The binding that wrote 42 above now gives a problem, since there is no publisher map to
  // consult.
  auto [none, structure] = InputUpdates({bindings[2]}, values, nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(structure.size(), 1u);
}

TEST(GooseInputBinding, DatasetValuesAndHelpers) {
  // The signals around "A.phsA" are near misses: "t" has another constraint and "Ax.q" only shares
  // leading letters. The second dataset with the same reference is empty; choosing it over the
  // first would make the sizes differ and the result empty.
  ObjectPtr ied = JO(R"x({"signals":[
      {"ref":"LD0/MMXU1.A.phsA.cVal.mag.f","fc":"MX"},
      {"ref":"LD0/MMXU1.A.phsA.q","fc":"MX"},
      {"ref":"LD0/MMXU1.A.phsA.t","fc":"ST"},
      {"ref":"LD0/MMXU1.Ax.q","fc":"MX"},
      {"ref":"LD0/GGIO1.Arr(0)","fc":"ST"},
      {"ref":"LD0/GGIO1.Arr(1)","fc":"ST"},
      {"ref":7,"fc":"ST"}],
    "datasets":[{"ref":"other"},{"ref":"LD0/LLN0$ds","fcda_refs":
      ["LD0/GGIO1.Ind.stVal","LD0/MMXU1.A.phsA","LD0/GGIO1.Arr","LD0/MMXU1.Bad"]},
      {"ref":"LD0/LLN0$ds","fcda_refs":[]}]})x");
  // The third member is a number, so its constraint falls back to "ST", which is the one the Arr
  // signals have.
  ObjectPtr block = JO(R"x({"dataset_ref":"LD0/LLN0$ds","members":
      ["LD0/GGIO1$ST$Ind$stVal","LD0/MMXU1$MX$A$phsA",5,"MMXU1$MX$Bad"]})x");
  ObjectPtr out = DatasetValues(*ied, *block, J(R"x([true,[[1.5],0],[1,2],[1,2]])x"));
  // The nested [[1.5],0] spreads over two signals in their listed order. "LD0/MMXU1.Bad" has two
  // values but no signals below it, so it is missing here while the other members are mapped.
  EXPECT_EQ(C(Value(out)),
            R"x({"LD0/GGIO1.Ind.stVal":true,"LD0/MMXU1.A.phsA.cVal.mag.f":1.5,)x"
            R"x("LD0/MMXU1.A.phsA.q":0,"LD0/GGIO1.Arr(0)":1,"LD0/GGIO1.Arr(1)":2})x");
  // Three values against four dataset entries map nothing, not even the first three.
  EXPECT_EQ(DatasetValues(*ied, *block, J("[1,2,3]"))->Len(), 0u);
  EXPECT_EQ(DatasetValues(*ied, *block, J("{}"))->Len(), 0u);
  EXPECT_EQ(DatasetValues(*ied, *JO(R"x({"dataset_ref":"none"})x"), J("[]"))->Len(), 0u);

  // The rows cover a member without a constraint, one with several slashes, where only the first
  // is cut off, and a doubled "$", which gives an empty constraint and not the default.
  struct FC {
    const char* member;
    const char* fc;
  } fcs[] = {{"LD0/GGIO1$ST$Ind$stVal", "ST"},
             {"MMXU1$MX$A", "MX"},
             {"MMXU1", "ST"},
             {"", "ST"},
             {"a/b/c$CF", "CF"},
             {"LN$$x", ""}};
  for (const FC& f : fcs) EXPECT_EQ(MemberFC(f.member), f.fc) << f.member;
  // Order is kept at every depth, and empty lists leave no trace.
  EXPECT_EQ(C(Value(pyjson::NewList(Flatten(*J("[1,[2,[3,[]],4],[]]").AsList())))), "[1,2,3,4]");
}

TEST(GooseLgos, UpdatesTable) {
  ObjectPtr ied = JO(kSubscriber);
  // Keyed by reference text, as LgosUpdates looks signals up; the pointers share the fixture's
  // signal objects.
  RefMap refs;
  for (const ObjectPtr& s : Objects(ied.get(), "signals")) {
    refs[TextOf(*s->Find("ref"))] = s;
  }
  // The rows vary one condition at a time: facts that are missing, null, float or text drop their
  // own row only, and an integer beyond 64 bits is written as it is. A null map, an unset node or
  // a node without signals gives no writes at all.
  struct Case {
    const char* lgos;
    const char* report;
    bool with_map;
    const char* updates;
  } cases[] = {
      {R"("LD1/LGOS1")", R"({"state":"receiving","test":false,"st_num":7,"conf_rev":1})", true,
       "LD1/LGOS1.St.stVal=true;LD1/LGOS1.SimSt.stVal=false;LD1/LGOS1.LastStNum.stVal=7;"
       "LD1/LGOS1.ConfRevNum.stVal=1;"},
      {R"("LD1/LGOS1")", R"({"state":"timeout","test":1,"conf_rev":1.0})", true,
       "LD1/LGOS1.St.stVal=false;LD1/LGOS1.SimSt.stVal=true;"},
      {R"("LD1/LGOS1")", R"({"state":"receiving","st_num":null,"conf_rev":"1"})", true,
       "LD1/LGOS1.St.stVal=true;LD1/LGOS1.SimSt.stVal=false;"},
      {R"("LD1/LGOS1")", R"({"state":"receiving","st_num":99999999999999999999})", true,
       "LD1/LGOS1.St.stVal=true;LD1/LGOS1.SimSt.stVal=false;"
       "LD1/LGOS1.LastStNum.stVal=99999999999999999999;"},
      {R"("LD1/LGOS1")", R"({"state":"receiving","st_num":7})", false, ""},
      {"null", R"({"state":"receiving","st_num":7})", true, ""},
      {R"("")", R"({"state":"receiving","st_num":7})", true, ""},
      {R"("LD1/OTHER")", R"({"state":"receiving","st_num":7})", true, ""},
  };
  for (const Case& c : cases) {
    // Both the node and the report are printed on failure, because many rows share the same node.
    EXPECT_EQ(Updates(LgosUpdates(J(c.lgos), *JO(c.report), c.with_map ? &refs : nullptr)),
              c.updates)
        << c.lgos << " " << c.report;
  }
}

}  // namespace
}  // namespace acquisition::goosedom
