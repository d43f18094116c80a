// Report decoding by OptFlds, and the report-block client against a served model: reading
// blocks, writing single elements, and report handlers per block and RptID.
#include "iec61850/client/reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iec61850/client/connection.h"
#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/report_format.h"
#include "iec61850/server_test_util.h"
#include "iec61850/types.h"

namespace iec61850::client {
namespace {

using namespace std::chrono_literals;
using mms::Value;
using mms::client::ClientError;
using mms::client::ErrorCode;

Value Bits(const std::string& text) {
  Value bits = Value::BitString(static_cast<uint32_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) bits.SetBit(static_cast<uint32_t>(i), text[i] == '1');
  return bits;
}

mms::InformationReport Rpt(std::vector<Value> results) {
  mms::InformationReport report;
  report.access = mms::VariableAccess::List(mms::ObjectName::Vmd("RPT"));
  report.results = std::move(results);
  return report;
}

// What the server's encoder writes, read back field by field.
TEST(DecodeReport, ReadsEveryOptionalField) {
  Report sent;
  sent.rpt_id = "Ev";
  sent.opt_flds = 0x1FF;
  sent.seq_num = 7;
  sent.time_of_entry_ms = 1709294400250;
  sent.data_set = "P1CTRL/LLN0$Events";
  sent.buffer_overflow = true;
  sent.entry_id = {0, 0, 0, 0, 0, 0, 0, 9};
  sent.conf_rev = 3;
  sent.sub_seq_num = 1;
  sent.more_segments_follow = true;
  sent.member_count = 4;
  sent.members = {ReportMember{1, "P1CTRL/GGIO1$ST$SPCSO1$stVal", Value::Boolean(true), 1},
                  ReportMember{3, "P1CTRL/MMXU1$MX$TotW", Value::Float(2.5f), 16 | 2}};
  const ClientReport r = DecodeReport(EncodeReport(sent));
  EXPECT_EQ(r.rpt_id, "Ev");
  EXPECT_EQ(r.opt_flds, 0x1FFu);
  EXPECT_EQ(r.seq_num, 7u);
  EXPECT_EQ(r.time_of_entry_ms, 1709294400250u);
  EXPECT_EQ(r.data_set, "P1CTRL/LLN0$Events");
  EXPECT_EQ(r.buffer_overflow, true);
  EXPECT_EQ(r.entry_id, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(r.conf_rev, 3u);
  EXPECT_EQ(r.sub_seq_num, 1u);
  EXPECT_EQ(r.more_segments_follow, true);
  ASSERT_EQ(r.values.size(), 4u);
  EXPECT_FALSE(r.values[0]);
  EXPECT_EQ(r.values[1], Value::Boolean(true));
  EXPECT_EQ(r.values[3], Value::Float(2.5f));
  EXPECT_EQ(r.reasons, (std::vector<uint32_t>{0, 1, 0, 18}));
  EXPECT_EQ(r.data_references[3], "P1CTRL/MMXU1$MX$TotW");
}

TEST(DecodeReport, ToleratesWhatDevicesVaryAndRefusesWhatIsMissing) {
  // No optional fields: members without reason codes are "unknown".
  ClientReport plain = DecodeReport(Rpt({Value::VisibleString("id"), Bits("0000000000"),
                                         Bits("101"), Value::Integer(1), Value::Integer(2)}));
  EXPECT_EQ(plain.reasons, (std::vector<uint32_t>{kReasonUnknown, 0, kReasonUnknown}));
  EXPECT_FALSE(plain.has_timestamp());
  // Edition 1 reason codes of 6 bits, an 8-bit OptFlds, an application trigger, an access
  // error as a member value.
  ClientReport lenient =
      DecodeReport(Rpt({Value::VisibleString("id"), Bits("00010000"), Bits("11"),
                        Value::AccessError(mms::DataAccessError::kObjectInvalidated),
                        Value::Integer(2), Bits("010000"), Bits("0000001")}));
  EXPECT_EQ(lenient.reasons, (std::vector<uint32_t>{kReasonDataChange, kReasonApplicationTrigger}));
  EXPECT_TRUE(lenient.values[0]->Is(mms::Type::kDataAccessError));

  const std::vector<std::vector<Value>> broken = {
      {},                                                           // no RptID
      {Value::VisibleString("id"), Bits("0100000000")},             // no SeqNum
      {Value::VisibleString("id"), Bits("0000000000"), Bits("1")},  // no value
      {Value::VisibleString("id"), Bits("0000000000"), Bits("1"), Value::Integer(1),
       Value::Integer(2)},  // one too many
      {Value::VisibleString("id"), Bits("0100000000"), Value::Boolean(true), Bits("")},
  };
  for (const auto& results : broken) {
    EXPECT_THROW(DecodeReport(Rpt(results)), ReportDecodeError);
  }
  mms::InformationReport not_rpt = Rpt({});
  not_rpt.access = mms::VariableAccess::Variables({mms::ObjectName::Vmd("LastApplError")});
  EXPECT_FALSE(IsReport(not_rpt));
  EXPECT_THROW(DecodeReport(not_rpt), ReportDecodeError);
}

TEST(RcbReference, BufferedIsDecidedFromTheReference) {
  EXPECT_TRUE(IsBufferedReference("LD/LLN0.BR.brcb01"));
  EXPECT_TRUE(IsBufferedReference("LD/LLN0$BR$brcb01"));
  EXPECT_FALSE(IsBufferedReference("LD/LLN0.RP.brcb01"));
  EXPECT_FALSE(IsBufferedReference("LD/LLN0"));
}

// Collects the reports delivered to one handler.
class Collected {
 public:
  IedConnection::ReportHandler Handler() {
    return [this](const ClientReport& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
      cv_.notify_all();
    };
  }
  std::optional<ClientReport> Next(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !reports_.empty(); })) return std::nullopt;
    ClientReport r = std::move(reports_.front());
    reports_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClientReport> reports_;
};

class ReportBlocks : public ::testing::Test, public testing::ServedModel {};

TEST_F(ReportBlocks, ValuesOfBothKindsOfBlock) {
  const RcbValues urcb = client.GetRcbValues("P1CTRL/LLN0.RP.urcbEv01");
  EXPECT_FALSE(urcb.buffered());
  EXPECT_EQ(urcb.rpt_id(), "Ev");
  EXPECT_EQ(urcb.rpt_ena(), false);
  EXPECT_EQ(urcb.resv(), false);
  EXPECT_EQ(urcb.dat_set(), "P1CTRL/LLN0$Events");
  EXPECT_EQ(urcb.conf_rev(), 1u);
  EXPECT_EQ(urcb.trg_ops(), uint32_t{kTrgDchg | kTrgGi});
  ASSERT_TRUE(urcb.owner());
  EXPECT_TRUE(std::all_of(urcb.owner()->begin(), urcb.owner()->end(),
                          [](uint8_t octet) { return octet == 0; }));
  EXPECT_FALSE(urcb.resv_tms());

  const RcbValues brcb = client.GetRcbValues("P1CTRL/LLN0.BR.brcbEv01");
  EXPECT_TRUE(brcb.buffered());
  EXPECT_EQ(brcb.rpt_id(), "BrEv");
  EXPECT_EQ(brcb.resv_tms(), 0);
  EXPECT_FALSE(brcb.resv());
  EXPECT_EQ(brcb.entry_id(), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(brcb.Get(RcbElement::kTimeOfEntry));

  try {
    client.GetRcbValues("P1CTRL/LLN0.RP.nothing");
    ADD_FAILURE() << "read a block that does not exist";
  } catch (const ClientError& e) {
    EXPECT_NE(e.code(), ErrorCode::kOk);
  }
}

TEST_F(ReportBlocks, HandlerGetsTheBlocksReportsUntilRemoved) {
  const std::string rcb = "P1CTRL/LLN0.RP.urcbEv01";
  Collected collected;
  client.InstallReportHandler(rcb, "Ev", collected.Handler());
  client.SetRcbElement(rcb, RcbElement::kResv, Value::Boolean(true));
  client.SetRcbElement(rcb, RcbElement::kRptEna, Value::Boolean(true));
  client.SetRcbElement(rcb, RcbElement::kGi, Value::Boolean(true));
  std::optional<ClientReport> gi = collected.Next();
  ASSERT_TRUE(gi);
  EXPECT_EQ(gi->reasons, (std::vector<uint32_t>{16, 16, 16}));
  EXPECT_EQ(gi->values[1], Value::Boolean(false));
  EXPECT_EQ(gi->data_set, "P1CTRL/LLN0$Events");

  ied->Update({{"P1CTRL/GGIO1.SPCSO4.stVal", Value::Boolean(true)}});
  std::optional<ClientReport> change = collected.Next();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->reasons, (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(change->values[1], Value::Boolean(true));

  client.UninstallReportHandler(rcb);
  ied->Update({{"P1CTRL/GGIO1.SPCSO4.stVal", Value::Boolean(false)}});
  EXPECT_FALSE(collected.Next(300ms));
  client.SetRcbElement(rcb, RcbElement::kRptEna, Value::Boolean(false));
}

// A block whose RptID is empty reports under its own reference.
TEST_F(ReportBlocks, EmptyRptIdMatchesTheBlockReference) {
  const std::string rcb = "P1CTRL/LLN0.RP.urcbEv01";
  client.SetRcbElement(rcb, RcbElement::kRptId, Value::VisibleString(""));
  Collected collected;
  client.InstallReportHandler(rcb, "", collected.Handler());
  client.SetRcbElement(rcb, RcbElement::kRptEna, Value::Boolean(true));
  client.SetRcbElement(rcb, RcbElement::kGi, Value::Boolean(true));
  std::optional<ClientReport> gi = collected.Next();
  ASSERT_TRUE(gi);
  EXPECT_EQ(gi->rpt_id, "P1CTRL/LLN0$RP$urcbEv01");
}

TEST_F(ReportBlocks, RefusedWritesThrowTheirCode) {
  try {
    client.SetRcbElement("P1CTRL/LLN0.RP.urcbRefused01", RcbElement::kRptEna, Value::Boolean(true));
    ADD_FAILURE() << "a block without a dataset was enabled";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kObjectAttributeInconsistent);
  }
}

}  // namespace
}  // namespace iec61850::client
