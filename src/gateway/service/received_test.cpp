#include "gateway/service/received.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peak.h"
#include "gateway/master.h"
#include "gateway/service/test_values.h"

namespace gateway::service {
namespace {

using pyjson::Decode;

std::string C(const pyjson::Object& o) { return o.MarshalJSON(); }

TEST(ReceivedTableTest, SnapshotsStayAsTakenWhileMergesPublishNewTables) {
  ReceivedTable received;
  EXPECT_EQ(C(*received.Take().table), "{}");
  EXPECT_EQ(received.Take().device, nullptr);
  received.Merge(*Decode(R"([{"group":"float","address":1,"value":1}])").AsList());
  const ReceivedTable::Snapshot first = received.Take();
  const std::string first_text = C(*first.table);
  // A malformed element stops its batch; the element before it is merged all the same.
  received.Merge(*Decode(R"([{"group":"float","address":1,"value":2},3,
                             {"group":"float","address":9,"value":9}])")
                      .AsList());
  EXPECT_EQ(C(*first.table), first_text);
  const ReceivedTable::Snapshot second = received.Take();
  EXPECT_EQ(second.table->Keys(), (std::vector<std::string>{"float:1"}));
  EXPECT_EQ(pyjson::Compact(*second.table->Find("float:1")->AsObject()->Find("value")), "2");
}

TEST(ReceivedTableTest, AnotherDeviceStartsAnEmptyTable) {
  ReceivedTable received;
  const auto device = Decode(R"(["iec104","10.0.0.1",2404])").AsList();
  EXPECT_TRUE(received.ForDevice(device));
  received.Merge(*Decode(R"([{"group":"float","address":1,"value":1}])").AsList());
  EXPECT_FALSE(received.ForDevice(Decode(R"(["iec104","10.0.0.1",2404])").AsList()));
  EXPECT_EQ(received.Take().table->Len(), 1u);
  EXPECT_TRUE(received.ForDevice(Decode(R"(["iec104","10.0.0.1",2405])").AsList()));
  const ReceivedTable::Snapshot now = received.Take();
  EXPECT_EQ(now.table->Len(), 0u);
  EXPECT_EQ(pyjson::Compact(pyjson::Value(now.device)), R"(["iec104","10.0.0.1",2405])");
}

using testing::FloatRows;

std::string ValueAt(const ReceivedTable& received, const std::string& key) {
  const pyjson::Value* row = received.Take().table->Find(key);
  return row ? pyjson::Compact(*row->AsObject()->Find("value")) : "<none>";
}

// An outstation that names more addresses than the table holds and then keeps updating: the
// first 65,536 keep their rows, a batch goes into the table itself while nobody reads it, and a
// reader that holds the table costs one copy for all the batches merged meanwhile.
TEST(ReceivedTableTest, BatchesMergeInPlaceAndAHeldTableIsCopiedOnce) {
  ReceivedTable received;
  for (int64_t first = 0; first < 70000; first += 1000) {
    received.Merge(FloatRows(first, 1000, 1.0));
  }
  EXPECT_EQ(received.Take().table->Len(), gateway::kMaxReceivedRows);
  EXPECT_EQ(ValueAt(received, "float:65535"), "1.0");
  EXPECT_EQ(ValueAt(received, "float:65536"), "<none>");  // first come, first kept
  EXPECT_EQ(received.Copies(), 0u);

  const pyjson::Object* table = received.Take().table.get();
  for (int i = 0; i < 200; ++i) received.Merge(FloatRows(i * 100, 100, 2.0));
  EXPECT_EQ(received.Take().table.get(), table) << "a batch was merged into a copy";
  EXPECT_EQ(received.Copies(), 0u);
  EXPECT_EQ(ValueAt(received, "float:19999"), "2.0");

  {
    const ReceivedTable::Snapshot held = received.Take();
    for (int i = 0; i < 200; ++i) received.Merge(FloatRows(i * 100, 100, 3.0));
    EXPECT_EQ(pyjson::Compact(*held.table->Find("float:5")->AsObject()->Find("value")), "2.0");
    EXPECT_EQ(ValueAt(received, "float:5"), "3.0");
    EXPECT_EQ(received.Copies(), 1u);
  }
  const pyjson::Object* copy = received.Take().table.get();
  received.Merge(FloatRows(0, 100, 4.0));
  EXPECT_EQ(received.Take().table.get(), copy);
  EXPECT_EQ(received.Copies(), 1u);
  EXPECT_EQ(received.Take().table->Len(), gateway::kMaxReceivedRows);
}

// A fast writer that keeps adding and updating rows beside three readers that walk whole
// tables: each reader's table stays as it took it (its length and values never move under it),
// however the merges interleave.
TEST(ReceivedTableTest, ReadersBesideAFastWriterKeepTheTablesTheyTook) {
  ReceivedTable received;
  std::atomic<bool> done{false};
  std::atomic<int> moved{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const ReceivedTable::Snapshot s = received.Take();
        const size_t len = s.table->Len();
        std::string first;
        for (int pass = 0; pass < 2; ++pass) {
          std::string all;
          for (const auto& e : s.table->entries()) {
            all += pyjson::Compact(*e.value.AsObject()->Find("value"));
          }
          if (pass == 0) first = all;
          if (all != first || s.table->Len() != len) ++moved;
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < 600 || reads.load() < 30; ++i) {
    received.Merge(FloatRows((i * 20) % 3000, 20, static_cast<double>(i)));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(received.Take().table->Len(), 3000u);
  EXPECT_LE(received.Copies(), static_cast<uint64_t>(reads.load()));
}

// A full table, updated by 400 batches and read as a page of display rows after every 20th:
// the work grows the process by little, whatever the number of batches.
TEST(ReceivedTableTest, AFullTableUpdatedAndReadStaysSmall) {
  ReceivedTable received;
  for (int64_t first = 0; first < 70000; first += 5000) received.Merge(FloatRows(first, 5000, 1.0));
  constexpr long kBoundMiB = 300;
  size_t page_bytes = 0;
  const base::testing::Outcome o = base::testing::InChild([&] {
    for (int i = 0; i < 400; ++i) {
      received.Merge(FloatRows((i * 331) % 65000, 60, static_cast<double>(i)));
      if (i % 20 != 0) continue;
      const ReceivedTable::Snapshot s = received.Take();
      const pyjson::ListPtr rows = gateway::Rows(*s.table, "iec104", {}, nullptr, true, 0, 5000);
      if (rows->size() != 5000) return 'n';
      page_bytes = std::max(page_bytes, pyjson::Compact(pyjson::Value(rows)).size());
    }
    return page_bytes < (size_t{20} << 20) ? 'a' : 'b';
  });
  EXPECT_EQ(o.how, 'a');
  EXPECT_GE(o.grown_mib, 0);
  EXPECT_LT(o.grown_mib, kBoundMiB);
  std::printf("400 batches into a full table, 20 pages read: peak grew by %ld MiB\n", o.grown_mib);
}

}  // namespace
}  // namespace gateway::service
