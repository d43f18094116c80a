#include "project/history/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace project::history
