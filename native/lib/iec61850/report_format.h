// The layout of an IEC 61850 report in an MMS InformationReport (IEC 61850-8-1): the named
// variable list "RPT" whose access results are, in this order, RptID, OptFlds, then as OptFlds
// says SeqNum, TimeOfEntry, DatSet, BufOvfl, EntryID, ConfRev, SubSeqNum and
// MoreSegmentsFollow, then the inclusion bit string, the data references of the included
// members, their values and their reason codes.
//
// EncodeReport and ParseReport are inverse to each other; both are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mms/pdu.h"
#include "mms/value.h"

namespace iec61850 {

// One included dataset member.
struct ReportMember {
  uint32_t index = 0;     // position in the dataset
  std::string reference;  // "LD/LN$FC$DO$DA"; sent only with kOptDataRef
  mms::Value value;
  uint8_t reason = 0;  // TriggerOption sum; sent only with kOptReasonCode

  friend bool operator==(const ReportMember&, const ReportMember&) = default;
};

struct Report {
  std::string rpt_id;
  // OptionalField sum (kOptSegmentation included) of the fields present.
  uint16_t opt_flds = 0;
  uint32_t seq_num = 0;
  uint64_t time_of_entry_ms = 0;  // milliseconds since 1970
  std::string data_set;           // "LD/LN$DS"
  bool buffer_overflow = false;
  std::array<uint8_t, 8> entry_id{};
  uint32_t conf_rev = 0;
  uint32_t sub_seq_num = 0;
  bool more_segments_follow = false;
  uint32_t member_count = 0;          // the size of the inclusion bit string
  std::vector<ReportMember> members;  // ascending index

  friend bool operator==(const Report&, const Report&) = default;
};

// A report that does not have the layout above.
class ReportFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws std::invalid_argument for members out of order or beyond member_count.
mms::InformationReport EncodeReport(const Report& report);
// Throws ReportFormatError.
Report ParseReport(const mms::InformationReport& report);

// The encoded size of the InformationReport PDU whose access results take `results_size`
// octets (their TLVs together).
size_t InformationReportSize(size_t results_size);
// The encoded size of one access result.
size_t AccessResultSize(const mms::Value& result);

}  // namespace iec61850
