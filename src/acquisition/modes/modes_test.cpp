/*
 * Checks the mode functions against literal expectations. Inputs are mostly written as JSON texts
 * or built by Signals, and results are mostly compared as compact JSON, which makes the order of
 * members and elements part of what is tested. ModeRefs gets a second check: SortedSetModeRefs
 * computes the same list in a plainer way, and the two are compared on fixed cases and on random
 * signal lists.
 */
#include "acquisition/modes/modes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>

#include "acquisition/pyv/pyv.h"

namespace acquisition::modes {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
std::string C(const Value& v) { return pyjson::Compact(v); }

// All signals made by one call share the same functional constraint; the result is an IED object
// with nothing but its signals member.
Value Signals(std::initializer_list<const char*> refs, const char* fc = "ST") {
  auto list = pyjson::NewList();
  for (const char* r : refs) list->push_back(pyv::O({"ref", r, "fc", fc}));
  return pyv::O({"signals", list});
}

TEST(ModesTest, NamesKeysAndBehaviour) {
  EXPECT_EQ(ModeName(3), "test");
  // An integer of thirty digits does not fit 64 bits; it must still decode, and count as no mode.
  EXPECT_EQ(ModeName(J("123456789012345678901234567890")), std::nullopt);
  // The float 3.0 and true are refused here but accepted by ModeKey below; 0 and 6 are the nearest
  // integers outside the range.
  for (const Value& v : {Value(3.0), Value(true), Value("3"), Value(0), Value(6)}) {
    EXPECT_EQ(ModeName(v), std::nullopt) << pyv::Repr(v);
  }
  EXPECT_EQ(ModeKey(true), 1);
  EXPECT_EQ(ModeKey(2.0), 2);
  // NaN is neither integral nor convertible to an integer, so it has to be refused before a
  // conversion is tried.
  for (const Value& v : {Value(false), Value(2.5), Value(std::nan("")), Value("2"), Value(0)}) {
    EXPECT_EQ(ModeKey(v), std::nullopt) << pyv::Repr(v);
  }
  struct Case {
    Value device, own;
    int want;
  };
  // Mostly the higher of the two modes wins, as in 1 and 4 giving 4. The exception is 3 with 2:
  // test and blocked combine to 4 (test/blocked), where a plain maximum would give 3. Off (5)
  // overrides the rest, and a null, a text or a number out of range counts as on, so "5" with 6
  // gives 1.
  const Case cases[] = {{1, 4, 4}, {3, 2, 4}, {4, 5, 5},   {2, 1, 2},
                        {3.0, 1, 3}, {nullptr, nullptr, 1}, {"5", 6, 1}};
  for (const auto& c : cases) EXPECT_EQ(DeriveBeh(c.device, c.own), c.want);
}

TEST(ModesTest, ReferenceRecognisers) {
  // One final line feed is tolerated and a second is not. The cases after it refuse an empty
  // domain, an empty node and a node part that contains a dot.
  EXPECT_TRUE(BehaviourRef("LD0/XCBR1.Beh.stVal\n"));
  EXPECT_FALSE(BehaviourRef("LD0/XCBR1.Beh.stVal\n\n"));
  EXPECT_FALSE(BehaviourRef("/XCBR1.Beh.stVal"));
  EXPECT_FALSE(BehaviourRef("LD0/.Beh.stVal"));
  EXPECT_FALSE(BehaviourRef("LD0/XCBR1.Pos.Beh.stVal"));
  const auto beh = BehaviourRef("LD0/XCBR1.Beh.stVal");
  ASSERT_TRUE(beh);
  EXPECT_EQ(beh->first, "LD0");
  EXPECT_EQ(beh->second, "XCBR1");
  // The digits after LPHD may be absent, and they need not be ASCII: the fourth reference holds a
  // decimal digit that takes two bytes in UTF-8.
  for (const char* yes : {"LD0/LPHD1.Sim.stVal", "LD0/LPHD.Sim.stVal", "LD0/LPHD12.Sim.stVal",
                          "LD0/LPHD\xd9\xa3.Sim.stVal", "LD0/LPHD1.Sim.stVal\n"}) {
    EXPECT_TRUE(IsSimulationRef(yes)) << yes;
  }
  // In turn: a prefix before LPHD, a letter after the digits, no domain, and lower case.
  for (const char* no : {"LD0/XLPHD1.Sim.stVal", "LD0/LPHD1a.Sim.stVal", "LPHD1.Sim.stVal",
                         "LD0/lphd1.Sim.stVal"}) {
    EXPECT_FALSE(IsSimulationRef(no)) << no;
  }
}

TEST(ModesTest, PointsSignalsAndItems) {
  // LD1 comes first, one behaviour appears twice and one signal is no mode signal, so the checks
  // below cover ordering, removal of duplicates and filtering together.
  const Value ied = Signals({"LD1/PTOC1.Beh.stVal", "LD0/LLN0.Beh.stVal", "LD0/LLN0.Mod.stVal",
                             "LD0/XCBR1.Beh.stVal", "LD0/LPHD1.Sim.stVal", "LD0/XCBR1.Pos.stVal",
                             "LD0/LLN0.Beh.stVal"});
  const Points p = ModePoints(ied.GetObject());
  ASSERT_EQ(p.devices.size(), 2u);
  EXPECT_EQ(p.devices[0].domain, "LD0");
  EXPECT_EQ(p.devices[0].mod, "LD0/LLN0.Mod.stVal");
  ASSERT_EQ(p.devices[0].beh.size(), 2u);
  EXPECT_EQ(p.devices[0].beh[0].ref, "LD0/LLN0.Beh.stVal");
  EXPECT_EQ(p.devices[0].beh[0].own_mod, "LD0/LLN0.Mod.stVal");
  // XCBR1 has no Mod signal in this IED: own_mod is derived from the behaviour reference alone.
  // The device's mod, by contrast, is filled only when the signal exists, which is why LD1 has an
  // empty one.
  EXPECT_EQ(p.devices[0].beh[1].own_mod, "LD0/XCBR1.Mod.stVal");
  EXPECT_EQ(p.devices[1].domain, "LD1");
  EXPECT_EQ(p.devices[1].mod, "");
  EXPECT_EQ(p.simulation, std::vector<std::string>{"LD0/LPHD1.Sim.stVal"});
  // Entries that are not objects are skipped rather than ending the scan.
  EXPECT_TRUE(ModePoints(J(R"({"signals": [1, "x"]})").GetObject()).devices.empty());
  EXPECT_TRUE(ModePoints(nullptr).simulation.empty());
  // "." sorts before "/": the domain A.B comes first.
  const Points order = ModePoints(Signals({"A/X.Beh.stVal", "A.B/Y.Beh.stVal"}).GetObject());
  // Here whole references are compared, so "A.B/Y" precedes "A/X". ModeRefs compares the domains
  // alone and puts A before A.B, so the two orders must not be taken for one another.
  ASSERT_EQ(order.devices.size(), 2u);
  EXPECT_EQ(order.devices[0].domain, "A.B");

  EXPECT_EQ(C(ModeSignals(*ied.GetObject()->Find("signals")))
                .find("XCBR1.Pos"), std::string::npos);
  // A signal without fc is kept with a null fc; the number 3 is dropped.
  EXPECT_EQ(C(ModeSignals(J(R"([{"ref": "A/B.Mod.stVal"}, 3])"))),
            R"([{"ref":"A/B.Mod.stVal","fc":null}])");
  EXPECT_EQ(C(ModeSignals(J("[]"))), "[]");

  const Value items_ied = Signals({"LD0/LLN0.Mod.stVal", "LD0/LLN0.Beh.stVal",
                                   "LD0/LPHD1.Sim.stVal", "LD1/LLN0.Beh.stVal"});
  // Items go device by device, mode before behaviour, and the simulation flags follow after the
  // last device. LD1 has no mode signal and so gets a behaviour item only.
  EXPECT_EQ(C(ModeItems(items_ied.GetObject())),
            R"([{"ref":"LD0/LLN0.Mod.stVal","fc":"ST"},{"ref":"LD0/LLN0.Beh.stVal","fc":"ST"},{"ref":"LD1/LLN0.Beh.stVal","fc":"ST"},{"ref":"LD0/LPHD1.Sim.stVal","fc":"ST"}])");
  // The functional constraint must be exactly "ST"; another constraint or lower case yields no
  // items.
  EXPECT_EQ(C(ModeItems(Signals({"LD0/LLN0.Mod.stVal"}, "CF").GetObject())), "[]");
  EXPECT_EQ(C(ModeItems(Signals({"LD0/LLN0.Mod.stVal"}, "st").GetObject())), "[]");

  const Value goose = J(R"({"goose": {"publishes": [{"gocb_ref": "LD0/LLN0$GO$gcb1$GO$x"}, {}]}})");
  // Only the first "$GO$" becomes a dot, so a later one stays in the block name. A publish entry
  // without gocb_ref still yields its four items, with an empty block reference in front.
  EXPECT_EQ(C(GocbItems(goose.GetObject())),
            R"([{"ref":"LD0/LLN0.gcb1$GO$x.GoEna","fc":"GO"},{"ref":"LD0/LLN0.gcb1$GO$x.GoID","fc":"GO"},{"ref":"LD0/LLN0.gcb1$GO$x.DatSet","fc":"GO"},{"ref":"LD0/LLN0.gcb1$GO$x.ConfRev","fc":"GO"},{"ref":".GoEna","fc":"GO"},{"ref":".GoID","fc":"GO"},{"ref":".DatSet","fc":"GO"},{"ref":".ConfRev","fc":"GO"}])");
  EXPECT_EQ(C(GocbItems(J("{}").GetObject())), "[]");
}

// The references of the mode reads as first written: every distinct status reference sorted,
// the distinct domains sorted, each domain's LLN0 mode and behaviour looked up by binary search,
// then the simulation flags. ModeRefs must give exactly this for any signals.
std::vector<std::string> SortedSetModeRefs(const Object* ied) {
  // These are views into the texts of the signals, so the IED has to stay alive and unchanged
  // until the function returns; the result holds its own strings.
  std::vector<std::string_view> status;
  for (const Value& s : pyv::GetList(ied, "signals")) {
    const Object* signal = s.GetObject();
    if (signal == nullptr) continue;
    const Value* fc = signal->Find("fc");
    const std::string* fc_text = fc ? fc->GetString() : nullptr;
    if (fc_text == nullptr || *fc_text != "ST") continue;
    status.push_back(pyv::GetStr(signal, "ref"));
  }
  std::sort(status.begin(), status.end());
  status.erase(std::unique(status.begin(), status.end()), status.end());
  std::vector<std::string_view> domains;
  // A reference without a slash enters whole as a domain. That adds nothing to the result, because
  // a lookup such as "LLN0.Mod.stVal/LLN0.Mod.stVal" finds a match only if that very reference was
  // among the signals.
  for (std::string_view ref : status) domains.push_back(ref.substr(0, ref.find('/')));
  // The domains need a sort of their own, as cutting off the tail can change the order: "A-/"
  // sorts before "A/", but "A" sorts before "A-". The unique step also relies on equal domains
  // being neighbours.
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  std::vector<std::string> refs;
  for (std::string_view domain : domains) {
    for (std::string_view tail : {"/LLN0.Mod.stVal", "/LLN0.Beh.stVal"}) {
      std::string ref = std::string(domain).append(tail);
      // Works only because status was sorted above with the same byte comparison.
      if (std::binary_search(status.begin(), status.end(), std::string_view(ref))) {
        refs.push_back(std::move(ref));
      }
    }
  }
  // Walking the sorted, duplicate-free list gives each simulation flag once and in byte order.
  for (std::string_view ref : status) {
    if (IsSimulationRef(ref)) refs.emplace_back(ref);
  }
  return refs;
}

TEST(ModesTest, ModeRefsOrderDevicesByDomainBytes) {
  // A signal with more members than an object keeps unindexed, so its members are found by key.
  std::string wide = R"({"ref": "W/LLN0.Beh.stVal")";
  // Twenty filler members between ref and fc push the object past the size at which its members
  // are found without an index.
  for (int i = 0; i < 20; ++i) wide += fmt::format(R"(, "m{}": {})", i, i);
  wide += R"(, "fc": "ST"})";
  struct Case {
    std::string signals;  // the IED's signals as JSON
    std::vector<std::string> want;
  };
  const auto st = [](std::initializer_list<const char*> refs) {
    // The opening bracket makes the size 1, so the size test in the loop puts a comma before every
    // element except the first.
    std::string out = "[";
    for (const char* r : refs)
      out += fmt::format(R"({}{{"ref": "{}", "fc": "ST"}})", out.size() > 1 ? ", " : "", r);
    return out + "]";
  };
  const Case cases[] = {
      // Duplicates and odd order: devices sorted, mode before behaviour, each reference once.
      {st({"LD1/LLN0.Beh.stVal", "LD0/LPHD1.Sim.stVal", "LD0/LLN0.Beh.stVal", "LD1/LLN0.Beh.stVal",
           "LD0/LLN0.Mod.stVal", "LD0/LPHD1.Sim.stVal", "LD0/XCBR1.Beh.stVal"}),
       {"LD0/LLN0.Mod.stVal", "LD0/LLN0.Beh.stVal", "LD1/LLN0.Beh.stVal", "LD0/LPHD1.Sim.stVal"}},
      // The order is the domains' own: "A" < "A-" < "A.B" though "A-/" < "A.B/" < "A/".
      {st({"A.B/LLN0.Mod.stVal", "A/LLN0.Beh.stVal", "A-/LLN0.Mod.stVal", "A/LLN0.Mod.stVal"}),
       {"A/LLN0.Mod.stVal", "A/LLN0.Beh.stVal", "A-/LLN0.Mod.stVal", "A.B/LLN0.Mod.stVal"}},
      // Domains alike in their first eight bytes, and several logical devices.
      {st({"STATIONLD2/LLN0.Beh.stVal", "STATIONLD10/LLN0.Mod.stVal", "STATIONLD1/LLN0.Mod.stVal",
           "STATIONLD1/LLN0.Beh.stVal", "STATION/LLN0.Mod.stVal"}),
       {"STATION/LLN0.Mod.stVal", "STATIONLD1/LLN0.Mod.stVal", "STATIONLD1/LLN0.Beh.stVal",
        "STATIONLD10/LLN0.Mod.stVal", "STATIONLD2/LLN0.Beh.stVal"}},
      // Bytes compare unsigned; a zero byte orders after the end of a shorter domain.
      {st({"\u00e9/LLN0.Mod.stVal", "z/LLN0.Mod.stVal", "A\\u0000/LLN0.Mod.stVal",
           "A/LLN0.Mod.stVal"}),
       {"A/LLN0.Mod.stVal", std::string("A\0/LLN0.Mod.stVal", 17), "z/LLN0.Mod.stVal",
        "\u00e9/LLN0.Mod.stVal"}},
      // Only exact LLN0 tails count; an empty domain does, a simulation flag needs a domain.
      {st({"LD0/LLN0.Mod.stVal\\n", "LD0/X/LLN0.Mod.stVal", "LLN0.Mod.stVal", "/LLN0.Beh.stVal",
           "/LPHD1.Sim.stVal", "LD0/LPHD1.Sim.stVal\\n", "LD0/LLN0.Mod.stVal2"}),
       {"/LLN0.Beh.stVal", "LD0/LPHD1.Sim.stVal\n"}},
      // Missing or non-text members and non-object signals read nothing.
      {R"([{"ref": "LD0/LLN0.Mod.stVal"}, {"fc": "ST"}, {"ref": 5, "fc": "ST"},
           {"ref": "LD0/LLN0.Beh.stVal", "fc": 5}, {"ref": "LD0/LLN0.Beh.stVal", "fc": "MX"},
           3, "LD0/LLN0.Mod.stVal", null])",
       {}},
      {"[" + wide + R"(, {"fc": "ST", "ref": "V/LLN0.Mod.stVal", "ref2": "x"}])",
       {"V/LLN0.Mod.stVal", "W/LLN0.Beh.stVal"}},
      {"null", {}},
  };
  // Both forms are held against the same literal list, so a mistake they share is caught too,
  // which comparing them with each other would miss.
  for (const Case& c : cases) {
    // In the last case the signals member is present but null, and has to read as an empty list.
    const Value ied = pyv::O({"signals", J(c.signals)});
    EXPECT_EQ(ModeRefs(ied.GetObject()), c.want) << c.signals;
    EXPECT_EQ(SortedSetModeRefs(ied.GetObject()), c.want) << c.signals;
  }
  EXPECT_TRUE(ModeRefs(nullptr).empty());
}

TEST(ModesTest, ModeRefsMatchTheSortedSetFormOnMixedSignals) {
  // Random lists from parts that meet in every way the two forms could part: shared prefixes,
  // repeats, near-miss tails, other functional constraints.
  const char* domains[] = {"",     "A",          "A-",        "A.B",      "LD0",  "LD1",
                           "LD10", "STATIONLD1", "STATIONLD", "\xc3\xa9", "LD0/X"};
  // An empty tail makes references with no slash, or with a slash only from the "LD0/X" domain.
  // The line feed is allowed on a simulation flag but spoils an LLN0 mode, so both outcomes occur.
  const char* tails[] = {"/LLN0.Mod.stVal",
                         "/LLN0.Beh.stVal",
                         "/LPHD1.Sim.stVal",
                         "/LPHD.Sim.stVal\n",
                         "/XCBR1.Beh.stVal",
                         "/LLN0.Mod.stVal\n",
                         ""};
  // "ST" is listed twice so that about half of the signals are status signals; the last entry is a
  // null constraint.
  const Value fcs[] = {Value("ST"), Value("ST"), Value("MX"), Value()};
  // The fixed seed repeats the same lists on every run of a build, so the round number in a
  // failure message is enough to find the case again.
  std::mt19937 random(54);
  for (int round = 0; round < 300; ++round) {
    auto signals = pyjson::NewList();
    // Gives 0 to 29 signals, so empty lists occur. With 11 domains and 7 tails there are only 77
    // pairs, which makes repeats frequent in the longer lists.
    const int n = static_cast<int>(random() % 30);
    for (int i = 0; i < n; ++i) {
      const std::string ref =
          std::string(domains[random() % std::size(domains)]) + tails[random() % std::size(tails)];
      signals->push_back(pyv::O({"ref", ref, "fc", fcs[random() % std::size(fcs)]}));
    }
    const Value ied = pyv::O({"signals", signals});
    // An assertion rather than an expectation: the first mismatch ends the test instead of
    // printing up to 300 lists.
    ASSERT_EQ(ModeRefs(ied.GetObject()), SortedSetModeRefs(ied.GetObject()))
        << C(ied) << " (round " << round << ")";
  }
}

TEST(ModesTest, ParseAnswer) {
  const Value reply = J(R"({"values": [
    {"ref": "X", "value": null},
    {"ref": "E", "error": "access_error", "access_error": 3},
    {"ref": "S", "structure": {"S.a": 1, "X": 2}},
    {"ref": "N", "structure": 5},
    {"value": 7},
    {"ref": "M"},
    "skip"]})");
  const Answer a = ParseAnswer(reply.GetObject());
  // X is first read as null and then overwritten with 2 by the structure of S, keeping its place
  // at the front. The entry without a ref is stored under the empty key, and N, whose structure is
  // not an object, appears in neither result.
  EXPECT_EQ(C(a.values), R"({"X":2,"S.a":1,"":7})");
  // M has neither a value nor an error and is reported as an error of null; the numeric
  // access_error of E is not carried over.
  EXPECT_EQ(C(a.errors), R"({"E":"access_error","M":null})");
  // A reply without values, or with values that are not a list, gives two empty objects rather
  // than null pointers.
  for (const char* r : {"{}", R"({"values": 3})"}) {
    const Answer empty = ParseAnswer(J(r).GetObject());
    EXPECT_EQ(C(empty.values) + C(empty.errors), "{}{}");
  }
  EXPECT_EQ(C(ParseAnswer(nullptr).values), "{}");
}

TEST(ModesTest, SummariesAndBadges) {
  const Value beh = Signals({"LD0/LLN0.Beh.stVal", "LD1/LLN0.Beh.stVal", "LD2/LLN0.Beh.stVal",
                             "LD0/LLN0.Mod.stVal", "LD0/LPHD1.Sim.stVal", "LD0/LPHD2.Sim.stVal"});
  // A null pointer leaves test_mode out altogether, which has to mean that each device is on.
  auto with_test_mode = [&](const char* test_mode) {
    auto ied = pyv::Merge({beh.GetObject()});
    if (test_mode) ied->Set("test_mode", J(test_mode));
    return ied;
  };
  EXPECT_EQ(C(SimulatedSummary(with_test_mode(nullptr).get())),
            R"({"devices":{"LD0":"on","LD1":"on","LD2":"on"},"simulation":false,"worst":"on"})");
  EXPECT_EQ(C(SimulatedSummary(J("{}").GetObject())),
            R"({"devices":{},"simulation":false,"worst":null})");
  // The text "x" makes LD2 not available and leaves the worst mode to the other two, where off
  // outranks test. A simulation of 1 comes out as the boolean true.
  EXPECT_EQ(C(SimulatedSummary(
                with_test_mode(R"({"devices": {"LD0": 3, "LD1": 5, "LD2": "x"}, "simulation": 1})")
                    .get())),
            R"({"devices":{"LD0":"test","LD1":"off","LD2":"not available"},"simulation":true,"worst":"off"})");
  // The lenient forms count in a test mode: true is on and 2.0 is on-blocked, while 7 is out of
  // range.
  EXPECT_EQ(C(SimulatedSummary(
                with_test_mode(R"({"devices": {"LD0": true, "LD1": 2.0, "LD2": 7}})").get())),
            R"({"devices":{"LD0":"on","LD1":"on-blocked","LD2":"not available"},"simulation":false,"worst":"on-blocked"})");

  struct Case {
    const char* values;
    const char* want;
  };
  // In turn: the mode stands in for a behaviour that was not read; a behaviour of 1 wins over a
  // mode of 3, and one true flag outweighs a false one; a null behaviour still hides the mode; a
  // flag read as 1 is no boolean, so simulation stays null.
  const Case cases[] = {
      {R"({"LD0/LLN0.Mod.stVal": 3})",
       R"({"devices":{"LD0":"test","LD1":"not available","LD2":"not available"},"simulation":null,"worst":"test"})"},
      {R"({"LD0/LLN0.Mod.stVal": 3, "LD0/LLN0.Beh.stVal": 1, "LD0/LPHD1.Sim.stVal": true, "LD0/LPHD2.Sim.stVal": false})",
       R"({"devices":{"LD0":"on","LD1":"not available","LD2":"not available"},"simulation":true,"worst":"on"})"},
      {R"({"LD0/LLN0.Mod.stVal": 3, "LD0/LLN0.Beh.stVal": null, "LD0/LPHD1.Sim.stVal": false})",
       R"({"devices":{"LD0":"not available","LD1":"not available","LD2":"not available"},"simulation":false,"worst":null})"},
      {R"({"LD0/LPHD1.Sim.stVal": 1, "LD1/LLN0.Beh.stVal": 4, "LD2/LLN0.Beh.stVal": 4})",
       R"({"devices":{"LD0":"not available","LD1":"test/blocked","LD2":"test/blocked"},"simulation":null,"worst":"test/blocked"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(C(ModeSummary(beh.GetObject(), J(c.values).GetObject())), c.want) << c.values;
  }

  auto real = pyv::Merge({beh.GetObject()});
  real->Set("id", "R").Set("role", "real");
  // S puts only LD0 in test, so its LD1 is on. T has all devices on and only the simulation flag
  // set, which separates the two kinds of badge.
  auto sim = with_test_mode(R"({"devices": {"LD0": 3}})");
  sim->Set("id", "S").Set("role", "simulated");
  auto sim_on = with_test_mode(R"({"simulation": true})");
  sim_on->Set("id", "T").Set("role", "simulated");
  // The fourth IED has a role that is neither simulated nor real and must simply be passed over.
  const pyjson::List ieds = {real, sim, sim_on, J(R"({"id": "O", "role": "off"})")};
  Sessions sessions;
  sessions["R"] = J(R"({"health": {"mode": {"values": {"LD1/LLN0.Beh.stVal": 2}}}})").AsObject();
  // The third node has an unusable control binding and an empty source, so it reaches R through
  // its open binding. The fourth names an IED that does not exist, and the last is bound to LD1 of
  // S, which is on; both stay without a badge.
  const Value diagram = J(R"({"nodes": [
    {"id": "n1", "data": {"control_binding": {"ied_id": "S", "ref": "LD0/CSWI1.Pos"}}},
    {"id": "n2", "data": {"control_binding": {"ied_id": "T", "ref": "LD0/CSWI1.Pos"}}},
    {"id": 7, "data": {"control_binding": {"ied_id": "S", "ref": "noslash"},
                      "state_mapping": {"source": {}, "open": {"ied_id": "R", "ref": "LD1/XSWI1.Pos"}}}},
    {"id": "n4", "data": {"control_binding": {"ied_id": "X", "ref": "LD0/CSWI1.Pos"}}},
    {"data": {"state_mapping": {"source": {"ied_id": "S", "ref": "LD1/X.Pos"}}}}]})");
  // The numeric node id 7 turns into the text key "7".
  EXPECT_EQ(C(pyv::GetOr(ModeBadges(ieds, sessions, diagram.GetObject(), true), "equipment")),
            R"({"n1":"test","n2":"simulation","7":"on-blocked"})");
  // With live mode stopped, the real IED loses its summary even though its session is still in the
  // map, while the simulated ones keep theirs.
  const ObjectPtr stopped = ModeBadges(ieds, sessions, diagram.GetObject(), false);
  EXPECT_FALSE(pyv::GetObj(stopped, "ieds")->Has("R"));
  EXPECT_TRUE(pyv::GetObj(stopped, "ieds")->Has("S"));
  Sessions no_health;
  no_health["R"] = J(R"({"health": {}})").AsObject();
  // An empty health object counts as no reading at all. The null diagram must be accepted as one
  // without nodes.
  EXPECT_FALSE(pyv::GetObj(ModeBadges(ieds, no_health, nullptr, true), "ieds")->Has("R"));
}

TEST(ModesTest, SimulationSources) {
  EXPECT_EQ(C(SimulationSources(nullptr, nullptr)), "[]");
  // Watch A is dropped for its state and D for lacking test traffic. B has an empty publisher name
  // and is reported as unknown, and the 1 in C counts as true.
  const Value goose = J(R"({
    "watches": [
      {"gocb_ref": "A", "state": "timeout", "received_test": true, "publisher": {"name": "P"}},
      {"gocb_ref": "B", "state": "problem", "received_test": true, "publisher": {"name": ""}},
      {"gocb_ref": "C", "state": "receiving", "received_test": 1, "publisher": {"name": "Q"}},
      {"gocb_ref": "D", "state": "receiving", "received_test": false}],
    "unknown": [{"test": true}, {"gocb_ref": "E", "test": 0}]})");
  // The first watch states its problems as a text, where a substring is enough; the second uses a
  // list, where a whole element has to match. The empty sv_id among the unknown streams makes the
  // app_id the name.
  const Value sv = J(R"({
    "watches": [{"key": "K", "publisher": "P1", "problems": "has simulation flag"},
                {"sv_id": "S", "key": "K2", "publisher": "P2", "problems": ["simulation"]},
                {"sv_id": "N", "publisher": "P3"}],
    "unknown": [{"app_id": 16384, "sv_id": "", "simulate": true}, {"sv_id": "Z", "simulate": false}]})");
  // A missing gocb_ref is written as None, so the source is still listed.
  EXPECT_EQ(C(SimulationSources(goose.GetObject(), sv.GetObject())),
            R"x(["GOOSE B from unknown","GOOSE C from Q","GOOSE None (not in project)","Sampled Values K from P1","Sampled Values S from P2","Sampled Values 16384 (not in project)"])x");
}

TEST(ModesTest, ValidateTestMode) {
  struct Case {
    const char* request;
    std::string want;
  };
  // The leading "!" marks an expected refusal; the loop below adds the same mark to the text of a
  // caught error, so results and errors share one column.
  const std::string mode_text = "!Each logical device mode must be 1 (on) to 5 (off)";
  const std::string per_device = "!Test mode needs one mode per logical device";
  std::string hundred = "{\"devices\": {", hundred_one;
  for (int i = 0; i < 100; ++i) hundred += fmt::format("{}\"LD{}\": 1", i ? ", " : "", i);
  // Copied before the closing braces are added to hundred, so the two requests differ by exactly
  // one device, on either side of the limit of 100.
  hundred_one = hundred + ", \"LDX\": 1}}";
  hundred += "}}";
  // Unknown members are dropped, and 3.0 is accepted and stays a float. True is refused here
  // although ModeKey reads it as 1. Lists and objects used as a mode get a message of their own,
  // as does a request that is not an object.
  const Case cases[] = {
      {"null", R"({"devices":{},"simulation":false})"},
      {"{}", R"({"devices":{},"simulation":false})"},
      {"0", R"({"devices":{},"simulation":false})"},
      {R"({"devices": {"LD0": 3}, "simulation": true, "other": 1})",
       R"({"devices":{"LD0":3},"simulation":true})"},
      {R"({"devices": {"LD0": 3.0}})", R"({"devices":{"LD0":3.0},"simulation":false})"},
      {R"({"devices": {"LD0": true}})", mode_text},
      {R"({"devices": {"LD0": [3]}})", "!unhashable type: 'list'"},
      {R"({"devices": {"LD0": {"a": 1}}})", "!unhashable type: 'dict'"},
      {R"({"devices": {"LD0": "3"}})", mode_text},
      {R"({"devices": {"LD0": 2.5}})", mode_text},
      {R"({"devices": {"LD0": null}})", mode_text},
      {R"({"devices": [1, 2]})", per_device},
      {hundred_one.c_str(), per_device},
      {R"({"simulation": "on"})", "!Simulation must be on or off"},
      {R"({"simulation": null})", "!Simulation must be on or off"},
      {R"("text")", "!'str' object has no attribute 'get'"},
      {R"([1])", "!'list' object has no attribute 'get'"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Only TestModeError is expected; an exception of another type escapes and fails the test.
    try {
      got = C(ValidateTestMode(J(c.request)));
    } catch (const TestModeError& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.want) << c.request;
  }
  EXPECT_EQ(pyv::GetObj(ValidateTestMode(J(hundred)), "devices")->Len(), 100u);
}

TEST(ModesTest, ModeWrites) {
  // LD1 has a behaviour but no mode signal, so the writes for it can contain no Mod.
  const Value ied = Signals({"LD0/LLN0.Mod.stVal", "LD0/LLN0.Beh.stVal", "LD0/XCBR1.Beh.stVal",
                             "LD0/LPHD1.Sim.stVal", "LD1/PTOC1.Beh.stVal"});
  auto writes = [&](const char* test_mode, const char* current) {
    std::string out;
    const Value cur = J(current);
    for (const Write& w :
         ModeWrites(ied.GetObject(), J(test_mode).GetObject(), cur.GetObject())) {
      out += w.ref + "=" + C(w.value) + " ";
    }
    return out;
  };
  // The breaker node's own mode of 2 combines with the device's 3 to 4, while LLN0, with no
  // current mode, follows the device. LD1 is not in the request and gets no writes.
  EXPECT_EQ(writes(R"({"devices": {"LD0": 3}, "simulation": true})",
                   R"({"LD0/XCBR1.Mod.stVal": 2})"),
            "LD0/LLN0.Mod.stVal=3 LD0/LLN0.Beh.stVal=3 LD0/XCBR1.Beh.stVal=4 "
            "LD0/LPHD1.Sim.stVal=true ");
  // Off overrides the node's own mode. Without a simulation setting the flag is still written, as
  // null.
  EXPECT_EQ(writes(R"({"devices": {"LD0": 5}})", R"({"LD0/XCBR1.Mod.stVal": 2})"),
            "LD0/LLN0.Mod.stVal=5 LD0/LLN0.Beh.stVal=5 LD0/XCBR1.Beh.stVal=5 "
            "LD0/LPHD1.Sim.stVal=null ");
  // The text "x" and the 9 are no valid own modes and count as on, so the behaviours equal the
  // device modes. LD9 is not part of the IED and is ignored.
  EXPECT_EQ(writes(R"({"devices": {"LD0": 1, "LD9": 3, "LD1": 2}, "simulation": false})",
                   R"({"LD0/XCBR1.Mod.stVal": "x", "LD1/PTOC1.Mod.stVal": 9})"),
            "LD0/LLN0.Mod.stVal=1 LD0/LLN0.Beh.stVal=1 LD0/XCBR1.Beh.stVal=1 "
            "LD1/PTOC1.Beh.stVal=2 LD0/LPHD1.Sim.stVal=false ");
  // Even an empty test mode with no current values writes the simulation flag, but it leaves the
  // modes and behaviours alone.
  EXPECT_EQ(writes(R"({})", "null"), "LD0/LPHD1.Sim.stVal=null ");
}

}  // namespace
}  // namespace acquisition::modes
