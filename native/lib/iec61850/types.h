// IEC 61850 vocabulary shared by the data model, the model reader and the MMS mapping:
// functional constraints, basic attribute types and trigger options, with their numbers in the
// IED model text and their MMS forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mms/type_description.h"
#include "mms/value.h"

namespace iec61850 {

// Functional constraints, numbered as the model text numbers them (and in the order in which
// they appear as components of a logical node's MMS variable).
enum class Fc : uint8_t {
  kST = 0,
  kMX = 1,
  kSP = 2,
  kSV = 3,
  kCF = 4,
  kDC = 5,
  kSG = 6,
  kSE = 7,
  kSR = 8,
  kOR = 9,
  kBL = 10,
  kEX = 11,
  kCO = 12,
  kUS = 13,
  kMS = 14,
  kRP = 15,
  kBR = 16,
  kLG = 17,
  kGO = 18,
};
inline constexpr int kFcCount = 19;

// "ST", "MX", ... "GO".
std::string_view FcName(Fc fc);
// The constraint named `text` (exact, upper case), or nothing.
std::optional<Fc> FcFromName(std::string_view text);
// The constraint numbered `number` in the model text, or nothing.
std::optional<Fc> FcFromNumber(int64_t number);

// Basic attribute types, numbered as the model text numbers them. Some SCL types share a number:
// ObjRef is written as VisString129, EntryID as Octet8, Dbpos and Tcmd both as kCodedEnum.
// 26 is not a type.
enum class BasicType : uint8_t {
  kBoolean = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kInt128 = 5,
  kInt8U = 6,
  kInt16U = 7,
  kInt24U = 8,
  kInt32U = 9,
  kFloat32 = 10,
  kFloat64 = 11,
  kEnum = 12,
  kOctet64 = 13,
  kOctet6 = 14,
  kOctet8 = 15,  // also EntryID
  kVisString32 = 16,
  kVisString64 = 17,
  kVisString65 = 18,
  kVisString129 = 19,  // also ObjRef
  kVisString255 = 20,
  kUnicode255 = 21,
  kTimestamp = 22,
  kQuality = 23,
  kCheck = 24,
  kCodedEnum = 25,  // Dbpos and Tcmd
  kStruct = 27,
  kEntryTime = 28,
  kPhyComAddr = 29,
  kCurrency = 30,
  kOptFlds = 31,
  kTrgOps = 32,
};

// "BOOLEAN", "INT8", ... "VisString129", "Dbpos/Tcmd", "Struct", ...
std::string_view BasicTypeName(BasicType type);
// The type numbered `number`, or nothing (26 and anything outside 0..32).
std::optional<BasicType> BasicTypeFromNumber(int64_t number);

// What kind of initial value the model text may give a type after "=".
enum class InitialKind : uint8_t {
  kNone,     // no initial value is ever written (structures, times, qualities, octet strings...)
  kBoolean,  // "=1" or "=0"
  kInteger,  // a decimal integer of any size
  kFloat,    // a decimal integer or a float text
  kText,     // a text in double quotes
};
InitialKind InitialKindOf(BasicType type);

// The MMS type of an attribute of this basic type (IEC 61850-8-1 mapping). A structure gives an
// empty structure; the caller adds the components. INT128 is described as a 64-bit integer,
// the widest integer an MMS value holds here.
mms::TypeSpec MmsTypeOf(BasicType type);
// The value a leaf attribute of this type holds before anything is written: false, 0, empty
// text, clear bits, zero octets, times at 0, a PhyComAddr structure of zeros.
mms::Value DefaultValueOf(BasicType type);

// Trigger options as the model text and the report blocks sum them.
enum TriggerOption : uint8_t {
  kTrgDchg = 1,
  kTrgQchg = 2,
  kTrgDupd = 4,
  kTrgIntegrity = 8,
  kTrgGi = 16,
};
// The trigger options a data attribute may carry (dchg, qchg, dupd).
inline constexpr uint8_t kAttributeTriggerMask = kTrgDchg | kTrgQchg | kTrgDupd;

// Optional fields of a report control block, as the model text sums them.
enum OptionalField : uint16_t {
  kOptSeqNum = 1,
  kOptTimeStamp = 2,
  kOptReasonCode = 4,
  kOptDataSet = 8,
  kOptDataRef = 16,
  kOptBufOvfl = 32,
  kOptEntryId = 64,
  kOptConfRev = 128,
  // Set by the server in a report that is sent in segments; never part of a block's OptFlds.
  kOptSegmentation = 256,
};

// The MMS bit strings of TrgOps, OptFlds and reason codes number their options from bit 1 (bit 0
// is reserved): bit k of a TriggerOption or OptionalField sum is bit k + 1 of the string.
mms::Value OptionBits(uint32_t size, uint32_t sum);
uint32_t OptionSum(const mms::Value& bits);

// Whether `name` can name a model element: not empty, and free of spaces, control characters and
// the characters that separate references, MMS names and model-text fields ( ) { } $ . / ; ".
bool IsValidName(std::string_view name);

// IEC 61850 editions; they change the control-block structures that MMS clients see.
enum class Edition : uint8_t {
  kEdition1 = 1,
  kEdition2 = 2,
};

}  // namespace iec61850
