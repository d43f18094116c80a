#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pyjson/value.h"

namespace pyjson {
namespace {

std::vector<std::string> KeysOf(const Object& o) { return o.Keys(); }

TEST(ObjectTest, SetAppendsAndReplacesInPlace) {
  auto o = NewObject();
  o->Set("a", 1).Set("b", 2).Set("a", 3);
  EXPECT_EQ(KeysOf(*o), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->Get("a")->AsInt(), 3);
  EXPECT_FALSE(o->Get("zz").has_value());
  EXPECT_EQ(o->Find("zz"), nullptr);
  EXPECT_EQ(o->Len(), 2u);
  o->Delete("zz");  // absent: nothing happens
  EXPECT_EQ(o->Len(), 2u);
}

TEST(ObjectTest, KeysIsACopy) {
  auto o = NewObject();
  EXPECT_TRUE(o->Keys().empty());
  o->Set("x", nullptr);
  auto keys = o->Keys();
  keys.push_back("y");
  EXPECT_EQ(o->Len(), 1u);
}

TEST(ObjectTest, IndexAppearsAfterSixteenAndStaysThroughDeletes) {
  auto o = NewObject();
  for (int i = 1; i <= 16; ++i) o->Set("k" + std::to_string(i), i);
  EXPECT_FALSE(o->HasIndex());
  o->Set("k17", 17);
  EXPECT_TRUE(o->HasIndex());
  // Delete every odd key up to 19 (k1, k3, ... k17 and k2 to make 10).
  std::vector<std::string> gone = {"k1", "k3", "k5", "k7", "k9", "k11", "k13", "k15", "k17", "k2"};
  for (const auto& k : gone) o->Delete(k);
  EXPECT_TRUE(o->HasIndex());
  EXPECT_EQ(o->Len(), 7u);
  std::vector<std::string> want = {"k4", "k6", "k8", "k10", "k12", "k14", "k16"};
  EXPECT_EQ(o->Keys(), want);
  for (size_t i = 0; i < want.size(); ++i) {
    const Value* v = o->Find(want[i]);
    ASSERT_NE(v, nullptr) << want[i];
    // Find returns the entry at the renumbered position.
    EXPECT_EQ(v, &o->entries()[i].value) << want[i];
    EXPECT_EQ(v->AsInt(), std::stoi(want[i].substr(1)));
  }
  for (const auto& k : gone) EXPECT_FALSE(o->Has(k)) << k;
  // New members after the deletes are indexed too, and a replace keeps its place.
  o->Set("new", 1).Set("k4", 40);
  EXPECT_EQ(o->Keys().back(), "new");
  EXPECT_EQ(o->entries()[0].value.AsInt(), 40);
  EXPECT_EQ(o->Find("new"), &o->entries().back().value);
}

// Adds, replaces and deletes at the front, middle and end, through several growths of the
// index, on an object the parser indexed and on one built by Set: after each step every key is
// found at its place in a plain reference list, and every deleted key is absent.
TEST(ObjectTest, IndexAgreesWithTheEntriesThroughGrowthAndDeletes) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  for (ObjectPtr o : {Decode(text + "}").AsObject(), NewObject()}) {
    std::vector<std::string> want;
    for (const auto& e : o->entries()) want.push_back(e.key);
    std::mt19937 rng(11);
    for (int step = 0; step < 3000; ++step) {
      const std::string key = "k" + std::to_string(rng() % 700);
      auto at = std::find(want.begin(), want.end(), key);
      if (rng() % 3 == 0 && !want.empty()) {
        // Delete a present key (first, last or any), or an absent one.
        const size_t r = rng() % 4;
        const std::string gone = r == 0 ? want.front() : r == 1 ? want.back()
                                                       : r == 2 ? want[rng() % want.size()]
                                                                : "absent";
        o->Delete(gone);
        want.erase(std::remove(want.begin(), want.end(), gone), want.end());
      } else {
        o->Set(key, step);
        if (at == want.end()) want.push_back(key);
      }
      ASSERT_EQ(o->Len(), want.size()) << step;
      if (step % 50 != 0 && step < 2990) continue;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(o->Find(want[i]), &o->entries()[i].value) << step << " " << want[i];
      }
      for (int k = 0; k < 700; ++k) {
        const std::string probe = "k" + std::to_string(k);
        const bool present = std::find(want.begin(), want.end(), probe) != want.end();
        ASSERT_EQ(o->Has(probe), present) << step << " " << probe;
      }
    }
    EXPECT_TRUE(o->HasIndex());
    EXPECT_GT(want.size(), 200u);  // the index grew well past its first size
  }
}

TEST(ObjectTest, FromEntriesBuildsIndexOnlyWhenLarge) {
  std::vector<Object::Entry> entries;
  for (int i = 0; i < 16; ++i) entries.push_back({"k" + std::to_string(i), i});
  EXPECT_FALSE(Object::FromEntries(entries)->HasIndex());
  entries.push_back({"last", true});
  auto o = Object::FromEntries(entries);
  EXPECT_TRUE(o->HasIndex());
  EXPECT_TRUE(o->Find("last")->AsBool());
  EXPECT_EQ(o->Find("k3")->AsInt(), 3);
}

TEST(ObjectTest, ListsAndObjectsAreShared) {
  auto inner = NewObject();
  auto list = NewList();
  auto outer = NewObject();
  outer->Set("o", inner).Set("l", list);
  inner->Set("x", 1);
  list->push_back(2);
  EXPECT_EQ(outer->Get("o")->AsObject()->Get("x")->AsInt(), 1);
  EXPECT_EQ(outer->Get("l")->AsList().get(), list.get());
  EXPECT_EQ(outer->MarshalJSON(), R"({"o":{"x":1},"l":[2]})");
}

TEST(ValueTest, FromBigIntNormalises) {
  EXPECT_TRUE(Value::FromBigInt(BigInt(INT64_MAX)).IsInt());
  EXPECT_TRUE(Value::FromBigInt(BigInt(INT64_MIN)).IsInt());
  EXPECT_TRUE(Value::FromBigInt(BigInt(INT64_MAX) + 1).IsBigInt());
  EXPECT_TRUE(Value::FromBigInt(BigInt(INT64_MIN) - 1).IsBigInt());
  EXPECT_TRUE(Value(UINT64_MAX).IsBigInt());
  EXPECT_EQ(Value::FromBigInt(BigInt(-5)).AsInt(), -5);
}

TEST(ValueTest, TypeNames) {
  EXPECT_STREQ(TypeName(Value()), "NoneType");
  EXPECT_STREQ(TypeName(Value(true)), "bool");
  EXPECT_STREQ(TypeName(Value(1)), "int");
  EXPECT_STREQ(TypeName(Value(UINT64_MAX)), "int");
  EXPECT_STREQ(TypeName(Value(1.5)), "float");
  EXPECT_STREQ(TypeName(Value("s")), "str");
  EXPECT_STREQ(TypeName(Value(NewList())), "list");
  EXPECT_STREQ(TypeName(Value(NewObject())), "dict");
}

}  // namespace
}  // namespace pyjson
