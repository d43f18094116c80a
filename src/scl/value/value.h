// Checks of a user-given value against a signal's kind (the IEC 61850 basic type name the SCL
// import gave it: BOOLEAN, FLOAT32, INT16U, Dbpos, VisString255, ...). Each check returns the
// value in the form to store or throws apperr::Error of kind 1 with a fixed message. Pure
// functions, safe from any thread.
#pragma once

#include <string_view>

#include "pyjson/value.h"

namespace scl::value {

// ValidateKind with the signal object's `kind` text; an absent or non-text `kind` is the
// empty kind (which no check accepts).
pyjson::Value Validate(const pyjson::Object& signal, const pyjson::Value& value);

// Dispatches on the kind (case-sensitive):
//   BOOLEAN                                   a boolean, unchanged
//   FLOAT...                                  a finite number, returned as a double
//   INT..., Enum, Dbpos, Tcmd, Quality,       an integer within the kind's bounds, returned as
//   Timestamp                                 int64 when it fits, else as a big integer
//   ...String..., ObjRef, Currency            a text of at most the kind's UTF-8 byte limit
// Anything else: "Manual editing of <kind> is not implemented".
pyjson::Value ValidateKind(std::string_view kind, const pyjson::Value& value);

}  // namespace scl::value
