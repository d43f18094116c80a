#include "tavrin_ied/access_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tavrin_ied/test_util.h"

namespace tavrin_ied {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class AccessStatsTest : public ::testing::Test {
 protected:
  // The clients list of the one event a flush sends, or null when it sends none.
  json FlushClients() {
    sink_.Clear();
    stats_.Flush();
    const auto events = sink_.Events("mms_access");
    if (events.empty()) return nullptr;
    EXPECT_EQ(events.size(), 1u);
    return events[0].at("clients");
  }

  test::RecordingSink sink_;
  AccessStats stats_{sink_.sink()};
};

TEST_F(AccessStatsTest, ShortConnectionIsReportedOnceThenForgotten) {
  stats_.NoteConnection("127.0.0.1:50123", true);
  stats_.NoteConnection("127.0.0.1:50123", false);
  EXPECT_EQ(FlushClients(), json::parse(R"([{"connected":false,"peer":"127.0.0.1:50123",
      "rcbs":[],"reads":{},"total_reads":0,"writes":{}}])"));
  EXPECT_TRUE(FlushClients().is_null());
}

TEST_F(AccessStatsTest, ReadsAreCountedPerLogicalNodeWithABound) {
  const std::string peer = "10.0.0.1:1000";
  stats_.NoteConnection(peer, true);
  stats_.NoteRead("IED1LD0", "MMXU1$MX$TotW$mag$f", peer);
  stats_.NoteRead("IED1LD0", "MMXU1$MX$TotVAr", peer);
  stats_.NoteRead("IED1LD0", "LLN0", peer);
  for (int k = 0; k < 70; ++k) stats_.NoteRead("LD", "GGIO" + std::to_string(k) + "$ST", peer);
  json clients = FlushClients();
  ASSERT_EQ(clients.size(), 1u);
  const json& reads = clients[0].at("reads");
  EXPECT_EQ(reads.at("IED1LD0/MMXU1"), 2);
  EXPECT_EQ(reads.at("IED1LD0/LLN0"), 1);
  EXPECT_EQ(reads.size(), 65u);       // 64 keys and "(other)"
  EXPECT_EQ(reads.at("(other)"), 8);  // 2 + 62 logical nodes got keys, 8 did not
  EXPECT_EQ(clients[0].at("total_reads"), 73);
  // The interval's counts start again; the total goes on, and a known key keeps counting.
  stats_.NoteRead("IED1LD0", "MMXU1$MX", peer);
  clients = FlushClients();
  EXPECT_EQ(clients[0].at("reads"), json({{"IED1LD0/MMXU1", 1}}));
  EXPECT_EQ(clients[0].at("total_reads"), 74);
  EXPECT_TRUE(FlushClients().is_null()) << "nothing changed";
}

TEST_F(AccessStatsTest, ReportBlocksWritesAndPeerLimit) {
  const std::string peer = "10.0.0.1:1000";
  stats_.NoteReportBlock(peer, "LLN0.brcbA01", 4);
  stats_.NoteReportBlock(peer, "LLN0.urcbA01", 4);
  stats_.NoteReportBlock(peer, "LLN0.urcbB01", 4);
  stats_.NoteReportBlock(peer, "LLN0.urcbA01", 5);
  stats_.NoteReportBlock(peer, "LLN0.urcbB01", 2);
  stats_.NoteReportBlock(peer, "LLN0.brcbA01", 9);  // ignored
  stats_.NoteConnection(peer, true);
  for (int k = 0; k < 66; ++k) stats_.NoteWrite(peer, "LD/CSWI" + std::to_string(k) + ".Pos");
  stats_.NoteWrite(peer, "LD/CSWI0.Pos");
  json clients = FlushClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].at("rcbs"), json::array({"LLN0.brcbA01"}));
  EXPECT_EQ(clients[0].at("writes").size(), 64u);
  EXPECT_EQ(clients[0].at("writes").at("LD/CSWI0.Pos"), 2);

  // 32 peers fill the table; the 33rd is never counted.
  for (int k = 1; k < 32; ++k) stats_.NoteConnection("10.0.0.2:" + std::to_string(k), true);
  stats_.NoteConnection("10.0.0.3:1", true);
  stats_.NoteRead("LD", "LLN0", "10.0.0.3:1");
  clients = FlushClients();
  EXPECT_EQ(clients.size(), 32u);
  for (const json& c : clients) EXPECT_NE(c.at("peer"), "10.0.0.3:1");
  // A disconnect forgets the peer's blocks.
  stats_.NoteConnection(peer, false);
  clients = FlushClients();
  for (const json& c : clients) {
    if (c.at("peer") == peer) {
      EXPECT_EQ(c.at("rcbs"), json::array());
    }
  }
}

TEST_F(AccessStatsTest, ThreadFlushesWithinASecondAndOnStop) {
  stats_.Start();
  stats_.Start();  // a second start does nothing
  stats_.NoteConnection("10.0.0.1:1", true);
  EXPECT_TRUE(sink_.WaitForEvent("mms_access", milliseconds(3000)));
  sink_.Clear();
  stats_.NoteRead("LD", "LLN0", "10.0.0.1:1");
  stats_.Stop();  // the last flush goes out on the way
  EXPECT_EQ(sink_.Events("mms_access").size(), 1u);
  // The table is empty afterwards.
  sink_.Clear();
  stats_.Flush();
  EXPECT_TRUE(sink_.frames().empty());
}

}  // namespace
}  // namespace tavrin_ied
