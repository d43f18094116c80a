#include "project/history/history.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/test_peak.h"

namespace project::history {
namespace {

using pyjson::Decode;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

struct PlainRules : Rules {
  Slot Keep(std::string_view, const Slot& restored, const Slot&) const override { return restored; }
  bool Same(std::string_view, const Slot& a, const Slot& b) const override {
    if (!a || !b) return !a && !b;
    return Equal(*a, *b, 3);
  }
  bool Skip(std::string_view key) const override { return key == "id"; }
};

TEST(Sameness, IdenticalAndEqual) {
  Value obj = Decode(R"({"a":[1,{"b":{"c":{"d":1}}}]})");
  Value copy = Decode(R"({"a":[1,{"b":{"c":{"d":1}}}]})");
  Value shallow = Decode(R"({"x":1})");
  struct Case {
    Value a, b;
    bool identical;
    bool equal3;
  };
  const Case cases[] = {
      {Value(), Value(), true, true},
      {Value(1), Value(1.0), false, false},
      {Value("x"), Value("x"), true, true},
      {Decode("[]"), Decode("[]"), true, true},
      {Decode("[1]"), Decode("[1]"), false, true},
      {obj, obj, true, true},
      {shallow, Decode(R"({"x":1})"), false, true},
      // Below depth 3 only identity counts.
      {obj, copy, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pyjson::Compact(c.a) + " vs " + pyjson::Compact(c.b));
    EXPECT_EQ(Identical(c.a, c.b), c.identical);
    EXPECT_EQ(Equal(c.a, c.b, 3), c.equal3);
  }
  // The skip passes over fields at its own level and in list elements there, not deeper.
  auto skip = [](std::string_view k) { return k == "lab_ip"; };
  EXPECT_TRUE(
      Equal(Decode(R"([{"id":1,"lab_ip":"a"}])"), Decode(R"([{"id":1,"lab_ip":"b"}])"), 3, skip));
  EXPECT_FALSE(
      Equal(Decode(R"([{"x":{"lab_ip":"a"}}])"), Decode(R"([{"x":{"lab_ip":"b"}}])"), 3, skip));
}

class HistoryTest : public ::testing::Test {
 protected:
  // A project with one more edit of key: a new object value so that it differs.
  ObjectPtr With(const ObjectPtr& p, const std::string& key, int v) {
    std::vector<Object::Entry> entries(p->entries().begin(), p->entries().end());
    ObjectPtr next = Object::FromEntries(std::move(entries));
    next->Set(key, Decode("{\"v\":" + std::to_string(v) + "}"));
    return next;
  }
  void Apply(const Plan& plan) {
    std::vector<Object::Entry> entries(project->entries().begin(), project->entries().end());
    ObjectPtr next = Object::FromEntries(std::move(entries));
    for (size_t i = 0; i < plan.keys.size(); ++i) {
      if (plan.values[i]) {
        next->Set(plan.keys[i], *plan.values[i]);
      } else {
        next->Delete(plan.keys[i]);
      }
    }
    project = next;
  }
  void Edit(const std::string& key, int v, Slot source = std::nullopt) {
    ObjectPtr next = With(project, key, v);
    history.Record(*project, *next, source);
    project = next;
  }
  bool Undo() {
    auto plan = history.Next(true, *project);
    if (!plan) return false;
    Apply(*plan);
    history.Done(true);
    return true;
  }

  PlainRules rules;
  base::FakeClock clock;
  History history{rules, clock};
  ObjectPtr project = Decode(R"({"id":"p","name":"n"})").AsObject();
};

TEST_F(HistoryTest, RapidEditsOfTheSameKeysFromOneSourceJoin) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    Slot second_source;
    size_t steps;
  };
  const Case cases[] = {
      {"within a second", std::chrono::milliseconds(1000), std::nullopt, 1},
      {"over a second", std::chrono::milliseconds(1001), std::nullopt, 2},
      {"other source", std::chrono::milliseconds(10), Value("tab-2"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    history.Clear();
    ObjectPtr start = project;
    Edit("diagram", 1);
    clock.Advance(c.gap);
    Edit("diagram", 2, c.second_source);
    EXPECT_EQ(history.Size(true), c.steps);
    while (Undo()) {
    }
    EXPECT_EQ(pyjson::Compact(Value(project)), pyjson::Compact(Value(start)));
    clock.Advance(std::chrono::seconds(5));
  }
}

TEST_F(HistoryTest, KeepsTheNewestTwentySteps) {
  for (int i = 0; i < 25; ++i) {
    Edit("name", i);
    clock.Advance(std::chrono::seconds(2));
  }
  int undone = 0;
  while (Undo()) ++undone;
  EXPECT_EQ(undone, 20);
  EXPECT_EQ(pyjson::Compact(*project->Find("name")), R"({"v":4})");
}

TEST_F(HistoryTest, RedoListRules) {
  Edit("sources", 1);
  ASSERT_TRUE(Undo());
  EXPECT_FALSE(project->Has("sources"));  // the undo of an added key removes it
  EXPECT_EQ(history.Size(false), 1u);
  // Changing nothing, or only a skipped key, keeps the redo list.
  history.Record(*project, *project, std::nullopt);
  Edit("id", 9);
  EXPECT_EQ(history.Size(false), 1u);
  EXPECT_EQ(history.Keys(false), std::vector<std::string>({"sources"}));
  Edit("name", 1);
  EXPECT_EQ(history.Size(false), 0u);
}

TEST_F(HistoryTest, AProjectThatMovedOnDropsTheList) {
  Edit("name", 1);
  project = With(project, "name", 2);  // changed without recording (a quiet commit, a run)
  EXPECT_FALSE(history.Next(true, *project));
  EXPECT_EQ(history.Size(true), 0u);
}

// A list of n points as a gateway's point list holds them, each object and text its own.
Value Points(int n, int salt) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    text +=
        fmt::format(R"({}{{"id":"p{}-{}","name":"Feeder {} breaker position","ied_id":"IED{}",)"
                    R"("ref":"LD0/XCBR{}.Pos.stVal","type":"double","address":{},"enabled":true,)"
                    R"("deadband":0.5,"description":"point {} of the station list"}})",
                    i ? "," : "", salt, i, i, i % 40, i % 9, 1000 + i, i);
  }
  // Its items made, as a list that a route checked holds them.
  Value list = Decode(text + "]");
  for (const Value& item : *list.GetList()) item.GetObject();
  return list;
}

// What a change made, counted against what the value before it shares.
TEST(MadeBytes, CountsOnlyWhatTheChangeMade) {
  const Value list = Points(1000, 0);
  const size_t fresh = MadeBytes(list, std::nullopt);
  EXPECT_GT(fresh, 1000u * 300);
  // The very same value, and a copy of the list with one point changed or one added in front.
  EXPECT_LE(MadeBytes(list, list), 100u);
  pyjson::ListPtr one = pyjson::NewList(*list.AsList());
  (*one)[500] = Points(1, 1).AsList()->at(0);
  EXPECT_LT(MadeBytes(Value(one), list), fresh / 5);
  pyjson::ListPtr front = pyjson::NewList(*list.AsList());
  front->insert(front->begin(), Points(1, 2).AsList()->at(0));
  EXPECT_LT(MadeBytes(Value(front), list), fresh / 5);
  // An object whose one key changed shares the others.
  Value section = Decode(R"({"points":[],"name":"g"})");
  section.AsObject()->Set("points", list);
  ObjectPtr next = Object::FromEntries(std::vector<Object::Entry>(
      section.AsObject()->entries().begin(), section.AsObject()->entries().end()));
  next->Set("name", "h");
  EXPECT_LT(MadeBytes(Value(next), section), 1000u);
  EXPECT_GT(MadeBytes(Value(next), std::nullopt), fresh);
  EXPECT_EQ(MadeBytes(std::nullopt, list), 0u);
}

TEST_F(HistoryTest, StepsKeepAByteBudget) {
  // Saves of a fresh list of 5,000 points each: the oldest steps go once the budget is full.
  const size_t one = MadeBytes(Points(5000, 0), std::nullopt);
  ASSERT_LT(one, History::kByteBudget / 4);
  for (int i = 0; i < 21; ++i) {
    ObjectPtr next = Object::FromEntries(
        std::vector<Object::Entry>(project->entries().begin(), project->entries().end()));
    next->Set("gateway", Points(5000, i));
    clock.Advance(std::chrono::seconds(2));  // no joins
    history.Record(*project, *next, std::nullopt);
    project = next;
    EXPECT_LE(history.Bytes(), std::max(History::kByteBudget, one + 100));
  }
  EXPECT_LT(history.Size(true), History::kLimit);
  EXPECT_GE(history.Size(true), History::kByteBudget / one - 1);
  // Undoing walks back through the steps kept; the newest is the last save.
  EXPECT_TRUE(Undo());
  EXPECT_EQ(pyjson::Compact(project->Find("gateway")->AsList()->at(0)).find("\"p19-0\""), 6u);
  // One step larger than the budget stays on its own.
  ObjectPtr huge = Object::FromEntries(
      std::vector<Object::Entry>(project->entries().begin(), project->entries().end()));
  huge->Set("big", std::string(History::kByteBudget + 1, 'x'));
  clock.Advance(std::chrono::seconds(2));
  history.Record(*project, *huge, std::nullopt);
  EXPECT_EQ(history.Size(true), 1u);
  EXPECT_EQ(history.Size(false), 0u);
}

// The memory 21 saves of a 5,000-point list keep, measured in a child: about the budget, not
// twenty whole lists.
TEST(HistoryMemory, TwentyOneSavesOfALargeListStayWithinTheBudget) {
  PlainRules rules;
  base::FakeClock clock;
  // Ten lists held at once, for what one costs.
  const base::testing::Outcome one = base::testing::InChild([&] {
    std::vector<Value> keep;
    for (int i = 0; i < 10; ++i) keep.push_back(Points(5000, i));
    return keep.back().IsList() ? 'a' : 'x';
  });
  const base::testing::Outcome saves = base::testing::InChild([&] {
    History history{rules, clock};
    ObjectPtr project = Decode(R"({"id":"p"})").AsObject();
    for (int i = 0; i < 21; ++i) {
      ObjectPtr next = Object::FromEntries(
          std::vector<Object::Entry>(project->entries().begin(), project->entries().end()));
      next->Set("gateway", Points(5000, i));
      clock.Advance(std::chrono::seconds(2));
      history.Record(*project, *next, std::nullopt);
      project = next;
    }
    return history.Size(true) < History::kLimit ? 'a' : 'x';
  });
  ASSERT_EQ(one.how, 'a');
  ASSERT_EQ(saves.how, 'a');
  std::printf("ten lists %ld MiB (counted as %zu bytes each); 21 saves kept %ld MiB\n",
              one.grown_mib, MadeBytes(Points(5000, 0), std::nullopt), saves.grown_mib);
  // The budget (with the sanitizer's red zones), the current list and the one being built;
  // twenty whole lists were kept before.
  const long list_mib = std::max(one.grown_mib / 10, 1L);
  EXPECT_LT(saves.grown_mib, long{History::kByteBudget >> 20} * 3 / 2 + 4 * list_mib);
  EXPECT_LT(saves.grown_mib, 17 * list_mib);
}

}  // namespace
}  // namespace project::history
