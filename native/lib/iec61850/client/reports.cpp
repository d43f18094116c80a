#include "iec61850/client/reports.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "iec61850/types.h"

namespace iec61850::client {
namespace {

using mms::Type;
using mms::Value;

constexpr std::array<std::string_view, 16> kElementNames{
    "RptID",  "RptEna", "Resv", "DatSet",   "ConfRev", "OptFlds",     "BufTm",   "SqNum",
    "TrgOps", "IntgPd", "GI",   "PurgeBuf", "EntryID", "TimeofEntry", "ResvTms", "Owner",
};

// The MMS type each element has.
Type ElementType(RcbElement element) {
  switch (element) {
    case RcbElement::kRptId:
    case RcbElement::kDatSet:
      return Type::kVisibleString;
    case RcbElement::kRptEna:
    case RcbElement::kResv:
    case RcbElement::kGi:
    case RcbElement::kPurgeBuf:
      return Type::kBoolean;
    case RcbElement::kConfRev:
    case RcbElement::kBufTm:
    case RcbElement::kSqNum:
    case RcbElement::kIntgPd:
      return Type::kUnsigned;
    case RcbElement::kOptFlds:
    case RcbElement::kTrgOps:
      return Type::kBitString;
    case RcbElement::kEntryId:
    case RcbElement::kOwner:
      return Type::kOctetString;
    case RcbElement::kTimeOfEntry:
      return Type::kBinaryTime;
    case RcbElement::kResvTms:
      return Type::kInteger;
  }
  return Type::kDataAccessError;
}

// Numbers are accepted as integer or unsigned: devices differ, and the reading is the same.
bool HasType(const Value& value, Type type) {
  if (type == Type::kUnsigned || type == Type::kInteger) {
    return value.Is(Type::kUnsigned) || value.Is(Type::kInteger);
  }
  return value.Is(type);
}

constexpr std::array kUnbufferedLayout{
    RcbElement::kRptId,   RcbElement::kRptEna,  RcbElement::kResv,  RcbElement::kDatSet,
    RcbElement::kConfRev, RcbElement::kOptFlds, RcbElement::kBufTm, RcbElement::kSqNum,
    RcbElement::kTrgOps,  RcbElement::kIntgPd,  RcbElement::kGi,
};
constexpr std::array kBufferedLayout{
    RcbElement::kRptId,       RcbElement::kRptEna, RcbElement::kDatSet,   RcbElement::kConfRev,
    RcbElement::kOptFlds,     RcbElement::kBufTm,  RcbElement::kSqNum,    RcbElement::kTrgOps,
    RcbElement::kIntgPd,      RcbElement::kGi,     RcbElement::kPurgeBuf, RcbElement::kEntryId,
    RcbElement::kTimeOfEntry,
};

std::optional<uint32_t> Unsigned32(const Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->ToUint32();
}

std::optional<bool> Bool(const Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->ToBool();
}

std::optional<std::string> Text(const Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->text();
}

std::optional<std::vector<uint8_t>> Octets(const Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->octets();
}

// Reason-code bits: dchg, qchg, dupd, integrity and gi keep their trigger weights; the
// application trigger is moved above kReasonUnknown so the two cannot be confused.
uint32_t ReasonOf(const Value& bits) {
  const uint32_t sum = OptionSum(bits);
  uint32_t reason = sum & 0x1Fu;
  if (sum & 0x20u) reason |= kReasonApplicationTrigger;
  return reason;
}

class ResultReader {
 public:
  explicit ResultReader(const std::vector<Value>& results) : results_(results) {}

  const Value& Next(Type type, std::string_view what) {
    const Value& value = Any(what);
    if (!HasType(value, type)) {
      throw ReportDecodeError(fmt::format("the report's {} is a {}, not a {}", what,
                                          mms::TypeName(value.type()), mms::TypeName(type)));
    }
    return value;
  }
  const Value& Any(std::string_view what) {
    if (next_ >= results_.size()) {
      throw ReportDecodeError(fmt::format("the report ends before its {}", what));
    }
    return results_[next_++];
  }
  bool AtEnd() const { return next_ == results_.size(); }

 private:
  const std::vector<Value>& results_;
  size_t next_ = 0;
};

}  // namespace

std::string_view RcbElementName(RcbElement element) {
  return kElementNames[static_cast<size_t>(element)];
}

bool IsBufferedReference(std::string_view rcb_reference) {
  size_t at = rcb_reference.find('.');
  if (at == std::string_view::npos) at = rcb_reference.find('$');
  return at != std::string_view::npos && at + 1 < rcb_reference.size() &&
         rcb_reference[at + 1] == 'B';
}

RcbValues::RcbValues(std::string reference, bool buffered, const Value& block)
    : reference_(std::move(reference)), buffered_(buffered) {
  if (!block.Is(Type::kStructure)) return;
  const std::vector<Value>& parts = block.elements();
  const auto take = [&](size_t position, RcbElement element) {
    if (position < parts.size() && HasType(parts[position], ElementType(element))) {
      values_.emplace(element, parts[position]);
    }
  };
  size_t position = 0;
  if (buffered) {
    for (RcbElement element : kBufferedLayout) take(position++, element);
    // Edition 2 adds ResvTms and Owner; a device may have either alone.
    if (position < parts.size() && HasType(parts[position], Type::kInteger)) {
      take(position++, RcbElement::kResvTms);
    }
  } else {
    for (RcbElement element : kUnbufferedLayout) take(position++, element);
  }
  take(position, RcbElement::kOwner);
}

const Value* RcbValues::Get(RcbElement element) const {
  auto it = values_.find(element);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> RcbValues::rpt_id() const { return Text(Get(RcbElement::kRptId)); }
std::optional<bool> RcbValues::rpt_ena() const { return Bool(Get(RcbElement::kRptEna)); }
std::optional<bool> RcbValues::resv() const { return Bool(Get(RcbElement::kResv)); }
std::optional<std::string> RcbValues::dat_set() const { return Text(Get(RcbElement::kDatSet)); }
std::optional<uint32_t> RcbValues::conf_rev() const {
  return Unsigned32(Get(RcbElement::kConfRev));
}
std::optional<uint32_t> RcbValues::opt_flds() const {
  const Value* v = Get(RcbElement::kOptFlds);
  if (v == nullptr) return std::nullopt;
  return OptionSum(*v);
}
std::optional<uint32_t> RcbValues::trg_ops() const {
  const Value* v = Get(RcbElement::kTrgOps);
  if (v == nullptr) return std::nullopt;
  return OptionSum(*v);
}
std::optional<uint32_t> RcbValues::buf_tm() const { return Unsigned32(Get(RcbElement::kBufTm)); }
std::optional<uint32_t> RcbValues::sq_num() const { return Unsigned32(Get(RcbElement::kSqNum)); }
std::optional<uint32_t> RcbValues::intg_pd() const { return Unsigned32(Get(RcbElement::kIntgPd)); }
std::optional<bool> RcbValues::gi() const { return Bool(Get(RcbElement::kGi)); }
std::optional<bool> RcbValues::purge_buf() const { return Bool(Get(RcbElement::kPurgeBuf)); }
std::optional<std::vector<uint8_t>> RcbValues::entry_id() const {
  return Octets(Get(RcbElement::kEntryId));
}
std::optional<int16_t> RcbValues::resv_tms() const {
  const Value* v = Get(RcbElement::kResvTms);
  if (v == nullptr) return std::nullopt;
  return static_cast<int16_t>(v->ToInt64());
}
std::optional<std::vector<uint8_t>> RcbValues::owner() const {
  return Octets(Get(RcbElement::kOwner));
}

bool IsReport(const mms::InformationReport& report) {
  const auto& name = report.access.list_name;
  return name && name->scope == mms::Scope::kVmd && name->item == "RPT";
}

ClientReport DecodeReport(const mms::InformationReport& pdu) {
  if (!IsReport(pdu)) throw ReportDecodeError("not a report: the list is not the VMD's RPT");
  ResultReader in(pdu.results);
  ClientReport report;
  report.rpt_id = in.Next(Type::kVisibleString, "RptID").text();
  const uint32_t opt = OptionSum(in.Next(Type::kBitString, "OptFlds"));
  report.opt_flds = opt;
  if (opt & kOptSeqNum) report.seq_num = in.Next(Type::kUnsigned, "SeqNum").ToUint32();
  if (opt & kOptTimeStamp) {
    report.time_of_entry_ms = in.Next(Type::kBinaryTime, "TimeOfEntry").BinaryTimeMs();
  }
  if (opt & kOptDataSet) report.data_set = in.Next(Type::kVisibleString, "DatSet").text();
  if (opt & kOptBufOvfl) report.buffer_overflow = in.Next(Type::kBoolean, "BufOvfl").ToBool();
  if (opt & kOptEntryId) report.entry_id = in.Next(Type::kOctetString, "EntryID").octets();
  if (opt & kOptConfRev) report.conf_rev = in.Next(Type::kUnsigned, "ConfRev").ToUint32();
  if (opt & kOptSegmentation) {
    report.sub_seq_num = in.Next(Type::kUnsigned, "SubSeqNum").ToUint32();
    report.more_segments_follow = in.Next(Type::kBoolean, "MoreSegmentsFollow").ToBool();
  }
  const Value& inclusion = in.Next(Type::kBitString, "inclusion bit string");
  const uint32_t count = inclusion.BitSize();
  std::vector<uint32_t> included;
  for (uint32_t i = 0; i < count; ++i) {
    if (inclusion.Bit(i)) included.push_back(i);
  }
  report.values.resize(count);
  report.reasons.assign(count, 0);
  if (opt & kOptDataRef) {
    report.data_references.resize(count);
    for (uint32_t i : included) {
      report.data_references[i] = in.Next(Type::kVisibleString, "data reference").text();
    }
  }
  for (uint32_t i : included) report.values[i] = in.Any("member value");
  for (uint32_t i : included) {
    report.reasons[i] = (opt & kOptReasonCode) ? ReasonOf(in.Next(Type::kBitString, "reason code"))
                                               : kReasonUnknown;
  }
  if (!in.AtEnd()) throw ReportDecodeError("the report has more results than its fields");
  return report;
}

}  // namespace iec61850::client
