#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pyjson/value.h"

namespace pyjson {
namespace {

// Items {"n": i, "name": "item i", "tags": [...]} made on request, counting the requests.
class CountingSource : public ListSource {
 public:
  explicit CountingSource(size_t n) : n_(n) {}
  size_t Size() const override { return n_; }
  Value Item(size_t i) const override {
    ++made;
    auto o = NewObject();
    o->Set("n", static_cast<int64_t>(i))
        .Set("name", "item " + std::to_string(i))
        .Set("tags", NewList({Value(1.5), Value(nullptr), Value("z\"")}));
    return Value(o);
  }
  mutable std::atomic<int> made{0};

 private:
  size_t n_;
};

// The plain list of the same items.
Value PlainOf(size_t n) {
  const CountingSource source(n);
  auto list = NewList();
  for (size_t i = 0; i < n; ++i) list->push_back(source.Item(i));
  return Value(list);
}

// A lazy list is written exactly as the plain list of its items in every text form, without
// making the items; once read it is that list, made once and shared by every copy.
TEST(LazyListTest, WritesAndReadsLikeItsPlainList) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(n);
    auto source = std::make_shared<CountingSource>(n);
    auto lazy = std::make_shared<LazyList>(source);
    const Value v = Value::Lazy(lazy);
    const Value plain = PlainOf(n);
    EXPECT_TRUE(v.IsList());
    EXPECT_EQ(v.kind(), Kind::kList);
    EXPECT_STREQ(TypeName(v), "list");
    EXPECT_EQ(Truthy(v), n != 0);
    EXPECT_EQ(lazy->Size(), n);
    EXPECT_EQ(ListSize(v), n);
    EXPECT_EQ(Dumps(v), Dumps(plain));
    EXPECT_EQ(Compact(v), Compact(plain));
    EXPECT_EQ(Answer(v), Answer(plain));
    auto holder = NewObject();
    holder->Set("items", v);
    EXPECT_EQ(holder->MarshalJSON(), "{\"items\":" + Compact(plain) + "}");
    EXPECT_EQ(source->made.load(), static_cast<int>(3 * n + n));
    EXPECT_NE(lazy->Pending(), nullptr);

    const Value copy = v;
    const int before = source->made.load();
    List* items = v.GetList();
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->size(), n);
    EXPECT_EQ(copy.AsList().get(), items);
    EXPECT_EQ(source->made.load(), before + static_cast<int>(n));
    EXPECT_EQ(lazy->Pending(), nullptr);
    EXPECT_EQ(Dumps(copy), Dumps(plain));
    EXPECT_EQ(Truthy(v), n != 0);

    // From then on the made list is the one every reader sees, edits included.
    items->push_back(Value("added"));
    EXPECT_EQ(copy.AsList()->size(), n + 1);
    EXPECT_EQ(lazy->Size(), n + 1);
    EXPECT_TRUE(Compact(copy).ends_with("\"added\"]")) << Compact(copy);
  }
  EXPECT_EQ(ListSize(PlainOf(2)), 2u);
  EXPECT_EQ(ListSize(Value("ab")), 0u);
  EXPECT_TRUE(Value::Lazy(nullptr).IsList());
  EXPECT_EQ(Dumps(Value::Lazy(nullptr)), "[]");
}

// The reads that leave a lazy list compact: a fork over the same source, the items one at a
// time, a search by a member's text; only a read as a list makes it, and that is counted.
TEST(LazyListTest, ForksWalksAndSearchesLeaveItUnmade) {
  auto source = std::make_shared<CountingSource>(3);
  auto lazy = std::make_shared<LazyList>(source);
  const Value v = Value::Lazy(lazy);
  const uint64_t made = LazyList::MadeCount();
  const auto fork = lazy->Fork();
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->Pending(), source);
  std::vector<int64_t> seen;
  EXPECT_TRUE(ForEachItem(v, [&](const Value& item) {
    seen.push_back(item.AsObject()->Find("n")->AsInt());
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE(ForEachItem(v, [](const Value&) { return false; }));
  EXPECT_EQ(source->FindText("name", "item 2"), std::optional<size_t>(2));
  EXPECT_EQ(source->FindText("name", "item 7"), std::nullopt);
  EXPECT_EQ(source->FindText("n", "1"), std::nullopt);  // not a text
  EXPECT_NE(lazy->Pending(), nullptr);
  EXPECT_EQ(LazyList::MadeCount(), made);

  // The fork makes items of its own; the list it came from stays compact.
  EXPECT_EQ(Value::Lazy(fork).AsList()->size(), 3u);
  EXPECT_EQ(LazyList::MadeCount(), made + 1);
  EXPECT_NE(lazy->Pending(), nullptr);
  EXPECT_EQ(fork->Fork(), nullptr);
  (void)v.AsList();
  EXPECT_EQ(lazy->Fork(), nullptr);
  EXPECT_EQ(LazyList::MadeCount(), made + 2);
  std::vector<const Value*> items;
  ForEachItem(v, [&](const Value& item) {
    items.push_back(&item);
    return true;
  });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], &(*v.GetList())[0]);  // a made list's own items
}

// Many threads reading one lazy list at once get one list, made once.
TEST(LazyListTest, MadeOnceUnderConcurrentReaders) {
  auto source = std::make_shared<CountingSource>(200);
  const Value v = Value::Lazy(std::make_shared<LazyList>(source));
  std::vector<const List*> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      if (t % 2) (void)Dumps(v);
      seen[t] = v.AsList().get();
    });
  }
  for (auto& t : threads) t.join();
  for (const List* l : seen) EXPECT_EQ(l, seen[0]);
  EXPECT_EQ(seen[0]->size(), 200u);
}

}  // namespace
}  // namespace pyjson
