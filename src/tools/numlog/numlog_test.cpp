#include "tools/numlog/numlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tools::numlog {
namespace {

using pyjson::NewObject;
using pyjson::Value;

ObjectPtr Entry(const char* msg) {
  ObjectPtr e = NewObject();
  e->Set("msg", msg);
  return e;
}

// The seq numbers of an After answer, then "last" and "dropped".
std::string Show(const ObjectPtr& after) {
  std::string out;
  for (const Value& e : *after->Find("entries")->AsList()) {
    out += std::to_string(e.AsObject()->Find("seq")->AsInt()) + " ";
  }
  return out + "last=" + std::to_string(after->Find("last")->AsInt()) +
         " dropped=" + std::to_string(after->Find("dropped")->AsInt());
}

TEST(Log, StampsInPlaceAndKeepsOrder) {
  Log log(10);
  ObjectPtr e = NewObject();
  e->Set("at", "old").Set("msg", "x").Set("seq", 99);
  const double before = Now();
  ObjectPtr got = log.Add(e);
  EXPECT_EQ(got->Keys(), (std::vector<std::string>{"at", "msg", "seq"}));
  EXPECT_EQ(got->Find("seq")->AsInt(), 1);
  EXPECT_GE(got->Find("at")->AsFloat(), before);
  EXPECT_LE(got->Find("at")->AsFloat(), Now());
  // The producer's copy is its own; the log's entry is not changed through it.
  got->Set("msg", "changed");
  ObjectPtr after = log.After(0, 10);
  ObjectPtr kept = after->Find("entries")->AsList()->at(0).AsObject();
  EXPECT_EQ(kept->Find("msg")->AsString(), "x");
  kept->Set("msg", "changed too");
  EXPECT_EQ(log.After(0, 10)->Find("entries")->AsList()->at(0).AsObject()->Find("msg")->AsString(),
            "x");
}

TEST(Log, CapacityAndAfter) {
  Log log(3);
  for (int i = 0; i < 5; ++i) log.Add(Entry("e"));
  EXPECT_EQ(Show(log.After(0, 10)), "3 4 5 last=5 dropped=0");
  EXPECT_EQ(Show(log.After(0, 2)), "4 5 last=5 dropped=1");
  EXPECT_EQ(Show(log.After(5, 10)), "last=5 dropped=0");
  EXPECT_EQ(Show(log.After(3, 0)), "last=5 dropped=2");
  EXPECT_EQ(log.Sequence(), 5);

  Log none(0);
  none.Add(Entry("gone"));
  EXPECT_EQ(Show(none.After(0, 10)), "last=1 dropped=0");
}

TEST(Log, UpdateClearAndHook) {
  Log log(2);
  int calls = 0;
  log.Watch([&] {
    ++calls;
    log.Sequence();  // the hook may read the log: its lock is free by now
  });
  log.Add(Entry("a"));
  log.Add(Entry("b"));
  log.Add(Entry("c"));  // entry 1 leaves the log
  EXPECT_EQ(calls, 3);
  ObjectPtr fields = NewObject();
  fields->Set("msg", "B").Set("extra", true);
  log.Update(2, *fields);
  log.Update(1, *fields);  // no longer kept: nothing changes, the hook still runs
  EXPECT_EQ(calls, 5);
  ObjectPtr e2 = log.After(1, 1)->Find("entries")->AsList()->at(0).AsObject();
  EXPECT_EQ(e2->Find("seq")->AsInt(), 3);
  e2 = log.After(0, 10)->Find("entries")->AsList()->at(0).AsObject();
  EXPECT_EQ(e2->Keys(), (std::vector<std::string>{"msg", "seq", "at", "extra"}));
  EXPECT_EQ(e2->Find("msg")->AsString(), "B");

  log.Clear();
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(Show(log.After(0, 10)), "last=3 dropped=0");
  EXPECT_EQ(log.Add(Entry("d"))->Find("seq")->AsInt(), 4);

  log.Watch(nullptr);
  log.Add(Entry("e"));
  log.Clear();
  EXPECT_EQ(calls, 7);
}

TEST(Log, ConcurrentWritersAndReaders) {
  Log log(100000);
  std::atomic<int> hooks{0};
  log.Watch([&] { hooks.fetch_add(1); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ObjectPtr got = log.Add(Entry("x"));
        log.After(got->Find("seq")->AsInt() - 1, 5);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(log.Sequence(), 2000);
  EXPECT_EQ(hooks.load(), 2000);
  ObjectPtr all = log.After(0, 5000);
  int64_t want = 1;
  for (const Value& e : *all->Find("entries")->AsList()) {
    EXPECT_EQ(e.AsObject()->Find("seq")->AsInt(), want++);
  }
}

// Entries of peers' making are held to the log's byte budget as well as its length: the oldest
// go first, the texts of what is kept (and so of any page) stay within the budget, an update that
// grows an entry counts, and one entry larger than the whole budget still stays as the newest.
TEST(Log, ByteBudgetDropsTheOldest) {
  Log log(1000, 10000);
  const std::string text(900, 'x');
  for (int i = 0; i < 100; ++i) log.Add(Entry(text.c_str()));
  EXPECT_LE(log.Bytes(), 10000u);
  EXPECT_GE(log.Bytes(), 9000u);
  const ObjectPtr page = log.After(0, 1000);
  EXPECT_LE(pyjson::Compact(Value(page)).size(), 10100u);
  EXPECT_EQ(log.Size(), page->Find("entries")->AsList()->size());
  EXPECT_EQ(page->Find("entries")->AsList()->back().AsObject()->Find("seq")->AsInt(), 100);
  EXPECT_EQ(page->Find("entries")->AsList()->front().AsObject()->Find("seq")->AsInt(),
            101 - static_cast<int64_t>(log.Size()));

  ObjectPtr grown = NewObject();
  grown->Set("msg", std::string(5000, 'y'));
  log.Update(100, *grown);
  EXPECT_LE(log.Bytes(), 10000u);
  EXPECT_LE(log.Size(), 6u);

  log.Add(Entry(std::string(20000, 'z').c_str()));
  EXPECT_EQ(log.Size(), 1u);
  EXPECT_EQ(Show(log.After(0, 10)), "101 last=101 dropped=0");
  log.Clear();
  EXPECT_EQ(log.Bytes(), 0u);
}

}  // namespace
}  // namespace tools::numlog
