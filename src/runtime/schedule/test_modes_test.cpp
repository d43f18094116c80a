/*
 * Builds one small model of two logical devices and compares the items that the mode functions
 * derive with texts written out by hand. Model makes the signals, a ValueTable holds their current
 * values, and a lookup passes these to the functions; Items then flattens the result, so that a
 * comparison covers content, number and order at once. The tests go from the cached mode points to
 * the pure rule over its 25 pairs, and on to the functions that turn modes into writes. Tests that
 * change the table step by step depend on the order of their statements.
 */
#include "runtime/schedule/test_modes.h"

#include <gtest/gtest.h>

#include <map>

namespace runtime {
namespace {

using pyjson::Value;

// An IED model of LD0 (LLN0 with mode and behaviour, XCBR1 with its own mode, PTOC1 without one,
// LPHD1) and LD1 (only a simulation flag and a behaviour without any mode), with the given
// starting values.
std::shared_ptr<const IedModel> Model(const std::map<std::string, Value>& values = {}) {
  // The references stand out of order on purpose: results are expected sorted by reference.
  // LD0/LLN0.Sim.stVal and LD0/XCBR1.Pos.stVal are decoys that must not turn up as a simulation
  // flag or a mode point.
  auto signals = pyjson::NewList();
  for (const char* ref :
       {"LD0/XCBR1.Beh.stVal", "LD0/LLN0.Mod.stVal", "LD0/LLN0.Beh.stVal", "LD0/XCBR1.Mod.stVal",
        "LD0/PTOC1.Beh.stVal", "LD0/LPHD1.Sim.stVal", "LD1/LPHD.Sim.stVal", "LD1/GGIO1.Beh.stVal",
        "LD0/XCBR1.Pos.stVal", "LD0/LLN0.Sim.stVal"}) {
    auto s = pyjson::NewObject();
    s->Set("ref", ref).Set("kind", "INT32").Set("fc", "ST");
    // A signal without a given value gets no "value" key at all, rather than a null.
    if (auto it = values.find(ref); it != values.end()) s->Set("value", it->second);
    signals->push_back(s);
  }
  auto ied = pyjson::NewObject();
  ied->Set("id", "I").Set("signals", signals);
  return std::make_shared<const IedModel>(ied);
}

// Renders reference and value only. Compact writes 5 and 5.0 differently, so the number's type is
// compared too.
std::string Items(const std::vector<SampleItem>& items) {
  std::string out;
  for (const auto& i : items) out += i.ref + "=" + pyjson::Compact(i.value) + " ";
  return out;
}

TEST(TestModesTest, ModePointsOfTheModel) {
  auto model = Model();
  const auto& points = ModePoints(*model);
  ASSERT_EQ(points.devices.size(), 2u);
  const auto& ld0 = points.devices.at("LD0");
  EXPECT_EQ(ld0.mod, "LD0/LLN0.Mod.stVal");
  ASSERT_EQ(ld0.beh.size(), 3u);
  EXPECT_EQ(ld0.beh[1].first, "LD0/PTOC1.Beh.stVal");
  // The model has no LD0/PTOC1.Mod.stVal; the node's mode reference is formed all the same, and
  // finding no value for it counts as mode 1.
  EXPECT_EQ(ld0.beh[1].second, "LD0/PTOC1.Mod.stVal");
  // LD1 is kept as a device because it has a behaviour; an empty mod marks the missing LLN0 mode.
  EXPECT_EQ(points.devices.at("LD1").mod, "");
  EXPECT_EQ(points.simulation,
            (std::vector<std::string>{"LD0/LPHD1.Sim.stVal", "LD1/LPHD.Sim.stVal"}));
  // Comparing addresses shows that the second call returns the cached object instead of computing
  // an equal one.
  EXPECT_EQ(&ModePoints(*model), &points);
}

TEST(TestModesTest, WorkedExampleOfLD0) {
  auto model = Model({{"LD0/XCBR1.Mod.stVal", 1}});
  ValueTable table(model, nullptr);
  auto lookup = [&](const std::string& ref) -> std::optional<Value> {
    // Answers mode references only, so the writes cannot depend on a stored behaviour. The length
    // test comes first because size() - 10 would wrap on a shorter text and make compare throw.
    if (ref.size() < 10 || ref.compare(ref.size() - 10, 10, ".Mod.stVal") != 0) return {};
    return table.Get(ref);
  };
  // LDX is not in the model and yields no item. XCBR1 has mode 1 under device mode 3, which gives
  // 3.
  auto mode = pyjson::Decode(R"({"devices":{"LD0":3,"LDX":2},"simulation":false})");
  EXPECT_EQ(Items(ModeWrites(*model, *mode.AsObject(), lookup)),
            "LD0/LLN0.Mod.stVal=3 LD0/LLN0.Beh.stVal=3 LD0/PTOC1.Beh.stVal=3 "
            "LD0/XCBR1.Beh.stVal=3 LD0/LPHD1.Sim.stVal=false LD1/LPHD.Sim.stVal=false ");
  // A node mode outside 1..5 counts as 1 here.
  table.Set("LD0/XCBR1.Mod.stVal", 9);
  auto blocked = pyjson::Decode(R"({"devices":{"LD0":2},"simulation":true})");
  EXPECT_EQ(Items(ModeWrites(*model, *blocked.AsObject(), lookup)),
            "LD0/LLN0.Mod.stVal=2 LD0/LLN0.Beh.stVal=2 LD0/PTOC1.Beh.stVal=2 "
            "LD0/XCBR1.Beh.stVal=2 LD0/LPHD1.Sim.stVal=true LD1/LPHD.Sim.stVal=true ");
}

TEST(TestModesTest, BehaviourRuleOverAllPairs) {
  // Rows are the device mode, columns the node mode. 5 wins over everything, then 4; 2 meeting 3
  // gives 4, as in want[1][2]; 1 leaves the other mode as it is.
  const int64_t want[5][5] = {
      {1, 2, 3, 4, 5}, {2, 2, 4, 4, 5}, {3, 4, 3, 4, 5}, {4, 4, 4, 4, 5}, {5, 5, 5, 5, 5}};
  for (int64_t d = 1; d <= 5; ++d) {
    for (int64_t n = 1; n <= 5; ++n) {
      EXPECT_EQ(BehaviourOf(d, n), want[d - 1][n - 1]) << d << "," << n;
    }
    // A node without a mode of its own behaves as its device.
    EXPECT_EQ(BehaviourOf(d, 1), BehaviourOf(d, d));
  }
}

TEST(TestModesTest, OnlyChangedBehaviourWrites) {
  auto model = Model({{"LD0/LLN0.Mod.stVal", 1},
                      {"LD0/LLN0.Beh.stVal", 1},
                      {"LD0/XCBR1.Mod.stVal", 5},
                      {"LD0/XCBR1.Beh.stVal", 1},
                      {"LD0/PTOC1.Beh.stVal", 1},
                      {"LD1/GGIO1.Beh.stVal", 3}});
  ValueTable table(model, nullptr);
  auto lookup = [&](const std::string& ref) { return table.Get(ref); };
  // LD1 has no LLN0 mode: its device mode is 1.
  EXPECT_EQ(Items(BehaviourWrites(*model, lookup, nullptr, nullptr, true)),
            "LD0/XCBR1.Beh.stVal=5 LD1/GGIO1.Beh.stVal=1 ");
  // The float 5.0 equals the derived integer 5, so the item counts as unchanged and is left out.
  table.Set("LD0/XCBR1.Beh.stVal", 5.0);
  table.Set("LD1/GGIO1.Beh.stVal", 1);
  EXPECT_EQ(Items(BehaviourWrites(*model, lookup, nullptr, nullptr, true)), "");
  EXPECT_EQ(Items(BehaviourWrites(*model, lookup, nullptr, nullptr, false)),
            "LD0/LLN0.Beh.stVal=1 LD0/PTOC1.Beh.stVal=1 LD0/XCBR1.Beh.stVal=5 "
            "LD1/GGIO1.Beh.stVal=1 ");
  // No integer 1..5 in the LLN0 mode: nothing for that device.
  table.Set("LD0/LLN0.Mod.stVal", "on");
  // The stored 1 now differs from the node's own mode 5, so the empty result shows that the device
  // was skipped, not that its values already matched.
  table.Set("LD0/XCBR1.Beh.stVal", 1);
  EXPECT_EQ(Items(BehaviourWrites(*model, lookup, nullptr, nullptr, true)), "");
}

TEST(TestModesTest, WithBehaviourOnBatches) {
  auto model = Model({{"LD0/LLN0.Mod.stVal", 1},
                      {"LD0/LLN0.Beh.stVal", 1},
                      {"LD0/XCBR1.Mod.stVal", 1},
                      {"LD0/XCBR1.Beh.stVal", 1},
                      {"LD0/PTOC1.Beh.stVal", 1},
                      {"LD1/GGIO1.Beh.stVal", 1}});
  ValueTable table(model, nullptr);
  std::vector<SampleItem> plain = {{"LD0/XCBR1.Pos.stVal", 2, Value()}};
  EXPECT_EQ(Items(WithBehaviour(*model, table, plain)), "LD0/XCBR1.Pos.stVal=2 ");
  // The node's own behaviour in the batch stays as written; the rest follows the new modes.
  std::vector<SampleItem> modes = {{"LD0/XCBR1.Mod.stVal", 5, Value()},
                                   {"LD0/XCBR1.Beh.stVal", 2, Value()}};
  // The batch's mode 5 would imply behaviour 5, but the batch's own 2 stands. LLN0 and PTOC1 still
  // derive 1, which the table holds, so nothing is appended.
  EXPECT_EQ(Items(WithBehaviour(*model, table, modes)),
            "LD0/XCBR1.Mod.stVal=5 LD0/XCBR1.Beh.stVal=2 ");
  // The table is passed as const, so the batch before left no trace: XCBR1 has mode 1 again and
  // follows the device's pending 3.
  std::vector<SampleItem> device = {{"LD0/LLN0.Mod.stVal", 3, Value()}};
  EXPECT_EQ(Items(WithBehaviour(*model, table, device)),
            "LD0/LLN0.Mod.stVal=3 LD0/LLN0.Beh.stVal=3 LD0/PTOC1.Beh.stVal=3 "
            "LD0/XCBR1.Beh.stVal=3 ");
}

}  // namespace
}  // namespace runtime
