#include "iec61850/report_format.h"

#include <fmt/format.h>

#include <algorithm>

#include "asn1/writer.h"
#include "iec61850/types.h"
#include "mms/data_coding.h"

namespace iec61850 {
namespace {

// The bit strings of a report: OptFlds of 10 bits, reason codes of 7 (bit 6 names an
// application trigger, which nothing here raises).
constexpr uint32_t kOptFldsBits = 10;
constexpr uint32_t kReasonBits = 7;

constexpr char kReportListName[] = "RPT";

size_t TlvSize(size_t content) {
  size_t length_octets = 1;
  for (size_t n = content; n >= 128; n >>= 8) ++length_octets;
  return 1 + length_octets + content;
}

// Reads the access results in order, each checked for its type.
class ResultReader {
 public:
  explicit ResultReader(const std::vector<mms::Value>& results) : results_(results) {}

  const mms::Value& Next(mms::Type type, const char* what) {
    if (next_ >= results_.size()) {
      throw ReportFormatError(fmt::format("the report ends before its {}", what));
    }
    const mms::Value& value = results_[next_++];
    if (!value.Is(type)) {
      throw ReportFormatError(fmt::format("the report's {} is a {}, not a {}", what,
                                          mms::TypeName(value.type()), mms::TypeName(type)));
    }
    return value;
  }
  const mms::Value& Any(const char* what) {
    if (next_ >= results_.size()) {
      throw ReportFormatError(fmt::format("the report ends before its {}", what));
    }
    return results_[next_++];
  }
  bool AtEnd() const { return next_ == results_.size(); }

 private:
  const std::vector<mms::Value>& results_;
  size_t next_ = 0;
};

uint32_t ToUint32(const mms::Value& value, const char* what) {
  if (value.ToUint64() > UINT32_MAX) {
    throw ReportFormatError(fmt::format("the report's {} exceeds 32 bits", what));
  }
  return value.ToUint32();
}

}  // namespace

mms::InformationReport EncodeReport(const Report& report) {
  using mms::Value;
  const uint16_t opt = report.opt_flds;
  std::vector<Value> r;
  r.reserve(12 + report.members.size() * 3);
  r.push_back(Value::VisibleString(report.rpt_id));
  r.push_back(OptionBits(kOptFldsBits, opt));
  if (opt & kOptSeqNum) r.push_back(Value::Unsigned(report.seq_num, 32));
  if (opt & kOptTimeStamp) {
    Value time = Value::BinaryTime(true);
    time.SetBinaryTimeMs(report.time_of_entry_ms);
    r.push_back(std::move(time));
  }
  if (opt & kOptDataSet) r.push_back(Value::VisibleString(report.data_set));
  if (opt & kOptBufOvfl) r.push_back(Value::Boolean(report.buffer_overflow));
  if (opt & kOptEntryId) {
    r.push_back(Value::OctetString({report.entry_id.begin(), report.entry_id.end()}));
  }
  if (opt & kOptConfRev) r.push_back(Value::Unsigned(report.conf_rev, 32));
  if (opt & kOptSegmentation) {
    r.push_back(Value::Unsigned(report.sub_seq_num, 32));
    r.push_back(Value::Boolean(report.more_segments_follow));
  }
  Value inclusion = Value::BitString(report.member_count);
  int64_t previous = -1;
  for (const ReportMember& member : report.members) {
    if (member.index >= report.member_count || static_cast<int64_t>(member.index) <= previous) {
      throw std::invalid_argument("report members must be ascending and within the dataset");
    }
    previous = member.index;
    inclusion.SetBit(member.index, true);
  }
  r.push_back(std::move(inclusion));
  if (opt & kOptDataRef) {
    for (const ReportMember& member : report.members) {
      r.push_back(Value::VisibleString(member.reference));
    }
  }
  for (const ReportMember& member : report.members) r.push_back(member.value);
  if (opt & kOptReasonCode) {
    for (const ReportMember& member : report.members) {
      r.push_back(OptionBits(kReasonBits, member.reason));
    }
  }
  mms::InformationReport pdu;
  pdu.access = mms::VariableAccess::List(mms::ObjectName::Vmd(kReportListName));
  pdu.results = std::move(r);
  return pdu;
}

Report ParseReport(const mms::InformationReport& pdu) {
  if (!pdu.access.list_name || pdu.access.list_name->scope != mms::Scope::kVmd ||
      pdu.access.list_name->item != kReportListName) {
    throw ReportFormatError("not a report: the list is not the VMD's RPT");
  }
  ResultReader in(pdu.results);
  Report report;
  report.rpt_id = in.Next(mms::Type::kVisibleString, "RptID").text();
  const mms::Value& opt_bits = in.Next(mms::Type::kBitString, "OptFlds");
  if (opt_bits.BitSize() != kOptFldsBits) {
    throw ReportFormatError(fmt::format("the report's OptFlds has {} bits", opt_bits.BitSize()));
  }
  const auto opt = static_cast<uint16_t>(OptionSum(opt_bits));
  report.opt_flds = opt;
  if (opt & kOptSeqNum)
    report.seq_num = ToUint32(in.Next(mms::Type::kUnsigned, "SeqNum"), "SeqNum");
  if (opt & kOptTimeStamp) {
    const mms::Value& time = in.Next(mms::Type::kBinaryTime, "TimeOfEntry");
    if (!time.BinaryTimeHasDate()) throw ReportFormatError("the report's TimeOfEntry has no date");
    report.time_of_entry_ms = time.BinaryTimeMs();
  }
  if (opt & kOptDataSet) report.data_set = in.Next(mms::Type::kVisibleString, "DatSet").text();
  if (opt & kOptBufOvfl) report.buffer_overflow = in.Next(mms::Type::kBoolean, "BufOvfl").ToBool();
  if (opt & kOptEntryId) {
    const std::vector<uint8_t>& id = in.Next(mms::Type::kOctetString, "EntryID").octets();
    if (id.size() != report.entry_id.size()) {
      throw ReportFormatError(fmt::format("the report's EntryID has {} octets", id.size()));
    }
    std::copy(id.begin(), id.end(), report.entry_id.begin());
  }
  if (opt & kOptConfRev) {
    report.conf_rev = ToUint32(in.Next(mms::Type::kUnsigned, "ConfRev"), "ConfRev");
  }
  if (opt & kOptSegmentation) {
    report.sub_seq_num = ToUint32(in.Next(mms::Type::kUnsigned, "SubSeqNum"), "SubSeqNum");
    report.more_segments_follow = in.Next(mms::Type::kBoolean, "MoreSegmentsFollow").ToBool();
  }
  const mms::Value& inclusion = in.Next(mms::Type::kBitString, "inclusion bit string");
  report.member_count = inclusion.BitSize();
  for (uint32_t i = 0; i < report.member_count; ++i) {
    if (inclusion.Bit(i)) report.members.push_back(ReportMember{i, {}, {}, 0});
  }
  if (opt & kOptDataRef) {
    for (ReportMember& member : report.members) {
      member.reference = in.Next(mms::Type::kVisibleString, "data reference").text();
    }
  }
  for (ReportMember& member : report.members) {
    member.value = in.Any("member value");
    if (member.value.Is(mms::Type::kDataAccessError)) {
      throw ReportFormatError("a member value of the report is an access error");
    }
  }
  if (opt & kOptReasonCode) {
    for (ReportMember& member : report.members) {
      const mms::Value& reason = in.Next(mms::Type::kBitString, "reason code");
      if (reason.BitSize() != kReasonBits) {
        throw ReportFormatError(fmt::format("a reason code has {} bits", reason.BitSize()));
      }
      member.reason = static_cast<uint8_t>(OptionSum(reason));
    }
  }
  if (!in.AtEnd()) throw ReportFormatError("the report has more results than its fields");
  return report;
}

size_t InformationReportSize(size_t results_size) {
  // [3] unconfirmed { [0] informationReport { [1] { [0] "RPT" }, [0] { results } } }
  const size_t list_name = TlvSize(TlvSize(sizeof(kReportListName) - 1));
  return TlvSize(TlvSize(list_name + TlvSize(results_size)));
}

size_t AccessResultSize(const mms::Value& result) {
  asn1::Writer writer;
  mms::EncodeAccessResult(writer, result);
  return writer.size();
}

}  // namespace iec61850
