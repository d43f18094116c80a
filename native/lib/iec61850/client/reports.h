// The client side of IEC 61850 reporting: the values of a report control block as a client reads
// them, the elements it writes one at a time, and the decoding of the reports themselves.
//
// Reading a block gets the whole block structure in one Read; its components are taken by
// position, as the edition's layout has them, each checked for its type:
//   unbuffered: RptID RptEna Resv DatSet ConfRev OptFlds BufTm SqNum TrgOps IntgPd GI [Owner]
//   buffered:   RptID RptEna DatSet ConfRev OptFlds BufTm SqNum TrgOps IntgPd GI PurgeBuf
//               EntryID TimeofEntry [ResvTms] [Owner]
// A component that is missing or of another type than the layout says is left out (the getters
// give nothing), so that a device that deviates still shows what it has.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mms/pdu.h"
#include "mms/value.h"

namespace iec61850::client {

// The elements of a report control block.
enum class RcbElement : uint8_t {
  kRptId,
  kRptEna,
  kResv,
  kDatSet,
  kConfRev,
  kOptFlds,
  kBufTm,
  kSqNum,
  kTrgOps,
  kIntgPd,
  kGi,
  kPurgeBuf,
  kEntryId,
  kTimeOfEntry,
  kResvTms,
  kOwner,
};

// "RptID", "RptEna", "Resv", "DatSet", "ConfRev", "OptFlds", "BufTm", "SqNum", "TrgOps",
// "IntgPd", "GI", "PurgeBuf", "EntryID", "TimeofEntry", "ResvTms", "Owner": the component names.
std::string_view RcbElementName(RcbElement element);

// Whether a block reference names a buffered block, decided from the reference alone: the
// character after the first '.' (the first '$' in a reference without '.') is 'B'.
bool IsBufferedReference(std::string_view rcb_reference);

// The values of one block as read.
class RcbValues {
 public:
  RcbValues() = default;
  // Takes the components of `block` (a structure) by the layout for `buffered`.
  RcbValues(std::string reference, bool buffered, const mms::Value& block);

  const std::string& reference() const { return reference_; }
  bool buffered() const { return buffered_; }

  // The component as read, or nullptr.
  const mms::Value* Get(RcbElement element) const;

  // Typed readings; nothing when the device gave no such component.
  std::optional<std::string> rpt_id() const;
  std::optional<bool> rpt_ena() const;
  std::optional<bool> resv() const;
  std::optional<std::string> dat_set() const;
  std::optional<uint32_t> conf_rev() const;
  // OptionalField and TriggerOption sums (types.h).
  std::optional<uint32_t> opt_flds() const;
  std::optional<uint32_t> trg_ops() const;
  std::optional<uint32_t> buf_tm() const;
  std::optional<uint32_t> sq_num() const;
  std::optional<uint32_t> intg_pd() const;
  std::optional<bool> gi() const;
  std::optional<bool> purge_buf() const;
  std::optional<std::vector<uint8_t>> entry_id() const;
  // ResvTms read as a signed 16-bit number.
  std::optional<int16_t> resv_tms() const;
  std::optional<std::vector<uint8_t>> owner() const;

 private:
  std::string reference_;
  bool buffered_ = false;
  std::map<RcbElement, mms::Value> values_;
};

// Reason codes of included members; combined as bits when several apply.
enum ReasonCode : uint32_t {
  kReasonDataChange = 1,
  kReasonQualityChange = 2,
  kReasonDataUpdate = 4,
  kReasonIntegrity = 8,
  kReasonGeneralInterrogation = 16,
  // An included member of a report that carries no reason codes at all.
  kReasonUnknown = 32,
  kReasonApplicationTrigger = 64,
};

// One received report, or one segment of it.
struct ClientReport {
  std::string rpt_id;
  // OptionalField sum (types.h) of the fields the report carries.
  uint32_t opt_flds = 0;
  std::optional<uint32_t> seq_num;
  // Milliseconds since 1970 (the time of day for a time without a date).
  std::optional<uint64_t> time_of_entry_ms;
  std::optional<std::string> data_set;
  std::optional<bool> buffer_overflow;
  std::optional<std::vector<uint8_t>> entry_id;
  std::optional<uint32_t> conf_rev;
  std::optional<uint32_t> sub_seq_num;
  std::optional<bool> more_segments_follow;
  // One entry per dataset member (the size of the inclusion bit string): the value of an
  // included member, nothing for the others.
  std::vector<std::optional<mms::Value>> values;
  // The data reference of each included member when the report carries them, else empty.
  std::vector<std::string> data_references;
  // One entry per member: 0 when not included, the ReasonCode sum otherwise (kReasonUnknown
  // when the report carries no reason codes).
  std::vector<uint32_t> reasons;

  bool has_timestamp() const { return time_of_entry_ms.has_value(); }
};

// A report that does not have the layout of an IEC 61850 report.
class ReportDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the InformationReport is an IEC 61850 report (the VMD's named list "RPT").
bool IsReport(const mms::InformationReport& report);

// Decodes a report, driven by its OptFlds: the fields present, the inclusion bit string, the
// data references, the values and the reason codes. Lenient where devices differ and nothing
// is lost: bit strings of any size, a time of entry with or without a date, entry ids of any
// length, member values that are access errors. Throws ReportDecodeError when a field is
// missing, of another type than its place says, or the report has results left over.
ClientReport DecodeReport(const mms::InformationReport& report);

}  // namespace iec61850::client
