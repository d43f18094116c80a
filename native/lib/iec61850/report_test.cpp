// Report control blocks served over loopback: reservation and access rules, data-change, GI and
// integrity reports, buffering while disabled with resynchronisation, overflow and purge,
// segmentation, and the events the server tells. Reports are checked as the client decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/report_format.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"
#include "iec61850/test_util.h"

namespace iec61850 {
namespace {

using mms::DataAccessError;
using mms::Value;
using testing::IedRunner;
using testing::RecordedEvent;
using testing::ReportClient;

constexpr char kDomain[] = "F1CTRL";
constexpr char kUrcb[] = "LLN0$RP$urcbEv01$";
constexpr char kBrcb[] = "LLN0$BR$brcbEv01$";
constexpr char kStVal[] = "F1CTRL/XCBR1.Pos.stVal";

// A bit string from its text form ("10" sets the first bit).
Value Bits(const std::string& text) {
  Value bits = Value::BitString(static_cast<uint32_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) bits.SetBit(static_cast<uint32_t>(i), text[i] == '1');
  return bits;
}

Value Quality(uint32_t bits_le) {
  Value q = Value::BitString(13);
  q.SetBitsLe(bits_le);
  return q;
}

std::vector<uint32_t> Indexes(const Report& report) {
  std::vector<uint32_t> out;
  for (const ReportMember& m : report.members) out.push_back(m.index);
  return out;
}

uint64_t EntryId(const Report& report) {
  uint64_t id = 0;
  for (uint8_t octet : report.entry_id) id = (id << 8) | octet;
  return id;
}

class Reports : public ::testing::Test {
 protected:
  void Start(IedServerOptions options = {}) {
    ied = std::make_unique<IedRunner>(testing::LoadFixture("feeder.cfg"), std::move(options));
  }
  std::unique_ptr<ReportClient> Client() { return std::make_unique<ReportClient>(ied->port()); }
  std::unique_ptr<ReportClient> Client(const mms::client::ClientOptions& options) {
    return std::make_unique<ReportClient>(ied->port(), options);
  }
  // "kind parameter error peer" of the block's events, peer as "a", "b" or "-".
  std::vector<std::string> EventsOf(const std::string& block,
                                    const std::vector<std::pair<std::string, char>>& peers) {
    std::vector<std::string> out;
    for (const RecordedEvent& e : ied->Events()) {
      if (e.block != block) continue;
      char who = '-';
      for (const auto& [peer, name] : peers) {
        if (peer == e.peer) who = name;
      }
      std::string text = std::to_string(static_cast<int>(e.kind));
      if (!e.parameter.empty()) text += " " + e.parameter;
      if (e.error != DataAccessError::kSuccess) {
        text += " error " + std::to_string(static_cast<int>(e.error));
      }
      out.push_back(text + " " + who);
    }
    return out;
  }

  std::unique_ptr<IedRunner> ied;
};

TEST_F(Reports, UnbufferedBlockBelongsToTheClientThatReservesIt) {
  Start();
  auto a = Client();
  auto b = Client();
  const std::string rcb = kUrcb;
  EXPECT_EQ(a->Write(kDomain, rcb + "Resv", Value::Boolean(true)), DataAccessError::kSuccess);
  EXPECT_EQ(b->Write(kDomain, rcb + "Resv", Value::Boolean(true)),
            DataAccessError::kTemporarilyUnavailable);
  EXPECT_EQ(b->Write(kDomain, rcb + "RptEna", Value::Boolean(true)),
            DataAccessError::kTemporarilyUnavailable);
  EXPECT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  // While enabled, settings stay as they are; some attributes are never written.
  EXPECT_EQ(a->Write(kDomain, rcb + "IntgPd", Value::Unsigned(10, 32)),
            DataAccessError::kTemporarilyUnavailable);
  EXPECT_EQ(a->Write(kDomain, rcb + "ConfRev", Value::Unsigned(9, 32)),
            DataAccessError::kObjectAccessDenied);
  EXPECT_EQ(a->Write(kDomain, "LLN0$RP$urcbEv01",
                     [&] {
                       ModelLock lock(ied->model());
                       return ValueOf(*FindMmsVariable(ied->model(), kDomain, "LLN0$RP$urcbEv01"));
                     }()),
            DataAccessError::kObjectAccessDenied);
  EXPECT_EQ(b->Read(kDomain, rcb + "Owner"), Value::OctetString({127, 0, 0, 1}));
  EXPECT_EQ(b->Read(kDomain, rcb + "Resv"), Value::Boolean(true));
  EXPECT_TRUE(
      ied->server().IsReportEnabled(*ied->model().FindLogicalNode("F1CTRL/LLN0")->reports()[1]));

  const std::string a_peer = a->connection.local_text();
  const std::string b_peer = b->connection.local_text();
  a->connection.Close();
  ASSERT_TRUE(ied->WaitEvent("urcbEv01", ReportEventKind::kUnreserved));
  EXPECT_EQ(b->Write(kDomain, rcb + "Resv", Value::Boolean(true)), DataAccessError::kSuccess);
  EXPECT_EQ(EventsOf("urcbEv01", {{a_peer, 'a'}, {b_peer, 'b'}}),
            (std::vector<std::string>{"1 Resv a", "3 a",                         // reserved by a
                                      "1 Resv error 2 b", "1 RptEna error 2 b",  // b is refused
                                      "1 RptEna a", "4 a",                       // enabled
                                      "1 IntgPd error 2 a", "1 ConfRev error 3 a", "0 Owner b",
                                      "0 Resv b",    // reads of block attributes
                                      "5 a", "2 a",  // a's association ends
                                      "1 Resv b", "3 b"}));
}

// Triggers of one batch make one report; fields as OptFlds asks (an unbuffered block never sends
// BufOvfl or EntryID); TrgOps filters the reasons.
TEST_F(Reports, DataChangesAreReportedWithTheirReasons) {
  Start();
  auto a = Client();
  const std::string rcb = kUrcb;
  ASSERT_EQ(a->Write(kDomain, rcb + "OptFlds", OptionBits(10, 255)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);

  ied->Update({{kStVal, Bits("10")}, {"F1CTRL/XCBR1.Pos.q", Quality(1)}});
  Report r = a->Next();
  EXPECT_EQ(r.rpt_id, "F1CTRL/LLN0$Ev");
  EXPECT_EQ(r.opt_flds, 255 & ~(kOptBufOvfl | kOptEntryId));
  EXPECT_EQ(r.seq_num, 0u);
  EXPECT_EQ(r.data_set, "F1CTRL/LLN0$Events");
  EXPECT_EQ(r.conf_rev, 1u);
  EXPECT_EQ(r.member_count, 6u);
  EXPECT_EQ(r.members, (std::vector<ReportMember>{
                           {0, "F1CTRL/XCBR1$ST$Pos$stVal", Bits("10"), kTrgDchg},
                           {1, "F1CTRL/XCBR1$ST$Pos$q", Quality(1), kTrgQchg},
                       }));

  // dchg and dupd fire; the block takes dchg only, and a member that is a data object reports
  // its whole value.
  ied->Update({{"F1CTRL/MMXU1.TotW.mag.f", Value::Float(9.5f)}});
  r = a->Next();
  EXPECT_EQ(r.seq_num, 1u);
  ASSERT_EQ(Indexes(r), (std::vector<uint32_t>{2}));
  EXPECT_EQ(r.members[0].reference, "F1CTRL/MMXU1$MX$TotW");
  EXPECT_EQ(r.members[0].reason, kTrgDchg);
  EXPECT_EQ(r.members[0].value.element(0), Value::Structure({Value::Float(9.5f)}));

  // Members in other devices and inside arrays carry their own references.
  ied->Update({{"Prot_A/PTOC1.Op.general", Value::Boolean(true)},
               {"F1CTRL/GGIO1.Arr(1).stVal", Value::Boolean(false)}});
  r = a->Next();
  ASSERT_EQ(Indexes(r), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(r.members[0].reference, "Prot_A/PTOC1$ST$Op$general");
  EXPECT_EQ(r.members[1].reference, "F1CTRL/GGIO1$ST$Arr(1)$stVal");

  // An update that only fires dupd is not reported; the same member in two batches is.
  ied->Update({{"F1CTRL/MMXU1.TotW.mag.f", Value::Float(9.5f)}});
  ied->Update({{kStVal, Bits("01")}});
  ied->Update({{kStVal, Bits("10")}});
  r = a->Next();
  EXPECT_EQ(r.seq_num, 3u);
  EXPECT_EQ(r.members[0].value, Bits("01"));
  r = a->Next();
  EXPECT_EQ(r.members[0].value, Bits("10"));
  EXPECT_TRUE(a->Quiet(std::chrono::milliseconds(100)));
  EXPECT_TRUE(a->Malformed().empty());
  EXPECT_EQ(a->Read(kDomain, rcb + "SqNum"), Value::Unsigned(5, 8));

  size_t created = 0;
  for (const RecordedEvent& e : ied->Events()) {
    if (e.kind == ReportEventKind::kReportCreated && e.enabled) ++created;
  }
  EXPECT_EQ(created, 5u);
}

TEST_F(Reports, GeneralInterrogationAndIntegritySendEveryMember) {
  Start();
  auto a = Client();
  const std::string urcb = kUrcb;
  const std::string brcb = kBrcb;
  // Integrity every 100 ms on the unbuffered block.
  ASSERT_EQ(a->Write(kDomain, urcb + "IntgPd", Value::Unsigned(100, 32)),
            DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, urcb + "OptFlds", OptionBits(10, kOptReasonCode | kOptSeqNum)),
            DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, urcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  for (uint32_t seq = 0; seq < 2; ++seq) {
    const Report r = a->Next();
    EXPECT_EQ(r.seq_num, seq);
    EXPECT_EQ(Indexes(r), (std::vector<uint32_t>{0, 1, 2, 3, 4}));  // the unresolved one never
    for (const ReportMember& m : r.members) EXPECT_EQ(m.reason, kTrgIntegrity);
  }
  ASSERT_EQ(a->Write(kDomain, urcb + "RptEna", Value::Boolean(false)), DataAccessError::kSuccess);
  while (!a->Quiet(std::chrono::milliseconds(50))) a->Next();  // drain what was under way

  // GI on the buffered block; a GI written while disabled does nothing.
  EXPECT_EQ(a->Write(kDomain, brcb + "GI", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, brcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  EXPECT_TRUE(a->Quiet(std::chrono::milliseconds(100)));
  ASSERT_EQ(a->Write(kDomain, brcb + "GI", Value::Boolean(true)), DataAccessError::kSuccess);
  const Report gi = a->Next();
  EXPECT_EQ(gi.rpt_id, "Events");
  EXPECT_EQ(Indexes(gi), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  for (const ReportMember& m : gi.members) EXPECT_EQ(m.reason, kTrgGi);
  EXPECT_EQ(gi.members[4].value, Value::Boolean(true));
  EXPECT_EQ(a->Read(kDomain, brcb + "GI"), Value::Boolean(false));
  EXPECT_TRUE(ied->WaitEvent("brcbEv01", ReportEventKind::kGiTriggered));
}

// A buffered block keeps buffering after it was disabled, sends what it buffered on the next
// enabling, resends from after a written EntryID, and forgets everything on PurgeBuf.
TEST_F(Reports, BufferedBlockBuffersWhileDisabledAndResynchronises) {
  Start();
  auto a = Client();
  const std::string rcb = kBrcb;
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(false)), DataAccessError::kSuccess);
  // Three batches: the second and third trigger the member again, so each makes an entry (the
  // last after BufTm).
  for (const char* bits : {"01", "10", "01"}) ied->Update({{kStVal, Bits(bits)}});
  for (int i = 0; i < 100; ++i) {
    size_t created = 0;
    for (const RecordedEvent& e : ied->Events()) {
      if (e.block == "brcbEv01" && e.kind == ReportEventKind::kReportCreated) {
        EXPECT_FALSE(e.enabled);
        ++created;
      }
    }
    if (created == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  std::vector<Report> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(a->Next());
  EXPECT_EQ(sent[0].members[0].value, Bits("01"));
  EXPECT_EQ(sent[1].members[0].value, Bits("10"));
  EXPECT_EQ(sent[2].members[0].value, Bits("01"));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].opt_flds, 255);
    EXPECT_EQ(sent[i].seq_num, i);
    EXPECT_FALSE(sent[i].buffer_overflow);
    EXPECT_EQ(EntryId(sent[i]), i + 1);
    EXPECT_EQ(Indexes(sent[i]), (std::vector<uint32_t>{0}));
    if (i > 0) {
      EXPECT_GE(sent[i].time_of_entry_ms, sent[i - 1].time_of_entry_ms);
    }
  }
  EXPECT_EQ(a->Read(kDomain, rcb + "EntryID"), Value::OctetString({0, 0, 0, 0, 0, 0, 0, 3}));

  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(false)), DataAccessError::kSuccess);
  EXPECT_EQ(a->Write(kDomain, rcb + "EntryID", Value::OctetString(std::vector<uint8_t>(8, 0xFF))),
            DataAccessError::kObjectValueInvalid);
  ASSERT_EQ(a->Write(kDomain, rcb + "EntryID", Value::OctetString({0, 0, 0, 0, 0, 0, 0, 1})),
            DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  EXPECT_EQ(EntryId(a->Next()), 2u);
  EXPECT_EQ(EntryId(a->Next()), 3u);

  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(false)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "PurgeBuf", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "GI", Value::Boolean(true)), DataAccessError::kSuccess);
  EXPECT_EQ(a->Next().members[0].reason, kTrgGi);
  EXPECT_TRUE(ied->WaitEvent("brcbEv01", ReportEventKind::kBufferPurged));
}

TEST_F(Reports, OverflowDropsTheOldestEntriesAndIsFlaggedOnce) {
  IedServerOptions options;
  options.report_buffer_size = 400;
  Start(options);
  auto a = Client();
  const std::string rcb = kBrcb;
  ASSERT_EQ(a->Write(kDomain, rcb + "BufTm", Value::Unsigned(0, 32)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(false)), DataAccessError::kSuccess);
  for (int i = 0; i < 30; ++i) ied->Update({{kStVal, Bits(i % 2 ? "10" : "01")}});
  ASSERT_TRUE(ied->WaitEvent("brcbEv01", ReportEventKind::kBufferOverflow));
  // Let the server thread take the last batch before enabling.
  ied->Call([] {});
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  std::vector<Report> sent;
  // Up to the last entry (30) whatever the machine's pace, then anything that would follow it.
  do {
    sent.push_back(a->Next());
  } while (EntryId(sent.back()) < 30 && sent.size() < 30);
  while (!a->Quiet(std::chrono::milliseconds(100))) sent.push_back(a->Next());
  ASSERT_GE(sent.size(), 5u);
  EXPECT_LT(sent.size(), 30u);
  EXPECT_TRUE(sent.front().buffer_overflow);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_FALSE(sent[i].buffer_overflow);
    EXPECT_EQ(EntryId(sent[i]), EntryId(sent[i - 1]) + 1);
  }
  EXPECT_EQ(EntryId(sent.back()), 30u);
  size_t overflows = 0;
  for (const RecordedEvent& e : ied->Events()) {
    if (e.kind == ReportEventKind::kBufferOverflow) ++overflows;
  }
  EXPECT_EQ(overflows, 1u);
}

// A report larger than the association's PDU size goes in segments of one SeqNum that together
// hold every member once; a small one goes whole.
TEST_F(Reports, LargeReportsAreSegmentedToThePduSize) {
  Start();
  mms::client::ClientOptions options;
  options.initiate.local_detail = 220;
  auto a = Client(options);
  const std::string rcb = kBrcb;
  ASSERT_EQ(a->connection.negotiated().local_detail, 220);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "GI", Value::Boolean(true)), DataAccessError::kSuccess);
  std::vector<Report> segments;
  do {
    segments.push_back(a->Next());
  } while (segments.back().more_segments_follow);
  ASSERT_GE(segments.size(), 2u);
  std::vector<uint32_t> members;
  for (size_t k = 0; k < segments.size(); ++k) {
    EXPECT_EQ(segments[k].opt_flds, 255 | kOptSegmentation);
    EXPECT_EQ(segments[k].seq_num, 0u);
    EXPECT_EQ(segments[k].sub_seq_num, k);
    EXPECT_EQ(EntryId(segments[k]), EntryId(segments[0]));
    for (uint32_t index : Indexes(segments[k])) members.push_back(index);
  }
  EXPECT_EQ(members, (std::vector<uint32_t>{0, 1, 2, 3, 4}));

  ied->Update({{kStVal, Bits("10")}});
  const Report whole = a->Next();
  EXPECT_EQ(whole.opt_flds, 255);
  EXPECT_EQ(whole.seq_num, 1u);
  EXPECT_FALSE(whole.more_segments_follow);
}

// Edition 2: ResvTms reserves a buffered block, also beyond its client's association, for a
// client from the same address; then the reservation runs out.
TEST_F(Reports, ResvTmsKeepsABufferedBlockForItsClientsAddress) {
  Start();
  const std::string rcb = kBrcb;
  auto a = Client();
  EXPECT_EQ(a->Write(kDomain, rcb + "ResvTms", Value::Integer(-1, 16)),
            DataAccessError::kObjectValueInvalid);
  ASSERT_EQ(a->Write(kDomain, rcb + "ResvTms", Value::Integer(1, 16)), DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  a->connection.Close();
  ASSERT_TRUE(ied->WaitEvent("brcbEv01", ReportEventKind::kDisabled));

  mms::client::ClientOptions other_address;
  other_address.local_address = "127.0.0.2";
  auto c = Client(other_address);
  EXPECT_EQ(c->Read(kDomain, rcb + "ResvTms"), Value::Integer(1, 16));
  EXPECT_EQ(c->Read(kDomain, rcb + "Owner"), Value::OctetString({127, 0, 0, 1}));
  EXPECT_EQ(c->Write(kDomain, rcb + "RptEna", Value::Boolean(true)),
            DataAccessError::kTemporarilyUnavailable);
  auto b = Client();
  ASSERT_EQ(b->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ASSERT_EQ(b->Write(kDomain, rcb + "RptEna", Value::Boolean(false)), DataAccessError::kSuccess);
  b->connection.Close();
  // One second after b's association ended, the block is free.
  ASSERT_TRUE(ied->WaitEvent("brcbEv01", ReportEventKind::kUnreserved));
  EXPECT_EQ(c->Read(kDomain, rcb + "ResvTms"), Value::Integer(0, 16));
  EXPECT_EQ(c->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
}

TEST_F(Reports, DataSetChangesRaiseConfRevAndBlocksNeedOne) {
  Start();
  auto a = Client();
  const std::string rcb = kUrcb;
  EXPECT_EQ(a->Write(kDomain, rcb + "DatSet", Value::VisibleString("F1CTRL/LLN0$Nope")),
            DataAccessError::kObjectValueInvalid);
  ASSERT_EQ(a->Write(kDomain, rcb + "DatSet", Value::VisibleString("F1CTRL/LLN0$Old")),
            DataAccessError::kSuccess);
  EXPECT_EQ(a->Read(kDomain, rcb + "ConfRev"), Value::Unsigned(2, 32));
  ASSERT_EQ(a->Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ied->Update({{"F1CTRL/GGIO1.Ind1.stVal", Value::Boolean(false)}});
  const Report r = a->Next();
  EXPECT_EQ(r.member_count, 2u);
  EXPECT_EQ(Indexes(r), (std::vector<uint32_t>{0}));
  EXPECT_EQ(a->Write(kDomain, "LLN0$RP$urcbNone01$RptEna", Value::Boolean(true)),
            DataAccessError::kObjectAttributeInconsistent);
}

TEST_F(Reports, ReleasingEveryBlockDisablesAndUnreserves) {
  Start();
  auto a = Client();
  ASSERT_EQ(a->Write(kDomain, std::string(kBrcb) + "RptEna", Value::Boolean(true)),
            DataAccessError::kSuccess);
  ASSERT_EQ(a->Write(kDomain, std::string(kUrcb) + "Resv", Value::Boolean(true)),
            DataAccessError::kSuccess);
  ied->ClearEvents();
  ied->Call([&] { ied->server().ReleaseAllReports(); });
  EXPECT_EQ(EventsOf("brcbEv01", {}), (std::vector<std::string>{"5 -", "2 -"}));
  EXPECT_EQ(EventsOf("urcbEv01", {}), (std::vector<std::string>{"2 -"}));
  EXPECT_EQ(a->Read(kDomain, std::string(kBrcb) + "RptEna"), Value::Boolean(false));
}

TEST(ReportsEdition1, BufferedBlocksHaveNoReservationAttributes) {
  IedServerOptions options;
  options.edition = Edition::kEdition1;
  IedRunner ied(testing::LoadFixture("feeder.cfg"), options);
  ReportClient a(ied.port());
  const std::string rcb = kBrcb;
  EXPECT_EQ(a.Read(kDomain, rcb + "ResvTms"),
            Value::AccessError(DataAccessError::kObjectNonExistent));
  ASSERT_EQ(a.Write(kDomain, rcb + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
  ied.Update({{kStVal, Bits("10")}});
  EXPECT_EQ(a.Next().members[0].value, Bits("10"));
}

}  // namespace
}  // namespace iec61850
