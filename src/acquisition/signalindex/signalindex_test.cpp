/*
 * Checks the index, its search, the argument parsing and the cache, largely against one small
 * station. Expected positions, totals and counts follow from that station's signal list, so a
 * change there shifts the results of many tests. Find takes a raw query through ParseArgs,
 * ParseQuery and Search, which makes the search cases cover parsing too. Values come from the
 * stored signals unless a test passes its own reader, and build counts and weak pointers show what
 * the caches keep.
 */
#include "acquisition/signalindex/signalindex.h"

#include <gtest/gtest.h>

#include "acquisition/pyv/pyv.h"
#include "pycompat/pycompat.h"

namespace acquisition::signalindex {
namespace {

using pyv::O;

// Null arguments leave the key out entirely, so a signal can lack a description or quality_ref
// rather than hold a null one.
ObjectPtr Sig(std::string ref, std::string fc, std::string kind, Value desc = Value(),
              Value quality_ref = Value()) {
  auto o = O({"ref", ref, "fc", fc, "kind", kind});
  if (!desc.IsNull()) o->Set("description", desc);
  if (!quality_ref.IsNull()) o->Set("quality_ref", quality_ref);
  return o;
}

ListPtr L(std::initializer_list<Value> items) { return pyjson::NewList(List(items)); }

ObjectPtr Station() {
  // The numbers at the line ends are index positions. The integer in the list is skipped by Build,
  // so list index 4 below is position 3 and list index 8 is position 7.
  auto signals = L({
      Sig("LD0/XCBR1.Pos.stVal", "ST", "Dbpos", "Breaker state", "LD0/XCBR1.Pos.q"),  // 0
      Sig("LD0/XCBR1.Pos.q", "ST", "Quality", "Pos. of breaker"),                     // 1
      Value(int64_t{7}),                                              // not an object: skipped
      Sig("LD0/MMXU1.TotW.mag.f", "MX", "FLOAT32", "position"),       // 2
      Sig("LD0/CSWI1.Pos.Oper.ctlVal", "CO", "BOOLEAN", "Command"),   // 3
      Sig("LD1/GGIO1.Ind1.stVal", "ST", "BOOLEAN", "Alarm"),          // 4
      Sig("LD1/GGIO1.Ind1.stVal", "ST", "BOOLEAN", "Alarm again"),    // 5 (same ref)
      Sig("NOSLASH", "ST", "INT32"),                                  // 6, no description
      Sig("LD0/LLN0.NamPlt.vendor", "DC", "VisString255", "Vendor"),  // 7
  });
  (*signals)[4].AsObject()->Set("writable", true);
  (*signals)[8].AsObject()->Set("writable", true);
  auto o = O({"id", "ied1", "signals", signals});
  // Three references give the positions 0, 4 and 5: "missing" names no signal, and the GGIO1
  // reference belongs to two.
  o->Set("datasets", L({O({"ref", "LD0/LLN0$DS1", "signal_refs",
                           L({"LD0/XCBR1.Pos.stVal", "LD1/GGIO1.Ind1.stVal", "missing"})})}));
  // RP2 names a dataset that does not exist, and the second RP1 must not replace the first one's
  // members.
  o->Set("reports", L({O({"ref", "RP1", "dataset_ref", "LD0/LLN0$DS1"}),
                       O({"ref", "RP2", "dataset_ref", "nowhere"}),
                       O({"ref", "RP1", "dataset_ref", "nowhere"})}));
  return o;
}

std::vector<std::string> Refs(const Value& items) {
  std::vector<std::string> out;
  for (const auto& i : *items.AsList()) out.push_back(pyv::GetStr(i.AsObject(), "ref"));
  return out;
}

// The class map is set by hand because ParseQuery leaves it to the caller. A null reader makes
// Search use the stored values.
ObjectPtr Find(const Index& x, std::string_view raw, DataClasses classes = nullptr,
               ValueReader* reader = nullptr) {
  Query q = ParseQuery(ParseArgs(raw));
  q.classes = classes;
  return x.Search(reader, q);
}

TEST(SignalIndexPointKind, Table) {
  // Several rows differ in one column to pin the order of the rules. INT32 under ST is IS without
  // a class, CT in a BCR, MV in an HST and CF in an ING; BOOLEAN under CO is CM, SC or DC by its
  // class.
  struct Case {
    std::string_view fc, kind, cls;
    KindCode want;
  } cases[] = {
      {"ST", "Quality", "", kAT},    {"BL", "Quality", "", kCF},      {"SV", "BOOLEAN", "", kCF},
      {"ST", "INT32", "BCR", kCT},   {"ST", "INT32", "HST", kMV},     {"ST", "INT32", "", kIS},
      {"MX", "INT32", "", kMV},      {"ST", "VisString255", "", kTX}, {"ST", "Struct", "", kUN},
      {"CO", "BOOLEAN", "DPC", kDC}, {"CO", "BOOLEAN", "SPC", kSC},   {"CO", "INT32", "", kSE},
      {"CO", "BOOLEAN", "", kCM},    {"SG", "FLOAT32", "", kCF},      {"BR", "BOOLEAN", "", kTX},
      {"EX", "BOOLEAN", "", kTX},    {"XX", "BOOLEAN", "", kUN},      {"ST", "INT32", "ING", kCF},
      {"ST", "BOOLEAN", "LPL", kTX}, {"ST", "Dbpos", "", kDP},        {"ST", "BOOLEAN", "", kSP},
      {"ST", "Enum", "", kIS},       {"OR", "Tcmd", "", kIS},         {"ST", "EntryTime", "", kAT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PointKind(c.fc, c.kind, c.cls), c.want) << c.fc << " " << c.kind << " " << c.cls;
  }
  auto classes = O({"LD0/MMXU1.TotW", "MV", "LD0/CNT1.Cnt", "BCR"});
  EXPECT_EQ(DataClassOf("LD0/MMXU1.TotW.mag.f", classes.get()), "MV");
  EXPECT_EQ(DataClassOf("LD0/CNT1.Cnt.stVal", classes.get()), "BCR");
  // The walk tries "LD0/CNT1.Other" and "LD0/CNT1", then runs out of dots and returns no class.
  EXPECT_EQ(DataClassOf("LD0/CNT1.Other", classes.get()), "");
  EXPECT_EQ(DataClassOf("LD0/CNT1.Cnt", nullptr), "");
  EXPECT_EQ(LogicalNodeOf("LD0/XCBR1.Pos.stVal"), "LD0/XCBR1");
  EXPECT_EQ(LogicalNodeOf("XCBR1.Pos"), "XCBR1");
  EXPECT_EQ(LogicalNodeOf("plain"), "plain");
}

TEST(SignalIndexBuild, SignalsCorpusAndMembership) {
  auto x = Index::Build(Station());
  ASSERT_EQ(x->Signals().size(), 8u);
  EXPECT_EQ(x->SignalObject("LD1/GGIO1.Ind1.stVal")->Find("description")->AsString(),
            "Alarm again");
  EXPECT_EQ(x->Devices(), (std::vector<std::string>{"LD0", "LD1"}));
  EXPECT_EQ(x->Signals()[6].ld, "NOSLASH");
  // The reference and the text of the absent description are joined by a space and case-folded;
  // the separator is not part of the view.
  EXPECT_EQ(x->Signals()[6].haystack, "noslash none");
  EXPECT_TRUE(x->Signals()[7].writable);
  EXPECT_TRUE(x->Signals()[3].writable);
  auto m = x->Text().Matches("alarm");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<size_t>{4, 5}));
  EXPECT_EQ(*x->Text().Matches("r1.pos"), (std::vector<size_t>{0, 1}));  // once per signal
  EXPECT_FALSE(x->Text().Matches(std::string_view("a\0b", 3)));
  EXPECT_EQ(*x->Text().Matches("none"), std::vector<size_t>{6});  // never across two haystacks
  // Position 6 ends in "none" and position 7 begins with "ld0". This text would match if a space
  // stood between haystacks instead of NUL.
  EXPECT_TRUE(x->Text().Matches("none ld0")->empty());
  // Stored values: the later signal with the ref; no "value" key gives none; null is a value.
  (*x->IED()->Find("signals")->AsList())[6].AsObject()->Set("value", Value());
  (*x->IED()->Find("signals")->AsList())[5].AsObject()->Set("value", true);
  // The values are set after Build, so the reads below also show that the reader looks at the live
  // signal objects.
  auto stored = x->Stored();
  auto v = stored->Read("LD1/GGIO1.Ind1.stVal");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsNull());  // the later signal's null
  EXPECT_FALSE(stored->Read("NOSLASH"));
}

// The fc CF overrides a true "writable". The absent ref becomes "None", which has no slash and
// therefore yields no device.
TEST(SignalIndexBuild, CFWritableAndRefless) {
  auto sig = O({"fc", "CF", "kind", "BOOLEAN", "writable", true});
  auto x = Index::Build(O({"id", "x", "signals", L({sig})}));
  EXPECT_FALSE(x->Signals()[0].writable);
  EXPECT_EQ(x->Signals()[0].ref, "None");
  EXPECT_TRUE(x->Devices().empty());
}

TEST(SignalIndexSearch, EmptyQueryAndPaging) {
  auto x = Index::Build(Station());
  auto r = Find(*x, "");
  EXPECT_EQ(r->Find("total")->AsInt(), 8);
  EXPECT_EQ(r->Find("items")->AsList()->size(), 8u);
  EXPECT_FALSE(r->Has("kind_counts"));
  EXPECT_FALSE(r->Has("suggested"));
  auto first = (*r->Find("items")->AsList())[0].AsObject();
  EXPECT_EQ(first->Find("quality")->AsInt(), 0);
  EXPECT_EQ(first->Find("timestamp")->AsInt(), 0);
  // A negative offset acts as 0, and a limit below 1 still returns one item. An offset too large
  // for 64 bits gives an empty page instead of an error. The total stays 8 throughout because it
  // counts the matches before the page is cut.
  struct Case {
    std::string_view raw;
    int64_t items;
    std::string first;
  } cases[] = {{"offset=-3&limit=2", 2, "LD0/XCBR1.Pos.stVal"},
               {"offset=7&limit=0", 1, "LD0/LLN0.NamPlt.vendor"},
               {"offset=8", 0, ""},
               {"offset=99999999999999999999999", 0, ""},
               {"limit=-5", 1, "LD0/XCBR1.Pos.stVal"}};
  for (const auto& c : cases) {
    auto p = Find(*x, c.raw);
    EXPECT_EQ(p->Find("total")->AsInt(), 8) << c.raw;
    auto items = p->Find("items")->AsList();
    ASSERT_EQ(static_cast<int64_t>(items->size()), c.items) << c.raw;
    if (c.items > 0) {
      EXPECT_EQ(Refs(Value(items))[0], c.first) << c.raw;
    }
  }
  // Page limit of 250.
  auto many = L({});
  // With 300 signals the list is longer than the cap, so getting 250 items shows the cap at work
  // and not the end of the list.
  for (int i = 0; i < 300; ++i) many->push_back(Sig("LD/N.S" + std::to_string(i), "ST", "BOOLEAN"));
  auto big = Index::Build(O({"id", "b", "signals", many}));
  EXPECT_EQ(Find(*big, "limit=1000")->Find("items")->AsList()->size(), 250u);
  // Both numbers are malformed, and the offset's error is the one that must surface.
  try {
    Find(*x, "offset=abc&limit=x");
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(), "invalid literal for int() with base 10: 'abc'");
  }
  // An unknown report is reported ahead of the malformed offset, which fixes the order of the
  // checks in Search.
  try {
    Find(*x, "report=nope&offset=abc");
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    EXPECT_EQ(e.message(), "Unknown report reference");
  }
}

TEST(SignalIndexSearch, Filters) {
  auto x = Index::Build(Station());
  // Empty parts of a kind list are dropped, and a list of nothing else ("kind=,") does not filter
  // at all, while an unknown point_kind matches nothing. In "Dbpos,+FLOAT32" the plus decodes to a
  // space, and " FLOAT32" is no signal's kind. "alarm again" finds position 5 but not 4, although
  // they share a reference, so dataset and text filters must be combined by position. NOSLASH
  // answers to "none" through its absent description.
  struct Case {
    std::string_view raw;
    std::vector<std::string> want;
  } cases[] = {
      {"q=XCBR", {"LD0/XCBR1.Pos.stVal", "LD0/XCBR1.Pos.q"}},
      {"q=none", {"NOSLASH"}},
      {"kind=BOOLEAN,,FLOAT32&ld=LD0", {"LD0/MMXU1.TotW.mag.f", "LD0/CSWI1.Pos.Oper.ctlVal"}},
      {"kind=Dbpos,+FLOAT32", {"LD0/XCBR1.Pos.stVal"}},
      {"kind=,",
       {"LD0/XCBR1.Pos.stVal", "LD0/XCBR1.Pos.q", "LD0/MMXU1.TotW.mag.f",
        "LD0/CSWI1.Pos.Oper.ctlVal", "LD1/GGIO1.Ind1.stVal", "LD1/GGIO1.Ind1.stVal", "NOSLASH",
        "LD0/LLN0.NamPlt.vendor"}},
      {"writable=true", {"LD0/CSWI1.Pos.Oper.ctlVal", "LD0/LLN0.NamPlt.vendor"}},
      {"writable=True&fc=CO", {"LD0/CSWI1.Pos.Oper.ctlVal"}},
      {"ref=LD1/GGIO1.Ind1.stVal", {"LD1/GGIO1.Ind1.stVal", "LD1/GGIO1.Ind1.stVal"}},
      {"report=RP1", {"LD0/XCBR1.Pos.stVal", "LD1/GGIO1.Ind1.stVal", "LD1/GGIO1.Ind1.stVal"}},
      {"report=RP2", {}},
      {"in_dataset=true&q=alarm+again", {"LD1/GGIO1.Ind1.stVal"}},
      {"ln=LD0/XCBR1", {"LD0/XCBR1.Pos.stVal", "LD0/XCBR1.Pos.q"}},
      {"ln=nowhere", {}},
      {"point_kind=ZZ", {}},
      {"point_kind=DP", {"LD0/XCBR1.Pos.stVal"}},
      {"q=a%2Bb+c", {}},
      {"ref=%FF", {}},
  };
  for (const auto& c : cases) {
    auto r = Find(*x, c.raw);
    EXPECT_EQ(Refs(*r->Find("items")), c.want) << c.raw;
    // The total can equal the item count because every result fits within the default limit of
    // 100.
    EXPECT_EQ(r->Find("total")->AsInt(), static_cast<int64_t>(c.want.size())) << c.raw;
  }
}

TEST(SignalIndexSearch, CountsIgnoreTheirOwnFilter) {
  auto x = Index::Build(Station());
  auto classes = O({"LD0/MMXU1.TotW", "MV"});
  // The total obeys point_kind, but the counts do not: they add up to 2+1+1+1+1+1+1 = 8, the whole
  // station. Kinds that no signal has are left out.
  auto r = Find(*x, "point_kind=MV&kind_counts=1", classes);
  EXPECT_EQ(r->Find("total")->AsInt(), 1);
  EXPECT_EQ(r->Find("kind_counts")->AsObject()->MarshalJSON(),
            R"({"SP":2,"DP":1,"IS":1,"MV":1,"CM":1,"TX":1,"AT":1})");
  // Hiding helpers does affect the counts. Here it removes the AT signal LD0/XCBR1.Pos.q, so 8
  // becomes 7.
  auto hidden = Find(*x, "helpers=hide&kind_counts=1", classes);
  EXPECT_FALSE(hidden->Find("kind_counts")->AsObject()->Has("AT"));
  EXPECT_EQ(hidden->Find("total")->AsInt(), 7);
  // This flag takes "1" and ignores "true", unlike writable and in_dataset.
  EXPECT_FALSE(Find(*x, "kind_counts=true")->Has("kind_counts"));
  // The node counts ignore ln but still obey ld: they add up to the five signals of LD0, while the
  // total covers the two of XCBR1.
  auto ln = Find(*x, "ln=LD0/XCBR1&ln_counts=1&ld=LD0");
  EXPECT_EQ(ln->Find("total")->AsInt(), 2);
  EXPECT_EQ(ln->Find("ln_counts")->AsObject()->MarshalJSON(),
            R"({"LD0/XCBR1":2,"LD0/MMXU1":1,"LD0/CSWI1":1,"LD0/LLN0":1})");
  auto annotated = Find(*x, "annotate=1&limit=1", classes);
  EXPECT_EQ((*annotated->Find("items")->AsList())[0].AsObject()->Find("point_kind")->AsString(),
            "DP");
}

// The two slots, newest first, go through [a], [b, a], [null, b], [{}, null] and [a, {}]. Only a
// miss changes them, which gives five builds in all.
TEST(SignalIndexSearch, KindTablesAreKeyedByMapIdentity) {
  auto x = Index::Build(Station());
  auto a = O({"LD0/MMXU1.TotW", "MV"});
  auto b = O({"LD0/MMXU1.TotW", "MV"});
  x->Kinds(a);
  x->Kinds(a);
  EXPECT_EQ(x->KindBuilds(), 1);
  x->Kinds(b);  // equal contents, another map
  EXPECT_EQ(x->KindBuilds(), 2);
  x->Kinds(a);  // still in slot 1
  EXPECT_EQ(x->KindBuilds(), 2);
  // Null is a key like any other map: the second call finds the remembered table, as an unused
  // slot is told apart from one that holds a null map.
  x->Kinds(nullptr);
  x->Kinds(nullptr);
  EXPECT_EQ(x->KindBuilds(), 3);
  x->Kinds(b);  // pushed out by null
  EXPECT_EQ(x->KindBuilds(), 3);
  x->Kinds(O({}));
  x->Kinds(a);
  EXPECT_EQ(x->KindBuilds(), 5);
}

TEST(SignalIndexSearch, Suggestions) {
  auto x = Index::Build(Station());
  auto r = Find(*x, "near=pos");
  auto s = r->Find("suggested")->AsList();
  // The description match comes first, then the reference matches in signal order. Position 1 has
  // "Pos" in its reference as well but is listed once.
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ(pyv::GetStr((*s)[0].AsObject(), "ref"), "LD0/XCBR1.Pos.q");  // "Pos. of breaker"
  EXPECT_EQ(pyv::GetStr((*s)[0].AsObject(), "suggested_by"), "description");
  EXPECT_EQ(pyv::GetStr((*s)[1].AsObject(), "ref"), "LD0/XCBR1.Pos.stVal");
  EXPECT_EQ(pyv::GetStr((*s)[1].AsObject(), "suggested_by"), "reference");
  EXPECT_EQ(pyv::GetStr((*s)[2].AsObject(), "ref"), "LD0/CSWI1.Pos.Oper.ctlVal");
  // "position" holds pos only inside a word: not suggested.
  EXPECT_EQ(Find(*x, "near=")->Find("suggested")->AsList()->size(), 0u);
  // A text of spaces and dots leaves no word to look for, so the list is present but empty.
  EXPECT_EQ(Find(*x, "near=+..+")->Find("suggested")->AsList()->size(), 0u);
  EXPECT_TRUE(ContainsWord("pos. of", "pos"));
  EXPECT_FALSE(ContainsWord("position", "pos"));
  // The occurrence inside "apos" fails, and the search must go on to the separate word after it.
  EXPECT_TRUE(ContainsWord("apos pos", "pos"));
  EXPECT_TRUE(ContainsWord("xpos", ".pos") == false);
  // The word itself begins with a dot, so the letter before it does not extend it. In the next
  // check "ä" directly precedes "pos" and must count as a letter although it is not ASCII.
  EXPECT_TRUE(ContainsWord("ä.pos", ".pos"));
  EXPECT_FALSE(ContainsWord("äpos", "pos"));
}

// Keeps a missing reference (nullopt) apart from one whose value is null, which the quality cases
// need.
class MapReader : public ValueReader {
 public:
  std::map<std::string, Value> values;
  std::optional<Value> Read(const std::string& ref) override {
    auto it = values.find(ref);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

TEST(SignalIndexSearch, QualityValues) {
  auto x = Index::Build(Station());
  MapReader reader;
  reader.values["LD0/XCBR1.Pos.q"] = Value();  // null quality: good
  EXPECT_EQ(Find(*x, "bad_quality=true", nullptr, &reader)->Find("total")->AsInt(), 0);
  // A floating-point zero must compare equal to the integer 0 and so count as good.
  reader.values["LD0/XCBR1.Pos.q"] = 0.0;
  EXPECT_EQ(Find(*x, "bad_quality=true", nullptr, &reader)->Find("total")->AsInt(), 0);
  reader.values["LD0/XCBR1.Pos.q"] = int64_t{64};
  auto r = Find(*x, "bad_quality=true", nullptr, &reader);
  // Position 0 alone has a quality_ref, so no other signal can turn bad, not even the quality
  // signal itself.
  EXPECT_EQ(Refs(*r->Find("items")), std::vector<std::string>{"LD0/XCBR1.Pos.stVal"});
  EXPECT_EQ((*r->Find("items")->AsList())[0].AsObject()->Find("quality")->AsInt(), 64);
}

TEST(SignalIndexArgs, Unquote) {
  // A repeated name keeps its values in order, and a part without "=" gets an empty value.
  // Malformed escapes such as %zz and the cut-off %4 stay as written. So does %FF, a byte that is
  // not valid UTF-8 on its own, while the three escapes of the euro sign decode together.
  auto a = ParseArgs("q=a%2Bb+c&&x&q=2&r=%zz&s=%FF&t=%e2%82%ac&u=%4");
  EXPECT_EQ(a["q"], (std::vector<std::string>{"a+b c", "2"}));
  EXPECT_EQ(a["x"], std::vector<std::string>{""});
  EXPECT_EQ(a["r"][0], "%zz");
  EXPECT_EQ(a["s"][0], "%FF");
  EXPECT_EQ(a["t"][0], "\xe2\x82\xac");
  EXPECT_EQ(a["u"][0], "%4");
  // The escapes decode to "Ä" before folding, so folding has to handle more than ASCII. An empty
  // kind sets no filter, whereas a bare "near" still counts as given.
  Query q = ParseQuery(ParseArgs("q=%C3%84BC&kind=&near"));
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" and
  // "c" are hex digits.
  EXPECT_EQ(q.text,
            "\xc3\xa4"
            "bc");
  EXPECT_FALSE(q.kinds);
  EXPECT_TRUE(q.has_near);
  EXPECT_FALSE(q.NeedsClasses());
  EXPECT_TRUE(ParseQuery(ParseArgs("annotate=1")).NeedsClasses());
  // A number below the 64-bit range is clamped to the smallest value instead of becoming an error.
  EXPECT_EQ(ParseQuery(ParseArgs("limit=-99999999999999999999")).limit,
            std::numeric_limits<int64_t>::min());
}

TEST(SignalIndexCache, IdentityOfTheIED) {
  Cache cache;
  auto a = Station();
  auto first = cache.For(a);
  EXPECT_EQ(cache.For(a), first);
  auto b = Station();  // a new object of the same id
  // The id is the same but the object differs, so the cache must build again and replace the
  // entry.
  auto second = cache.For(b);
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.For(b), second);
  // IEDs of other imports come and go under new ids: an IED nobody holds is not kept.
  auto once = Station();
  once->Set("id", "imported once");
  // Weak pointers watch the objects without raising the use counts by which the cache decides what
  // to drop.
  std::weak_ptr<pyjson::Object> gone = once;
  std::weak_ptr<Index> gone_index = cache.For(once);
  once.reset();
  // Dropping happens during a build, so new ids are requested to trigger it after the last outside
  // owner has let go.
  for (int i = 0; i < 5; ++i) {
    auto other = Station();
    other->Set("id", "import " + std::to_string(i));
    cache.For(other);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(gone_index.expired());
  // The test still holds b and its index, so the sweeps above must have left this entry in place.
  EXPECT_EQ(cache.For(b), second);  // still held by its project
}

}  // namespace
}  // namespace acquisition::signalindex
