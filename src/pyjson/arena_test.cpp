#include "pyjson/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace pyjson {
namespace {

std::vector<Object::Entry> Entries(int n) {
  std::vector<Object::Entry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({"k" + std::to_string(i), i});
  return entries;
}

// Arena objects are ordinary objects: same text, index, sharing and changes as heap ones, and
// they live on after the arena (the sanitizer build reports a piece used after it is freed or
// never freed).
TEST(ObjectArenaTest, ObjectsAreOrdinaryAndOutliveTheArena) {
  ObjectPtr small, large, empty;
  {
    ObjectArena arena;
    small = arena.FromEntries(Entries(3));
    large = arena.FromEntries(Entries(20));
    empty = arena.New();
  }
  EXPECT_EQ(Compact(Value(small)), Compact(Value(Object::FromEntries(Entries(3)))));
  EXPECT_EQ(Compact(Value(large)), Compact(Value(Object::FromEntries(Entries(20)))));
  EXPECT_FALSE(small->HasIndex());
  EXPECT_TRUE(large->HasIndex());
  EXPECT_EQ(large->Find("k19")->AsInt(), 19);
  EXPECT_EQ(Compact(Value(empty)), "{}");

  const Value shared(small);  // a copy shares the object
  small->Set("k0", "changed");
  for (int i = 3; i < 40; ++i) small->Set("n" + std::to_string(i), i);  // grows past the index
  EXPECT_EQ(shared.AsObject()->Find("k0")->AsString(), "changed");
  EXPECT_EQ(shared.AsObject()->Find("n39")->AsInt(), 39);
  EXPECT_TRUE(shared.AsObject()->HasIndex());
}

// Many pieces' worth, released in another order and on other threads than they were made.
TEST(ObjectArenaTest, PiecesAreReleasedFromAnyThread) {
  std::vector<ObjectPtr> objects;
  {
    ObjectArena arena;
    for (int i = 0; i < 20000; ++i) {
      objects.push_back(i % 3 == 0 ? arena.New() : arena.FromEntries(Entries(1)));
    }
    // Some die while the arena is still carving their piece.
    for (size_t i = 0; i < objects.size(); i += 2) objects[i].reset();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&objects, t] {
      for (size_t i = 1 + 2 * t; i < objects.size(); i += 8) objects[i].reset();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::all_of(objects.begin(), objects.end(), [](auto& o) { return !o; }));
}

}  // namespace
}  // namespace pyjson
