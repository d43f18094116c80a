// Attribute values as the main program writes and reads them: a JSON value applied to a copy of
// an attribute's MMS value, with the range checks of its basic type, and an MMS value read back
// as JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "framechannel/request_envelope.h"
#include "iec61850/types.h"
#include "mms/value.h"

namespace tavrin_ied {

// The time-quality byte of every time the worker stamps: leap seconds known, clock not
// synchronised, 10 bits of sub-second accuracy.
inline constexpr uint8_t kTimeQuality = 170;

// A value that cannot be applied ("Value 128 is out of range", "Unsupported scalar type", ...).
// JSON values of the wrong type fail with the JSON library's type_error instead.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `current` (a copy of the attribute's value) with `value` applied, by the MMS type of `current`
// and the attribute's basic type:
//   boolean         JSON boolean only
//   bit string      number or boolean as unsigned 32-bit; coded enumerations (positions) store
//                   the least significant bit in the last bit, other strings bit i in bit i
//   integer         number; INT8, INT16 and the 32-bit types range-checked, INT64 not
//   unsigned        number or boolean; INT8U and INT16U range-checked, the others 32-bit
//   floating point  FLOAT32 takes a number or boolean, other widths a number only
//   visible string  JSON string only
//   UTC time        number: milliseconds since the epoch, with quality kTimeQuality
//   anything else   "Unsupported scalar type"
// Floats are truncated towards zero (beyond the 64-bit range they saturate). Throws
// ConversionError or nlohmann::json::type_error; `current` is never changed.
mms::Value ApplyJson(iec61850::BasicType type, const mms::Value& current,
                     const nlohmann::json& value);

// The JSON form of an attribute's value: booleans, bit strings as unsigned numbers (in the bit
// order above), integers as signed 64-bit, unsigned values as unsigned 32-bit, floats as double
// (NaN and infinities become null when written), visible strings, UTC times in milliseconds;
// null for every other type.
nlohmann::json ToJson(iec61850::BasicType type, const mms::Value& value);

// JSON numbers as signed 64-bit integers, read as every request envelope reads them.
using framechannel::TruncatedInt64;
// The same read as an unsigned 64-bit integer: unsigned integers as they are, negative numbers
// wrapped.
uint64_t TruncatedUint64(const nlohmann::json& value);

}  // namespace tavrin_ied
