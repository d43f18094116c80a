// The entry of every SCL text (ParseDocument) and the small rules that every reader of an SCL
// document shares: identifier rules with their error texts, logical-device and logical-node
// names, and the location prefixes that errors receive on their way out of an IED.
//
// Failures are apperr::Error of kind 0 with the code "validation" unless a function says
// otherwise. Everything here is pure and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

using xmldoc::Document;
using xmldoc::Element;

// The largest SCL text accepted (100 MiB; exactly this many bytes is accepted).
inline constexpr size_t kMaxSourceBytes = 104'857'600;

// Parses an SCL text without kept nodes: size limit, XML reader, an `SCL` root (any
// namespace), valid IED names, then unique IED names. Throws the first failure.
Document ParseDocument(std::string_view source);

// Whether the text is a letter or underscore followed by letters, digits and underscores
// (ASCII only, any length).
bool IsIdentifier(std::string_view text);
// Whether the text is a valid logical-device instance: 1 to 64 letters, digits and
// underscores starting with a letter or digit, or an identifier.
bool IsLDInst(std::string_view text);

// The value when present and an identifier; else throws "Invalid <subject>: <quoted value>"
// ("None" for an absent value).
std::string Identifier(std::optional<std::string_view> value, std::string_view subject);
// The same with the logical-device instance rule.
std::string LDInst(std::optional<std::string_view> value, std::string_view subject);

// "LLN0" for an `LN0` element, else prefix + lnClass + inst.
std::string LNName(const Element& ln);
// The `ldName` of an `LDevice` when non-empty, else the IED name followed by its `inst`.
std::string LDName(const Element& ldevice, std::string_view ied_name);

// A fresh random identifier: a version-4 UUID as 32 lower-case hex digits.
std::string RandomID();

// A copy of the error whose message is "at <path>: <message>", unless it already begins with
// "at ". Kind, code, details and cause are kept.
apperr::Error Located(const apperr::Error& e, std::string_view path);
// "IED <name> at ..." for a located message, else "IED <name>: <message>".
apperr::Error ForIED(const apperr::Error& e, std::string_view ied_name);

// Runs f; an apperr::Error escaping it is rethrown located at path. Other exceptions pass.
template <typename F>
decltype(auto) AtPath(std::string_view path, F&& f) {
  try {
    return f();
  } catch (const apperr::Error& e) {
    throw Located(e, path);
  }
}

}  // namespace scl
