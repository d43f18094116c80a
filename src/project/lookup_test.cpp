#include "project/lookup.h"

#include <gtest/gtest.h>

#include "project/test_util.h"

namespace project {
namespace {

using testing::HexID;

ListPtr Signals(int n, bool duplicate_last = false) {
  ListPtr list = pyjson::NewList();
  for (int i = 0; i < n; ++i) {
    ObjectPtr s = pyjson::NewObject();
    s->Set("ref", "R" + std::to_string(duplicate_last && i == n - 1 ? 0 : i)).Set("n", i);
    list->push_back(Value(s));
  }
  return list;
}

ListPtr IEDsWith(ListPtr signals) {
  ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", HexID(1)).Set("signals", Value(signals)).Set("controls", Value(pyjson::NewList()));
  ListPtr ieds = pyjson::NewList();
  ieds->push_back(Value(ied));
  return ieds;
}

TEST(Index, ShortListsAreScannedLongOnesMappedOnce) {
  Index index;
  ListPtr short_list = Signals(31, true);
  Lookup lookup = index.For(IEDsWith(short_list));
  EXPECT_EQ(lookup.Entry(Value(short_list), "R0"), (*short_list)[0].GetObject());
  EXPECT_EQ(index.MapsBuilt(), 0u);

  ListPtr long_list = Signals(32, true);
  lookup = index.For(IEDsWith(long_list));
  EXPECT_EQ(lookup.Entry(Value(long_list), "R0"), (*long_list)[0].GetObject());
  EXPECT_EQ(lookup.Entry(Value(long_list), "R5"), (*long_list)[5].GetObject());
  EXPECT_EQ(lookup.Entry(Value(long_list), "nope"), nullptr);
  EXPECT_EQ(index.MapsBuilt(), 1u);
  EXPECT_EQ(Lookup(IEDsWith(long_list)).Entry(Value(long_list), "R0"), (*long_list)[0].GetObject());

  // The same list grown in place (against the rules) is rebuilt because its length changed.
  long_list->push_back((*long_list)[1]);
  lookup.Entry(Value(long_list), "R1");
  EXPECT_EQ(index.MapsBuilt(), 2u);

  // A lookup over IEDs that no longer hold the list drops its map.
  EXPECT_EQ(index.CachedLists(), 1u);
  index.For(IEDsWith(Signals(3)));
  EXPECT_EQ(index.CachedLists(), 0u);
}

// The items of a lazy list: the signals of Signals(n), counted as they are made.
class LazySignals : public pyjson::ListSource {
 public:
  explicit LazySignals(ListPtr items) : items_(std::move(items)) {}
  size_t Size() const override { return items_->size(); }
  Value Item(size_t i) const override {
    ++made;
    return (*items_)[i];
  }
  mutable int made = 0;

 private:
  ListPtr items_;
};

// A lookup over IEDs whose signals are a lazy list not yet made leaves it unmade, also when
// entries are looked up in it: each is found in the source and made alone, held by the lookup;
// no map is built for such a list.
TEST(Index, LazyListsStayUnmadeWhenLookedInto) {
  Index index;
  auto source = std::make_shared<LazySignals>(Signals(40));
  const Value lazy = Value::Lazy(std::make_shared<pyjson::LazyList>(source));
  ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", HexID(1)).Set("signals", lazy);
  ListPtr ieds = pyjson::NewList();
  ieds->push_back(Value(ied));
  Lookup lookup = index.For(ieds);
  EXPECT_EQ(source->made, 0);
  const Object* r7 = lookup.Entry(lazy, "R7");
  EXPECT_EQ(Text(r7, "ref"), "R7");
  EXPECT_EQ(Text(lookup.Entry(lazy, "R8"), "ref"), "R8");
  EXPECT_EQ(lookup.Entry(lazy, "R99"), nullptr);
  EXPECT_NE(lazy.LazyListOf()->Pending(), nullptr);
  EXPECT_EQ(Text(r7, "ref"), "R7");  // still held
  EXPECT_EQ(index.MapsBuilt(), 0u);
  index.For(ieds);
  EXPECT_EQ(index.CachedLists(), 0u);
}

TEST(Lookup, IEDByIdAndNonListValues) {
  Index index;
  ListPtr ieds = IEDsWith(Signals(2));
  Lookup lookup = index.For(ieds);
  EXPECT_EQ(lookup.IED(HexID(1)), (*ieds)[0].GetObject());
  EXPECT_EQ(lookup.IED(HexID(2)), nullptr);
  EXPECT_EQ(lookup.Entry(Value("R0"), "R0"), nullptr);
  ListPtr mixed = Signals(40);
  (*mixed)[0] = Value("text");
  EXPECT_EQ(lookup.Entry(Value(mixed), ""), nullptr);
  EXPECT_EQ(lookup.Entry(Value(mixed), "R1"), (*mixed)[1].GetObject());
}

}  // namespace
}  // namespace project
