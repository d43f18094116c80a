// Reports as the client decodes them: a round trip of every optional field, and the refusals of
// what does not have the report layout.
#include "iec61850/report_format.h"

#include <gtest/gtest.h>

#include "iec61850/types.h"

namespace iec61850 {
namespace {

using mms::Value;

Report Full() {
  Report r;
  r.rpt_id = "IED1LD0/LLN0$BR$brcb01";
  r.opt_flds = 0x1FF;  // everything, segmentation included
  r.seq_num = 65535;
  r.time_of_entry_ms = 1709294400250;
  r.data_set = "IED1LD0/LLN0$DS1";
  r.buffer_overflow = true;
  r.entry_id = {0, 0, 0, 0, 0, 0, 1, 2};
  r.conf_rev = 7;
  r.sub_seq_num = 2;
  r.more_segments_follow = true;
  r.member_count = 10;
  r.members = {{1, "IED1LD0/GGIO1$ST$Ind1$stVal", Value::Boolean(true), kTrgDchg},
               {9, "IED1LD0/MMXU1$MX$TotW", Value::Structure({Value::Float(1.5f)}), kTrgGi}};
  return r;
}

TEST(ReportFormat, EveryFieldRoundTrips) {
  const Report full = Full();
  EXPECT_EQ(ParseReport(EncodeReport(full)), full);
  Report bare;
  bare.rpt_id = "r";
  bare.member_count = 3;
  bare.members = {{2, "", Value::Integer(-4, 32), 0}};
  const mms::InformationReport pdu = EncodeReport(bare);
  EXPECT_EQ(pdu.results.size(), 4u);  // RptID, OptFlds, inclusion, one value
  EXPECT_EQ(ParseReport(pdu), bare);
  EXPECT_EQ(InformationReportSize(0),
            mms::Encode(mms::Pdu(mms::InformationReport{pdu.access, {}})).size());
  const size_t results = AccessResultSize(pdu.results[0]) + AccessResultSize(pdu.results[1]) +
                         AccessResultSize(pdu.results[2]) + AccessResultSize(pdu.results[3]);
  EXPECT_EQ(InformationReportSize(results), mms::Encode(mms::Pdu(pdu)).size());
}

TEST(ReportFormat, RefusesWhatIsNotAReport) {
  const mms::InformationReport good = EncodeReport(Full());
  auto with = [&](auto change) {
    mms::InformationReport pdu = good;
    change(pdu);
    return pdu;
  };
  const mms::InformationReport bad[] = {
      with([](auto& p) { p.access = mms::VariableAccess::List(mms::ObjectName::Vmd("XYZ")); }),
      with([](auto& p) { p.results.resize(5); }),                        // ends early
      with([](auto& p) { p.results.push_back(Value::Boolean(true)); }),  // one too many
      with([](auto& p) { p.results[0] = Value::Integer(1); }),           // RptID not a text
      with([](auto& p) { p.results[1] = Value::BitString(8); }),         // OptFlds of 8 bits
      with([](auto& p) { p.results[3] = Value::BinaryTime(false); }),    // no date
      with([](auto& p) {
        p.results[6] = Value::OctetString({1, 2});
      }),  // short EntryID
      with([](auto& p) {
        p.results[p.results.size() - 3] =
            Value::AccessError(mms::DataAccessError::kObjectNonExistent);
      }),
  };
  for (const auto& pdu : bad) EXPECT_THROW(ParseReport(pdu), ReportFormatError);
  Report unordered = Full();
  std::swap(unordered.members[0], unordered.members[1]);
  EXPECT_THROW(EncodeReport(unordered), std::invalid_argument);
}

}  // namespace
}  // namespace iec61850
