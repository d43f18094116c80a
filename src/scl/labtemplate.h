// The SCL document of a new simulated lab IED: a small bay controller (one breaker, two
// switches, a generic I/O node with two analogue inputs and one single-point control, an event
// dataset with an unbuffered and a buffered report) with its own data type templates, for SCL
// 2007 revision B release 4. Pure; the same name always gives the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace scl {

// The document's UTF-8 bytes. Throws "Invalid IED name: <quoted name>" (apperr::Error, kind 0,
// "validation") unless the name is an identifier.
std::string MakeTemplate(std::string_view ied_name);

// Appends s as XML character data ("&", "<", ">" escaped) or, with attribute, as an attribute
// value (also the double quote, CR, LF and tab as "&quot;", "&#13;", "&#10;", "&#09;"); one
// pass, so an escaped text is never escaped again.
void AppendEscaped(std::string& out, std::string_view s, bool attribute);

}  // namespace scl
