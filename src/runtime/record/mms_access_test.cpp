/*
 * Checks the client access view with a clock set by hand and reports written as JSON text. The
 * fixture turns each published event into one line of text, its name followed by its compact
 * payload, so that content and order can be compared directly. The tests follow the own marks, the
 * sorting of clients and reads, the adding up of reports, and the removal of clients and whole
 * IEDs.
 */
#include "runtime/record/mms_access.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

pyjson::ObjectPtr J(std::string_view json) { return pyjson::Decode(json).AsObject(); }

class MmsAccessTest : public ::testing::Test {
 protected:
  // Declared before view_, whose clock function reads it; a test lets time pass by changing it.
  double now_ = 100;
  std::vector<std::string> published_;
  MmsAccess view_{[this] { return now_; },
                  [this](std::string_view name, const pyjson::ObjectPtr& payload) {
                    published_.push_back(std::string(name) + " " + pyjson::Compact(payload));
                  }};

  // The rows of one IED as the whole view gives them.
  std::string Rows(const std::string& ied) {
    const pyjson::ObjectPtr view = view_.View();
    const pyjson::Value* rows = view->Find(ied);
    // Tells an IED the view does not know from one it knows without clients, which gives "[]".
    return rows ? pyjson::Compact(*rows) : "absent";
  }
};

TEST_F(MmsAccessTest, OwnMarksLastTwentySecondsAndOneControl) {
  const auto applied = J(R"({"event":"control_applied","ref":"L/C.Pos","peer":"127.0.0.1:50000"})");
  // One object serves all the calls, so only the mark and the clock decide the result.
  const struct {
    double after;
    bool external;
  } cases[] = {{19, false}, {21, true}};
  for (const auto& c : cases) {
    view_.Reset();
    view_.MarkOwn("i", "L/C.Pos");
    // The clock is not set back between the cases: marks made at 100 and 119 expire at 120 and
    // 139, and the controls come at 119 and 140.
    now_ += c.after;
    EXPECT_EQ(view_.Control("i", *applied), c.external) << c.after;
    // The mark is used up either way: the next control is external.
    EXPECT_TRUE(view_.Control("i", *applied)) << c.after;
  }
  // Without a peer a control is never external.
  EXPECT_FALSE(view_.Control("i", *J(R"({"ref":"L/C.Pos"})")));
}

TEST_F(MmsAccessTest, OwnClientSortsAfterOutsideClients) {
  view_.MarkOwn("i", "L/C.Pos");
  // The control enters the peer as an own client before any report names it; the report below
  // finds that entry and keeps the flag.
  EXPECT_FALSE(view_.Control("i", *J(R"({"ref":"L/C.Pos","peer":"127.0.0.1:50000"})")));
  view_.Update("i", *J(R"({"clients":[
      {"peer":"127.0.0.1:50000","total_reads":99},
      {"peer":"10.0.0.9:4000","total_reads":1},
      {"peer":"10.0.0.1:4000","total_reads":1},
      {"peer":"10.0.0.5:4000","total_reads":7}]})"));
  const auto rows = view_.View()->Find("i")->AsList();
  std::vector<std::string> peers;
  for (const auto& r : *rows) peers.push_back(r.AsObject()->Find("peer")->AsString());
  // The total of 7 leads, the two clients with total 1 follow by peer text, and the own client is
  // last in spite of its 99.
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.5:4000", "10.0.0.1:4000", "10.0.0.9:4000",
                                             "127.0.0.1:50000"}));
  EXPECT_TRUE(rows->back().AsObject()->Find("own")->AsBool());
}

TEST_F(MmsAccessTest, RowOfOneClient) {
  now_ = 10;
  // "B" has a value that is no number, and "rcbs" mixes texts with a number, which the sorting
  // must cope with.
  view_.Update("i", *J(R"({"event":"mms_access","clients":[{"peer":"127.0.0.1:102","connected":true,
      "reads":{"A":3,"B":"x"},"writes":{"W":2},"total_reads":3,"rcbs":["b","a",1]}]})"));
  now_ = 12.5;
  // Counts add up over the two reports: A is 3 + 1 = 4, and the writes are 2 + 1 + 4 = 7. This
  // report has neither "total_reads" nor "rcbs", so the total stays 3 and the list becomes empty.
  view_.Update(
      "i", *J(R"({"clients":[{"peer":"127.0.0.1:102","reads":{"A":1},"writes":{"W":1,"V":4}}]})"));
  // 2.5 s connected shows as 2, because halves round to the even number.
  EXPECT_EQ(
      published_.back(),
      R"(mms_access {"ied_id":"i","clients":[{"peer":"127.0.0.1:102","ip":"127.0.0.1","own":false,)"
      R"("this_pc":true,"reading":true,"reads":[{"node":"A","count":4},{"node":"B","count":0}],)"
      R"("more_nodes":0,"total_reads":3,"writes":7,"rcbs":[],"connected_s":2}]})");
  now_ = 13.5;  // 3.5 s: rounds to 4; last read 1 s ago
  view_.Update("i", *J(R"({"clients":[{"peer":"127.0.0.1:102","rcbs":["LLN0.b","LLN0.a"]}]})"));
  const auto row = view_.View()->Find("i")->AsList()->at(0).AsObject();
  EXPECT_EQ(row->Find("connected_s")->AsInt(), 4);
  EXPECT_EQ(pyjson::Compact(*row->Find("rcbs")), R"(["LLN0.a","LLN0.b"])");
  now_ = 17.6;  // more than 5 s after the last read
  // The last read was at 12.5, as the report at 13.5 had no reads: 17.6 - 12.5 = 5.1 s.
  EXPECT_FALSE(view_.View()->Find("i")->AsList()->at(0).AsObject()->Find("reading")->AsBool());
}

TEST_F(MmsAccessTest, TopTwelveReadsAndAddresses) {
  std::string reads;
  for (int i = 0; i < 15; i++) {
    // Gives 15 nodes "Ra" to "Ro": the first two with count 50, the others with their index, 2 to
    // 14.
    reads += (i ? "," : "") + std::string("\"R") + static_cast<char>('a' + i) +
             "\":" + std::to_string(i < 2 ? 50 : i);
  }
  view_.Update("i", *J(R"({"clients":[{"peer":"nocolon","reads":{)" + reads + R"(}},
                                      {"peer":"10.0.0.1:102"}]})"));
  const auto rows = view_.View()->Find("i")->AsList();
  // Equal total reads: by peer.
  EXPECT_EQ(rows->at(0).AsObject()->Find("ip")->AsString(), "10.0.0.1");
  const auto first = rows->at(1).AsObject();
  EXPECT_EQ(first->Find("ip")->AsString(), "nocolon");
  EXPECT_FALSE(first->Find("this_pc")->AsBool());
  // 15 nodes less the 12 listed; left out are Rc, Rd and Re with the counts 2, 3 and 4.
  EXPECT_EQ(first->Find("more_nodes")->AsInt(), 3);
  const auto top = first->Find("reads")->AsList();
  ASSERT_EQ(top->size(), 12u);
  EXPECT_EQ(top->at(0).AsObject()->Find("node")->AsString(), "Ra");  // equal counts: text order
  EXPECT_EQ(top->at(1).AsObject()->Find("node")->AsString(), "Rb");
  // The highest count after the two of 50 is 14, that of the last node.
  EXPECT_EQ(top->at(2).AsObject()->Find("node")->AsString(), "Ro");
}

TEST_F(MmsAccessTest, DisconnectsAndWholeView) {
  // The text "x" is no object and the last entry has an empty peer; both are skipped, which leaves
  // two clients.
  view_.Update("b",
               *J(R"({"clients":[{"peer":"1.1.1.1:1"},{"peer":"2.2.2.2:2"},"x",{"peer":""}]})"));
  view_.Update("a", *J(R"({"clients":[]})"));
  now_ += 10;
  // The number 0 counts as a disconnect just as false does.
  view_.Update("b", *J(R"({"clients":[{"peer":"1.1.1.1:1","connected":0}]})"));
  EXPECT_EQ(Rows("a"), "[]");
  const auto b = view_.View()->Find("b")->AsList();
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(b->at(0).AsObject()->Find("peer")->AsString(), "2.2.2.2:2");
  // The ids come in ascending order although "b" was reported first.
  EXPECT_EQ(view_.View()->Keys(), (std::vector<std::string>{"a", "b"}));
  // A disconnected peer that comes back starts afresh (and sorts first by its peer text).
  view_.Update("b", *J(R"({"clients":[{"peer":"1.1.1.1:1"}]})"));
  EXPECT_EQ(view_.View()->Find("b")->AsList()->at(0).AsObject()->Find("connected_s")->AsInt(), 0);

  // Drops the events of the updates above, so that only those of Forget are compared.
  published_.clear();
  // Given in descending order to show that the events follow the caller's order and not that of
  // the map.
  view_.Forget({"b", "a"});
  EXPECT_EQ(published_, (std::vector<std::string>{R"(mms_access {"ied_id":"b","clients":[]})",
                                                  R"(mms_access {"ied_id":"a","clients":[]})"}));
  EXPECT_EQ(view_.View()->Len(), 0u);
}

}  // namespace
}  // namespace runtime
