/*
 * Checks that the IED model and the lenient project readers turn JSON documents into the expected
 * records, and that wrong kinds of value read as empty instead of failing. Documents are decoded
 * from inline text, or built over a compact signal table, and then read back through the model's
 * accessors. Many checks compare addresses rather than contents, because the model promises
 * references and views into its own or the project's data, not copies. The companion and
 * compact-table cases each compare two routes to the same answer: found against kept, and table
 * against plain objects.
 */
#include "runtime/values/ied_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/pyval/pyval.h"
#include "runtime/values/value_table.h"
#include "scl/signals.h"

namespace runtime {
namespace {

pyjson::ObjectPtr J(std::string_view json) { return pyjson::Decode(json).AsObject(); }

TEST(IedModelTest, SignalsIndexAndSkippedEntries) {
  // Six entries, of which the text and the number are no objects, so four records remain: A at 0,
  // B at 1, the second A at 2 and the one without a reference at 3.
  const auto ied = J(R"({"id":"i1","name":"P1","signals":[
      {"ref":"A","kind":"bool","fc":"ST","writable":true,"quality_ref":"Aq","timestamp_ref":"At"},
      "text", 7,
      {"ref":"B","writable":1,"enums":{"off":0,"on":1,"bad":"x","half":0.5,"big":99999999999999999999}},
      {"ref":"A","kind":"int","writable":"true"},
      {"kind":"noref"}]})");
  const IedModel m(ied);
  EXPECT_EQ(m.id(), "i1");
  EXPECT_EQ(m.name(), "P1");
  EXPECT_EQ(m.role(), "simulated");
  EXPECT_EQ(m.raw(), ied);
  ASSERT_EQ(m.signals().size(), 4u);
  // SignalObject counts only the object entries, as signals() does: index 1 must give B, not
  // "text". An index into the raw list would drift after the first skipped entry.
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(m.signals()[i].ref, pyval::Str(m.SignalObject(i), "ref"));
  }
  const auto& first = m.signals()[0];
  EXPECT_EQ(first.kind, "bool");
  EXPECT_EQ(first.fc, "ST");
  EXPECT_TRUE(first.writable);
  EXPECT_EQ(first.quality_ref, "Aq");
  EXPECT_EQ(first.timestamp_ref, "At");
  // Of the five choices only two survive: a text, a fraction and a number beyond the 64-bit range
  // (about 9.2e18) are left out one by one, without dropping the rest.
  const auto& choices = m.signals()[1].enums;
  EXPECT_EQ(std::vector(choices.begin(), choices.end()),
            (std::vector<signal::EnumChoice>{{"off", 0}, {"on", 1}}));
  // The number 1 is not taken as true; only a JSON boolean makes a signal writable.
  EXPECT_FALSE(m.signals()[1].writable);

  auto [a, found] = m.Lookup("A");
  EXPECT_TRUE(found);
  EXPECT_EQ(a.kind, "int");  // the last of two with the same reference
  EXPECT_FALSE(a.writable);  // "true" as text is no boolean
  // The binding keeps the pair's reference, so this proves that Lookup hands out the model's own
  // record.
  EXPECT_EQ(&a, &m.signals()[2]);
  EXPECT_TRUE(m.Lookup("").second);  // a signal without "ref" is indexed under ""
  // The temporary function is gone after this statement, so the empty signal it returned must not
  // live inside it. The flag named missing is the found flag: false means no signal.
  auto [none, missing] = m.Lookuper()("Z");
  EXPECT_FALSE(missing);
  EXPECT_EQ(none.ref, "");
  EXPECT_TRUE(none.enums.empty());
}

TEST(IedModelTest, KeptCompanionsAreTheOnesFound) {
  // Nearest quality and time stamp of the same FC, the time found first, none, a companion
  // that is its own, and a repeated reference (the last one counts).
  const IedModel m(J(R"({"id":"i","signals":[
      {"ref":"L/X.A.phsA.cVal.mag.f","kind":"FLOAT32","fc":"MX"},
      {"ref":"L/X.A.phsA.q","kind":"Quality","fc":"MX"},
      {"ref":"L/X.A.t","kind":"Timestamp","fc":"MX"},
      {"ref":"L/X.B.phsA.cVal.mag.f","kind":"FLOAT32","fc":"MX"},
      {"ref":"L/X.B.phsA.t","kind":"Timestamp","fc":"MX"},
      {"ref":"L/X.B.q","kind":"Quality","fc":"ST"},
      {"ref":"L/X.B.q","kind":"Quality","fc":"MX"},
      {"ref":"L/X.C.stVal","kind":"BOOLEAN","fc":"ST"},
      {"ref":"L/X.D.q","kind":"Quality","fc":"ST"}]})"));
  // The expected companions, searched afresh for each signal through Lookup. They point into the
  // signals of the same model, so the kept ones can be compared by address.
  const auto found_first = [&] {
    std::vector<signal::Companions> out;
    for (const auto& s : m.signals()) out.push_back(signal::FindCompanions(m.Lookuper(), s));
    return out;
  }();
  // For B's value at position 3 the time stamp sits beside it under phsA, while the quality is one
  // level further up, so the time is met first.
  EXPECT_TRUE(found_first[3].t_first);
  // Positions 5 and 6 share this reference; the later one counts, and it is also the one with the
  // value's FC, MX.
  EXPECT_EQ(found_first[3].q, &m.signals()[6]);
  // The second pass reads back the packed form, where a position is stored plus one (6 as 7) so
  // that 0 can mean none.
  for (int pass = 0; pass < 2; pass++) {  // found, then kept
    for (size_t i = 0; i < m.signals().size(); i++) {
      const signal::Companions kept = m.CompanionsAt(i);
      EXPECT_EQ(kept.q, found_first[i].q) << i;
      EXPECT_EQ(kept.t, found_first[i].t) << i;
      EXPECT_EQ(kept.t_first, found_first[i].t_first) << i;
    }
  }
}

// A compiled IED's signals arrive as a compact table behind a lazy list: the model and the
// value table read the table as it is, leave the list unmade, and see what the made objects hold.
TEST(IedModelTest, CompactSignalTableReadsAsItsObjects) {
  for (const bool linked : {false, true}) {
    auto table = std::make_shared<scl::SignalTable>();
    const auto enums = pyjson::Decode(R"({"off": 0, "on": 1, "odd": "x"})").AsObject();
    const auto none = pyjson::NewObject();
    // The order of the rows matters: the links set below are row positions, so row 0 has its
    // quality in row 1 and its time stamp in row 2. The values differ in kind, down to a null, to
    // compare each through both forms.
    table->Add("LD0/GGIO1.Ind1.stVal", 1, "BOOLEAN", pyjson::Value(true), "d", none, false);
    table->Add("LD0/GGIO1.Ind1.q", 1, "Quality", pyjson::Value(int64_t{64}), "", none, false);
    table->Add("LD0/GGIO1.Ind1.t", 1, "Timestamp", pyjson::Value(1.5), "", none, false);
    table->Add("LD0/GGIO1.Mod.ctlModel", 3, "Enum", pyjson::Value("on"), "m", enums, true);
    table->Add("LD0/GGIO1.Mod.stVal", 1, "Enum", pyjson::Value(), "m", enums, false);
    (*table)[0].quality = 1;
    (*table)[0].timestamp = 2;
    (*table)[3].quality = 1;
    if (linked) table->SetLinked();
    const scl::SignalList list(table);
    auto compact = pyjson::NewObject();
    compact->Set("id", "i1");
    compact->Set("signals", list.value());
    // The objects are made from the table directly, not by reading the list, which must still be
    // pending at the end.
    pyjson::List made;
    for (size_t i = 0; i < table->size(); ++i) made.push_back(table->Item(i));
    auto plain = pyjson::NewObject();
    plain->Set("id", "i1");
    plain->Set("signals", pyjson::Value(pyjson::NewList(std::move(made))));

    auto a = std::make_shared<const IedModel>(compact);
    auto b = std::make_shared<const IedModel>(plain);
    const ValueTable ta(a, nullptr), tb(b, nullptr);
    // Stops the test on a mismatch, as the loop indexes both models by the first one's size.
    ASSERT_EQ(a->signals().size(), b->signals().size());
    for (size_t i = 0; i < a->signals().size(); ++i) {
      const signal::Signal& x = a->signals()[i];
      const signal::Signal& y = b->signals()[i];
      EXPECT_EQ(std::tie(x.ref, x.kind, x.fc, x.writable, x.quality_ref, x.timestamp_ref),
                std::tie(y.ref, y.kind, y.fc, y.writable, y.quality_ref, y.timestamp_ref))
          << linked << " " << i;
      // Compared apart from the tie above because std::span has no equality operator.
      EXPECT_TRUE(std::ranges::equal(x.enums, y.enums)) << linked << " " << i;
      for (const char* key :
           {"ref", "fc", "kind", "value", "description", "enums", "writable", "quality",
            "timestamp", "quality_ref", "timestamp_ref", "live_state", "nothing"}) {
        EXPECT_EQ(pyjson::Dumps(a->SignalKey(i, key)), pyjson::Dumps(b->SignalKey(i, key)))
            << linked << " " << i << " " << key;
      }
      EXPECT_EQ(pyjson::Dumps(pyjson::Value(a->SignalObject(i))),
                pyjson::Dumps(pyjson::Value(b->SignalObject(i))));
      EXPECT_EQ(pyjson::Dumps(pyjson::Value(ta.View(x.ref))),
                pyjson::Dumps(pyjson::Value(tb.View(y.ref))));
    }
    EXPECT_EQ(a->Position("LD0/GGIO1.Mod.stVal"), 4);
    EXPECT_TRUE(list.value().LazyListOf()->Pending()) << "the signal objects were made";
    // What the model keeps per signal is views: its texts are the table's own, and signals of
    // one enumeration share one list of choices.
    for (size_t i = 0; i < table->size(); ++i) {
      EXPECT_EQ(a->signals()[i].ref.data(), (*table)[i].ref.data()) << i;
      EXPECT_EQ(a->signals()[i].kind.data(), (*table)[i].kind->data()) << i;
    }
    if (linked) {
      EXPECT_EQ(a->signals()[0].quality_ref.data(), (*table)[1].ref.data());
    }
    // Rows 3 and 4 were given the same enumeration object, and choices are kept per object
    // address, so both view one list; its "odd" entry, a text, is left out.
    EXPECT_EQ(a->signals()[3].enums.data(), a->signals()[4].enums.data());
    EXPECT_EQ(a->signals()[3].enums.size(), 2u);
  }
}

TEST(IedModelTest, NoSignals) {
  // A text where the list belongs gives a model without signals, and a lookup in it must still end
  // with none found.
  const IedModel m(J(R"({"id":"x","signals":"none"})"));
  EXPECT_TRUE(m.signals().empty());
  EXPECT_FALSE(m.Lookup("A").second);
}

TEST(IedModelTest, Roles) {
  const struct {
    std::string ied;
    std::string role;
  } cases[] = {
      {R"({})", "simulated"},         {R"({"role":null})", ""}, {R"({"role":"off"})", "off"},
      {R"({"role":"real"})", "real"}, {R"({"role":""})", ""},   {R"({"role":1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleOf(*J(c.ied)), c.role) << c.ied;
}

TEST(IedModelTest, ControlsAndProjectReaders) {
  const auto ied = J(R"({"controls":["L/C.Pos",{"ref":"L/C.Pos","n":1},{"ref":"L/C.Pos","n":2}]})");
  const IedModel m(ied);
  EXPECT_EQ(pyval::Str(m.Control("L/C.Pos"), "ref"), "L/C.Pos");
  // The text entry is passed over although it equals the reference, and the first of two objects
  // wins, whereas for signals the last one does.
  EXPECT_EQ(m.Control("L/C.Pos")->Find("n")->AsInt(), 1);
  EXPECT_EQ(ControlOf(*J(R"({"controls":["L/C.Pos"]})"), "L/C.Pos"), nullptr);
  // The list is given as it stands, so the text entry counts here.
  EXPECT_EQ(m.Controls().size(), 3u);

  const auto project = J(R"({"ieds":[{"id":"a"},"x",{"id":"b"},{"id":"a","second":true}],
                             "diagram":{"nodes":[{"id":"n1"},3,{"id":"n2"}]}})");
  const auto ieds = ProjectIeds(*project);
  ASSERT_EQ(ieds.size(), 3u);
  EXPECT_EQ(pyval::Str(ieds[1], "id"), "b");
  // Two IEDs have this id; the first is returned, as the same object that ProjectIeds lists.
  EXPECT_EQ(FindIed(*project, "a"), ieds[0]);
  EXPECT_EQ(FindIed(*project, "c"), nullptr);
  // An object in place of the list is not searched, even though it has the wanted id itself.
  EXPECT_EQ(FindIed(*J(R"({"ieds":{"id":"a"}})"), "a"), nullptr);
  EXPECT_EQ(DiagramNodes(*project).size(), 2u);
  EXPECT_TRUE(DiagramNodes(*J("{}")).empty());
  EXPECT_TRUE(DiagramNodes(*J(R"({"diagram":{"nodes":{}}})")).empty());
}

}  // namespace
}  // namespace runtime
