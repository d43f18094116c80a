#include "runtime/values/value_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace runtime {
namespace {

using namespace std::chrono_literals;

pyjson::ObjectPtr J(std::string_view json) { return pyjson::Decode(json).AsObject(); }
std::shared_ptr<const IedModel> Model(std::string_view json) {
  return std::make_shared<const IedModel>(J(json));
}

// The hub's announcements, in order.
class Announcements {
 public:
  explicit Announcements(Hub& hub)
      : cancel_(hub.Subscribe([this](const std::string& ied, const std::string& ref) {
          std::lock_guard lock(mu_);
          got_.push_back(ied + "/" + ref);
          cv_.notify_all();
        })) {}
  ~Announcements() { cancel_(); }
  // Everything up to and including the marker announcement.
  std::vector<std::string> Until(const std::string& marker) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return !got_.empty() && got_.back() == marker; });
    auto out = got_;
    got_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::function<void()> cancel_;
};

constexpr std::string_view kIed = R"({"id":"i","signals":[
    {"ref":"A","value":1,"quality":"good"},
    {"ref":"B","value":2,"timestamp":null},
    {"ref":"C","value":3,"live_state":"stale"},
    {"ref":"M"}]})";

TEST(ValueTableTest, ReadsAndWrites) {
  Hub hub;
  Announcements seen(hub);
  ValueTable t(Model(kIed), &hub);
  EXPECT_EQ(pyjson::Compact(*t.Get("A")), "1");
  EXPECT_EQ(t.Get("Z"), std::nullopt);
  EXPECT_TRUE(t.Get("M")->IsNull());
  EXPECT_EQ(pyjson::Compact(t.GetLive("C")->live), "\"stale\"");

  t.Set("Z", 5);  // unknown: no change, no announcement
  t.Set("A", 10);
  t.SetTQ("B", 1.5, "invalid");
  t.SetValueTime("C", 30, 2.5);
  t.Set("M", "mark");
  EXPECT_EQ(seen.Until("i/M"), (std::vector<std::string>{"i/A", "i/B", "i/C", "i/M"}));
  EXPECT_EQ(pyjson::Compact(*t.Get("A")), "10");
  EXPECT_EQ(pyjson::Compact(t.View("B")),
            R"({"ref":"B","value":2,"timestamp":1.5,"quality":"invalid"})");
  EXPECT_EQ(pyjson::Compact(t.View("C")),
            R"({"ref":"C","value":30,"live_state":"stale","timestamp":2.5})");
  EXPECT_EQ(t.View("Z"), nullptr);
}

TEST(ValueTableTest, LiveBatchAndStaleMarking) {
  Hub hub;
  Announcements seen(hub);
  ValueTable t(Model(kIed), &hub);
  t.SetLive({{"A", 11}, {"Z", 0}, {"B", 22}});
  EXPECT_EQ(seen.Until("i/B"), (std::vector<std::string>{"i/A", "i/B"}));
  EXPECT_EQ(pyjson::Compact(t.GetLive("A")->live), "\"fresh\"");
  EXPECT_EQ(pyjson::Compact(*t.Get("B")), "22");
  t.MarkStale();
  EXPECT_EQ(seen.Until("i/"), std::vector<std::string>{"i/"});
  EXPECT_EQ(pyjson::Compact(t.GetLive("A")->live), "\"stale\"");
  EXPECT_TRUE(t.GetLive("M")->live.IsNull());  // untouched
  t.MarkStale();                               // nothing fresh: still announced
  EXPECT_EQ(seen.Until("i/"), std::vector<std::string>{"i/"});
  const auto r = t.RecordOf("A");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->live, "stale");
  EXPECT_EQ(t.RecordOf("M")->live, "");
}

TEST(ValueTableTest, SampleWriteStampsFromTheCompanionsAsWritten) {
  Hub hub;
  Announcements seen(hub);
  ValueTable t(Model(kIed), &hub);
  // A's stamps come from B (time) and C (quality) after the values are in; M has neither.
  std::vector<ValueTable::Stamp> stamps = {{0, 1, 2, {}, {}}, {3, -1, -1, {}, {}}};
  t.SetSample({{"B", 20}, {"Z", 0}, {"C", 30}}, stamps);
  EXPECT_EQ(seen.Until("i/M"), (std::vector<std::string>{"i/B", "i/C", "i/A", "i/M"}));
  EXPECT_EQ(pyjson::Compact(stamps[0].timestamp), "20");
  EXPECT_EQ(pyjson::Compact(stamps[0].quality), "30");
  EXPECT_EQ(pyjson::Compact(stamps[1].timestamp), "0");
  EXPECT_EQ(pyjson::Compact(t.View("A")), R"({"ref":"A","value":1,"quality":30,"timestamp":20})");
  EXPECT_EQ(pyjson::Compact(t.View("M")), R"({"ref":"M","value":null,"timestamp":0,"quality":0})");
}

TEST(ValueTableTest, ViewKeepsEntryKeysInPlace) {
  ValueTable t(Model(R"({"id":"i","signals":[{"ref":"A","value":1},
                                            {"ref":"B","value":1,"timestamp":7}]})"),
               nullptr);
  t.SetTQ("A", nullptr, "good");
  EXPECT_EQ(pyjson::Compact(t.View("A")), R"({"ref":"A","value":1,"quality":"good"})");
  t.SetTQ("B", nullptr, "good");
  EXPECT_EQ(pyjson::Compact(t.View("B")),
            R"({"ref":"B","value":1,"timestamp":null,"quality":"good"})");
}

TEST(ValueTableTest, StoreReusesTablesWhileTheSignalListStays) {
  Hub hub;
  Tables tables(&hub);
  const auto first = Model(kIed);
  auto t = tables.ForModel(first);
  t->Set("A", 99);
  EXPECT_EQ(tables.ForModel(first), t);  // the same project object
  // A new object with equal signals keeps the table and its values.
  auto same = tables.ForModel(Model(R"({"id":"i","name":"renamed","signals":[
      {"ref":"A","value":5},{"ref":"B"},{"ref":"C"},{"ref":"M"}]})"));
  EXPECT_EQ(same, t);
  EXPECT_EQ(pyjson::Compact(*same->Get("A")), "99");
  const struct {
    std::string name;
    std::string ied;
  } changes[] = {
      {"writable",
       R"({"id":"i","signals":[{"ref":"A","writable":true,"value":5},{"ref":"B"},{"ref":"C"},{"ref":"M"}]})"},
      {"enum label",
       R"({"id":"i","signals":[{"ref":"A","value":5,"enums":{"x":1}},{"ref":"B"},{"ref":"C"},{"ref":"M"}]})"},
      {"count", R"({"id":"i","signals":[{"ref":"A","value":5}]})"},
  };
  auto previous = tables.ForModel(Model(
      R"({"id":"i","signals":[{"ref":"A","value":5,"enums":{"y":1}},{"ref":"B"},{"ref":"C"},{"ref":"M"}]})"));
  for (const auto& c : changes) {
    auto rebuilt = tables.ForModel(Model(c.ied));
    EXPECT_NE(rebuilt, previous) << c.name;
    EXPECT_EQ(pyjson::Compact(*rebuilt->Get("A")), "5") << c.name;  // from the stored entry
    previous = rebuilt;
  }
  Announcements seen(hub);
  tables.Reset("i");
  EXPECT_EQ(seen.Until("i/"), std::vector<std::string>{"i/"});
  EXPECT_NE(tables.ForModel(Model(R"({"id":"i","signals":[{"ref":"A","value":5}]})")), previous);
}

}  // namespace
}  // namespace runtime
