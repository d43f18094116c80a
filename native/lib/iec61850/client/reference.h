// IEC 61850 object references as a client names them, and their MMS names (IEC 61850-8-1).
//
//   "IED1LD0/XCBR1.Pos.stVal" with ST   -> domain "IED1LD0", item "XCBR1$ST$Pos$stVal"
//   "IED1LD0/XCBR1" with ST             -> domain "IED1LD0", item "XCBR1$ST"
//   "IED1LD0/LLN0.RP.urcbA01" (no FC)   -> domain "IED1LD0", item "LLN0$RP$urcbA01"
//
// Every function here is pure and reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "iec61850/types.h"
#include "mms/pdu.h"

namespace iec61850::client {

// A reference split at its first '/': the logical device and what follows it.
struct SplitReference {
  std::string device;
  std::string rest;  // "LN.DO.DA"
};

// Throws mms::client::ClientError (object-reference-invalid) when there is no '/' or either
// side of it is empty.
SplitReference Split(std::string_view reference);

// The MMS name of a reference whose first '.'-separated part below the device is a logical
// node: the constraint goes in after the logical node. The parts are joined with '$'. Throws
// as Split.
mms::ObjectName MmsNameOf(std::string_view reference, Fc fc);

// The MMS name of a reference that carries its constraint itself (report control blocks,
// datasets): every '.' below the device becomes '$'. Throws as Split.
mms::ObjectName MmsNameOf(std::string_view reference);

// The MMS name of a read by reference and optional constraint, within the limits of object
// references: at most 64 characters before the '/', fewer than 130 in all, and with a
// constraint at most 62 after the '/'. With a constraint the name is MmsNameOf(reference, fc);
// without one the item is the text after the '/' unchanged. Throws ClientError
// (object-reference-invalid) outside the limits and as Split.
mms::ObjectName ReadNameOf(std::string_view reference, std::optional<Fc> fc);

// The constraint named by the first two letters of `text` (upper case), as a client reads a
// constraint typed by a user ("MX", "MXfoo"); nothing when they name none.
std::optional<Fc> FcFromText(std::string_view text);

// The reference of an MMS name, dotted, without the constraint: "LD/LN$ST$Pos$stVal" ->
// "LD/LN.Pos.stVal", with the constraint returned in `fc` (empty when the item has no
// constraint part).
std::string ReferenceOf(const mms::ObjectName& name, std::string* fc = nullptr);

}  // namespace iec61850::client
