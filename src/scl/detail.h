// Internal helpers shared by the SCL compiler's source files: attribute reads with the empty
// default, white-space trimming, child iteration and small text helpers. Not part of the
// package's public face.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::detail {

using xmldoc::Element;

// An attribute by its plain local name; absent reads as the empty text.
inline std::string_view Attr(const Element& e, std::string_view name) {
  return e.GetOr(name, std::string_view());
}
inline std::string_view Attr(const Element* e, std::string_view name) {
  return e == nullptr ? std::string_view() : Attr(*e, name);
}

// Calls f(child) for every direct child with the given tag, in document order.
template <typename F>
void EachChild(const Element& e, std::string_view tag, F&& f) {
  for (const auto& child : e.children()) {
    if (child->tag() == tag) f(*child);
  }
}

// The first direct child with the tag whose `name` attribute equals name, where an absent name
// matches only an absent name.
const Element* ChildNamed(const Element* e, std::string_view tag,
                          std::optional<std::string_view> name);
// The first direct child, whatever its tag, whose `name` matches as above.
const Element* AnyChildNamed(const Element* e, std::optional<std::string_view> name);

// The text without white space (pyrules::IsSpace) at both ends.
std::string_view Trim(std::string_view s);
// Whether the text holds a white-space character (pyrules::IsSpace).
bool HasSpace(std::string_view s);
// The number of code points of UTF-8 text (a bad byte counts as one).
size_t CodePoints(std::string_view s);
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters lowered (raised); other bytes unchanged.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// The base-10 or base-16 integer rule (pyrules::IntBig) as a JSON integer (64-bit when it
// fits); nullopt when the rule refuses the text.
std::optional<pyjson::Value> ReadInteger(std::string_view text, int base);

// The exact integer value of a finite float without a fractional part.
pyjson::BigInt IntegralValue(double integral);

// The "invalid literal for int() with base 10: " error (kind 1) for the text.
[[noreturn]] void ThrowInvalidLiteral(std::string_view text);

// An integer attribute read as a signed 64-bit value: the attribute's text (or fallback when it
// is absent) by the base-10 rule; a value outside 64 bits reads as 2^62. Throws the kind-1
// literal error for a refused text.
int64_t IntAttr(const Element& e, std::string_view name, std::string_view fallback);

inline constexpr int64_t kOutOfRange = int64_t{1} << 62;

// A shared list holding the texts.
pyjson::ListPtr TextList(const std::vector<std::string>& texts);

// The key of a type declaration: tag, whether an id is present, the id.
std::string TypeKey(std::string_view tag, std::optional<std::string_view> id);

// Key of a pair of texts for hash maps ("a" + '\0' + "b").
std::string PairKey(std::string_view a, std::string_view b);

}  // namespace scl::detail
