// Three checks of the device tools: the UTF-8 decoding and the reading of an uploaded CSV trace
// for its preview, and the check of one value against the basic type of an IED signal. Pure
// functions; every failure is a kind-1 apperr::Error with a fixed sentence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/csvtrace/csvtrace.h"
#include "pyjson/value.h"

namespace tools::trace {

// The bytes as text without one leading UTF-8 byte-order mark; they must be strict UTF-8
// ("'utf-8' codec can't decode byte 0x%02x in position %d: <reason>" or "... bytes in
// position %d-%d: ..." otherwise).
std::string DecodeUTF8Sig(std::string_view bytes);

// The column names and data rows of a trace text of at most 5 MB: leading U+FEFF removed,
// 2 to 256 named, unique columns, 1 to 100,000 rows of the header's width (blank lines
// skipped but counted in the row numbers of the messages).
using Rows = project::csvtrace::Rows;
Rows ReadRows(const pyjson::Value& value);

// What a preview shows of a trace text: the columns, the first `keep` data rows and the number
// of data rows. The checks and refusals of ReadRows; only one row beyond those kept is held at
// a time.
struct Preview {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> first;
  size_t row_count = 0;
};
Preview PreviewRows(const pyjson::Value& value, size_t keep);

// The value when it fits the signal's `kind` (an SCL basic type name; a non-text kind is taken
// as its printed form): BOOLEAN a Boolean; FLOAT... a finite number, returned as a float
// (FLOAT32 within 3.4028235e38); INT<w>[U], Enum, Dbpos, Tcmd, Quality and Timestamp an
// integer in the type's range; ...String<n>, ObjRef and Currency a text of at most n (129)
// UTF-8 bytes. Other kinds: "Manual editing of <kind> is not implemented".
pyjson::Value ValidateValue(const pyjson::Object& signal, const pyjson::Value& value);

}  // namespace tools::trace
