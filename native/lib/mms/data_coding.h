// BER coding of MMS Data, AccessResult and TypeDescription (ISO 9506-2), shared by the PDU
// coder and by GOOSE, whose allData uses the same Data encoding.
//
// Decoding is bounded twice: the Reader's depth limit guards the BER nesting, and `max_nesting`
// limits how many arrays and structures (or type levels) may nest inside one another. Failures
// throw asn1::DecodeError with the offset of the element at fault.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asn1/ber.h"
#include "asn1/writer.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace mms {

// Default nesting limit for values and type descriptions: well above the 64 levels the workers
// walk, far below anything that could exhaust the stack.
inline constexpr int kMaxNesting = 100;

// A Reader depth limit that lets `max_nesting` levels of Data or TypeDescription through
// (a structure level of a type description takes four BER levels) plus the PDU around them.
asn1::Limits ReaderLimits(int max_nesting = kMaxNesting);

// Data. A data-access-error Value is not Data: EncodeData throws ValueError for one.
void EncodeData(asn1::Writer& writer, const Value& value);
// `element` is a Data element that `reader` has just read.
Value DecodeData(const asn1::Reader& reader, const asn1::Element& element,
                 int max_nesting = kMaxNesting);

// AccessResult: a data-access-error Value is the failure, any other Value the success.
void EncodeAccessResult(asn1::Writer& writer, const Value& value);
Value DecodeAccessResult(const asn1::Reader& reader, const asn1::Element& element,
                         int max_nesting = kMaxNesting);

// One complete Data encoding, nothing before or after it.
std::vector<uint8_t> EncodeDataBytes(const Value& value);
Value DecodeDataBytes(std::span<const uint8_t> bytes, int max_nesting = kMaxNesting);

// TypeDescription (the CHOICE itself, e.g. [2] for a structure). Component names are written
// when not empty. Throws ValueError for a data-access-error type or an array without an element.
void EncodeTypeDescription(asn1::Writer& writer, const TypeSpec& spec);
TypeSpec DecodeTypeDescription(const asn1::Reader& reader, const asn1::Element& element,
                               int max_nesting = kMaxNesting);

}  // namespace mms
